/*
 * Makes, lists, joins and deletes directories through POSIX calls, and finds the working
 * directory, the home directory and the running executable. Results are qErr codes, and text goes
 * into buffers the caller owns. Making a path first finds the deepest level that exists and then
 * adds the missing ones downwards, while deleting a tree works from the leaves upwards. Listing
 * and tree deletion build entry paths with the same helper and skip an entry whose path does not
 * fit its fixed buffer.
 */
#include "qDirectory.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// A const at namespace scope has internal linkage by default; extern makes the separator visible
// to other translation units.
extern const char qDIR_PATH_SEP[] = "/";

namespace {

const size_t kEntryPathSize = 2048;
const size_t kMaxPathParts = 10;

char sSeparator() { return qDIR_PATH_SEP[0]; }

}  // namespace

// stat follows symbolic links, so a link to a directory counts as one.
bool qDirectory_Exists(const char* path) {
  struct stat status;
  return path != nullptr && stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

namespace {

bool sIsDirectory(const std::string& path) { return qDirectory_Exists(path.c_str()); }

// Position of the separator that ends the deepest existing directory of path, or 0
// when no separator leads to one.
size_t sDeepestExisting(const std::string& path) {
  // Tests the index before lowering it, which lets an unsigned counter reach 0 and stop. For
  // "/a/b/c" with only "/a" present, "/a/b" fails at 4 and "/a" succeeds at 2, so 2 is returned.
  for (size_t i = path.size(); i-- > 0;)
    if (path[i] == sSeparator() && sIsDirectory(path.substr(0, i))) return i;
  return 0;
}

// A level counts as made when it now is a directory, whoever made it.
bool sMakeLevel(const std::string& path, uint16 mode) {
  if (mkdir(path.c_str(), mode) == 0) return true;
  return errno == EEXIST && sIsDirectory(path);
}

// A path the system can never make: its final make would fail whatever is done first,
// so no level above it is made either.
bool sBeyondLimits(const char* path) {
  // PATH_MAX includes the terminator, so a text of exactly PATH_MAX bytes is already too long.
  if (strnlen(path, PATH_MAX) >= PATH_MAX) return true;
  size_t level = 0;
  for (const char* c = path; *c; ++c) {
    level = *c == sSeparator() ? 0 : level + 1;
    if (level > NAME_MAX) return true;
  }
  return false;
}

}  // namespace

qErr qDirectory_Ensure(const char* path, uint16 mode) {
  if (path == nullptr) return qErrParam;
  if (qDirectory_Exists(path)) return qErrNone;
  if (sBeyondLimits(path)) return qErrPermission;
  std::string full(path);
  // Continuing the example from index 2: "/a" exists, "/a/b" is made at index 4, and the last call
  // makes "/a/b/c". A leading separator and the second of a double one end no level and are
  // skipped. With a trailing separator the loop makes the last level itself, and the final call
  // accepts it as existing.
  for (size_t i = sDeepestExisting(full); i < full.size(); ++i) {
    if (full[i] != sSeparator() || i == 0 || full[i - 1] == sSeparator()) continue;
    std::string level = full.substr(0, i);
    if (!sIsDirectory(level) && !sMakeLevel(level, mode)) return qErrPermission;
  }
  return sMakeLevel(full, mode) ? qErrNone : qErrPermission;
}

namespace {

bool sEntryPath(char* buffer, const char* directory, const char* name) {
  // snprintf returns the length it wanted to write, so a value of 2048 or more means the path was
  // cut.
  int n = snprintf(buffer, kEntryPathSize, "%s%s%s", directory, qDIR_PATH_SEP, name);
  return n >= 0 && static_cast<size_t>(n) < kEntryPathSize;
}

}  // namespace

qErr qDirectory_List(const char* path, qDirectoryListCallback callback, void* ref) {
  if (path == nullptr || callback == nullptr) return qErrParam;
  DIR* directory = opendir(path);
  if (directory == nullptr) return qErrNotFound;
  char full[kEntryPathSize];
  struct dirent* entry;
  while ((entry = readdir(directory)) != nullptr) {
    struct stat status;
    // An entry that cannot be examined, such as a dangling link, is skipped and the listing goes
    // on. "." and ".." are passed to the callback like other entries.
    if (!sEntryPath(full, path, entry->d_name) || stat(full, &status) != 0) continue;
    // The path points into the local buffer, which the next entry overwrites; a callback that
    // keeps it must copy it.
    qDirectoryListData data = {full, static_cast<uint32>(status.st_size), S_ISDIR(status.st_mode) ? 1u : 0u};
    if (!callback(&data, ref)) break;
  }
  closedir(directory);
  return qErrNone;
}

namespace {

bool sEndsWithSeparator(const char* text, size_t length) {
  return length > 0 && text[length - 1] == sSeparator();
}

// Needs at least one part and a size of at least 1. The longest result is size - 2 characters:
// with size 8, "ab" and "cd" give "ab/cd", while a first part of 7 characters is an overrun.
qErr sJoinParts(char* destination, size_t size, const std::vector<const char*>& parts) {
  size_t length = strlen(parts[0]);
  if (length >= size - 1) return qErrOverrun;
  memcpy(destination, parts[0], length + 1);
  for (size_t p = 1; p < parts.size(); ++p) {
    const char* part = parts[p];
    size_t room = size - length - 1;
    // A separator goes in only when neither side has one: "a/" with "b" and "a" with "/b" both
    // give "a/b". An empty part still gets one if there is room, so "a" with "" gives "a/".
    if (room >= 2 && !sEndsWithSeparator(destination, length) && part[0] != sSeparator()) {
      destination[length++] = sSeparator();
      destination[length] = '\0';
      room -= 1;
    }
    size_t partLength = strlen(part);
    if (partLength >= room) return qErrOverrun;
    memcpy(destination + length, part, partLength + 1);
    length += partLength;
  }
  return qErrNone;
}

qErr sBuildPath(char* destination, size_t size, const char* first, va_list more) {
  if (destination == nullptr || size == 0) return qErrParam;
  std::vector<const char*> parts;
  // The parts are collected before the destination is written, so a part that is the destination
  // itself is refused before its text is lost. An eleventh part is refused too.
  for (const char* part = first; part != nullptr; part = va_arg(more, const char*)) {
    if (part == destination || parts.size() == kMaxPathParts) {
      destination[0] = '\0';
      return qErrParam;
    }
    parts.push_back(part);
  }
  destination[0] = '\0';
  if (parts.empty()) return qErrParam;
  qErr err = sJoinParts(destination, size, parts);
  if (err != qErrNone) destination[0] = '\0';
  return err;
}

}  // namespace

qErr qDirectory_BuildPath(char* destination, size_t size, const char* first, ...) {
  va_list more;
  va_start(more, first);
  qErr err = sBuildPath(destination, size, first, more);
  va_end(more);
  return err;
}

qErr qDirectory_JoinPath(char* destination, size_t size, const char* a, const char* b) {
  // A NULL b ends the list early and yields a alone; a NULL a leaves no parts and gives qErrParam.
  return qDirectory_BuildPath(destination, size, a, b, static_cast<const char*>(nullptr));
}

qErr qDirectory_Delete(const char* path) {
  if (path == nullptr) return qErrParam;
  return rmdir(path) == 0 ? qErrNone : qErrUnknown;
}

namespace {

bool sIsDotEntry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// Removes one entry below a tree being deleted; false stops the walk.
bool sRemoveEntry(const char* full) {
  struct stat status;
  // lstat does not follow links, so a link to a directory is unlinked and its target left alone.
  // An entry that has vanished meanwhile counts as removed.
  if (lstat(full, &status) != 0) return true;
  if (S_ISDIR(status.st_mode)) return qDirectory_DeleteTree(full) == qErrNone;
  if (unlink(full) == 0) return true;
  perror("qDirectory_DeleteTree");
  printf("---error unlink-ing file [%s]\n", full);
  return false;
}

}  // namespace

// Recurses through sRemoveEntry, keeping one open directory and one path buffer per level.
// Whatever was skipped or could not be removed makes the final rmdir fail, and that failure stops
// the levels above as well.
qErr qDirectory_DeleteTree(const char* path) {
  if (path == nullptr) return qErrParam;
  DIR* directory = opendir(path);
  if (directory == nullptr) return qErrNotFound;
  char full[kEntryPathSize];
  struct dirent* entry;
  while ((entry = readdir(directory)) != nullptr) {
    if (sIsDotEntry(entry->d_name) || !sEntryPath(full, path, entry->d_name)) continue;
    if (!sRemoveEntry(full)) break;
  }
  closedir(directory);
  return rmdir(path) == 0 ? qErrNone : qErrUnknown;
}

qErr qDirectory_CWD(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return qErrParam;
  return getcwd(buffer, size) != nullptr ? qErrNone : qErrParam;
}

qErr qDirectory_ExecutableFilePath(char* buffer, uint32 size) {
  if (buffer == nullptr || size == 0) return qErrRead;
  ssize_t n = readlink("/proc/self/exe", buffer, size);
  // readlink adds no terminator and cuts silently. A result that fills the buffer may be
  // incomplete and leaves no room for the terminator, so it is refused.
  if (n < 0 || static_cast<size_t>(n) >= size) return qErrRead;
  buffer[n] = '\0';
  return qErrNone;
}

namespace {

std::string sUserDatabaseHome() {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  // The strings in entry point into scratch, which must outlive their use; returning a std::string
  // copies the path out. 16384 bytes serve when the system suggests no size.
  std::vector<char> scratch(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, scratch.data(), scratch.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return std::string();
  return found->pw_dir;
}

}  // namespace

// The user database comes first, and HOME is read only when it gives nothing. With neither, the
// destination becomes an empty string and the result is qErrNotFound.
qErr qDirectory_GetHomeDirectory(char* destination, size_t size) {
  if (destination == nullptr || size == 0) return qErrParam;
  std::string home = sUserDatabaseHome();
  if (home.empty()) {
    const char* variable = getenv("HOME");
    if (variable != nullptr) home = variable;
  }
  snprintf(destination, size, "%s", home.c_str());
  return home.empty() ? qErrNotFound : qErrNone;
}
