/*
 * Runs the terminal display in a child process and compares the exact bytes it wrote. One helper
 * gives the child a terminal, where the bar and spinner draw; the other gives it files, where they
 * stay silent and only message lines appear. The expected text is built by small functions that
 * repeat the layout of a bar or spinner line. Spinner state outlives a single display object, so
 * the order of calls within a child matters.
 */
#include "CLI_Display.h"

#include <gtest/gtest.h>

#include <string>

#include "ChildProcess.h"

namespace {

const std::string kClear = std::string("\r").append(88, ' ').append("\r");

// The bar line after its lead-in: "[", equals, ">", blanks, "] (", percent, "% ) ".
std::string bar(const char* lead, int equals, int blanks, const char* percent) {
  std::string text(lead);
  text.append("[");
  text.append(equals, '=').append(">").append(blanks, ' ');
  return text.append("] (").append(percent).append("% ) ");
}

// The six blanks after the frame wipe the dots of a longer frame before it, as when five dots are
// followed by four. A null label drops the brackets too.
std::string spin(const char* frame, const char* label) {
  std::string text("\r ");
  if (label) text.append("(").append(label).append(") ");
  return text.append(frame).append("      \r");
}

TEST(CLI_Display, ProgressBarBytesOnATerminal) {
  // Without a label the field is 69 wide: 0.5 gives 34 equals signs (34.5 cut down) and 68 - 34 =
  // 34 blanks. A label narrows the field by its own printed width: " (abc) " takes 7, leaving 62,
  // so 0.5 gives 31 and 61 - 31 = 30. An empty label still takes 4 for " () ". Percentages are cut
  // down too, so 0.999 shows 99.
  struct {
    double fraction;
    const char* label;
    std::string expected;
  } const cases[] = {
      {0.5, nullptr, bar("\r", 34, 34, " 50")},
      {0.0, nullptr, bar("\r", 0, 68, "  0")},
      {0.999, nullptr, bar("\r", 68, 0, " 99")},
      {1.0, nullptr, bar("\r", 69, 1, "100")},  // the blank field of width -1 is one blank
      {0.5, "abc", bar("\r (abc) ", 31, 30, " 50")},
      {0.25, "", bar("\r () ", 16, 48, " 25")},
      {-0.5, nullptr, bar("\r", 0, 68, "  0")},  // kept within the bar
      {7.0, nullptr, bar("\r", 69, 1, "100")},
  };
  for (const auto& c : cases) {
    ChildOutput child = runWithOutputToTerminal([&] {
      CLI_Display display;
      display.update_progress(c.fraction, c.label);
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.out, c.expected) << c.fraction << " " << (c.label ? c.label : "(none)");
  }
}

TEST(CLI_Display, HidingTheBarClearsTheLine) {
  ChildOutput child = runWithOutputToTerminal([] {
    CLI_Display display;
    display.display_progress(true);
    display.update_progress(0.5, nullptr);
    display.display_progress(false);
  });
  // Turning the bar on writes nothing by itself; the line is cleared only when it is turned off.
  EXPECT_EQ(child.out, bar("\r", 34, 34, " 50") + kClear);
}

TEST(CLI_Display, SpinnerFramesContinueAfterStop) {
  ChildOutput child = runWithOutputToTerminal([] {
    CLI_Display display;
    // The frames run from one dot to five and back, a cycle of eight, so the ninth call shows one
    // dot again and the next frame drawn has two.
    for (int i = 0; i < 9; ++i) display.update_spinner(true, "Downloading");
    display.update_spinner(false, "Downloading");
    CLI_Display another;  // the frame is shared by every display
    another.update_spinner(true, nullptr);
    another.update_spinner(true, "Verifying Update");
  });
  const char* label = "Downloading";
  std::string expected = spin(".", label) + spin("..", label) + spin("...", label) + spin("....", label) +
                         spin(".....", label) + spin("....", label) + spin("...", label) + spin("..", label) +
                         spin(".", label) + kClear + spin("..", nullptr) + spin("...", "Verifying Update");
  EXPECT_EQ(child.out, expected);
}

TEST(CLI_Display, LinesGoToTheirStreams) {
  ChildOutput child = runWithOutputToFiles([] {
    CLI_Display display;
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Found %d devices", 2);
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed: %s", "qErrTimeout");
    // A level outside the two named ones is printed to standard output like an info line.
    display.message(static_cast<UpdaterDisplayInterface::Level>(5), "other");
    display.mute_messages(true);
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "muted");
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "muted");
  });
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.out, "Found 2 devices\nother\n");
  EXPECT_EQ(child.err, "Failed: qErrTimeout\n");
}

// The bar and spinner calls leave no bytes at all, not even the clearing blanks, so redirected
// output holds just the messages.
TEST(CLI_Display, BarAndSpinnerSilentWhenOutputIsAFile) {
  ChildOutput child = runWithOutputToFiles([] {
    CLI_Display display;
    display.display_progress(true);
    display.update_progress(0.5, nullptr);
    display.update_progress(1.0, "abc");
    display.display_progress(false);
    display.update_spinner(true, "Downloading");
    display.update_spinner(false, nullptr);
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "done");
  });
  EXPECT_EQ(child.out, "done\n");
  EXPECT_EQ(child.err, "");
}

TEST(CLI_Display, MutingLeavesTheBarDrawing) {
  ChildOutput child = runWithOutputToTerminal([] {
    CLI_Display display;
    display.mute_messages(true);
    display.update_progress(0.0, nullptr);
  });
  EXPECT_EQ(child.out, bar("\r", 0, 68, "  0"));
}

}  // namespace
