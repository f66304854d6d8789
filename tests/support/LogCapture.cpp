#include "LogCapture.h"

#include <stdexcept>

#include "Log.h"

namespace vxtest {

LogCapture::LogCapture(uint32_t packages) : packages(packages), file(std::tmpfile()) {
  if (!file) throw std::runtime_error("no temporary file for the log");
  Log::SetOutput(file);
  Log::ActivatePackage(packages);
}

LogCapture::~LogCapture() {
  Log::DeactivatePackage(packages);
  Log::SetOutput(nullptr);
  std::fclose(file);
}

std::string LogCapture::Text() const {
  std::fflush(file);
  std::string text;
  std::rewind(file);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fseek(file, 0, SEEK_END);
  return text;
}

}  // namespace vxtest
