/*
 * Checks how the base class's message() formats its printf-style arguments and passes the finished
 * line to info_message or error_message. A recording subclass takes the place of a real display.
 * Each test makes its own recorder, so neither the muting nor the recorded lines carry over from
 * one test to the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UpdaterDisplayInterface.h"

namespace {

// Records the lines it is handed, so routing is seen without any terminal.
class RecordingDisplay : public UpdaterDisplayInterface {
 public:
  std::vector<std::string> infos;
  std::vector<std::string> errors;

  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char* text) override { infos.push_back(text); }
  void error_message(const char* text) override { errors.push_back(text); }
};

TEST(UpdaterDisplayInterface, RoutesByLevel) {
  RecordingDisplay display;
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "info %d", 1);
  display.message(UpdaterDisplayInterface::LEVEL_ERROR, "error %s", "two");
  // The cast gives a level other than the two above; its text must land in infos and not be
  // dropped.
  display.message(static_cast<UpdaterDisplayInterface::Level>(7), "other level");
  EXPECT_EQ(display.infos, (std::vector<std::string>{"info 1", "other level"}));
  EXPECT_EQ(display.errors, (std::vector<std::string>{"error two"}));
}

TEST(UpdaterDisplayInterface, MutedShowsNothingUntilUnmuted) {
  RecordingDisplay display;
  display.mute_messages(true);
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "hidden");
  display.message(UpdaterDisplayInterface::LEVEL_ERROR, "hidden");
  EXPECT_TRUE(display.infos.empty());
  EXPECT_TRUE(display.errors.empty());
  // Unmuting brings nothing back: errors then holds "seen" alone, so the hidden lines were
  // discarded, not queued.
  display.mute_messages(false);
  display.message(UpdaterDisplayInterface::LEVEL_ERROR, "seen");
  EXPECT_EQ(display.errors, (std::vector<std::string>{"seen"}));
}

TEST(UpdaterDisplayInterface, LongTextIsCutTo2047Characters) {
  RecordingDisplay display;
  std::string longText(3000, 'x');
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s", longText.c_str());
  // The 3000 characters lose their last 953, while a text of exactly 2047 must pass whole, which
  // pins the limit from both sides.
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "%s", longText.substr(0, 2047).c_str());
  ASSERT_EQ(display.infos.size(), 2u);
  EXPECT_EQ(display.infos[0], longText.substr(0, 2047));
  EXPECT_EQ(display.infos[1], longText.substr(0, 2047));
}

}  // namespace
