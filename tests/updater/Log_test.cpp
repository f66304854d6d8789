/*
 * Checks which log lines are written, where they go and where they are cut. The logger keeps its
 * mask, time stamp switch and output in static members shared by all callers, so the fixture
 * resets them around each of its tests and sends the text to a file it can read back. The stamp
 * test captures standard output and standard error separately.
 */
#include "Log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ScratchDir.h"

namespace {

// Each test starts from the state main starts from, with the log in a real file.
class LogTest : public ::testing::Test {
 protected:
  // The three members depend on each other in this order, and the file is open before the
  // constructor body hands it to the logger.
  ScratchDir dir;
  std::string path = dir.at("log");
  FILE* file = fopen(path.c_str(), "w");

  LogTest() {
    Log::package_bitmask = 0;
    Log::timestamped = false;
    Log::SetOutput(file);
  }
  ~LogTest() override {
    // The logger must let go of the file before it is closed, or a later log call would write to a
    // closed stream.
    Log::SetOutput(nullptr);
    Log::package_bitmask = 0;
    if (file) fclose(file);
  }
  std::string written() {
    // Without the flush, text still in the stream's buffer would be missing from the file.
    fflush(file);
    return ScratchDir::read(path);
  }
};

TEST_F(LogTest, PackageMask) {
  struct {
    std::vector<uint32> activated;
    uint32 package;
    bool printed;
  } const cases[] = {
      {{0x400}, 0x400, true},
      {{0x401}, 0x400, true},
      {{0x4}, 0x400, false},
      {{}, 0x400, false},
      {{}, 0, true},
      {{0x4}, 0, true},
      {{0x1, 0x10000}, 0x10000, true},  // several -X switches add up
      {{0x1, 0x10000}, 0x20, false},
      {{0xFFFFFFFF}, 0x10000000, true},
  };
  for (const auto& c : cases) {
    Log::DeactivatePackage(0xFFFFFFFF);
    for (uint32 mask : c.activated) Log::ActivatePackage(mask);
    std::string before = written();
    // Package 0 prints under any mask; another package needs a bit in common with it, as 0x400 has
    // with 0x401.
    Log::log(c.package, "NETWORK: line %u\n", c.package);
    std::string added = written().substr(before.size());
    EXPECT_EQ(added, c.printed ? "NETWORK: line " + std::to_string(c.package) + "\n" : "")
        << std::hex << c.package << " mask " << Log::package_bitmask;
  }
}

TEST_F(LogTest, DeactivateClearsOnlyItsBits) {
  Log::ActivatePackage(0x401);
  Log::DeactivatePackage(0x400);
  EXPECT_EQ(Log::package_bitmask, 0x1u);
  Log::log(DEBUG_Network_FIRM, "gone\n");
  Log::log(DEBUG_Updater, "kept\n");
  EXPECT_EQ(written(), "kept\n");
}

TEST_F(LogTest, TextIsWrittenExactlyAndCutTo2047) {
  Log::log(0, "%s", "no newline added");
  std::string longText(5000, 'y');
  Log::log(0, "%s", longText.c_str());
  EXPECT_EQ(written(), "no newline added" + longText.substr(0, 2047));
}

TEST_F(LogTest, NothingBeforeAnOutputIsSet) {
  Log::SetOutput(nullptr);
  Log::log(0, "dropped\n");
  Log::SetOutput(file);
  EXPECT_EQ(written(), "");
}

TEST(LogTimestamp, StampGoesToStandardOutputForLongFormats) {
  ChildOutput child = runWithOutputToFiles([] {
    Log::SetOutput(stderr);
    Log::timestamped = true;
    Log::log(0, "short1234\n");   // 10 characters: no stamp
    Log::log(0, "short12345\n");  // 11 characters: stamped
  });
  EXPECT_EQ(child.err, "short1234\nshort12345\n");
  // The whole of standard output is one stamp, so the 10-character format added none.
  EXPECT_TRUE(std::regex_match(child.out, std::regex(R"(\d{4}:\d\d:\d\d:\d\d:\d\d:\d\d \| )"))) << child.out;
}

}  // namespace
