#include "UpdaterProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace {

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

[[noreturn]] void ExecChild(const std::string& program, const std::vector<std::string>& args, int outFd,
                            int errFd) {
  umask(022);
  // A test runner started in the background may hand its children ignored or blocked
  // signals; the child gets them as a terminal gives them.
  for (int sig : {SIGINT, SIGTERM, SIGPIPE}) signal(sig, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  const int nullFd = open("/dev/null", O_RDONLY);
  if (nullFd >= 0) dup2(nullFd, STDIN_FILENO);
  dup2(outFd, STDOUT_FILENO);
  dup2(errFd, STDERR_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(program.c_str(), argv.data());
  _exit(127);
}

// Drains both pipes until they close; false when the deadline passes first.
bool Drain(int outFd, int errFd, ProcessResult& r, long long deadline) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open = 2;
  while (open > 0) {
    const long long left = deadline - NowMs();
    if (left <= 0) return false;
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so the other stream is still read.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  return true;
}

// The read and write ends for standard output; a terminal's end reads as EIO, which
// Drain takes for the end of the output.
bool OpenStdout(StdoutKind kind, int fds[2]) {
  if (kind == StdoutKind::Pipe) return pipe2(fds, O_CLOEXEC) == 0;
  if (kind == StdoutKind::Broken) {
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    // The read end stays open as an empty stand-in for Drain, on /dev/null.
    close(fds[0]);
    fds[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fds[0] >= 0;
  }
  termios raw{};
  cfmakeraw(&raw);
  if (openpty(&fds[0], &fds[1], nullptr, &raw, nullptr) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

}  // namespace

size_t Occurrences(const std::string& text, const std::string& needle) {
  size_t count = 0;
  if (needle.empty()) return 0;
  // Resuming behind the match avoids overlaps: "aa" occurs twice in "aaaa".
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size()))
    count++;
  return count;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args, int boundSeconds,
                         StdoutKind stdoutKind) {
  return RunProcess(program, args, boundSeconds, stdoutKind, {});
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args, int boundSeconds,
                         StdoutKind stdoutKind, const std::function<void(int pid)>& during) {
  ProcessResult r;
  int outPipe[2], errPipe[2];
  if (!OpenStdout(stdoutKind, outPipe)) return r;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return r;
  }
  const pid_t pid = fork();
  if (pid == 0) ExecChild(program, args, outPipe[1], errPipe[1]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid > 0) {
    std::thread helper;
    if (during) helper = std::thread(during, static_cast<int>(pid));
    if (!Drain(outPipe[0], errPipe[0], r, NowMs() + boundSeconds * 1000LL)) {
      r.timedOut = true;
      kill(pid, SIGKILL);
    }
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (helper.joinable()) helper.join();
    if (WIFEXITED(wstatus)) r.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) r.signal = WTERMSIG(wstatus);
  }
  close(outPipe[0]);
  close(errPipe[0]);
  return r;
}
