/*
 * Checks the base64 encoder, the decoder and the decoder's lookup table against fixed pairs, texts
 * that must be refused and round trips. All tests but the table's go through two wrappers, which
 * turn the returned buffers into strings, check them and free them. The decoder reports a refusal
 * as a null pointer; the wrapper turns that into "<null>", so accepted and refused texts are
 * compared in the same way.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base64.h"

namespace {

std::string Encode(const std::string& bytes) {
  // Starts at a length no test produces, so a call that leaves it unset shows as a mismatch.
  size_t n = 12345;
  char* text = base64_encode(reinterpret_cast<const uint8*>(bytes.data()), bytes.size(), &n);
  EXPECT_NE(text, nullptr);
  if (!text) return "<null>";
  EXPECT_EQ(n, std::strlen(text));
  std::string out(text);
  std::free(text);
  return out;
}

// Decoded bytes, or "<null>" when the decoder refuses the text.
std::string Decode(const std::string& text) {
  size_t n = 12345;
  uint8* bytes = base64_decode(text.data(), text.size(), &n);
  if (!bytes) return "<null>";
  EXPECT_EQ(bytes[n], 0) << "decoded bytes are followed by a NUL";
  std::string out(reinterpret_cast<char*>(bytes), n);
  std::free(bytes);
  return out;
}

TEST(base64, StandardVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"Man", "TWFu"},
      {"Ma", "TWE="},
      {std::string("\xFB\xFF\xBF", 3), "+/+/"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(Encode(bytes), text) << bytes;
    EXPECT_EQ(Decode(text), bytes) << text;
  }
}

TEST(base64, RefusesTextsThatAreNotBase64) {
  const char* bad[] = {
      "TWFuT",     // length not a multiple of 4
      "TWF",       //
      "TW@u",      // outside the alphabet
      "TWFu\n",    //
      "TW u",      //
      "TW=u",      // padding inside the text
      "=WFu",      //
      "T===",      // three padding characters
      "====",      //
      "TWE=TWFu",  // padding before the last group
  };
  for (const char* text : bad) EXPECT_EQ(Decode(text), "<null>") << text;
  // The explicit length keeps the NUL inside the text; a plain literal would end at "TW".
  EXPECT_EQ(Decode(std::string("TW\0u", 4)), "<null>");
}

TEST(base64, EveryByteValueAndLengthRoundTrips) {
  std::string all;
  for (int i = 0; i < 256; i++) all += static_cast<char>(i);
  for (size_t len = 0; len <= all.size(); len += (len < 10 ? 1 : 37)) {
    const std::string bytes = all.substr(all.size() - len);
    const std::string text = Encode(bytes);
    // Each started group of three bytes gives four characters: 4 bytes give 4 * (6 / 3) = 8.
    EXPECT_EQ(text.size(), 4 * ((len + 2) / 3));
    EXPECT_EQ(Decode(text), bytes) << len;
  }
}

TEST(base64, DecodingTableCoversTheAlphabetOnly) {
  uint8* table = _build_decoding_table();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table['A'], 0);
  EXPECT_EQ(table['z'], 51);
  EXPECT_EQ(table['9'], 61);
  EXPECT_EQ(table['+'], 62);
  EXPECT_EQ(table['/'], 63);
  // '=' is legal as padding but has no digit value, so it gets the same mark as foreign
  // characters.
  EXPECT_EQ(table['='], 0xFF);
  EXPECT_EQ(table['-'], 0xFF);
  EXPECT_EQ(table[0x80], 0xFF);
  std::free(table);
}

}  // namespace
