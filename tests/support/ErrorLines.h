// A display for workflows run inside a test: shows nothing and keeps the error lines.
#ifndef ERRORLINES_H
#define ERRORLINES_H

#include <string>
#include <vector>

#include "UpdaterDisplayInterface.h"

namespace vxtest {

class ErrorLines : public UpdaterDisplayInterface {
 public:
  std::vector<std::string> errors;
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char* text) override { errors.push_back(text); }
};

}  // namespace vxtest

#endif
