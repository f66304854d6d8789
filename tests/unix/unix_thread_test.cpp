/*
 * Starts four threads on one shared atomic counter and uses the destruction of each handle as the
 * join that makes the final count dependable. Bad arguments and yielding are checked apart from
 * that.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "qThread.h"

namespace {

void* addOne(void* argument) {
  static_cast<std::atomic<int>*>(argument)->fetch_add(1);
  return nullptr;
}

TEST(qThread, RunsTheRoutineAndJoinsOnDestroy) {
  std::atomic<int> runs{0};
  qThread* threads[4];
  for (auto& t : threads) {
    t = qThread_Create(addOne, &runs);
    ASSERT_NE(t, nullptr);
  }
  for (auto& t : threads) {
    EXPECT_EQ(qThread_Destroy(&t), 0);
    EXPECT_EQ(t, nullptr);
  }
  EXPECT_EQ(runs.load(), 4);  // every thread has ended once its handle is destroyed
}

TEST(qThread, RefusesMissingRoutineAndHandle) {
  EXPECT_EQ(qThread_Create(nullptr, nullptr), nullptr);
  // A handle variable holding null is refused as well as a missing pointer to one.
  qThread* none = nullptr;
  EXPECT_NE(qThread_Destroy(&none), 0);
  EXPECT_NE(qThread_Destroy(nullptr), 0);
}

TEST(qThread, Yield) { EXPECT_EQ(qThread_Yield(), 0); }

}  // namespace
