// Helpers for tests of byte streams: an owning pointer and a bounded reader.
#ifndef VX_TEST_STREAMTEST_H
#define VX_TEST_STREAMTEST_H

#include <cstdint>
#include <memory>
#include <vector>

#include "qStream.h"

namespace vxtest {

struct StreamDeleter {
  void operator()(qStream* stream) const { qStream_Destroy(&stream); }
};
// Destroys its stream when it goes.
using StreamPtr = std::unique_ptr<qStream, StreamDeleter>;

// Reads length bytes from a stream one at a time, waiting for readability while
// nothing is there; stops at another error or after timeoutMs. Returns what came.
std::vector<uint8_t> ReadFromStream(qStream* stream, size_t length, int timeoutMs);

}  // namespace vxtest

#endif
