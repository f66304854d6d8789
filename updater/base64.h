// Standard base64 (RFC 4648 alphabet, "=" padding) for the image transport.
#ifndef BASE64_H
#define BASE64_H

#include <cstddef>

#include "qTypes.h"

// Returns a malloc'd, NUL-terminated text of 4 x ((length + 2) / 3) characters, that count
// also stored through outLength (when not NULL); NULL when memory is short. The caller frees it.
char* base64_encode(const uint8* data, size_t length, size_t* outLength);

// Returns a malloc'd buffer of the decoded bytes followed by a NUL, their count stored through
// outLength (when not NULL); NULL when length is not a multiple of 4, when a character lies
// outside the alphabet, when "=" stands anywhere but in the last two places, or when memory
// is short. The caller frees it.
uint8* base64_decode(const char* text, size_t length, size_t* outLength);

// Returns a malloc'd 256-entry table mapping each alphabet character to its 6-bit value and
// every other byte to 0xFF; NULL when memory is short. The caller frees it.
uint8* _build_decoding_table();

#endif
