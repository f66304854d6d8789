/*
 * Filters log text by package bit, formats it into a fixed buffer and writes it to one stream. The
 * state is static and so shared by the whole process: ActivatePackage and DeactivatePackage edit
 * the mask that log tests, and SetOutput picks the stream.
 */
#include "Log.h"

#include <cstdarg>
#include <cstring>
#include <ctime>

namespace {

const size_t kLogTextSize = 2048;
const size_t kTimestampSize = 128;
const size_t kShortestStampedFormat = 11;

void _write_timestamp() {
  char stamp[kTimestampSize];
  time_t now = time(nullptr);
  struct tm utc;
  if (gmtime_r(&now, &utc) == nullptr) return;
  size_t n = strftime(stamp, sizeof stamp, Log::TIMESTAMP_FORMAT, &utc);
  fwrite(stamp, 1, n, stdout);
  fputs(Log::SEPARATOR, stdout);
}

}  // namespace

uint32 Log::package_bitmask = 0;
FILE* Log::fh = nullptr;
bool Log::timestamped = false;
const char* Log::TIMESTAMP_FORMAT = "%Y:%m:%d:%H:%M:%S";
const char* Log::SEPARATOR = " | ";

void Log::log(uint32 package, const char* format, ...) {
  if (format == nullptr || (package != 0 && (package & package_bitmask) == 0)) return;
  if (timestamped && strlen(format) >= kShortestStampedFormat) _write_timestamp();
  char text[kLogTextSize];
  va_list arguments;
  va_start(arguments, format);
  int n = vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  if (n < 0 || fh == nullptr) return;
  // vsnprintf returns the length the whole text would need, not what it stored: 3000 must come
  // down to 2047, or fwrite would read past the buffer.
  size_t length = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
  fwrite(text, 1, length, fh);
}

void Log::SetOutput(FILE* stream) { fh = stream; }

void Log::ActivatePackage(uint32 mask) { package_bitmask |= mask; }

void Log::DeactivatePackage(uint32 mask) { package_bitmask &= ~mask; }
