/*
 * Checks how version numbers are packed into 32-bit words and read back from them, in two layouts.
 * Words below 0x2F000000 are legacy, with four bits of major, four bits of minor and a 24-bit
 * patch; from there on, major, minor and patch take one byte each below the top byte. Fixed words
 * are decoded first, then numbers are packed, then both directions are joined over nearly the
 * whole range. The last tests pin the library's own version and its feature list.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "qVersion.h"

namespace {

struct WordCase {
  uint32 word;
  bool legacy;
  uint8 major;
  uint8 minor;
  uint32 patch;
  const char* text;
};

TEST(qVersion, DecodesBothLayouts) {
  // The border lies between 0x2EFFFFFF, still legacy and read as 2.14.16777215, and words such as
  // 0x2F010203, whose lower three bytes give 1.2.3.
  const WordCase cases[] = {
      {0x2F010203, false, 1, 2, 3, "1.2.3"},
      {0x2A000005, true, 2, 10, 5, "2.10.5"},
      {0x1F000010, true, 1, 15, 16, "1.15.16"},
      {0x30000000, false, 0, 0, 0, "0.0.0"},
      {0x2FFFFFFF, false, 255, 255, 255, "255.255.255"},
      {0x2EFFFFFF, true, 2, 14, 0xFFFFFF, "2.14.16777215"},
      {0x00000000, true, 0, 0, 0, "0.0.0"},
      {0xFFFFFFFF, false, 255, 255, 255, "255.255.255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qVersion_IsLegacyFormat(c.word), c.legacy);
    EXPECT_EQ(qVersion_ParseMajor(c.word), c.major);
    EXPECT_EQ(qVersion_ParseMinor(c.word), c.minor);
    EXPECT_EQ(qVersion_ParsePatch(c.word), c.patch);
    char text[32];
    EXPECT_EQ(qVersion_ParseString(c.word, text, sizeof text), static_cast<int>(strlen(c.text)));
    EXPECT_STREQ(text, c.text);
  }
}

TEST(qVersion, ParseStringCutsButReportsFullLength) {
  // The fill holds no zero, so the terminator must come from the call. Four bytes take "1.2" and
  // its end, while the result still counts all five characters.
  char text[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(qVersion_ParseString(0x2F010203, text, sizeof text), 5);
  EXPECT_STREQ(text, "1.2");
}

// Numbers from 2.15 on get the 0x2F prefix. A legacy minor keeps its low four bits: 20 is 0x14, so
// 1.20.3 becomes 0x14000003.
TEST(qVersion, PacksIntoTheRightLayout) {
  struct {
    uint8 major, minor, patch;
    uint32 word;
  } const cases[] = {
      {2, 14, 7, 0x2E000007}, {2, 15, 7, 0x2F020F07}, {3, 0, 1, 0x2F030001},
      {1, 20, 3, 0x14000003}, {0, 0, 0, 0x00000000},  {255, 255, 255, 0x2FFFFFFF},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qVersion_Pack(c.major, c.minor, c.patch), c.word)
        << int(c.major) << "." << int(c.minor) << "." << int(c.patch);
}

TEST(qVersion, PackThenParseRoundTrips) {
  for (int major = 0; major < 256; ++major)
    for (int minor = 0; minor < 256; ++minor) {
      // A legacy word has no room for a minor above 15. Major 2 needs no such limit, because 2.15
      // already uses the byte layout.
      if (major < 2 && minor > 15) continue;
      for (int patch = 0; patch < 256; ++patch) {
        uint32 w = qVersion_Pack(major, minor, patch);
        if (qVersion_ParseMajor(w) != major || qVersion_ParseMinor(w) != minor ||
            qVersion_ParsePatch(w) != static_cast<uint32>(patch))
          FAIL() << major << "." << minor << "." << patch << " -> " << std::hex << w;
      }
    }
}

TEST(qVersion, ComparesDecodedNumbers) {
  struct {
    uint8 a[3], b[3];
    bool atLeast;
  } const cases[] = {
      {{2, 10, 5}, {2, 10, 5}, true},   {{2, 10, 4}, {2, 10, 5}, false}, {{3, 0, 0}, {2, 255, 255}, true},
      {{2, 9, 200}, {2, 10, 0}, false}, {{0, 0, 0}, {0, 0, 0}, true},    {{255, 0, 0}, {254, 255, 255}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qVersion_IsAtLeastCompare(c.a[0], c.a[1], c.a[2], c.b[0], c.b[1], c.b[2]), c.atLeast);
}

TEST(qVersion, LibraryVersion) {
  EXPECT_EQ(qVersion_GetMajor(), 2);
  EXPECT_EQ(qVersion_GetMinor(), 11);
  EXPECT_EQ(qVersion_GetPatch(), 5);
  EXPECT_STREQ(qVersion_GetString(), "2.11.5");
  // This compares pointers, not text: both calls must return the same string.
  EXPECT_EQ(qVersion_GetString(), qVersion_GetString());
  struct {
    uint8 major, minor, patch;
    bool atLeast;
  } const cases[] = {
      {1, 255, 255, true}, {2, 10, 255, true}, {2, 11, 5, true},
      {2, 11, 6, false},   {2, 12, 0, false},  {3, 0, 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qVersion_IsAtLeast(c.major, c.minor, c.patch), c.atLeast)
        << int(c.major) << "." << int(c.minor) << "." << int(c.patch);
}

TEST(qVersion, Features) {
  EXPECT_TRUE(qVersion_HasFeature("VERSION"));
  EXPECT_FALSE(qVersion_HasFeature("version"));
  EXPECT_FALSE(qVersion_HasFeature("VERSION "));
  EXPECT_FALSE(qVersion_HasFeature(""));
  EXPECT_FALSE(qVersion_HasFeature(nullptr));

  char* list = qVersion_GetFeatureList();
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list, "VERSION - Version Query API");
  // The list is released through the address of the pointer, which the call sets to null.
  qVersion_DestroyFeatureList(&list);
  EXPECT_EQ(list, nullptr);
  qVersion_DestroyFeatureList(&list);  // already released: harmless
}

}  // namespace
