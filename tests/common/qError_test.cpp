/*
 * Pins the error numbers to their names and descriptions, because a renumbered code would be
 * misread between host and device. The table walks through codes 0 to 34 and then past the end,
 * where lookups must fall back to the unknown error instead of running off a table. A second test
 * compares the names with each other.
 */
#include <gtest/gtest.h>

#include "qError.h"

namespace {

struct ErrorCase {
  uint32 code;
  const char* name;
  const char* description;
};

TEST(qError, EveryCodeMatchesTheDeviceNumbering) {
  // The numbers are shared with the devices: each code keeps its name and text, and
  // everything above 34 (a negative code too) reads as unknown.
  const ErrorCase cases[] = {
      {0, "qErrNone", "Success, no error"},
      {1, "qErrMemory", "Memory allocation"},
      {2, "qErrParam", "Invalid parameter"},
      {3, "qErrNotFound", "Not found"},
      {4, "qErrFileNameLength", "File name too long"},
      {5, "qErrBusy", "Resource busy"},
      {6, "qErrIO", "Input/Output error"},
      {7, "qErrMode", "Invalid Mode"},
      {8, "qErrWrite", "Write error"},
      {9, "qErrRead", "Read error"},
      {10, "qErrEOF", "End of file"},
      {11, "qErrNotReady", "Not ready, no bytes available"},
      {12, "qErrPermission", "Insufficient permissions"},
      {13, "qErrRange", "Value out of range"},
      {14, "qErrSize", "Invalid Size"},
      {15, "qErrOverrun", "Buffer/queue overrun"},
      {16, "qErrParse", "Parse error"},
      {17, "qErrConfiguration", "Configuration error"},
      {18, "qErrTimeout", "Timeout occurred"},
      {19, "qErrInitialization", "Initialization error"},
      {20, "qErrVersion", "Invalid version"},
      {21, "qErrUnimplemented", "Functionality unimplemented"},
      {22, "qErrDuplicate", "Duplicate request"},
      {23, "qErrCancel", "Cancellation occurred, or did not complete"},
      {24, "qErrPacket", "Packet byte invalid"},
      {25, "qErrConnection", "Connection error"},
      {26, "qErrIndexRange", "Index out of range"},
      {27, "qErrShortCommand", "Vexilonix command to short"},
      {28, "qErrInvalidEntity", "Invalid entity error"},
      {29, "qErrInvalidOption", "Invalid option code"},
      {30, "qErrResource", "Resource unavailable"},
      {31, "qErrMedia", "Media error"},
      {32, "qErrAsyncReturn", "Asynchronous return error"},
      {33, "qErrStreamStale", "Stream value is stale"},
      {34, "qErrUnknown", "Unknown error"},
      {35, "qErrUnknown", "Unknown error"},
      {0xFFFFFFFFu, "qErrUnknown", "Unknown error"},
      {static_cast<uint32>(-1), "qErrUnknown", "Unknown error"},
  };
  // The streamed code tells which row failed, as both checks share one line for the whole table.
  for (const auto& c : cases) {
    EXPECT_STREQ(qError_GetErrorText(c.code), c.name) << c.code;
    EXPECT_STREQ(qError_GetErrorDescription(c.code), c.description) << c.code;
  }
  // The table uses plain numbers, so these two checks tie the enum constants themselves to the
  // numbering near its end.
  EXPECT_EQ(static_cast<uint32>(qErrStreamStale), 33u);
  EXPECT_EQ(static_cast<uint32>(qErrUnknown), 34u);
}

// Compares each pair once, 35 * 34 / 2 = 595 in all. A code that lost its own entry and fell back
// to "qErrUnknown" would clash with code 34 here.
TEST(qError, EveryCodeHasItsOwnName) {
  for (uint32 a = 0; a < 35; ++a)
    for (uint32 b = a + 1; b < 35; ++b) EXPECT_STRNE(qError_GetErrorText(a), qError_GetErrorText(b));
}

}  // namespace
