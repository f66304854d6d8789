// Version words: a firmware version major.minor.patch packed into 32 bits, in the
// legacy layout (major 4 bits, minor 4 bits, patch 24 bits) or the current layout
// (top byte 0x2F, then major, minor and patch of 8 bits each); and the library's own
// version. Every decoder uses one layout rule, so they always agree.
#ifndef QVERSION_H
#define QVERSION_H

#include "qTypes.h"

// True when v is in the legacy layout: below 0x20000000, or top four bits 2 with
// bits 24-27 not all ones (top byte 0x20 to 0x2E).
bool qVersion_IsLegacyFormat(uint32 v);

// Major number of v: legacy v >> 28, current (v >> 16) & 0xFF.
uint8 qVersion_ParseMajor(uint32 v);

// Minor number of v: legacy (v >> 24) & 0xF, current (v >> 8) & 0xFF.
uint8 qVersion_ParseMinor(uint32 v);

// Patch number of v: legacy v & 0xFFFFFF, current v & 0xFF.
uint32 qVersion_ParsePatch(uint32 v);

// Writes "major.minor.patch" of v into buffer (at most size bytes with the
// terminator, cut and terminated when it does not fit). Returns the full length of
// the text, as snprintf does.
int qVersion_ParseString(uint32 v, char* buffer, size_t size);

// Version word of major.minor.patch: the legacy layout when major < 2, or major 2
// with minor < 15 (minor keeps its low four bits); the current layout otherwise.
uint32 qVersion_Pack(uint8 major, uint8 minor, uint8 patch);

// True when major1.minor1.patch1 is not older than major2.minor2.patch2.
bool qVersion_IsAtLeastCompare(uint8 major1, uint8 minor1, uint8 patch1, uint8 major2, uint8 minor2,
                               uint8 patch2);

// The library's own version numbers: 2, 11 and 5.
uint8 qVersion_GetMajor(void);
uint8 qVersion_GetMinor(void);
uint8 qVersion_GetPatch(void);

// The library's version text "2.11.5"; static, never freed by the caller.
const char* qVersion_GetString(void);

// True when the library version is at least major.minor.patch.
bool qVersion_IsAtLeast(uint8 major, uint8 minor, uint8 patch);

// True when name is exactly "VERSION", the one feature the library knows.
bool qVersion_HasFeature(const char* name);

// A newly allocated text "VERSION - Version Query API" (29 zero-filled bytes);
// NULL when out of memory. Release it with qVersion_DestroyFeatureList.
char* qVersion_GetFeatureList(void);

// Frees *list and sets it to NULL; does nothing when list is NULL.
void qVersion_DestroyFeatureList(char** list);

#endif
