/*
 * Converts between raw bytes and base64 text, three bytes to four characters through a 24-bit
 * group. Decoding checks the padding first, then builds a reverse table for that one call, so no
 * state is shared between calls. Results are heap buffers that pass to the caller.
 */
#include "base64.h"

#include <cstdlib>
#include <cstring>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const uint8 kInvalid = 0xFF;

// "=" may only close the text, as one or two characters.
bool _padding_sound(const char* text, size_t length) {
  size_t pad = 0;
  while (pad < 2 && pad < length && text[length - 1 - pad] == '=') pad++;
  for (size_t i = 0; i + pad < length; i++) {
    if (text[i] == '=') return false;
  }
  return true;
}

}  // namespace

uint8* _build_decoding_table() {
  auto* table = static_cast<uint8*>(std::malloc(256));
  if (!table) return nullptr;
  std::memset(table, kInvalid, 256);
  for (uint8 i = 0; i < 64; i++) table[static_cast<uint8>(kAlphabet[i])] = i;
  return table;
}

char* base64_encode(const uint8* data, size_t length, size_t* outLength) {
  // Keeps the size computation and the extra NUL byte below from wrapping around size_t.
  if (length > (SIZE_MAX / 4) * 3 - 3) return nullptr;
  const size_t n = 4 * ((length + 2) / 3);
  auto* out = static_cast<char*>(std::malloc(n + 1));
  if (!out) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < length; i += 3) {
    uint32 group = uint32(data[i]) << 16;
    if (i + 1 < length) group |= uint32(data[i + 1]) << 8;
    if (i + 2 < length) group |= data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out[o++] = kAlphabet[(group >> shift) & 0x3F];
  }
  // Indexed by the leftover bytes: one left over gives two "=", two give one. They overwrite the
  // "A"s that the zero-filled group produced.
  static const size_t padding[] = {0, 2, 1};
  for (size_t p = 0; p < padding[length % 3]; p++) out[n - 1 - p] = '=';
  out[n] = '\0';
  if (outLength) *outLength = n;
  return out;
}

uint8* base64_decode(const char* text, size_t length, size_t* outLength) {
  if (length % 4 != 0 || (length > 0 && !text)) return nullptr;
  if (!_padding_sound(text, length)) return nullptr;
  uint8* table = _build_decoding_table();
  if (!table) return nullptr;

  size_t n = length / 4 * 3;
  if (length > 0 && text[length - 1] == '=') n--;
  if (length > 1 && text[length - 2] == '=') n--;
  auto* out = static_cast<uint8*>(std::malloc(n + 1));
  bool sound = out != nullptr;
  size_t o = 0;
  for (size_t i = 0; sound && i < length; i += 4) {
    uint32 group = 0;
    for (size_t k = 0; k < 4; k++) {
      const uint8 c = static_cast<uint8>(text[i + k]);
      // "=" is not in the table, so without this case valid padding would be rejected; it adds six
      // zero bits.
      const uint8 v = c == '=' ? 0 : table[c];
      if (v == kInvalid) sound = false;
      group = (group << 6) | (v & 0x3F);
    }
    // The o < n bound drops the padding's bytes: "TQ==" gives group 0x4D0000 and n = 1, so only
    // 0x4D is stored.
    for (int shift = 16; shift >= 0 && o < n; shift -= 8) out[o++] = uint8(group >> shift);
  }
  std::free(table);
  if (!sound) {
    // May be null here after a failed malloc, which free accepts.
    std::free(out);
    return nullptr;
  }
  out[n] = '\0';
  if (outLength) *outLength = n;
  return out;
}
