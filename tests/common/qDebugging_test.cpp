// The library's diagnostic switches start off and gate by switch and area together.
#include <gtest/gtest.h>

#include "qDebugging.h"

namespace {

// Checks that both switches start at zero, then runs qDebugging_On through a table: it is on only
// when enable is exactly 1 and level and mask share a bit, as 5 and 4 do.
TEST(QDebugging, OffUntilSwitchedOnForTheArea) {
  EXPECT_EQ(qVexilonixDebuggingEnable, 0);
  EXPECT_EQ(qVexilonixDebuggingLevel, 0u);
  EXPECT_FALSE(qDebugging_On(0x01));
  const struct {
    int32 enable;
    uint32 level;
    uint32 mask;
    bool on;
  } cases[] = {
      {1, 0x01, 0x01, true},        {1, 0x05, 0x04, true},  {1, 0x400, 0x400, true}, {1, 0x02, 0x01, false},
      {0, 0xFFFFFFFF, 0x01, false}, {2, 0x01, 0x01, false}, {1, 0x01, 0x00, false},
  };
  for (const auto& c : cases) {
    qVexilonixDebuggingEnable = c.enable;
    qVexilonixDebuggingLevel = c.level;
    EXPECT_EQ(qDebugging_On(c.mask), c.on) << c.enable << " " << c.level << " " << c.mask;
  }
  // The switches are globals, so they go back to zero for later tests.
  qVexilonixDebuggingEnable = 0;
  qVexilonixDebuggingLevel = 0;
}

}  // namespace
