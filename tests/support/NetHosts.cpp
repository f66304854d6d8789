#include "NetHosts.h"

#include "loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vxtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kToolAddress = 0x0AD50001;    // 10.213.0.1
constexpr uint32_t kDeviceAddress = 0x0AD50002;  // 10.213.0.2
constexpr const char* kPrefix = "/24";
// Bounds one ip command and also sets the number of tries in the waiting children: 10000 / 5 =
// 2000 for the carrier and 10000 / 20 = 500 rounds for the path.
constexpr int kCommandBoundMs = 10000;
constexpr int kStopGraceMs = 10000;
constexpr int kPassedFd = 100;  // where a command finds the other side's namespace
constexpr int kStatusLeak = 3;  // a body's child ended with unreachable memory

// Set in a side's child only.
int gReadyFd = -1;
int gControlFd = -1;

const char* sIpProgram() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
    if (access(path, X_OK) == 0) return path;
  return nullptr;
}

// Marks the descriptor as closed with -1, so closing it again does nothing and cannot hit a number
// that has since been reused.
void sClose(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Never negative: poll takes a negative timeout as "wait forever", so a deadline already passed
// must give 0.
int sRemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Pending output of the parent would otherwise be written again by the child.
pid_t sFork() {
  std::fflush(stdout);
  std::fflush(stderr);
  return fork();
}

// In a fresh child: dies with the test process, which it must not outlive in a namespace.
void sTieToParent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent died before prctl took effect, no death signal will come; a changed parent pid
  // shows that case.
  if (getppid() != parent) _exit(124);
}

// Forks a child that dies with the test process and runs inside the namespace ns (it
// ends with status 125 when it cannot enter). The pid, 0 in the child, -1 on failure.
pid_t sForkInto(int ns) {
  pid_t parent = getpid();
  pid_t pid = sFork();
  if (pid == 0) {
    sTieToParent(parent);
    if (setns(ns, CLONE_NEWNET) != 0) _exit(125);
  }
  return pid;
}

// A pipe may take only part of the text, so the rest is offered again. On an error the remainder
// is dropped without a report.
void sWriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads both descriptors until they end or the deadline passes; false on the deadline.
bool sDrain(int& a, std::string& intoA, int& b, std::string& intoB, Clock::time_point deadline) {
  while (a >= 0 || b >= 0) {
    // poll skips negative descriptors, so a stream that has ended stays in the array as -1 while
    // the other is still read.
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    int n = poll(fds, 2, sRemainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[4096];
      ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
      // A hangup also sets revents. Data left in the pipe is still read first, and only then does
      // read return 0 and the descriptor get closed.
      if (got > 0) {
        (i == 0 ? intoA : intoB).append(chunk, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        sClose(i == 0 ? a : b);
      }
    }
  }
  return true;
}

// Waits for pid until the deadline, then kills it; the exit status or -1.
int sReap(pid_t pid, Clock::time_point deadline, bool& timedOut) {
  int status = 0;
  for (;;) {
    // The child is checked before the clock, so one that has already ended gives its real status
    // even when the deadline has passed.
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      timedOut = true;
      kill(pid, SIGKILL);
      // After SIGKILL this wait may block, because the child is sure to end; it also keeps a
      // zombie from staying behind.
      waitpid(pid, &status, 0);
      return -1;
    }
    usleep(2000);
  }
  // A child ended by a signal has no exit status and gives -1, the same value as a timeout;
  // timedOut tells the two apart.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A new network namespace, held open by the returned descriptor; -1 with error set.
int sNewNamespace(std::string& error) {
  int report[2];
  int hold[2];
  if (pipe2(report, O_CLOEXEC) != 0) return error = "pipe failed", -1;
  if (pipe2(hold, O_CLOEXEC) != 0) {
    close(report[0]);
    close(report[1]);
    return error = "pipe failed", -1;
  }
  pid_t parent = getpid();
  pid_t pid = sFork();
  if (pid == 0) {
    sTieToParent(parent);
    close(report[0]);
    // The child must drop its own copy of the write end, or its read below would never see the end
    // of the pipe.
    close(hold[1]);
    int result = unshare(CLONE_NEWNET) == 0 ? 0 : errno;
    if (write(report[1], &result, sizeof result) != sizeof result) _exit(1);
    char byte;
    while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(report[1]);
  close(hold[0]);
  int fd = -1;
  int result = -1;
  if (pid > 0 && read(report[0], &result, sizeof result) == sizeof result && result == 0) {
    std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
    // Must happen before hold[1] is closed: the /proc entry goes away with the child, while an
    // open descriptor keeps the namespace alive without any process in it.
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) error = "cannot open " + path + ": " + std::strerror(errno);
  } else {
    error = std::string("cannot make a network namespace: ") +
            (result > 0 ? std::strerror(result) : "fork failed");
  }
  close(report[0]);
  // Ends the child's blocking read, so the waitpid that follows can return.
  close(hold[1]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return fd;
}

// Runs `ip args...` inside the namespace ns; passedNs (when not -1) is reachable in the
// child as /proc/self/fd/100. Returns "" or what went wrong.
std::string sIp(int ns, const std::vector<std::string>& args, int passedNs = -1) {
  const char* program = sIpProgram();
  if (program == nullptr) return "iproute2's ip is not installed";
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int output[2];
  if (pipe2(output, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = sForkInto(ns);
  if (pid == 0) {
    if (passedNs >= 0 && dup2(passedNs, kPassedFd) < 0) _exit(125);
    if (dup2(output[1], STDOUT_FILENO) < 0 || dup2(output[1], STDERR_FILENO) < 0) _exit(125);
    execv(program, argv.data());
    _exit(127);
  }
  close(output[1]);
  if (pid < 0) {
    close(output[0]);
    return "fork failed";
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(kCommandBoundMs);
  std::string text;
  std::string none;
  int unused = -1;
  sDrain(output[0], text, unused, none, deadline);
  sClose(output[0]);
  bool timedOut = false;
  int status = sReap(pid, deadline, timedOut);
  if (status == 0) return "";
  std::string command;
  for (const std::string& a : args) command += " " + a;
  return "ip" + command + " failed (" + std::to_string(status) + "): " + text;
}

// Waits, in a child inside the namespace, until the interface has its carrier: a
// datagram sent before that is dropped, and a test would lose its one request.
std::string sAwaitCarrier(int ns, const std::string& device) {
  pid_t pid = sForkInto(ns);
  if (pid == 0) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) _exit(126);
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", device.c_str());
    for (int i = 0; i < kCommandBoundMs / 5; ++i) {
      if (ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags & IFF_RUNNING) != 0) _exit(0);
      usleep(5000);
    }
    _exit(1);
  }
  if (pid < 0) return "fork failed";
  bool timedOut = false;
  int status = sReap(pid, Clock::now() + std::chrono::milliseconds(2 * kCommandBoundMs), timedOut);
  return status == 0 ? "" : device + " has no carrier (" + std::to_string(status) + ")";
}

// A datagram socket in the namespace ns bound to address:0, with that address in bound;
// -1 when there is none. Called in a child.
int sBoundSocket(int ns, uint32_t hostOrder, sockaddr_in& bound) {
  if (setns(ns, CLONE_NEWNET) != 0) return -1;
  const BoundSocket made = BindEphemeral(SOCK_DGRAM | SOCK_CLOEXEC, hostOrder);
  bound = sockaddr_in{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(made.port);
  bound.sin_addr.s_addr = htonl(hostOrder);
  return made.fd;
}

// True when a datagram sent from `from` arrived at `to` within waitMs.
bool sPassesOnce(int from, int to, const sockaddr_in& toAddress, int waitMs) {
  char byte = 1;
  if (sendto(from, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&toAddress), sizeof toAddress) != 1)
    return false;
  pollfd ready{to, POLLIN, 0};
  if (poll(&ready, 1, waitMs) <= 0) return false;
  // The byte is not matched to its probe, so one delayed from an earlier round counts too; it
  // still shows that the direction works.
  return recv(to, &byte, 1, MSG_DONTWAIT) == 1;
}

// Waits until a datagram crosses the pair both ways. The carrier flag comes up before
// the kernel has given the far end a working queue (until then every datagram sent is
// dropped), so only a datagram that arrived shows the path is open; it also leaves
// each side knowing the other's link address, so a first reply never waits on one.
std::string sAwaitPath(int toolNs, int deviceNs) {
  constexpr int kProbeWaitMs = 20;
  pid_t parent = getpid();
  pid_t pid = sFork();
  if (pid == 0) {
    sTieToParent(parent);
    sockaddr_in toolAddress{}, deviceAddress{};
    int tool = sBoundSocket(toolNs, kToolAddress, toolAddress);  // sockets keep their namespace
    int device = sBoundSocket(deviceNs, kDeviceAddress, deviceAddress);
    if (tool < 0 || device < 0) _exit(126);
    // The way back is tried only in a round where the way out worked. Lost probes cost 20 ms each,
    // so a dead path takes about 500 x 20 ms = 10 s to report.
    for (int i = 0; i < kCommandBoundMs / kProbeWaitMs; ++i)
      if (sPassesOnce(tool, device, deviceAddress, kProbeWaitMs) &&
          sPassesOnce(device, tool, toolAddress, kProbeWaitMs))
        _exit(0);
    _exit(1);
  }
  if (pid < 0) return "fork failed";
  bool timedOut = false;
  int status = sReap(pid, Clock::now() + std::chrono::milliseconds(2 * kCommandBoundMs), timedOut);
  return status == 0 ? "" : "no datagram crosses the veth pair (" + std::to_string(status) + ")";
}

std::string sAddressText(uint32_t hostOrder) {
  in_addr a{htonl(hostOrder)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

size_t sCountEntries(const char* directory) {
  DIR* dir = opendir(directory);
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (dirent* entry = readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  closedir(dir);
  return count;
}

}  // namespace

// ---- SideProcess -----------------------------------------------------------------------

SideProcess::~SideProcess() {
  // A child still running is asked to stop and is killed after the grace time, so destroying a
  // SideProcess can block for up to 10 s.
  if (pid_ > 0) Stop(kStopGraceMs);
  release();
}

SideProcess::SideProcess(SideProcess&& other) noexcept { *this = std::move(other); }

// This object's own child is stopped and its pipes closed first, so the swaps hand the other
// object only empty fields and each pid and descriptor keeps one owner.
SideProcess& SideProcess::operator=(SideProcess&& other) noexcept {
  if (this == &other) return *this;
  if (pid_ > 0) Stop(kStopGraceMs);
  release();
  std::swap(pid_, other.pid_);
  std::swap(out_, other.out_);
  std::swap(err_, other.err_);
  std::swap(ready_, other.ready_);
  std::swap(control_, other.control_);
  return *this;
}

void SideProcess::release() {
  sClose(out_);
  sClose(err_);
  sClose(ready_);
  sClose(control_);
}

// Takes one byte from the pipe, so each successful call uses up one Ready(). The pipe also wakes
// poll when its last write end closes, and read then returns 0: a child that ends without Ready()
// gives false before the bound. So does a spawned program, whose write end closes at exec.
bool SideProcess::WaitReady(int boundMs) {
  if (ready_ < 0) return false;
  auto deadline = Clock::now() + std::chrono::milliseconds(boundMs);
  for (;;) {
    pollfd ready{ready_, POLLIN, 0};
    int n = poll(&ready, 1, sRemainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char byte;
    return read(ready_, &byte, 1) == 1;
  }
}

SideResult SideProcess::Wait(int boundMs) {
  SideResult result;
  if (pid_ <= 0) return result;
  auto deadline = Clock::now() + std::chrono::milliseconds(boundMs);
  // Output is read before reaping because a child that fills a pipe blocks in write and would
  // never exit. On a timeout, what was read so far stays in the result.
  if (!sDrain(out_, result.out, err_, result.err, deadline)) result.timedOut = true;
  result.status = sReap(pid_, deadline, result.timedOut);
  // The pid may be reused once reaped, so it is forgotten here; a second Wait returns a default
  // result at once.
  pid_ = -1;
  release();
  return result;
}

SideResult SideProcess::Stop(int boundMs) {
  // Closing the write end is the stop signal: AwaitStop returns once no write end is left open. A
  // spawned program does not hold this pipe after exec, so for it Stop is a plain Wait that kills
  // at the bound.
  sClose(control_);
  return Wait(boundMs);
}

// ---- NetHosts --------------------------------------------------------------------------

std::string NetHosts::Unavailable() {
  if (geteuid() != 0) return "test hosts need root: they make network namespaces and a veth pair";
  if (sIpProgram() == nullptr) return "test hosts need iproute2 (the ip program)";
  return "";
}

NetHosts::NetHosts() {
  error_ = Unavailable();
  if (!error_.empty()) return;
  for (int& ns : ns_) {
    ns = sNewNamespace(error_);
    if (ns < 0) return;
  }
  if (!configure() && error_.empty()) error_ = "cannot configure the test network";
}

NetHosts::~NetHosts() {
  // The kernel frees a namespace, and its veth end with it, once no descriptor or process refers
  // to it.
  for (int& ns : ns_) sClose(ns);
}

bool NetHosts::configure() {
  const std::string device = InterfaceName();
  const std::string peerPath = "/proc/self/fd/" + std::to_string(kPassedFd);
  // Order matters: the pair must exist before it gets addresses, and both ends must be up before
  // either has a carrier. The two ends can share one name because they are in different
  // namespaces; the peer is placed in the device side through the descriptor that sIp passes on as
  // 100.
  std::vector<std::pair<int, std::vector<std::string>>> steps = {
      {kTool, {"link", "set", "lo", "up"}},
      {kDevice, {"link", "set", "lo", "up"}},
      {kTool, {"link", "add", device, "type", "veth", "peer", "name", device, "netns", peerPath}},
      {kTool, {"addr", "add", AddressText(kTool) + kPrefix, "dev", device}},
      {kDevice, {"addr", "add", AddressText(kDevice) + kPrefix, "dev", device}},
      {kTool, {"link", "set", device, "up"}},
      {kDevice, {"link", "set", device, "up"}},
  };
  for (const auto& [side, args] : steps) {
    error_ = sIp(ns_[side], args, ns_[kDevice]);
    if (!error_.empty()) return false;
  }
  for (int ns : ns_) {
    error_ = sAwaitCarrier(ns, device);
    if (!error_.empty()) return false;
  }
  error_ = sAwaitPath(ns_[kTool], ns_[kDevice]);
  return error_.empty();
}

uint32_t NetHosts::Address(Side side) { return side == kTool ? kToolAddress : kDeviceAddress; }

std::string NetHosts::AddressText(Side side) { return sAddressText(Address(side)); }

SideProcess NetHosts::fork(Side side, const std::function<void(int)>& inChild, bool program) {
  SideProcess process;
  if (!ok()) return process;
  int out[2], err[2], ready[2], control[2];
  int* pipes[] = {out, err, ready, control};
  for (int* p : pipes) p[0] = p[1] = -1;
  for (int* p : pipes)
    if (pipe2(p, O_CLOEXEC) != 0) {
      for (int* q : pipes) {
        sClose(q[0]);
        sClose(q[1]);
      }
      return process;
    }
  pid_t pid = sForkInto(ns_[side]);
  if (pid == 0) {
    close(out[0]);
    close(err[0]);
    close(ready[0]);
    close(control[1]);
    gReadyFd = ready[1];
    gControlFd = control[0];
    if (program) {
      int none = open("/dev/null", O_RDONLY);
      if (none < 0 || dup2(none, STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0 ||
          dup2(err[1], STDERR_FILENO) < 0)
        _exit(125);
    }
    inChild(out[1]);
    _exit(126);
  }
  close(out[1]);
  close(err[1]);
  close(ready[1]);
  close(control[0]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    close(ready[0]);
    close(control[1]);
    return process;
  }
  process.pid_ = pid;
  process.out_ = out[0];
  process.err_ = err[0];
  process.ready_ = ready[0];
  process.control_ = control[1];
  return process;
}

SideProcess NetHosts::Start(Side side, const std::function<std::string()>& body) {
  return fork(
      side,
      [&body](int textFd) {
        std::string reply = body();
        int status = 0;
#if defined(__SANITIZE_ADDRESS__)
        // _exit skips the exit handlers, where the leak check would otherwise run, so it is called
        // by hand. The reply is sent even when the status reports a leak.
        if (__lsan_do_recoverable_leak_check() != 0) status = kStatusLeak;
#endif
        sWriteAll(textFd, reply);
        close(textFd);
        _exit(status);
      },
      false);
}

SideResult NetHosts::Run(Side side, const std::function<std::string()>& body, int boundMs) {
  SideProcess process = Start(side, body);
  if (!process.started()) return SideResult{};
  return process.Wait(boundMs);
}

SideProcess NetHosts::Spawn(Side side, const std::vector<std::string>& argv) {
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  // An empty argv leaves only the terminating null, so there is nothing to run.
  if (args.size() < 2) return SideProcess{};
  return fork(
      side, [&args](int) { execvp(args[0], args.data()); }, true);
}

// Meant for a body inside a side's child; in the test process the descriptor is still -1 and the
// call does nothing.
void NetHosts::Ready() {
  if (gReadyFd < 0) return;
  char byte = 1;
  if (write(gReadyFd, &byte, 1) != 1) return;
}

void NetHosts::AwaitStop() {
  if (gControlFd < 0) return;
  char byte;
  for (;;) {
    // Only the end of the pipe or a real error returns; a byte that arrives or an interrupted read
    // just loops.
    ssize_t n = read(gControlFd, &byte, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

size_t OpenDescriptorCount() {
  return sCountEntries("/proc/self/fd") - 1;  // less the listing's own descriptor
}

size_t ThreadCount() { return sCountEntries("/proc/self/task"); }

}  // namespace vxtest
