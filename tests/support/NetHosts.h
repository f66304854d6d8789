// Two test hosts for network tests: a tool side and a device side, each a fresh network
// namespace, joined by a veth pair ("vx0" on both sides) on the private network
// 10.213.0.0/24 (tool 10.213.0.1, device 10.213.0.2), loopback up on both. The network
// exists only inside them, so tests may bind the fixed discovery ports, multicast and
// broadcast without touching the machine's own network, and run in parallel.
//
// The namespaces have no names: the test process holds them open by descriptor, so the
// kernel removes them and the veth pair as soon as that process ends, however it ends.
// Code runs on a side in a forked child that enters the namespace first; children are
// killed when the test process dies, so nothing lives on in a namespace.
//
// Needs root (or CAP_SYS_ADMIN and CAP_NET_ADMIN) and iproute2's `ip`.
#ifndef VX_TEST_NETHOSTS_H
#define VX_TEST_NETHOSTS_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vxtest {

// How a piece of work on one side ended.
struct SideResult {
  std::string out;        // a body's returned text, or a program's standard output
  std::string err;        // a program's standard error
  int status = -1;        // exit status; -1 when the child was killed or crashed
  bool timedOut = false;  // killed after its time bound
};

// A child running on one side. It is stopped (and reaped) when the handle goes.
class SideProcess {
 public:
  SideProcess() = default;
  ~SideProcess();
  SideProcess(SideProcess&& other) noexcept;
  SideProcess& operator=(SideProcess&& other) noexcept;
  SideProcess(const SideProcess&) = delete;
  SideProcess& operator=(const SideProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Waits until the body called NetHosts::Ready(); false when it did not within boundMs.
  bool WaitReady(int boundMs = 10000);
  // Waits for the child to end by itself, killing it after boundMs.
  SideResult Wait(int boundMs = 30000);
  // Tells the body to finish (NetHosts::AwaitStop returns), then waits as Wait does.
  SideResult Stop(int boundMs = 10000);

 private:
  friend class NetHosts;
  void release();

  pid_t pid_ = -1;
  int out_ = -1;      // body's text or program's standard output
  int err_ = -1;      // program's standard error
  int ready_ = -1;    // one byte when the body is ready
  int control_ = -1;  // closed to ask the body to stop
};

class NetHosts {
 public:
  enum Side { kTool = 0, kDevice = 1 };

  // Why test hosts cannot be made on this machine ("" when they can).
  static std::string Unavailable();

  NetHosts();  // makes both namespaces and the pair; see ok() and error()
  ~NetHosts();
  NetHosts(const NetHosts&) = delete;
  NetHosts& operator=(const NetHosts&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The side's address on the pair, host byte order, and as text.
  static uint32_t Address(Side side);
  static std::string AddressText(Side side);
  static const char* InterfaceName() { return "vx0"; }
  // A path naming the side's namespace while this object lives, for `nsenter --net=`,
  // so that a program run by other means (a terminal, a closed pipe) runs on that side.
  std::string NamespacePath(Side side) const;

  // Runs body on side in a forked child and returns its text; killed after boundMs.
  SideResult Run(Side side, const std::function<std::string()>& body, int boundMs = 30000);
  // Starts body on side in a forked child; its text comes back from Wait or Stop.
  SideProcess Start(Side side, const std::function<std::string()>& body);
  // Starts a program on side (argv[0] the program; the PATH is searched), standard input
  // from /dev/null, standard output and error captured.
  SideProcess Spawn(Side side, const std::vector<std::string>& argv);

  // For bodies, inside the child: tell the parent that the body is ready, and block
  // until the parent asks it to stop (or the parent is gone).
  static void Ready();
  static void AwaitStop();

 private:
  // Forks a child on side; inChild gets the write end of the text pipe (a program's
  // standard output is that pipe already).
  SideProcess fork(Side side, const std::function<void(int)>& inChild, bool program);
  bool configure();

  int ns_[2] = {-1, -1};
  std::string error_;
};

// In a test: skips it with the reason when test hosts cannot be made here, and fails it
// when hosts that should work did not come up.
#define VX_REQUIRE_NETHOSTS(hosts)                                                                   \
  if (!::vxtest::NetHosts::Unavailable().empty()) GTEST_SKIP() << ::vxtest::NetHosts::Unavailable(); \
  ASSERT_TRUE((hosts).ok()) << (hosts).error()

// Counts of the calling process's own resources, for tests that show nothing is left.
size_t OpenDescriptorCount();
size_t ThreadCount();

}  // namespace vxtest

#endif
