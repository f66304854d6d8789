// Runs the built Updater as a child process and collects what it wrote.
#ifndef UPDATERPROCESS_H
#define UPDATERPROCESS_H

#include <chrono>
#include <string>
#include <vector>

namespace vxtest {

struct UpdaterRun {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string out;  // standard output (through the terminal when asked for)
  std::string err;  // standard error
  bool timedOut = false;
};

enum class Output { Pipe, Terminal };

// Runs the program with args; standard output goes to a pipe or to a pseudo-terminal.
// A child still running after the limit is killed and the run marked as timed out.
UpdaterRun RunProgram(const std::string& program, const std::vector<std::string>& args, Output output,
                      std::chrono::seconds limit);

// How often needle occurs in text, without overlaps.
size_t Occurrences(const std::string& text, const std::string& needle);

#ifdef VX_UPDATER_BINARY
// The same for the built Updater (the path is known to test code only).
inline UpdaterRun RunUpdater(const std::vector<std::string>& args, Output output = Output::Pipe,
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
  return RunProgram(VX_UPDATER_BINARY, args, output, limit);
}
#endif

}  // namespace vxtest

#endif
