#include "UpdaterProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace vxtest {

namespace {

struct Channel {
  int fd;
  std::string* text;
};

// Reads both channels until each reports its end or the deadline passes.
bool _drain(Channel channels[2], std::chrono::steady_clock::time_point deadline) {
  int open = 2;
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2];
    for (int i = 0; i < 2; i++) fds[i] = {channels[i].fd, POLLIN, 0};
    const int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    for (int i = 0; i < 2; i++) {
      if (channels[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(channels[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        channels[i].text->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {  // a terminal's end reads as EIO
        close(channels[i].fd);
        channels[i].fd = -1;
        open--;
      }
    }
  }
  return true;
}

// Output side for the child and read side for us: a pipe, or a raw pseudo-terminal.
void _open_output(Output output, int& readSide, int& childSide) {
  int fds[2];
  if (output == Output::Terminal) {
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&fds[0], &fds[1], nullptr, &raw, nullptr) != 0) throw std::runtime_error("openpty failed");
  } else if (pipe(fds) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Only the child's standard streams may keep them open.
  for (int fd : fds) fcntl(fd, F_SETFD, FD_CLOEXEC);
  readSide = fds[0];
  childSide = fds[1];
}

}  // namespace

UpdaterRun RunProgram(const std::string& program, const std::vector<std::string>& args, Output output,
                      std::chrono::seconds limit) {
  int outRead, outChild, errPipe[2];
  _open_output(output, outRead, outChild);
  if (pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outChild, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outChild);
  close(errPipe[1]);
  if (rc != 0) {
    close(outRead);
    close(errPipe[0]);
    throw std::runtime_error("cannot start the Updater");
  }

  UpdaterRun run;
  Channel channels[2] = {{outRead, &run.out}, {errPipe[0], &run.err}};
  if (!_drain(channels, std::chrono::steady_clock::now() + limit)) {
    run.timedOut = true;
    kill(pid, SIGKILL);
    for (auto& c : channels) {
      if (c.fd >= 0) close(c.fd);
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  if (needle.empty()) return 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) count++;
  return count;
}

}  // namespace vxtest
