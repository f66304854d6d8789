/*
 * Polls a byte stream for tests and returns a short result, not an error, when it fails or time
 * runs out.
 */
#include "StreamTest.h"

#include <chrono>

namespace vxtest {

std::vector<uint8_t> ReadFromStream(qStream* stream, size_t length, int timeoutMs) {
  std::vector<uint8_t> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < length && std::chrono::steady_clock::now() < deadline) {
    uint8 byte;
    const qErr err = qStream_Read(stream, &byte, 1);
    if (err == qErrNone) {
      out.push_back(byte);
    } else if (err == qErrNotReady) {
      // The deadline is checked only between waits.
      qStream_WaitReadable(stream, 50);
    } else {
      break;
    }
  }
  return out;
}

}  // namespace vxtest
