// Collects what the process log writes while it lives, with the given packages active.
#ifndef LOGCAPTURE_H
#define LOGCAPTURE_H

#include <cstdint>
#include <cstdio>
#include <string>

namespace vxtest {

class LogCapture {
 public:
  explicit LogCapture(uint32_t packages);
  // Deactivates the packages and detaches the log.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string Text() const;

 private:
  uint32_t packages;
  FILE* file;
};

}  // namespace vxtest

#endif
