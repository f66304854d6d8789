/*
 * Writes messages and redraws a single terminal line in place for the bar and the spinner. Each
 * drawing starts with a carriage return and ends without a newline, so the next one overwrites it;
 * the constructor turns buffering off because such unfinished lines could otherwise wait in the
 * buffer. The spinner's position is shared by the whole process and moves on only when a frame is
 * drawn.
 */
#include "CLI_Display.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "qTypes.h"

namespace {

const int kBarWidth = 69;
const int kLabelFrame = 4;  // " (" and ") " around a label
const int kClearWidth = 88;
const char* const kBarText = "=====================================================================";
const char* const kSpinnerFrames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};
const uint8 kSpinnerFrameCount = 8;

// One frame counter for the whole process, so a new display continues the motion.
uint8 g_spinner_frame = 0;

bool _on_terminal() { return isatty(STDOUT_FILENO) == 1; }

void _clear_line() { printf("\r%*s\r", kClearWidth, " "); }

// A fraction outside 0 to 1 (or not a number) would draw past the bar.
double _clamp_fraction(double fraction) {
  // The negated comparison also catches not-a-number, for which every ordering comparison is
  // false.
  if (!(fraction > 0.0)) return 0.0;
  return fraction > 1.0 ? 1.0 : fraction;
}

}  // namespace

CLI_Display::CLI_Display() {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::display_progress(bool show) {
  if (!show && _on_terminal()) _clear_line();
}

void CLI_Display::update_progress(double fraction, const char* label) {
  if (!_on_terminal()) return;
  fraction = _clamp_fraction(fraction);
  int width = kBarWidth;
  if (label != nullptr) {
    int labelLength = static_cast<int>(strnlen(label, kBarWidth));
    // The label and its frame are taken out of the bar, so the line keeps its length: a
    // 5-character label leaves 60 columns, and a fraction of 0.5 fills them with 30 signs, the
    // arrow and 29 blanks.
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
  if (!_on_terminal()) return;
  if (!active) {
    _clear_line();
    return;
  }
  const char* frame = kSpinnerFrames[g_spinner_frame % kSpinnerFrameCount];
  // The blanks after the frame wipe the dots left by a longer one, as when "...." follows ".....".
  if (label == nullptr)
    printf("\r %s      \r", frame);
  else
    printf("\r (%s) %s      \r", label, frame);
  g_spinner_frame = static_cast<uint8>((g_spinner_frame + 1) % kSpinnerFrameCount);
}

void CLI_Display::info_message(const char* text) { printf("%s\n", text); }

void CLI_Display::error_message(const char* text) { fprintf(stderr, "%s\n", text); }
