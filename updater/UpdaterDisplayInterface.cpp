/*
 * Formats a message into one finished text and passes it to the concrete display's line method for
 * its level.
 */
#include "UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>

namespace {

const size_t kMessageSize = 2048;

}  // namespace

void UpdaterDisplayInterface::message(Level level, const char* format, ...) {
  if (muted || format == nullptr) return;
  char text[kMessageSize];
  va_list arguments;
  va_start(arguments, format);
  int n = vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  // A negative count means formatting failed, so there is no text to show.
  if (n < 0) return;
  if (level == LEVEL_ERROR)
    error_message(text);
  else
    info_message(text);
}

void UpdaterDisplayInterface::mute_messages(bool mute) { muted = mute; }
