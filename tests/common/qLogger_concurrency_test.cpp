// The logger against real files: its thread calls the callback with the open file and
// the id until stopped, each start appends to the same file, and a callback that tries
// to stop or free its own logger cannot hang or free it.
#include "qLogger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "LinkFixtures.h"
#include "ScratchDir.h"
#include "qFile.h"
#include "qTime.h"

using vxsim::eventually;

namespace {

std::atomic<int> gCalls{0};
std::atomic<uint32> gSeenId{0};
qLogger* gSelf = nullptr;
std::atomic<int> gSelfDisable{-1};
std::atomic<int> gSelfDestroy{-1};

// Writes one line per call, a thousand at most, pacing itself.
void writeLine(void* file, uint32 id) {
  gSeenId = id;
  if (gCalls++ < 1000) qFile_Printf(static_cast<qFile*>(file), "line %u\n", id);
  qTime_MSSleep(1);
}

void stopsItself(void*, uint32) {
  gSelfDisable = qLogger_Disable(gSelf);
  gSelfDestroy = qLogger_Destroy(&gSelf);
  qTime_MSSleep(1);
}

TEST(qLogger, RefusesWhatItCannotOpen) {
  ScratchDir dir;
  EXPECT_EQ(qLogger_Create(1, nullptr, dir.at("log").c_str()), nullptr);
  EXPECT_EQ(qLogger_Create(1, writeLine, dir.path().c_str()), nullptr);  // a directory
  EXPECT_EQ(qLogger_Create(1, writeLine, dir.at("missing/log").c_str()), nullptr);
  EXPECT_EQ(qLogger_Create(1, writeLine, nullptr), nullptr);
  EXPECT_EQ(qLogger_Enable(nullptr), qErrParam);
  EXPECT_EQ(qLogger_Disable(nullptr), qErrParam);
  qLogger* none = nullptr;
  EXPECT_EQ(qLogger_Destroy(&none), qErrNone);
  EXPECT_EQ(qLogger_Destroy(nullptr), qErrNone);
}

TEST(qLogger, EachStartAppendsToTheFile) {
  ScratchDir dir;
  std::string path = dir.write("log", "before\n");
  qLogger* logger = qLogger_Create(42, writeLine, path.c_str());
  ASSERT_NE(logger, nullptr);
  EXPECT_EQ(qLogger_Disable(logger), qErrNone);  // not running: nothing to stop
  gCalls = 0;
  ASSERT_EQ(qLogger_Enable(logger), qErrNone);
  EXPECT_EQ(qLogger_Enable(logger), qErrNone);  // already running: no second thread
  ASSERT_TRUE(eventually([] { return gCalls >= 3; }));
  ASSERT_EQ(qLogger_Disable(logger), qErrNone);
  const int first = gCalls;
  qTime_MSSleep(20);
  EXPECT_EQ(gCalls, first);  // stopped means no more calls
  EXPECT_EQ(gSeenId, 42u);
  // The file is unbuffered: every line is there before the logger is gone.
  std::string text = ScratchDir::read(path);
  std::string want = "before\n";
  for (int i = 0; i < first; ++i) want += "line 42\n";
  EXPECT_EQ(text, want);

  ASSERT_EQ(qLogger_Enable(logger), qErrNone);
  ASSERT_TRUE(eventually([&] { return gCalls > first; }));
  EXPECT_EQ(qLogger_Destroy(&logger), qErrNone);
  EXPECT_EQ(logger, nullptr);
  text = ScratchDir::read(path);
  EXPECT_EQ(text.rfind("before\n", 0), 0u);
  EXPECT_EQ(text.size(), 7 + 8 * static_cast<size_t>(gCalls.load()));
}

TEST(qLogger, ACallbackCannotStopOrFreeItsOwnLogger) {
  ScratchDir dir;
  gSelf = qLogger_Create(7, stopsItself, dir.at("log").c_str());
  ASSERT_NE(gSelf, nullptr);
  gSelfDisable = -1;
  gSelfDestroy = -1;
  ASSERT_EQ(qLogger_Enable(gSelf), qErrNone);
  ASSERT_TRUE(eventually([] { return gSelfDestroy != -1; }));
  EXPECT_EQ(gSelfDisable, qErrNone);  // returns at once, nothing happens
  EXPECT_EQ(gSelfDestroy, qErrBusy);
  ASSERT_NE(gSelf, nullptr);
  qLogger* logger = gSelf;
  EXPECT_EQ(qLogger_Destroy(&logger), qErrNone);
}

}  // namespace
