/*
 * Wraps stdio streams in a checked handle and maps their results to qErr codes, next to a few
 * calls that work on a bare path. qFile_Open builds the handle, the transfer and position calls
 * verify its check value and, where it matters, its mode, and qFile_Close ends it. Transfers go
 * through sTurnTo, which keeps reading and writing on one append stream legal by means of lastOp.
 * Calls that reposition the stream themselves reset lastOp. Nothing here locks the handle's own
 * fields, so threads sharing one must take turns.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "qFile.h"

namespace {

// Marks a live handle: set once the open has fully succeeded and zeroed just before the record is
// freed.
const uint32 kFileCheck = 0xFEED;

}  // namespace

// The last transfer direction, because a stdio update stream (mode append) must be
// repositioned between reading and writing.
enum class LastOp { None, Read, Write };

struct qFile {
  FILE* stream;
  uint32 mode;
  uint32 check;
  // None means the stream was just opened or repositioned, so either direction may follow without
  // another seek.
  LastOp lastOp;
};

namespace {

bool sValidFile(const qFile* file) { return file != nullptr && file->check == kFileCheck; }

bool sCanRead(const qFile* file) { return file->mode == qFileModeRead || file->mode == qFileModeAppend; }

bool sCanWrite(const qFile* file) { return file->mode == qFileModeWrite || file->mode == qFileModeAppend; }

// Looks at no more than qFILE_PATH_MAX + 1 characters, however long the string is. A path of
// exactly qFILE_PATH_MAX characters still passes.
bool sPathTooLong(const char* path) { return strnlen(path, qFILE_PATH_MAX + 1) > qFILE_PATH_MAX; }

void sTurnTo(qFile* file, LastOp op) {
  // A seek by 0 leaves the position alone but satisfies stdio's rule for changing direction.
  // Repeated transfers in one direction skip it and keep their buffer.
  if (file->lastOp != LastOp::None && file->lastOp != op) fseeko(file->stream, 0, SEEK_CUR);
  file->lastOp = op;
}

void sSetCount(size_t* count, size_t value) {
  if (count != nullptr) *count = value;
}

}  // namespace

bool qFile_Exists(const char* path) {
  if (path == nullptr || sPathTooLong(path)) return false;
  struct stat status;
  // stat follows symbolic links, so a dangling link does not exist here, while a device or pipe
  // does.
  return stat(path, &status) == 0 && !S_ISDIR(status.st_mode);
}

namespace {

const char* sOpenModeText(uint32 mode) {
  switch (mode) {
    // Reading needs an existing file, "wb" creates or empties it, and "ab+" creates or keeps it
    // and puts each write at the end, wherever the position was.
    case qFileModeRead: return "rb";
    case qFileModeWrite: return "wb";
    case qFileModeAppend: return "ab+";
    default: return nullptr;
  }
}

// stdio opens a directory for reading without complaint; a file handle on one
// would only fail later, so it is refused here.
bool sIsDirectoryStream(FILE* stream) {
  struct stat status;
  // A failed fstat counts as a directory too, so the open is refused.
  return fstat(fileno(stream), &status) != 0 || S_ISDIR(status.st_mode);
}

}  // namespace

qFile* qFile_Open(const char* path, uint32 mode) {
  const char* modeText = sOpenModeText(mode);
  if (path == nullptr || path[0] == '\0' || sPathTooLong(path) || modeText == nullptr) return nullptr;
  qFile* file = new (std::nothrow) qFile;
  if (file == nullptr) return nullptr;
  file->stream = fopen(path, modeText);
  // The null test must come first, as the other two use the stream. Append starts at the end, so a
  // read right after opening finds nothing until the caller seeks back.
  if (file->stream == nullptr || sIsDirectoryStream(file->stream) ||
      (mode == qFileModeAppend && fseeko(file->stream, 0, SEEK_END) != 0)) {
    if (file->stream != nullptr) fclose(file->stream);
    delete file;
    return nullptr;
  }
  file->mode = mode;
  file->check = kFileCheck;
  file->lastOp = LastOp::None;
  return file;
}

qErr qFile_Close(qFile** file) {
  if (file == nullptr) return qErrParam;
  qFile* handle = *file;
  *file = nullptr;
  if (!sValidFile(handle)) return qErrParam;
  // fclose writes out what is still buffered, so an earlier write may fail only here. The stream
  // is gone even then, which is why the record is freed whatever the status.
  int status = fclose(handle->stream);
  handle->check = 0;
  delete handle;
  return status == 0 ? qErrNone : qErrIO;
}

qErr qFile_Read(qFile* file, uint8* buffer, size_t length, size_t* count) {
  sSetCount(count, 0);
  if (!sValidFile(file) || buffer == nullptr) return qErrParam;
  if (!sCanRead(file)) return qErrMode;
  sTurnTo(file, LastOp::Read);
  size_t got = fread(buffer, 1, length, file->stream);
  sSetCount(count, got);
  // A partial read is a success: with 4 bytes left and 10 asked for, count is 4, and the next call
  // gives qErrEOF. A length of 0 is never an end of file.
  return (length > 0 && got == 0) ? qErrEOF : qErrNone;
}

qErr qFile_Write(qFile* file, const uint8* data, size_t length, size_t* count) {
  sSetCount(count, 0);
  if (!sValidFile(file) || data == nullptr) return qErrParam;
  if (!sCanWrite(file)) return qErrMode;
  sTurnTo(file, LastOp::Write);
  size_t put = fwrite(data, 1, length, file->stream);
  sSetCount(count, put);
  // A partial write also returns qErrNone, so callers must compare count with length. The bytes
  // may still sit in stdio's buffer.
  return (length > 0 && put == 0) ? qErrIO : qErrNone;
}

namespace {

// A full buffer is an overrun only when the line really goes on.
bool sLineContinues(FILE* stream) {
  // The character is pushed back at once, so the next read starts with it.
  int next = getc(stream);
  if (next == EOF) return false;
  ungetc(next, stream);
  return true;
}

}  // namespace

qErr qFile_ReadLine(qFile* file, char* buffer, size_t size, size_t* length) {
  sSetCount(length, 0);
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  if (!sValidFile(file) || buffer == nullptr || size < 2) return qErrParam;
  if (!sCanRead(file)) return qErrMode;
  sTurnTo(file, LastOp::Read);
  size_t n = 0;
  int c = EOF;
  // Room is tested before getc, so no character is taken that cannot be stored. With size 4 and
  // "abcdef", the buffer gets "abc", the result is qErrOverrun with length 3, and the next call
  // goes on at "d".
  while (n < size - 1 && (c = getc(file->stream)) != EOF) {
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[n] = '\0';
  // Only an empty result reports end or error; a last line without a newline is returned as a
  // normal line.
  if (n == 0) return ferror(file->stream) ? qErrIO : qErrEOF;
  sSetCount(length, n);
  if (n == size - 1 && buffer[n - 1] != '\n' && sLineContinues(file->stream)) return qErrOverrun;
  return qErrNone;
}

qErr qFile_GetSize(qFile* file, size_t* size) {
  if (!sValidFile(file) || size == nullptr) return qErrParam;
  *size = 0;
  off_t current = ftello(file->stream);
  if (current < 0 || fseeko(file->stream, 0, SEEK_END) != 0) return qErrIO;
  off_t end = ftello(file->stream);
  // The old position is restored before end is judged, so a failed ftello does not leave the
  // stream at the end.
  if (fseeko(file->stream, current, SEEK_SET) != 0 || end < 0) return qErrIO;
  file->lastOp = LastOp::None;
  *size = static_cast<size_t>(end);
  return qErrNone;
}

qErr qFile_Seek(qFile* file, int64 offset, uint32 origin) {
  if (!sValidFile(file)) return qErrParam;
  off_t current = ftello(file->stream);
  if (current < 0) return qErrIO;
  size_t size = 0;
  qErr err = qFile_GetSize(file, &size);
  if (err != qErrNone) return err;
  // Origin 1 counts from the current position, 2 from the end, and other values from the start.
  int64 base = origin == 1 ? current : origin == 2 ? static_cast<int64>(size) : 0;
  int64 target = 0;
  // The target must lie within 0 and size, the end included. For 100 bytes and origin 2, offset
  // -10 gives 90, while offset 1 gives 101 and qErrRange. The overflow test comes first, so a
  // wrapped sum is never compared.
  if (__builtin_add_overflow(base, offset, &target) || target < 0 || target > static_cast<int64>(size))
    return qErrRange;
  if (fseeko(file->stream, target, SEEK_SET) != 0 || ftello(file->stream) != target) return qErrIO;
  file->lastOp = LastOp::None;
  return qErrNone;
}

qErr qFile_GetPosition(qFile* file, int64* position) {
  if (!sValidFile(file)) return qErrParam;
  off_t current = ftello(file->stream);
  if (current < 0) return qErrIO;
  if (position != nullptr) *position = current;
  return qErrNone;
}

qErr qFile_Delete(const char* path) {
  if (path == nullptr) return qErrParam;
  if (sPathTooLong(path)) return qErrFileNameLength;
  // Removes the name only: a file still open elsewhere lives on until it is closed, and a symbolic
  // link goes without its target.
  if (unlink(path) == 0) return qErrNone;
  switch (errno) {
    case ENOENT: return qErrNotFound;
    case EACCES: return qErrPermission;
    default: return qErrIO;
  }
}

qErr qFile_SetUnbuffered(qFile* file) {
  if (!sValidFile(file)) return qErrParam;
  if (!sCanWrite(file)) return qErrMode;
  fflush(file->stream);
  return setvbuf(file->stream, nullptr, _IONBF, 0) == 0 ? qErrNone : qErrMode;
}

qErr qFile_Printf(qFile* file, const char* format, ...) {
  if (!sValidFile(file) || format == nullptr) return qErrParam;
  if (!sCanWrite(file)) return qErrMode;
  sTurnTo(file, LastOp::Write);
  va_list arguments;
  va_start(arguments, format);
  int written = vfprintf(file->stream, format, arguments);
  va_end(arguments);
  return written < 0 ? qErrIO : qErrNone;
}

qFileKind qFile_Kind(const char* path) {
  if (path == nullptr || strnlen(path, qFILE_PATH_MAX + 1) > qFILE_PATH_MAX) return qFileKindNone;
  struct stat status;
  if (stat(path, &status) != 0) return qFileKindNone;
  if (S_ISREG(status.st_mode)) return qFileKindRegular;
  if (S_ISDIR(status.st_mode)) return qFileKindDirectory;
  return qFileKindOther;
}

qErr qFile_Sync(qFile* file) {
  if (file == nullptr || file->check != kFileCheck) return qErrParam;
  if (file->mode != qFileModeWrite && file->mode != qFileModeAppend) return qErrMode;
  // The order matters: fflush hands stdio's buffer to the kernel, and fsync then pushes the
  // kernel's data to the device. Reversed, the buffered bytes would be missed.
  if (fflush(file->stream) != 0 || fsync(fileno(file->stream)) != 0) return qErrIO;
  return qErrNone;
}
