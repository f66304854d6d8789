// What the workflows show the user: informational and error lines, a progress bar
// for transfers and a spinner for waits. A terminal implementation is CLI_Display.
#ifndef UPDATERDISPLAYINTERFACE_H
#define UPDATERDISPLAYINTERFACE_H

class UpdaterDisplayInterface {
 public:
  enum Level { LEVEL_INFO = 0, LEVEL_ERROR = 1 };

  // Shows (true) or hides (false) the progress bar.
  virtual void display_progress(bool show) = 0;
  // Draws the progress bar at fraction (0 to 1), with an optional label (NULL: none).
  virtual void update_progress(double fraction, const char* label) = 0;
  // Turns the spinner by one frame (active) or clears it (not active).
  virtual void update_spinner(bool active, const char* label) = 0;
  // Shows one informational line (the newline is added).
  virtual void info_message(const char* text) = 0;
  // Shows one error line (the newline is added).
  virtual void error_message(const char* text) = 0;

  // Formats printf-style (cut to 2047 characters) and hands the text to
  // error_message for LEVEL_ERROR, to info_message for any other level. Does
  // nothing while muted.
  void message(Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // Mutes or unmutes message(); the progress bar and spinner are not affected.
  void mute_messages(bool mute);

 protected:
  // Never deleted through this interface; the owner holds the concrete display.
  ~UpdaterDisplayInterface() = default;

  bool muted = false;
};

#endif
