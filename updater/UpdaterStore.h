// The local store: one directory per device ("%08X" of its serial number) holding the
// downloaded VRAX images and the device's settings file.
#ifndef UPDATERSTORE_H
#define UPDATERSTORE_H

#include <memory>
#include <string>
#include <vector>

#include "KeyValueStore.h"
#include "VraxFile.h"
#include "qError.h"
#include "qTypes.h"

class UpdaterDisplayInterface;

enum store_item_t : uint8 {
  STORE_ITEM_FILE = 0,
  STORE_ITEM_DIRECTORY = 1,
  STORE_ITEM_UNSET = 2,
};

// One entry of the store (a device directory, or a file in one) with its settings.
class UpdaterStoreItem {
 public:
  // Empty path and name, kind unset, settings bound to no file.
  UpdaterStoreItem();
  // Loads (and so creates when missing) path/name/.settings.
  UpdaterStoreItem(const char* path, const char* name, store_item_t kind);

  // Both path and name are set.
  bool IsValid() const;
  // Writes data[0..length) as path/name/fileName, replacing an earlier file whole:
  // the old file stays as it was when any step fails. qErrNotFound for NULL data or
  // a file that cannot be made, qErrIO for a write that fails part way.
  qErr WriteFile(const char* fileName, const uint8* data, size_t length);
  // Loads path/name/fileName; throws std::runtime_error "Invalid vrax <path>" when
  // its header is not a VRAX header, or the loader's own error.
  VraxFile ReadVraxFile(const char* fileName);
  // True when this item's directory holds an entry named exactly name.
  bool FileExists(const char* name);

  std::string path;  // the directory holding the entry
  std::string name;  // the entry's own name
  store_item_t kind = STORE_ITEM_UNSET;
  KeyValueStore settings;
};

class UpdaterStore {
 public:
  // Makes the store directory when missing; throws std::runtime_error when it cannot,
  // or when the path names something that is not a directory.
  explicit UpdaterStore(const char* basePath);

  const char* BasePath() const { return basePath.c_str(); }

  // Finds or makes the device directory; throws std::runtime_error like the constructor.
  UpdaterStoreItem AddDevice(uint32 serial);
  UpdaterStoreItem AddDevice(const char* name);
  // Looks the device directory up among the store's directories: one named exactly
  // name, else the first listed one whose name contains it (such as name.old); other
  // entries never match. Fills out (may be NULL).
  bool FindDevice(uint32 serial, UpdaterStoreItem* out);
  bool FindDevice(const char* name, UpdaterStoreItem* out);
  // Appends one item per regular file of the device directory, except names beginning
  // with "."; the items carry no settings. Appends nothing for an unknown device.
  // Always true.
  bool FindLocalBuilds(uint32 serial, std::vector<UpdaterStoreItem>& items);

 private:
  std::string basePath;
};

// Constructs the store for storeDir; on failure shows "Failed to Create UpdaterStore
// in: <context> - Exception: <text>" and returns an empty pointer.
std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                  const std::string& storeDir, const char* context);

// Makes path (and missing parents, mode 0755) unless it is a directory already;
// throws std::runtime_error when it cannot, or when path is not a directory.
void _ensure_directory(const char* path);

#endif
