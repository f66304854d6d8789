#include <gtest/gtest.h>

#include "qError.h"

namespace {

struct ErrorCase {
  uint32 code;
  const char* name;
  const char* description;
};

TEST(qError, NamesAndDescriptions) {
  const ErrorCase cases[] = {
      {0, "qErrNone", "Success, no error"},
      {2, "qErrParam", "Invalid parameter"},
      {11, "qErrNotReady", "Not ready, no bytes available"},
      {27, "qErrShortCommand", "Vexilonix command to short"},
      {34, "qErrUnknown", "Unknown error"},
      {35, "qErrUnknown", "Unknown error"},
      {0xFFFFFFFFu, "qErrUnknown", "Unknown error"},
      {static_cast<uint32>(-1), "qErrUnknown", "Unknown error"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(qError_GetErrorText(c.code), c.name) << c.code;
    EXPECT_STREQ(qError_GetErrorDescription(c.code), c.description) << c.code;
  }
}

TEST(qError, EveryCodeHasItsOwnName) {
  for (uint32 a = 0; a < 35; ++a)
    for (uint32 b = a + 1; b < 35; ++b)
      EXPECT_STRNE(qError_GetErrorText(a), qError_GetErrorText(b));
}

}  // namespace
