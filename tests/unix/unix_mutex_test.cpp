/*
 * Checks the results of qMutex for names, ownership, null arguments and destruction. Ownership
 * belongs to a thread, so some calls have to come from a second one: onOtherThread packs the mutex
 * and the operation into a ForeignCall, runs it on a new qThread and hands back the stored result.
 * The mutex state carries over from line to line within a test, so the order of the calls matters.
 */
#include <gtest/gtest.h>

#include <string>

#include "qMutex.h"
#include "qThread.h"

namespace {

struct ForeignCall {
  qMutex* mutex;
  qErr (*operation)(qMutex*);
  qErr result;
};

void* callFromOtherThread(void* argument) {
  auto* call = static_cast<ForeignCall*>(argument);
  call->result = call->operation(call->mutex);
  return nullptr;
}

// Runs operation on a thread of its own and returns its result.
qErr onOtherThread(qMutex* mutex, qErr (*operation)(qMutex*)) {
  // The record lives in this stack frame and is read after qThread_Destroy, so the thread has to
  // be finished by the time that call returns. The preset qErrNone matches none of the results
  // expected by the callers below, so an operation that never ran would be noticed.
  ForeignCall call{mutex, operation, qErrNone};
  qThread* thread = qThread_Create(callFromOtherThread, &call);
  EXPECT_NE(thread, nullptr);
  EXPECT_EQ(qThread_Destroy(&thread), 0);
  return call.result;
}

TEST(qMutex, NameLimits) {
  struct {
    std::string name;
    bool created;
  } const cases[] = {
      {"", true}, {"qLink_Managed", true}, {std::string(255, 'n'), true}, {std::string(256, 'n'), false}};
  for (const auto& c : cases) {
    qMutex* mutex = qMutex_Create(c.name.c_str());
    EXPECT_EQ(mutex != nullptr, c.created) << c.name.size();
    if (mutex == nullptr) continue;
    EXPECT_EQ(qMutex_Identifier(mutex), c.name);
    EXPECT_EQ(qMutex_Destroy(&mutex), qErrNone);
    EXPECT_EQ(mutex, nullptr);
  }
  qMutex* unnamed = qMutex_Create(nullptr);
  ASSERT_NE(unnamed, nullptr);
  EXPECT_STREQ(qMutex_Identifier(unnamed), "");
  qMutex_Destroy(&unnamed);
}

TEST(qMutex, OwnershipErrors) {
  qMutex* mutex = qMutex_Create("owned");
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(onOtherThread(mutex, qMutex_Unlock), qErrPermission);  // nobody holds it
  EXPECT_EQ(qMutex_Lock(mutex), qErrNone);
  // A second lock by the owner returns an error instead of blocking the thread on itself. TryLock
  // answers qErrBusy to the owner and to other threads alike.
  EXPECT_EQ(qMutex_Lock(mutex), qErrDuplicate);
  EXPECT_EQ(qMutex_TryLock(mutex), qErrBusy);
  EXPECT_EQ(onOtherThread(mutex, qMutex_TryLock), qErrBusy);
  EXPECT_EQ(onOtherThread(mutex, qMutex_Unlock), qErrPermission);
  EXPECT_EQ(qMutex_Unlock(mutex), qErrNone);
  EXPECT_EQ(qMutex_Unlock(mutex), qErrPermission);
  EXPECT_EQ(qMutex_TryLock(mutex), qErrNone);
  EXPECT_EQ(qMutex_Unlock(mutex), qErrNone);
  EXPECT_EQ(qMutex_Destroy(&mutex), qErrNone);
}

TEST(qMutex, MissingRecords) {
  EXPECT_EQ(qMutex_Lock(nullptr), qErrParam);
  EXPECT_EQ(qMutex_TryLock(nullptr), qErrParam);
  EXPECT_EQ(qMutex_Unlock(nullptr), qErrParam);
  EXPECT_STREQ(qMutex_Identifier(nullptr), "");
  qMutex* none = nullptr;
  EXPECT_EQ(qMutex_Destroy(&none), qErrParam);
  EXPECT_EQ(qMutex_Destroy(nullptr), qErrParam);
}

TEST(qMutex, DestroyWhileHeldReportsBusyAndStillReleases) {
  qMutex* mutex = qMutex_Create("held");
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(qMutex_Lock(mutex), qErrNone);
  // Busy is only a report here: the pointer is cleared all the same, so the caller has nothing
  // left to unlock or to destroy again.
  EXPECT_EQ(qMutex_Destroy(&mutex), qErrBusy);
  EXPECT_EQ(mutex, nullptr);
}

}  // namespace
