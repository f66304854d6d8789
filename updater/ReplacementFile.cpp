#include "ReplacementFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>

namespace {

// Drawn once per process: with the counter it keeps two writers, in this process or
// another, from ever sharing a temporary file.
unsigned long long _process_tag() {
  static const unsigned long long tag = [] {
    std::random_device source;
    return (static_cast<unsigned long long>(source()) << 32) ^ source();
  }();
  return tag;
}

std::string _temporary_name(const std::string& target) {
  static std::atomic<unsigned> counter{0};
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // A leading dot keeps a temporary left by a crash out of the build listings.
  return dir + "." + base + "." + std::to_string(_process_tag()) + "." + std::to_string(counter++) + ".tmp";
}

}  // namespace

ReplacementFile::ReplacementFile(const char* t) : target(t ? t : "") {
  if (target.empty()) {
    errno = ENOENT;
    return;
  }
  temporary = _temporary_name(target);
  file = qFile_Open(temporary.c_str(), qFileModeWrite);
  if (file && qFile_SetUnbuffered(file) != qErrNone) {
    qFile_Close(&file);
    qFile_Delete(temporary.c_str());
    errno = EIO;
  }
}

ReplacementFile::~ReplacementFile() {
  int err = errno;
  if (file) qFile_Close(&file);
  if (!committed && !temporary.empty()) qFile_Delete(temporary.c_str());
  errno = err;
}

bool ReplacementFile::Commit() {
  if (!file) return false;
  const qErr synced = qFile_Sync(file);
  const qErr closed = qFile_Close(&file);
  if (synced != qErrNone || closed != qErrNone) {
    errno = EIO;
    return false;
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) return false;
  committed = true;
  return true;
}
