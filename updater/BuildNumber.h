// Build numbers: unsigned 32-bit numbers written in decimal. Every path that reads one
// (-b, the update server's replies, the settings, the recovery) reads it here, so that
// a text names the same build, or none, everywhere.
#ifndef BUILDNUMBER_H
#define BUILDNUMBER_H

#include <optional>
#include <string>

#include "qTypes.h"

// The unsigned decimal number text starts with: leading blanks and one "+" are skipped
// and the number ends at the first character that is not a digit ("100.vrax" is 100).
// None when no digit comes first or the number does not fit in 32 bits, which would
// otherwise name another build.
std::optional<uint32> _parse_build_number(const std::string& text);

// The same for a text that may name no build (the server's, a recovery's): 0 when it
// names none, after the log line "Error: Could not convert %s to int." (DEBUG_Updater).
uint32 _build_or_zero(const std::string& text);

#endif
