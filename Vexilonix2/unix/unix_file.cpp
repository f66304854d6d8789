#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "qFile.h"

static const uint32 kFileCheck = 0xFEED;

// The last transfer direction, because a stdio update stream (mode append) must be
// repositioned between reading and writing.
enum class LastOp { None, Read, Write };

struct qFile {
  FILE* stream;
  uint32 mode;
  uint32 check;
  LastOp lastOp;
};

static bool validFile(const qFile* file) { return file != nullptr && file->check == kFileCheck; }

static bool canRead(const qFile* file) {
  return file->mode == qFileModeRead || file->mode == qFileModeAppend;
}

static bool canWrite(const qFile* file) {
  return file->mode == qFileModeWrite || file->mode == qFileModeAppend;
}

static bool pathTooLong(const char* path) {
  return strnlen(path, qFILE_PATH_MAX + 1) > qFILE_PATH_MAX;
}

static void turnTo(qFile* file, LastOp op) {
  if (file->lastOp != LastOp::None && file->lastOp != op) fseeko(file->stream, 0, SEEK_CUR);
  file->lastOp = op;
}

static void setCount(size_t* count, size_t value) {
  if (count != nullptr) *count = value;
}

bool qFile_Exists(const char* path) {
  if (path == nullptr || pathTooLong(path)) return false;
  struct stat status;
  return stat(path, &status) == 0 && !S_ISDIR(status.st_mode);
}

static const char* openModeText(uint32 mode) {
  switch (mode) {
    case qFileModeRead: return "rb";
    case qFileModeWrite: return "wb";
    case qFileModeAppend: return "ab+";
    default: return nullptr;
  }
}

// stdio opens a directory for reading without complaint; a file handle on one
// would only fail later, so it is refused here.
static bool isDirectoryStream(FILE* stream) {
  struct stat status;
  return fstat(fileno(stream), &status) != 0 || S_ISDIR(status.st_mode);
}

qFile* qFile_Open(const char* path, uint32 mode) {
  const char* modeText = openModeText(mode);
  if (path == nullptr || path[0] == '\0' || pathTooLong(path) || modeText == nullptr)
    return nullptr;
  qFile* file = new (std::nothrow) qFile;
  if (file == nullptr) return nullptr;
  file->stream = fopen(path, modeText);
  if (file->stream == nullptr || isDirectoryStream(file->stream) ||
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
  if (!validFile(handle)) return qErrParam;
  int status = fclose(handle->stream);
  handle->check = 0;
  delete handle;
  return status == 0 ? qErrNone : qErrIO;
}

qErr qFile_Read(qFile* file, uint8* buffer, size_t length, size_t* count) {
  setCount(count, 0);
  if (!validFile(file) || buffer == nullptr) return qErrParam;
  if (!canRead(file)) return qErrMode;
  turnTo(file, LastOp::Read);
  size_t got = fread(buffer, 1, length, file->stream);
  setCount(count, got);
  return (length > 0 && got == 0) ? qErrEOF : qErrNone;
}

qErr qFile_Write(qFile* file, const uint8* data, size_t length, size_t* count) {
  setCount(count, 0);
  if (!validFile(file) || data == nullptr) return qErrParam;
  if (!canWrite(file)) return qErrMode;
  turnTo(file, LastOp::Write);
  size_t put = fwrite(data, 1, length, file->stream);
  setCount(count, put);
  return (length > 0 && put == 0) ? qErrIO : qErrNone;
}

// A full buffer is an overrun only when the line really goes on.
static bool lineContinues(FILE* stream) {
  int next = getc(stream);
  if (next == EOF) return false;
  ungetc(next, stream);
  return true;
}

qErr qFile_ReadLine(qFile* file, char* buffer, size_t size, size_t* length) {
  setCount(length, 0);
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  if (!validFile(file) || buffer == nullptr || size < 2) return qErrParam;
  if (!canRead(file)) return qErrMode;
  turnTo(file, LastOp::Read);
  size_t n = 0;
  int c = EOF;
  while (n < size - 1 && (c = getc(file->stream)) != EOF) {
    buffer[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  buffer[n] = '\0';
  if (n == 0) return ferror(file->stream) ? qErrIO : qErrEOF;
  setCount(length, n);
  if (n == size - 1 && buffer[n - 1] != '\n' && lineContinues(file->stream)) return qErrOverrun;
  return qErrNone;
}

qErr qFile_GetSize(qFile* file, size_t* size) {
  if (!validFile(file) || size == nullptr) return qErrParam;
  *size = 0;
  off_t current = ftello(file->stream);
  if (current < 0 || fseeko(file->stream, 0, SEEK_END) != 0) return qErrIO;
  off_t end = ftello(file->stream);
  if (fseeko(file->stream, current, SEEK_SET) != 0 || end < 0) return qErrIO;
  file->lastOp = LastOp::None;
  *size = static_cast<size_t>(end);
  return qErrNone;
}

qErr qFile_Seek(qFile* file, int64 offset, uint32 origin) {
  if (!validFile(file)) return qErrParam;
  off_t current = ftello(file->stream);
  if (current < 0) return qErrIO;
  size_t size = 0;
  qErr err = qFile_GetSize(file, &size);
  if (err != qErrNone) return err;
  int64 base = origin == 1 ? current : origin == 2 ? static_cast<int64>(size) : 0;
  int64 target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0 ||
      target > static_cast<int64>(size))
    return qErrRange;
  if (fseeko(file->stream, target, SEEK_SET) != 0 || ftello(file->stream) != target)
    return qErrIO;
  file->lastOp = LastOp::None;
  return qErrNone;
}

qErr qFile_GetPosition(qFile* file, int64* position) {
  if (!validFile(file)) return qErrParam;
  off_t current = ftello(file->stream);
  if (current < 0) return qErrIO;
  if (position != nullptr) *position = current;
  return qErrNone;
}

qErr qFile_Delete(const char* path) {
  if (path == nullptr) return qErrParam;
  if (pathTooLong(path)) return qErrFileNameLength;
  if (unlink(path) == 0) return qErrNone;
  switch (errno) {
    case ENOENT: return qErrNotFound;
    case EACCES: return qErrPermission;
    default: return qErrIO;
  }
}

qErr qFile_SetUnbuffered(qFile* file) {
  if (!validFile(file)) return qErrParam;
  if (!canWrite(file)) return qErrMode;
  fflush(file->stream);
  return setvbuf(file->stream, nullptr, _IONBF, 0) == 0 ? qErrNone : qErrMode;
}

qErr qFile_Printf(qFile* file, const char* format, ...) {
  if (!validFile(file) || format == nullptr) return qErrParam;
  if (!canWrite(file)) return qErrMode;
  turnTo(file, LastOp::Write);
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
  if (fflush(file->stream) != 0 || fsync(fileno(file->stream)) != 0) return qErrIO;
  return qErrNone;
}
