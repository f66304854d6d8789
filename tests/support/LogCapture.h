// Collects what the process log writes while it lives, with the given packages active.
#ifndef LOGCAPTURE_H
#define LOGCAPTURE_H

#include <cstdio>
#include <string>

#include "qTypes.h"

namespace vxtest {

class LogCapture {
 public:
  explicit LogCapture(uint32 packages);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far.
  std::string Text() const;
  bool Contains(const std::string& fragment) const { return Text().find(fragment) != std::string::npos; }

 private:
  FILE* file;
  uint32 packages;
};

}  // namespace vxtest

#endif
