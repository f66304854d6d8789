// Runs a program as a child process with its standard output and standard error
// captured apart, the way a user's shell would run the built Updater.
#ifndef UPDATERPROCESS_H
#define UPDATERPROCESS_H

#include <string>
#include <vector>

struct ProcessResult {
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error
  int status = -1;        // exit status; -1 when the child did not exit normally
  bool timedOut = false;  // killed after the time bound
};

// Where the child's standard output goes: a pipe, or the slave side of a fresh raw
// pseudo-terminal (out then holds the exact bytes read on the master side).
enum class StdoutKind { Pipe, Terminal };

// Runs program with args (argv[0] is the program itself), standard input from
// /dev/null and umask 022, so created modes are predictable. The child is killed when
// it runs longer than boundSeconds.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         int boundSeconds = 30, StdoutKind stdoutKind = StdoutKind::Pipe);

// How often needle occurs in text, without overlaps.
size_t Occurrences(const std::string& text, const std::string& needle);

#ifdef VX_UPDATER_BINARY
// RunProcess of the built Updater (inline: the path is a macro of the test targets).
inline ProcessResult RunUpdater(const std::vector<std::string>& args,
                                StdoutKind stdoutKind = StdoutKind::Pipe) {
  return RunProcess(VX_UPDATER_BINARY, args, 30, stdoutKind);
}
#endif

#endif
