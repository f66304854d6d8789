// Directories and paths of the device library.
#ifndef QDIRECTORY_H
#define QDIRECTORY_H

#include "qError.h"
#include "qTypes.h"

// The path separator text, "/".
extern const char qDIR_PATH_SEP[];

// One entry handed to a listing callback; path is valid only during the call.
typedef struct qDirectoryListData {
  const char* path;    // directory, separator, entry name
  uint32 size;         // low 32 bits of the entry's size in bytes
  uint32 isDirectory;  // 1 for a directory, else 0
} qDirectoryListData;

// Called once per entry; return false to stop the listing.
typedef bool (*qDirectoryListCallback)(const qDirectoryListData* entry, void* ref);

// True when path is an existing directory; false for NULL.
bool qDirectory_Exists(const char* path);

// Makes path and every missing directory above it with the permission bits mode.
// qErrNone when path is a directory afterwards; qErrPermission when a level could
// not be made or something other than a directory stands at path; qErrParam for NULL.
// A path over the system's limits (PATH_MAX in all, NAME_MAX per level) gives
// qErrPermission before anything is made.
qErr qDirectory_Ensure(const char* path, uint16 mode);

// Calls callback once per entry of the directory at path, "." and ".." included, in
// the order the system reads them; entries whose status query fails, or whose path
// exceeds 2047 characters, are skipped. qErrNotFound when the directory cannot be
// opened, qErrParam for a NULL path or callback.
qErr qDirectory_List(const char* path, qDirectoryListCallback callback, void* ref);

// Joins first and the further texts, up to a NULL, with single separators into
// destination (size bytes). qErrParam when destination is NULL, size is 0, first is
// NULL, destination is also one of the parts, or there are more than ten parts;
// qErrOverrun when the joined text would exceed size - 2 characters. destination
// holds the empty text after every failure.
qErr qDirectory_BuildPath(char* destination, size_t size, const char* first, ...);

// qDirectory_BuildPath with exactly the two parts a and b.
qErr qDirectory_JoinPath(char* destination, size_t size, const char* a, const char* b);

// Removes an empty directory: qErrNone, qErrParam for NULL, qErrUnknown when the
// system refuses.
qErr qDirectory_Delete(const char* path);

// Removes the directory at path with everything below it, never following symbolic
// links. qErrNotFound when it cannot be opened, qErrUnknown when something could not
// be removed (an unlink failure is printed), qErrParam for NULL.
qErr qDirectory_DeleteTree(const char* path);

// Copies the current working directory into buffer; qErrParam when it does not fit
// or cannot be read.
qErr qDirectory_CWD(char* buffer, size_t size);

// Copies the full path of the running executable into buffer; qErrRead when it
// cannot be had or does not fit.
qErr qDirectory_ExecutableFilePath(char* buffer, uint32 size);

// Copies the user's home directory (user database entry of the real user ID, else
// the environment variable HOME), cut to fit size bytes with its terminator.
// qErrNotFound when neither gives a directory, qErrParam for a NULL buffer or size 0.
qErr qDirectory_GetHomeDirectory(char* destination, size_t size);

#endif
