// Runs a program as a child process with its standard output and standard error
// captured apart, the way a user's shell would run the built Updater.
#ifndef UPDATERPROCESS_H
#define UPDATERPROCESS_H

#include <functional>
#include <string>
#include <vector>

struct ProcessResult {
  std::string out;        // everything written to standard output
  std::string err;        // everything written to standard error
  int status = -1;        // exit status; -1 when the child did not exit normally
  int signal = 0;         // the signal that ended the child; 0 when it exited
  bool timedOut = false;  // killed after the time bound
};

// Where the child's standard output goes: a pipe, the slave side of a fresh raw
// pseudo-terminal (out then holds the exact bytes read on the master side), or a pipe
// whose reading end is closed, as a `| head -1` that has finished leaves it (every
// write fails with EPIPE; out stays empty).
enum class StdoutKind { Pipe, Terminal, Broken };

// Runs program with args (argv[0] is the program itself), standard input from
// /dev/null and umask 022, so created modes are predictable; SIGINT, SIGTERM and
// SIGPIPE reach it at their default dispositions, unblocked, as from a terminal. The
// child is killed when it runs longer than boundSeconds.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         int boundSeconds = 30, StdoutKind stdoutKind = StdoutKind::Pipe);
// The same, with during(pid) run on a thread of its own while the child runs (to signal
// it); it must return within the bound.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args, int boundSeconds,
                         StdoutKind stdoutKind, const std::function<void(int pid)>& during);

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
