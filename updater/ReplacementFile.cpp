#include "ReplacementFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

namespace {

// Unique per process and call, so two writers never share a temporary file.
std::string _temporary_name(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // A leading dot keeps a temporary left by a crash out of the build listings.
  return dir + "." + base + "." + std::to_string(getpid()) + "." + std::to_string(counter++) + ".tmp";
}

bool _sync(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  errno = err;
  return rc == 0;
}

} // namespace

ReplacementFile::ReplacementFile(const char* t) : target(t ? t : "") {
  if (target.empty()) {
    errno = ENOENT;
    return;
  }
  temporary = _temporary_name(target);
  file = qFile_Open(temporary.c_str(), qFileModeWrite);
  if (file && qFile_SetUnbuffered(file) != qErrNone) {
    qFile_Close(&file);
    unlink(temporary.c_str());
    errno = EIO;
  }
}

ReplacementFile::~ReplacementFile() {
  int err = errno;
  if (file) qFile_Close(&file);
  if (!committed && !temporary.empty()) unlink(temporary.c_str());
  errno = err;
}

bool ReplacementFile::Commit() {
  if (!file) return false;
  qErr closed = qFile_Close(&file);
  if (closed != qErrNone) {
    errno = EIO;
    return false;
  }
  if (!_sync(temporary) || rename(temporary.c_str(), target.c_str()) != 0) return false;
  committed = true;
  return true;
}
