// The test hosts themselves: two namespaces that reach each other over the pair and
// nothing else, children on either side, and nothing left once the test process is gone.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "NetHosts.h"

namespace {

using vxtest::NetHosts;

constexpr uint16_t kPort = 9900;

// Used on both sides: the device child binds this address and the tool child connects to it. The
// port and the address are kept in host order, so both are converted here.
sockaddr_in deviceEndpoint() {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(NetHosts::Address(NetHosts::kDevice));
  return a;
}

bool hasAddressPrefix(const char* prefix) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address has a null ifa_addr, so that is tested before the family.
    // The cast below is valid only for AF_INET entries.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (std::strncmp(text, prefix, std::strlen(prefix)) == 0) found = true;
  }
  freeifaddrs(list);
  return found;
}

// Whether any process or open descriptor on the machine still refers to the namespace.
bool namespaceInUse(ino_t inode) {
  // The text that a descriptor of a network namespace shows as its link target in /proc: inode
  // 4026532008 gives "net:[4026532008]".
  std::string wanted = "net:[" + std::to_string(inode) + "]";
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  bool used = false;
  while (dirent* p = readdir(proc)) {
    // Process directories are the entries named by number; others, such as "self" or "meminfo",
    // are passed over.
    if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
    std::string base = std::string("/proc/") + p->d_name;
    struct stat s;
    // stat follows the link to the namespace itself, so st_ino is the number to compare. A process
    // that ends during the scan makes the call fail and does not count.
    if (stat((base + "/ns/net").c_str(), &s) == 0 && s.st_ino == inode) used = true;
    DIR* fds = opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;
    while (dirent* f = readdir(fds)) {
      char target[64] = {};
      // readlink adds no terminator: the zeroed buffer and the byte held back keep target a C
      // string. "." and ".." are no links, so the call fails for them.
      if (readlink((base + "/fd/" + f->d_name).c_str(), target, sizeof target - 1) > 0 && wanted == target)
        used = true;
    }
    closedir(fds);
  }
  closedir(proc);
  return used;
}

TEST(NetHosts, SidesReachEachOtherOverThePairOnly) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  EXPECT_FALSE(hasAddressPrefix("10.213.0."));  // the machine's own network is untouched

  vxtest::SideProcess device = hosts.Start(NetHosts::kDevice, [] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = deviceEndpoint();
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0)
      return std::string("listen: ") + std::strerror(errno);
    // Reported only after listen has succeeded. The tool child starts after WaitReady, so its
    // connect cannot come too early and be refused.
    NetHosts::Ready();
    int peer = accept(fd, nullptr, nullptr);
    close(fd);
    if (peer < 0) return std::string("accept failed");
    close(peer);
    return std::string("accepted");
  });
  ASSERT_TRUE(device.WaitReady());

  vxtest::SideResult tool = hosts.Run(NetHosts::kTool, [] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = deviceEndpoint();
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return std::string(ok ? "connected" : "refused");
  });
  EXPECT_EQ(tool.status, 0);
  EXPECT_EQ(tool.out, "connected");
  vxtest::SideResult done = device.Wait(10000);
  EXPECT_EQ(done.out, "accepted");
  EXPECT_EQ(done.status, 0);
}

// A test that sends one datagram (a discovery request, its reply) must not lose it to a
// pair that is up but not yet passing traffic: the hosts are usable once made.
TEST(NetHosts, TheFirstDatagramEachWayArrives) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  constexpr uint32_t kGroup = 0xE8020202;  // 232.2.2.2
  constexpr int kWaitMs = 5000;
  // Waits up to kWaitMs for one datagram and stores its sender in from. MSG_DONTWAIT keeps the
  // bound: if poll reports data that the kernel then discards, recvfrom fails instead of blocking.
  auto awaitOne = [](int fd, sockaddr_in* from) {
    pollfd ready{fd, POLLIN, 0};
    socklen_t length = sizeof *from;
    char byte;
    return poll(&ready, 1, kWaitMs) == 1 &&
           recvfrom(fd, &byte, 1, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(from), &length) == 1;
  };
  vxtest::SideProcess device = hosts.Start(NetHosts::kDevice, [&awaitOne] {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // Bound to the wildcard address because the request is addressed to the group: on Linux a
    // socket bound to the device's own address would not receive it.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kPort);
    ip_mreq join{};
    join.imr_multiaddr.s_addr = htonl(kGroup);
    join.imr_interface.s_addr = htonl(NetHosts::Address(NetHosts::kDevice));
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
      return std::string("setup: ") + std::strerror(errno);
    NetHosts::Ready();
    sockaddr_in from{};
    if (!awaitOne(fd, &from)) return std::string("no request");
    char byte = 2;
    // The tool never binds, so its port is known only from the request. The reply goes to that
    // source address and port, where the tool waits on the socket it sent from.
    bool sent = sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&from), sizeof from) == 1;
    close(fd);
    return std::string(sent ? "answered" : "send failed");
  });
  ASSERT_TRUE(device.WaitReady());
  vxtest::SideResult tool = hosts.Run(NetHosts::kTool, [&awaitOne] {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    in_addr own{htonl(NetHosts::Address(NetHosts::kTool))};
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_port = htons(kPort);
    group.sin_addr.s_addr = htonl(kGroup);
    char byte = 1;
    // Names the outgoing interface by the tool's own address, so the multicast does not depend on
    // a route to the group. Each side sends once without a retry, so one lost datagram fails the
    // test.
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &own, sizeof own) != 0 ||
        sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&group), sizeof group) != 1)
      return std::string("send: ") + std::strerror(errno);
    sockaddr_in from{};
    bool got = awaitOne(fd, &from);
    close(fd);
    return std::string(got ? "reply" : "no reply");
  });
  EXPECT_EQ(tool.out, "reply");
  EXPECT_EQ(device.Wait(10000).out, "answered");
}

TEST(NetHosts, ProgramsRunOnEitherSide) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  // The tool side must list its loopback and its own end of the pair but not the device's address,
  // which shows that the two sides have separate interfaces.
  vxtest::SideResult tool = hosts.Spawn(NetHosts::kTool, {"ip", "-4", "-o", "addr"}).Wait(10000);
  EXPECT_EQ(tool.status, 0) << tool.err;
  EXPECT_NE(tool.out.find("127.0.0.1"), std::string::npos) << tool.out;
  EXPECT_NE(tool.out.find("10.213.0.1/24"), std::string::npos) << tool.out;
  EXPECT_EQ(tool.out.find("10.213.0.2"), std::string::npos) << tool.out;

  vxtest::SideResult device = hosts.Spawn(NetHosts::kDevice, {"ip", "-4", "-o", "addr"}).Wait(10000);
  EXPECT_NE(device.out.find("10.213.0.2/24"), std::string::npos) << device.out;

  vxtest::SideResult missing = hosts.Spawn(NetHosts::kTool, {"/nonexistent/program"}).Wait(10000);
  EXPECT_NE(missing.status, 0);
}

TEST(NetHosts, ACrashingChildLeavesTheHostsUsable) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  // The return type is spelled out because the body has no return statement and would otherwise be
  // deduced as void.
  vxtest::SideResult crashed = hosts.Run(NetHosts::kTool, []() -> std::string {
    // A SIGABRT handler inherited from the test process could change how the child ends; with the
    // default action, abort kills it by signal.
    signal(SIGABRT, SIG_DFL);
    std::abort();
  });
  EXPECT_EQ(crashed.status, -1);
  vxtest::SideResult hung = hosts.Run(
      NetHosts::kDevice,
      [] {
        NetHosts::AwaitStop();  // nobody asks it to stop: the bound ends it
        return std::string("stopped");
      },
      300);
  EXPECT_TRUE(hung.timedOut);
  EXPECT_EQ(hung.status, -1);
  EXPECT_EQ(hosts.Run(NetHosts::kTool, [] { return std::string("fine"); }).out, "fine");
}

TEST(NetHosts, NothingOutlivesAKilledTestProcess) {
  // Checked here without making hosts in this process, since they must belong to the forked
  // process that is killed below.
  if (!NetHosts::Unavailable().empty()) GTEST_SKIP() << NetHosts::Unavailable();
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t testProcess = fork();
  // This branch must not return into the test framework, or a second copy would go on running
  // tests. It ends by _exit or by the signal.
  if (testProcess == 0) {
    close(report[0]);
    NetHosts hosts;
    vxtest::SideProcess device = hosts.Start(NetHosts::kDevice, [&report] {
      struct stat s;
      // Read inside the device child, so it identifies the device side's namespace, not that of
      // the test process.
      ino_t inode = stat("/proc/self/ns/net", &s) == 0 ? s.st_ino : 0;
      if (write(report[1], &inode, sizeof inode) != sizeof inode) return std::string("no report");
      NetHosts::Ready();
      NetHosts::AwaitStop();
      return std::string("stopped");
    });
    if (!device.WaitReady()) _exit(1);
    raise(SIGKILL);  // a crash: no destructor runs
  }
  // With the parent's write end closed, the read below meets end of file if the children die
  // before reporting, instead of waiting forever.
  close(report[1]);
  ino_t inode = 0;
  ASSERT_EQ(read(report[0], &inode, sizeof inode), static_cast<ssize_t>(sizeof inode));
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(testProcess, &status, 0), testProcess);
  EXPECT_TRUE(WIFSIGNALED(status));
  bool inUse = true;
  // Children end a little after their parent, so the scan is repeated: 100 rounds with 50 ms
  // pauses, about 5 s at most.
  for (int i = 0; i < 100 && inUse; ++i) {  // the device child dies with its parent
    inUse = namespaceInUse(inode);
    if (inUse) usleep(50000);
  }
  EXPECT_FALSE(inUse) << "namespace " << inode << " still held";
}

}  // namespace
