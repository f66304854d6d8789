#include "CLI_Display.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "qTypes.h"

static const int kBarWidth = 69;
static const int kLabelFrame = 4;  // " (" and ") " around a label
static const int kClearWidth = 88;
static const char* const kBarText =
    "=====================================================================";
static const char* const kSpinnerFrames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};
static const uint8 kSpinnerFrameCount = 8;

// One frame counter for the whole process, so a new display continues the motion.
static uint8 spinner_frame = 0;

static bool onTerminal() { return isatty(STDOUT_FILENO) == 1; }

static void clearLine() { printf("\r%*s\r", kClearWidth, " "); }

// A fraction outside 0 to 1 (or not a number) would draw past the bar.
static double clampFraction(double fraction) {
  if (!(fraction > 0.0)) return 0.0;
  return fraction > 1.0 ? 1.0 : fraction;
}

CLI_Display::CLI_Display() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::display_progress(bool show) {
  if (!show && onTerminal()) clearLine();
}

void CLI_Display::update_progress(double fraction, const char* label) {
  if (!onTerminal()) return;
  fraction = clampFraction(fraction);
  int width = kBarWidth;
  if (label != nullptr) {
    int labelLength = static_cast<int>(strnlen(label, kBarWidth));
    width = labelLength < kBarWidth - kLabelFrame ? kBarWidth - kLabelFrame - labelLength : 0;
  }
  int n = static_cast<int>(fraction * width);
  int percent = static_cast<int>(fraction * 100);
  if (label == nullptr)
    printf("\r[%.*s>%*s] (%3d%% ) ", n, kBarText, width - n - 1, "", percent);
  else
    printf("\r (%s) [%.*s>%*s] (%3d%% ) ", label, n, kBarText, width - n - 1, "", percent);
}

void CLI_Display::update_spinner(bool active, const char* label) {
  if (!onTerminal()) return;
  if (!active) {
    clearLine();
    return;
  }
  const char* frame = kSpinnerFrames[spinner_frame % kSpinnerFrameCount];
  if (label == nullptr)
    printf("\r %s      \r", frame);
  else
    printf("\r (%s) %s      \r", label, frame);
  spinner_frame = static_cast<uint8>((spinner_frame + 1) % kSpinnerFrameCount);
}

void CLI_Display::info_message(const char* text) { printf("%s\n", text); }

void CLI_Display::error_message(const char* text) { fprintf(stderr, "%s\n", text); }
