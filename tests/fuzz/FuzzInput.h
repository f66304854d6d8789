// Shared by the fuzz targets: a reader that splits one input into the fields a target
// needs, an input held as a file (as the product reads its files), and the check that
// stops a run when a property fails.
#ifndef FUZZINPUT_H
#define FUZZINPUT_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// A failed property is a finding like a crash: libFuzzer keeps the input.
#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

// Takes fields from the front of the input; past its end every field is zero or empty.
class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t Word() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | Byte();
    return v;
  }
  // Up to n bytes.
  std::vector<uint8_t> Bytes(size_t n) {
    const size_t take = n < Left() ? n : Left();
    std::vector<uint8_t> out(data_ + at_, data_ + at_ + take);
    at_ += take;
    return out;
  }
  // The bytes up to the next separator (taken, not returned) or the end.
  std::string Piece(uint8_t separator) {
    std::string out;
    while (at_ < size_ && data_[at_] != separator) out.push_back(static_cast<char>(data_[at_++]));
    if (at_ < size_) at_++;
    return out;
  }
  std::vector<uint8_t> Rest() { return Bytes(Left()); }
  size_t Left() const { return size_ - at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// A file in memory holding the given bytes, named by a path that the product's file
// functions open as a regular file. The path stays valid while the object lives.
class MemoryFile {
 public:
  MemoryFile(const void* data, size_t size) {
    fd_ = memfd_create("fuzz", 0);
    if (fd_ < 0) std::abort();
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
      const ssize_t n = write(fd_, p + done, size - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  const char* Path() const { return path_.c_str(); }

 private:
  int fd_ = -1;
  std::string path_;
};

#endif
