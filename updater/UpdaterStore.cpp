/*
 * Keeps firmware images in a directory tree with one subdirectory per device, and describes each
 * entry by an UpdaterStoreItem that joins a path, a name and a settings object. Lookups share one
 * pattern: a context struct travels through qDirectory_List as an opaque pointer, and a callback
 * fills it while the listing runs. Callers get a device item from AddDevice, which makes the
 * directory, or from FindDevice, which only looks. Directory trouble is thrown as
 * std::runtime_error, which _createUpdaterStore turns into a displayed message and an empty
 * pointer.
 */
#include "UpdaterStore.h"

#include <cstdio>
#include <stdexcept>

#include "BuildPath.h"
#include "Log.h"
#include "ReplacementFile.h"
#include "SerialText.h"
#include "UpdaterDisplayInterface.h"
#include "qDirectory.h"
#include "qFile.h"

namespace {

// Gives what follows the last slash, so "store/0000ABCD" yields "0000ABCD". Text without a slash
// comes back whole, and a trailing slash yields an empty name.
std::string _entry_name(const std::string& full) {
  size_t slash = full.rfind('/');
  return slash == std::string::npos ? full : full.substr(slash + 1);
}

// Search context of one directory listing. The name is compared, never the whole
// path, so a store whose own path holds the text cannot match every entry.
struct result_t {
  bool found = false;
  std::string needle;
  UpdaterStoreItem* out = nullptr;
  bool exact = false;        // only an entry named exactly needle matches
  bool directories = false;  // only directories match
  std::string fallback;      // first entry whose name merely contains needle
  bool fallbackDirectory = false;
};

// With a NULL out the match is still recorded in found, so a caller can ask for existence alone,
// as FileExists does. No item is built then, and so no settings file is loaded.
void _take(result_t& r, const std::string& full, bool directory) {
  r.found = true;
  if (!r.out) return;
  size_t slash = full.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : full.substr(0, slash);
  *r.out = UpdaterStoreItem(dir.c_str(), _entry_name(full).c_str(),
                            directory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
}

// Returning true asks for the next entry, false ends the listing. An exact match ends it at once;
// a partial match is only remembered, because the exact name may still follow, as when
// "0000ABCD.old" is listed before "0000ABCD".
bool _find_item(const qDirectoryListData* entry, void* ref) {
  result_t& r = *static_cast<result_t*>(ref);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
           entry->isDirectory ? 1 : 0, int(entry->size), r.needle.c_str());
  std::string name = _entry_name(entry->path);
  if (name == "." || name == "..") return true;
  if (r.directories && !entry->isDirectory) return true;
  if (name == r.needle) {
    _take(r, entry->path, entry->isDirectory != 0);
    return false;
  }
  if (!r.exact && r.fallback.empty() && name.find(r.needle) != std::string::npos) {
    r.fallback = entry->path;
    r.fallbackDirectory = entry->isDirectory != 0;
  }
  return true;
}

bool _search(const std::string& dir, result_t& r) {
  qDirectory_List(dir.c_str(), _find_item, &r);
  // The remembered partial match counts only now, when the listing has ended without an exact one.
  if (!r.found && !r.fallback.empty()) _take(r, r.fallback, r.fallbackDirectory);
  Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", r.found ? "Found" : "Not Found",
           r.needle.c_str());
  return r.found;
}

struct listing_t {
  std::string dir;
  std::vector<UpdaterStoreItem>* items;
};

bool _find_items(const qDirectoryListData* entry, void* ref) {
  listing_t& l = *static_cast<listing_t*>(ref);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path, entry->isDirectory ? 1 : 0,
           int(entry->size));
  std::string name = _entry_name(entry->path);
  if (name.empty() || name[0] == '.') return true;
  // Only regular files can be images; directories, FIFOs and devices stay untouched.
  if (qFile_Kind(entry->path) != qFileKindRegular) return true;
  // An entry of a device directory has no settings of its own: none is loaded, so
  // none is ever made inside it.
  UpdaterStoreItem item;
  item.path = l.dir;
  item.name = name;
  item.kind = STORE_ITEM_FILE;
  l.items->push_back(std::move(item));
  return true;
}

}  // namespace

void _ensure_directory(const char* path) {
  const qFileKind kind = qFile_Kind(path);
  // A directory that already exists is a success, so AddDevice can be repeated for the same
  // device.
  if (kind == qFileKindNone) {
    qErr e = qDirectory_Ensure(path, 0755);
    if (e != qErrNone)
      throw std::runtime_error(std::string("UpdaterStore: Could not create directory ") + path + " error " +
                               std::to_string(int(e)));
    Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path);
  } else if (kind == qFileKindDirectory) {
    Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path);
  } else {
    throw std::runtime_error(std::string("UpdaterStore: ") + path + " exists and is a file");
  }
}

std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& storeDir, const char* context) {
  try {
    return std::make_unique<UpdaterStore>(storeDir.c_str());
  } catch (const std::runtime_error& e) {
    // Only std::runtime_error, the type _ensure_directory throws, is turned into a message; other
    // exceptions, such as a failed allocation, pass through to the caller.
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Failed to Create UpdaterStore in: %s - Exception: %s", context, e.what());
    return nullptr;
  }
}

UpdaterStore::UpdaterStore(const char* path) : basePath(path ? path : "") {
  _ensure_directory(basePath.c_str());
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32 serial) { return AddDevice(SerialText(serial).c_str()); }

UpdaterStoreItem UpdaterStore::AddDevice(const char* name) {
  // The directory has to exist before the item is built, because the item's constructor loads a
  // settings file inside it.
  _ensure_directory(BuildPath(basePath.c_str(), name, nullptr).c_str());
  return UpdaterStoreItem(basePath.c_str(), name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32 serial, UpdaterStoreItem* out) {
  // The temporary text lives until the inner call has returned, so the pointer stays valid for the
  // whole search.
  return FindDevice(SerialText(serial).c_str(), out);
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* out) {
  result_t r;
  r.needle = name ? name : "";
  r.out = out;
  r.directories = true;
  return _search(basePath, r);
}

bool UpdaterStore::FindLocalBuilds(uint32 serial, std::vector<UpdaterStoreItem>& items) {
  UpdaterStoreItem device;
  if (!FindDevice(serial, &device)) return true;
  // The path is built from the item that was found and not from the serial number, since the match
  // may be a directory with a longer name.
  listing_t listing{BuildPath(device.path.c_str(), device.name.c_str(), nullptr), &items};
  qDirectory_List(listing.dir.c_str(), _find_items, &listing);
  return true;
}

UpdaterStoreItem::UpdaterStoreItem() = default;

UpdaterStoreItem::UpdaterStoreItem(const char* p, const char* n, store_item_t k)
    : path(p ? p : ""), name(n ? n : ""), kind(k) {
  settings.Load(BuildPath(path.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr).c_str());
}

bool UpdaterStoreItem::IsValid() const { return !path.empty() && !name.empty(); }

qErr UpdaterStoreItem::WriteFile(const char* fileName, const uint8* bytes, size_t length) {
  if (!bytes || !fileName) return qErrNotFound;
  ReplacementFile out(BuildPath(path.c_str(), name.c_str(), fileName, nullptr).c_str());
  if (!out.Handle()) return qErrNotFound;
  size_t written = 0;
  qErr e = qFile_Write(out.Handle(), bytes, length, &written);
  if (e != qErrNone) return e;
  // A short write can come back without an error code, so the count is compared as well. Commit
  // comes last: each earlier return leaves the new content uncommitted.
  if (written != length || !out.Commit()) return qErrIO;
  return qErrNone;
}

VraxFile UpdaterStoreItem::ReadVraxFile(const char* fileName) {
  std::string p = BuildPath(path.c_str(), name.c_str(), fileName ? fileName : "", nullptr);
  // Checking the header first gives a missing file or a wrong signature its own message; damage
  // further in shows up as the loader's exception on the next line.
  if (!VraxFile::VerifyFile(p.c_str())) throw std::runtime_error("Invalid vrax " + p);
  return VraxFile(p.c_str());
}

bool UpdaterStoreItem::FileExists(const char* n) {
  result_t r;
  r.needle = n ? n : "";
  // Without the exact rule, a question about "12.vrax" would be answered by "112.vrax".
  r.exact = true;
  return _search(BuildPath(path.c_str(), name.c_str(), nullptr), r);
}
