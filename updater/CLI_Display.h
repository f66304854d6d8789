// The display on a terminal: info lines to standard output, error lines to standard
// error; the progress bar and the spinner are drawn on standard output only when it
// is a terminal.
#ifndef CLI_DISPLAY_H
#define CLI_DISPLAY_H

#include "UpdaterDisplayInterface.h"

class CLI_Display : public UpdaterDisplayInterface {
 public:
  // Makes standard output and standard error unbuffered, so every write shows at once.
  CLI_Display();

  // true draws nothing; false clears the line (carriage return, 88 blanks, carriage
  // return).
  void display_progress(bool show) override;
  // Redraws the bar line in place: "[===>   ] ( 50% ) ", with " (label) " before it.
  // fraction is taken within 0 to 1; a label has at most 65 characters.
  void update_progress(double fraction, const char* label) override;
  // Active: draws the next of the frames ".", "..", ... "....." and back, which all
  // displays share; not active: clears the line and keeps the frame.
  void update_spinner(bool active, const char* label) override;
  // "text\n" to standard output.
  void info_message(const char* text) override;
  // "text\n" to standard error.
  void error_message(const char* text) override;
};

#endif
