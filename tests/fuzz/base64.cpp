// Base64 as the image transport uses it: a server's text decoded, and any bytes encoded
// and decoded back unchanged.
#include <cstdlib>
#include <cstring>

#include "FuzzInput.h"
#include "base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t decodedLength = 0;
  uint8_t* decoded = base64_decode(reinterpret_cast<const char*>(data), size, &decodedLength);
  if (decoded != nullptr) {
    FUZZ_CHECK(size % 4 == 0 && decodedLength <= size / 4 * 3);
    FUZZ_CHECK(decoded[decodedLength] == 0);
  }

  size_t encodedLength = 0;
  char* encoded = base64_encode(data, size, &encodedLength);
  FUZZ_CHECK(encoded != nullptr && encodedLength == 4 * ((size + 2) / 3) && encoded[encodedLength] == 0);
  size_t backLength = 0;
  uint8_t* back = base64_decode(encoded, encodedLength, &backLength);
  FUZZ_CHECK(back != nullptr && backLength == size && (size == 0 || std::memcmp(back, data, size) == 0));
  std::free(back);
  std::free(encoded);
  std::free(decoded);
  return 0;
}
