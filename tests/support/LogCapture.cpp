/*
 * Points the process log at a temporary file for the object's lifetime and reads it back on
 * demand.
 */
#include "LogCapture.h"

#include <stdexcept>

#include "Log.h"

namespace vxtest {

LogCapture::LogCapture(uint32 p) : file(tmpfile()), packages(p) {
  if (!file) throw std::runtime_error("tmpfile failed");
  Log::SetOutput(file);
  Log::ActivatePackage(packages);
}

LogCapture::~LogCapture() {
  Log::DeactivatePackage(packages);
  Log::SetOutput(nullptr);
  fclose(file);
}

std::string LogCapture::Text() const {
  fflush(file);
  long end = ftell(file);
  std::string text(size_t(end > 0 ? end : 0), '\0');
  rewind(file);
  size_t got = fread(text.data(), 1, text.size(), file);
  text.resize(got);
  // Back to the end, so that later log output appends and the next ftell gives the full length.
  fseek(file, 0, SEEK_END);
  return text;
}

}  // namespace vxtest
