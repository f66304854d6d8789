/*
 * Checks ticks against the system clock and sleeps against the steady clock, which clock
 * adjustments cannot move.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "qTime.h"

namespace {

uint64 wallClockMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

TEST(qTime, TicksFollowTheWallClock) {
  uint64 before = wallClockMs();
  uint64 ticks = qTime_GetMSTicks();
  uint64 after = wallClockMs();
  EXPECT_LE(before, ticks);
  EXPECT_LE(ticks, after);
}

TEST(qTime, SleepsAtLeastTheTimeAsked) {
  EXPECT_EQ(qTime_MSSleep(0), qErrNone);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qTime_MSSleep(15), qErrNone);
  EXPECT_EQ(osMSSleep(5), qErrNone);
  // The two sleeps run in turn, so at least 15 + 5 = 20 ms must have passed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

}  // namespace
