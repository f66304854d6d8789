/*
 * Calls Updater::Download_Firmware in-process against a local update server and watches what
 * reaches the display while a download is under way. The fixture registers one build, 5, as the
 * latest for its serial number, and each test then adds a delay, a fault or odd arguments before
 * the call. The results are read from three places: the returned build number (0 on failure), the
 * lines and spinner calls recorded by the display, and the requests the server saw.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ScratchDir.h"
#include "UpdateServer.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"
#include "VraxWriter.h"

namespace {

using vxtest::UpdateServer;

// Records every line and spinner call, and the thread each came from.
class RecordingDisplay : public UpdaterDisplayInterface {
 public:
  std::vector<std::string> info, errors;
  std::vector<bool> spins;
  std::vector<std::thread::id> threads;

  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool active, const char* label) override {
    // This check runs inside the callback, so it covers the clearing call as well as the turns.
    EXPECT_STREQ(label, "Downloading");
    spins.push_back(active);
    threads.push_back(std::this_thread::get_id());
  }
  void info_message(const char* text) override { info.push_back(text); }
  void error_message(const char* text) override { errors.push_back(text); }
};

const uint32 kSerial = 0x1A2B;

class DownloadWorker : public ::testing::Test {
 protected:
  UpdateServer server;
  ScratchDir scratch;
  RecordingDisplay display;
  std::string url = server.Url();
  // Members are initialised in declaration order, so url, scratch and display must stay above
  // updater, which is built from them.
  Updater updater{url.c_str(), scratch.path().c_str(), display};

  void SetUp() override {
    server.AddBuild(kSerial, "5", "1.0.0",
                    vxtest::VraxWriter().Descriptor("5", "1.0.0", "00001A2B", "M").File());
    server.SetLatest(kSerial, "5", "fw");
  }
};

TEST_F(DownloadWorker, SpinnerTurnsOnTheCallingThreadUntilTheWorkerAnswers) {
  // The reply is held back 350 ms so that several 100 ms waits pass before it comes.
  server.SetDelay("vrax", std::chrono::milliseconds(350));
  EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), 5u);
  EXPECT_TRUE(display.errors.empty());
  ASSERT_GE(display.spins.size(), 3u);  // the first turn, at least one per 100 ms wait, the clear
  EXPECT_FALSE(display.spins.back());
  // Writing i + 1 < size() leaves out the last entry, the clear, and cannot wrap as size() - 1
  // would on an empty list.
  for (size_t i = 0; i + 1 < display.spins.size(); i++) EXPECT_TRUE(display.spins[i]);
  for (auto id : display.threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(DownloadWorker, FailedRequestFulfilsThePromiseWithFalse) {
  server.SetFault("vrax", UpdateServer::Fault::Truncated);
  EXPECT_EQ(updater.Download_Firmware(kSerial, "5", false, false), 0u);
  EXPECT_EQ(display.errors, (std::vector<std::string>{"Download failed", "Reason: Transferred a partial file",
                                                      "Failed to retrieve a valid VRAX file"}));
  EXPECT_FALSE(display.spins.back());
}

TEST_F(DownloadWorker, BadArgumentsAskTheServerNothing) {
  EXPECT_EQ(updater.Download_Firmware(kSerial, "abc", false, false), 0u);
  // All digits, but too large for the number type: it is refused with the same words as "abc", not
  // cut to some other build.
  EXPECT_EQ(updater.Download_Firmware(kSerial, "99999999999999999999999", false, false), 0u);
  EXPECT_EQ(updater.Download_Firmware(0, "5", false, false), 0u);
  EXPECT_EQ(display.errors,
            (std::vector<std::string>{"Build number 'abc' must be an number",
                                      "Build number '99999999999999999999999' must be an number",
                                      "Serial Number must be non-zero"}));
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(display.spins.empty());
}

TEST_F(DownloadWorker, BuildTextKeepsItsLeadingNumber) {
  // The leading space is skipped and reading stops at the first letter, so " 5abc" asks for build
  // 5.
  EXPECT_EQ(updater.Download_Firmware(kSerial, " 5abc", true, false), 5u);
  EXPECT_EQ(server.Requests().back().params.find("bld")->second, "5");
}

}  // namespace
