/*
 * Packs and unpacks 32-bit version words and reports the library's own version and its one
 * feature. The Parse functions ask qVersion_IsLegacyFormat which layout a word has, and
 * qVersion_Pack chooses between the same two layouts. The library's own version comes from three
 * constants that the getters, the text and the comparison share.
 */
#include "qVersion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

const uint8 kMajor = 2;
const uint8 kMinor = 11;
const uint8 kPatch = 5;

const char* const kFeatureName = "VERSION";
const char* const kFeatureDescription = "Version Query API";
// The text has 27 characters and a terminator; a longer one would be cut unless this size grows
// too.
const size_t kFeatureListSize = 29;

char version_string[15];
std::once_flag version_inited;  // several link threads may ask at once

}  // namespace

bool qVersion_IsLegacyFormat(uint32 v) {
  return v < 0x20000000u || ((v >> 28) == 2 && ((v >> 24) & 0xF) != 0xF);
}

uint8 qVersion_ParseMajor(uint32 v) {
  return static_cast<uint8>(qVersion_IsLegacyFormat(v) ? v >> 28 : (v >> 16) & 0xFF);
}

uint8 qVersion_ParseMinor(uint32 v) {
  return static_cast<uint8>(qVersion_IsLegacyFormat(v) ? (v >> 24) & 0xF : (v >> 8) & 0xFF);
}

uint32 qVersion_ParsePatch(uint32 v) { return qVersion_IsLegacyFormat(v) ? v & 0xFFFFFFu : v & 0xFFu; }

int qVersion_ParseString(uint32 v, char* buffer, size_t size) {
  return snprintf(buffer, size, "%d.%d.%d", qVersion_ParseMajor(v), qVersion_ParseMinor(v),
                  static_cast<int>(qVersion_ParsePatch(v)));
}

uint32 qVersion_Pack(uint8 major, uint8 minor, uint8 patch) {
  // Version 2.15 cannot use the legacy layout, as its top byte would be 0x2F, the mark of the
  // current one. 2.14.1 becomes 0x2E000001 and 2.15.1 becomes 0x2F020F01.
  if (major < 2 || (major == 2 && minor < 15))
    return static_cast<uint32>(major) << 28 | static_cast<uint32>(minor & 0xF) << 24 | patch;
  return 0x2F000000u | static_cast<uint32>(major) << 16 | static_cast<uint32>(minor) << 8 | patch;
}

bool qVersion_IsAtLeastCompare(uint8 major1, uint8 minor1, uint8 patch1, uint8 major2, uint8 minor2,
                               uint8 patch2) {
  // The first number that differs decides: 2.11.5 is newer than 2.9.9 because 11 > 9.
  if (major1 != major2) return major1 > major2;
  if (minor1 != minor2) return minor1 > minor2;
  return patch1 >= patch2;
}

uint8 qVersion_GetMajor(void) { return kMajor; }
uint8 qVersion_GetMinor(void) { return kMinor; }
uint8 qVersion_GetPatch(void) { return kPatch; }

const char* qVersion_GetString(void) {
  // Later callers wait until the text is complete, so the shared buffer can be returned without a
  // lock.
  std::call_once(version_inited, [] {
    snprintf(version_string, sizeof version_string, "%d.%d%s%d", kMajor, kMinor, ".", kPatch);
  });
  return version_string;
}

bool qVersion_IsAtLeast(uint8 major, uint8 minor, uint8 patch) {
  return qVersion_IsAtLeastCompare(kMajor, kMinor, kPatch, major, minor, patch);
}

bool qVersion_HasFeature(const char* name) { return name != nullptr && strcmp(name, kFeatureName) == 0; }

char* qVersion_GetFeatureList(void) {
  char* list = static_cast<char*>(calloc(kFeatureListSize, 1));
  if (list != nullptr) snprintf(list, kFeatureListSize, "%s - %s", kFeatureName, kFeatureDescription);
  return list;
}

void qVersion_DestroyFeatureList(char** list) {
  if (list == nullptr) return;
  free(*list);
  *list = nullptr;
}
