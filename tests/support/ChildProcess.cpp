/*
 * Forks, runs the body in the child and collects what it wrote together with its exit status.
 * Output to files is read back after the child has ended. Output to a terminal is read while the
 * child runs, because a pseudo-terminal holds little, and an end mark tells the parent that it has
 * everything.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "ScratchDir.h"

namespace {

// Written by the child after the body so the parent knows it has every byte.
const std::string kEndMark = "\x1b[vx-end]";
const auto kChildDeadline = std::chrono::seconds(10);

int waitForChild(pid_t pid) {
  int status = 0;
  // A child ended by a signal has no exit status and gives -1.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Pending parent output would otherwise be written a second time by the child.
pid_t forkQuietly() {
  fflush(stdout);
  fflush(stderr);
  return fork();
}

// _exit skips the exit handlers and static destructors inherited from the parent. It also skips
// the stdio flush, which is therefore done by hand.
void finishChild() {
  fflush(stdout);
  fflush(stderr);
  _exit(0);
}

bool endsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// False when the child did not finish in time.
bool readUntilEndMark(int master, std::string& bytes) {
  auto deadline = std::chrono::steady_clock::now() + kChildDeadline;
  while (!endsWith(bytes, kEndMark) && std::chrono::steady_clock::now() < deadline) {
    struct pollfd ready = {master, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop check the deadline while the child is quiet.
    if (poll(&ready, 1, 100) <= 0) continue;
    char chunk[512];
    ssize_t n = read(master, chunk, sizeof chunk);
    if (n <= 0) break;  // the child is gone
    bytes.append(chunk, static_cast<size_t>(n));
  }
  if (!endsWith(bytes, kEndMark)) return false;
  bytes.resize(bytes.size() - kEndMark.size());
  return true;
}

}  // namespace

ChildOutput runWithOutputToFiles(const std::function<void()>& body) {
  ScratchDir dir;
  std::string outPath = dir.at("stdout");
  std::string errPath = dir.at("stderr");
  ChildOutput result;
  pid_t pid = forkQuietly();
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Status 127 tells a failed redirection from a body that ran.
    if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) _exit(127);
    body();
    finishChild();
  }
  if (pid < 0) return result;
  result.status = waitForChild(pid);
  result.out = ScratchDir::read(outPath);
  result.err = ScratchDir::read(errPath);
  return result;
}

ChildOutput runWithOutputToTerminal(const std::function<void()>& body) {
  ChildOutput result;
  int master = -1;
  int slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
  struct termios raw;
  tcgetattr(slave, &raw);
  // Raw mode keeps the terminal from turning "\n" into "\r\n".
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  pid_t pid = forkQuietly();
  if (pid == 0) {
    close(master);
    if (dup2(slave, STDOUT_FILENO) < 0) _exit(127);
    close(slave);
    body();
    fflush(stdout);
    // The flush above must come first, since this write bypasses stdio and the mark has to follow
    // the body's output.
    if (write(STDOUT_FILENO, kEndMark.data(), kEndMark.size()) < 0) _exit(126);
    finishChild();
  }
  // With the parent's slave end open, the master would not report that the child is gone.
  close(slave);
  if (pid > 0) {
    // The kill has to precede the wait, which would otherwise block on a hanging child. A killed
    // child gives status -1.
    if (!readUntilEndMark(master, result.out)) kill(pid, SIGKILL);
    result.status = waitForChild(pid);
  }
  close(master);
  return result;
}
