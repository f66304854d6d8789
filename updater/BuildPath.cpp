#include "BuildPath.h"

#include <cstdarg>

#include "qDirectory.h"

std::string BuildPath(const char* first, ...) {
  std::string path = first ? first : "";
  va_list parts;
  va_start(parts, first);
  // Bounded by the caller's NULL terminator, which the sentinel attribute checks.
  for (const char* part = va_arg(parts, const char*); part; part = va_arg(parts, const char*)) {
    path += qDIR_PATH_SEP;
    path += part;
  }
  va_end(parts);
  return path;
}
