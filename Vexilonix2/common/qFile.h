// Files of the device library: a stdio stream behind an opaque handle, read and
// written byte for byte. Every operation on a handle fails with qErrParam for a
// NULL or invalid handle and leaves such a handle untouched.
#ifndef QFILE_H
#define QFILE_H

#include "qError.h"
#include "qTypes.h"

typedef struct qFile qFile;

// Open modes.
enum : uint32 {
  qFileModeRead = 0,    // read only
  qFileModeWrite = 1,   // write only; created or truncated
  qFileModeAppend = 2,  // read and append; created when missing, positioned at the end
};

// Longest path the file operations accept.
#define qFILE_PATH_MAX 1024

// True when path names an existing entry that is not a directory; false for NULL,
// a path over 1024 characters or a failed status query.
bool qFile_Exists(const char* path);

// What stands at a path, symbolic links followed.
typedef enum qFileKind {
  qFileKindNone = 0,       // nothing, or the status query failed (NULL, too long)
  qFileKindRegular = 1,    // a regular file
  qFileKindDirectory = 2,  // a directory
  qFileKindOther = 3,      // anything else: a FIFO, a socket, a device node
} qFileKind;

// The kind of entry at path. Asking never opens the entry, so it cannot block on a
// FIFO or a device.
qFileKind qFile_Kind(const char* path);

// A new handle on path in the given mode; NULL for a NULL or empty path, a path
// over 1024 characters, a mode other than 0, 1 and 2, a directory, no memory, or a
// file the system cannot open in that mode.
qFile* qFile_Open(const char* path, uint32 mode);

// Closes the stream, releases the handle and sets *file to NULL. qErrParam when file
// is NULL or *file is not a valid handle (*file is still cleared, an invalid record
// is not released); qErrIO when pending output could not be written.
qErr qFile_Close(qFile** file);

// Reads up to length bytes (modes read and append); *count (if count is not NULL)
// gets the number read. qErrEOF when length is non-zero and nothing was read,
// qErrMode in write mode, qErrParam for a NULL buffer; a short read is qErrNone.
qErr qFile_Read(qFile* file, uint8* buffer, size_t length, size_t* count);

// Writes length bytes (modes write and append); *count (if not NULL) gets the number
// written. qErrIO when length is non-zero and nothing was written, qErrMode in read
// mode, qErrParam for NULL data; a short write is qErrNone (compare *count).
qErr qFile_Write(qFile* file, const uint8* data, size_t length, size_t* count);

// Reads one line, its newline included, as a terminated text of at most size - 1
// characters (modes read and append). *length (if not NULL) is set to 0 first, then
// to the number of characters read. qErrOverrun when the buffer filled up before the
// end of the line (the rest stays for the next call), qErrEOF at the end of the file
// with nothing read, qErrIO after a read error, qErrParam for a NULL buffer or a
// size below 2, qErrMode in write mode.
qErr qFile_ReadLine(qFile* file, char* buffer, size_t size, size_t* length);

// Moves to base + offset, base being the current position for origin 1, the end for
// origin 2 and the start for any other origin. qErrRange for a target before the
// start or beyond the end (seeking never extends a file), qErrIO when the system
// cannot tell or move the position.
qErr qFile_Seek(qFile* file, int64 offset, uint32 origin);

// The file's size in bytes into *size (0 until known); the position is kept.
// qErrParam for a NULL size, qErrIO when the position cannot be told or moved.
qErr qFile_GetSize(qFile* file, size_t* size);

// The current position into *position (when position is not NULL); qErrIO when the
// system cannot tell it.
qErr qFile_GetPosition(qFile* file, int64* position);

// Removes the file at path. qErrParam for NULL, qErrFileNameLength for a path over
// 1024 characters, qErrNotFound when missing, qErrPermission when access is denied,
// qErrIO for other failures.
qErr qFile_Delete(const char* path);

// Makes the stream unbuffered (modes write and append); qErrMode in read mode or
// when the system refuses.
qErr qFile_SetUnbuffered(qFile* file);

// Writes buffered output and has the system put the file's data on its storage
// (modes write and append); qErrMode in read mode, qErrIO when either step fails.
qErr qFile_Sync(qFile* file);

// Writes printf-style text (modes write and append); qErrMode in read mode, qErrIO
// when the output fails.
qErr qFile_Printf(qFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));

#endif
