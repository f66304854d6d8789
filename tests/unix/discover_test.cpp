// Discovery of sharing servers: loopback multicast inside one test host, beacons across
// the pair, and the IPv4 interface list.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <czmq.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "DiscoveryCollect.h"
#include "NetHosts.h"
#include "SharingPeers.h"
#include "discover.h"
#include "qDiscovery.h"
#include "zBeaconInterface.h"

namespace {

using vxtest::Bytes;
using vxtest::LoopbackResponder;
using vxtest::NetHosts;
using vxtest::ServerRecord;
using vxtest::SideProcess;
using vxtest::SideResult;
using vxtest::TestBeacon;

constexpr uint32_t kLoopbackIp = 0x7F000001;
const uint32_t kTool = NetHosts::Address(NetHosts::kTool);
const uint32_t kDevice = NetHosts::Address(NetHosts::kDevice);

// UDP datagrams this network namespace has sent so far.
long udpDatagramsSent() {
  std::ifstream snmp("/proc/net/snmp");
  std::string header, values;
  while (std::getline(snmp, header) && std::getline(snmp, values)) {
    if (header.rfind("Udp:", 0) != 0) continue;
    std::istringstream names(header), numbers(values);
    std::string name, number;
    while (names >> name && numbers >> number)
      if (name == "OutDatagrams") return std::stol(number);
  }
  return -1;
}

// The messaging library's own context and I/O threads live as long as the process, so
// they are started before anything is counted; a socket's descriptors are closed by its
// reaper thread a little after the socket is destroyed, so counting waits for that.
void startMessagingLibrary() {
  zsys_init();
  zsock_t* socket = zsock_new(ZMQ_PAIR);
  zsock_destroy(&socket);
  size_t fds = 0, threads = 0;
  for (int steady = 0, i = 0; steady < 5 && i < 200; ++i) {
    size_t f = vxtest::OpenDescriptorCount(), t = vxtest::ThreadCount();
    steady = f == fds && t == threads ? steady + 1 : 0;
    fds = f;
    threads = t;
    usleep(20000);
  }
}

std::string describe(const linkSpec& s) {
  in_addr a{s.ipAddress};
  char line[128];
  std::snprintf(line, sizeof line, "type=%u serial=%08X model=%u ip=%s port=%u\n", s.type, s.serialNumber,
                s.model, inet_ntoa(a), s.port);
  return line;
}

// Runs one discovery on the calling side and reports its count, candidates, datagrams
// sent and anything left behind.
// countSent: only when nothing else in the namespace sends meanwhile.
template <typename Discover>
std::string run(Discover discover, size_t stopAfter = 0, bool countSent = true) {
  startMessagingLibrary();
  size_t fds = vxtest::OpenDescriptorCount();
  size_t threads = vxtest::ThreadCount();
  long sent = udpDatagramsSent();
  std::string before = zBeaconInterface_get();
  vxtest::Collected c;
  c.stopAfter = stopAfter;
  unsigned count = discover(&c);
  std::string text = "count=" + std::to_string(count);
  text += countSent ? " sent=" + std::to_string(udpDatagramsSent() - sent) + "\n" : "\n";
  // The messaging library closes an actor's sockets and ends its thread just after the
  // actor has reported that it is done: a left-over is one that stays.
  for (int i = 0; i < 500 && (vxtest::OpenDescriptorCount() != fds || vxtest::ThreadCount() != threads); ++i)
    usleep(10000);
  if (vxtest::OpenDescriptorCount() != fds) text += "descriptors left open\n";
  if (vxtest::ThreadCount() != threads) text += "threads left running\n";
  if (before != zBeaconInterface_get()) text += "beacon interface changed\n";
  for (const linkSpec& s : c.specs) text += describe(s);
  return text;
}

unsigned multicast(vxtest::Collected* c) {
  return qDiscovery_EnumerateModules(QETHER, vxtest::CollectCandidate, c, 0);
}

// Loopback responders of the test's own on the tool side, until the test stops them.
struct Responder {
  uint32_t k;
  Bytes record;
  int repeats;
};

SideProcess startResponders(NetHosts& hosts, const std::vector<Responder>& responders) {
  return hosts.Start(NetHosts::kTool, [responders] {
    std::vector<std::unique_ptr<LoopbackResponder>> running;
    for (const Responder& r : responders) {
      running.push_back(std::make_unique<LoopbackResponder>(r.k, r.record, r.repeats));
      if (!running.back()->ok()) return "error: " + running.back()->error();
    }
    NetHosts::Ready();
    NetHosts::AwaitStop();
    std::string text;
    for (const auto& r : running) text += std::to_string(r->requests()) + " ";
    return text;
  });
}

TEST(IPv4Interfaces, ConvertedToText) {
  char buffer[32];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(qDiscovery_ConvertIPv4Interface(htonl(0x0AD50001), buffer, 15), 0u);
  for (char c : buffer) ASSERT_EQ(c, 'x');  // untouched
  EXPECT_EQ(qDiscovery_ConvertIPv4Interface(htonl(0x0AD50001), nullptr, 32), 0u);
  EXPECT_EQ(qDiscovery_ConvertIPv4Interface(htonl(0xFFFFFFFF), buffer, 16), 15u);
  EXPECT_STREQ(buffer, "255.255.255.255");
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(qDiscovery_ConvertIPv4Interface(htonl(0x0AD50001), buffer, sizeof buffer), 10u);
  EXPECT_STREQ(buffer, "10.213.0.1");
  for (size_t i = 10; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '\0') << i;  // zero-filled first
}

TEST(IPv4Interfaces, ListedOnEachSide) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  auto list = [] {
    uint32 addresses[50] = {};
    std::string text = "none for NULL=" + std::to_string(qDiscovery_GetIPv4Interfaces(nullptr, 50)) +
                       " none for 0=" + std::to_string(qDiscovery_GetIPv4Interfaces(addresses, 0)) + "\n";
    uint32 n = qDiscovery_GetIPv4Interfaces(addresses, 50);
    for (uint32 i = 0; i < n; ++i) text += std::to_string(ntohl(addresses[i])) + "\n";
    return text;
  };
  std::string prefix = "none for NULL=0 none for 0=0\n";
  EXPECT_EQ(hosts.Run(NetHosts::kTool, list).out, prefix + std::to_string(kTool) + "\n");  // no loopback
  EXPECT_EQ(hosts.Run(NetHosts::kDevice, list).out, prefix + std::to_string(kDevice) + "\n");
}

TEST(LoopbackDiscovery, WithoutAServerEveryOffsetIsFreeAndNothingIsSent) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  EXPECT_EQ(hosts.Run(NetHosts::kTool, [] { return run(multicast); }).out, "count=0 sent=0\n");

  // A holder of the last offset that never answers: the search goes on past all the free
  // offsets and asks there once.
  SideProcess holder = startResponders(hosts, {{49, ServerRecord(1, 13, kLoopbackIp, 4000), 0}});
  ASSERT_TRUE(holder.WaitReady()) << holder.Stop().out;
  EXPECT_EQ(hosts.Run(NetHosts::kTool, [] { return run(multicast); }).out, "count=0 sent=1\n");
  EXPECT_EQ(holder.Stop().out, "1 ");
}

TEST(LoopbackDiscovery, EachServerOnceHoweverOftenItAnswers) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  Bytes shortRecord = ServerRecord(0x555, 13, kLoopbackIp, 4005);
  shortRecord.pop_back();
  Bytes longRecord = ServerRecord(0x666, 13, kLoopbackIp, 4006);
  longRecord.push_back(0);
  SideProcess servers = startResponders(
      hosts, {
                 {0, ServerRecord(0x111, 13, kLoopbackIp, 4001), 3},
                 {1, ServerRecord(0x111, 13, kLoopbackIp, 4001), 1},  // the same server again
                 {3, ServerRecord(0x333, 20, kLoopbackIp, 4003), 1},
                 {4, ServerRecord(0x444, 13, kDevice, 4004), 1},  // not this machine's: ignored
                 {5, shortRecord, 1},
                 {6, longRecord, 1},
             });
  ASSERT_TRUE(servers.WaitReady()) << servers.Stop().out;
  // The responders answer from this namespace too, so its datagrams are not counted.
  EXPECT_EQ(hosts.Run(NetHosts::kTool, [] { return run(multicast, 0, false); }).out,
            "count=2\n"
            "type=4 serial=00000111 model=13 ip=127.0.0.1 port=4001\n"
            "type=4 serial=00000333 model=20 ip=127.0.0.1 port=4003\n");
  EXPECT_EQ(hosts.Run(NetHosts::kTool, [] { return run(multicast, 1, false); }).out,
            "count=1\ntype=4 serial=00000111 model=13 ip=127.0.0.1 port=4001\n");
  EXPECT_EQ(servers.Stop().out, "2 1 1 1 1 1 ");
}

// Beacons publishing records from the device side until the test stops them.
SideProcess startBeacons(NetHosts& hosts, const std::vector<Bytes>& contents) {
  return hosts.Start(NetHosts::kDevice, [contents] {
    std::vector<std::unique_ptr<TestBeacon>> beacons;
    for (const Bytes& content : contents) {
      beacons.push_back(std::make_unique<TestBeacon>(NetHosts::AddressText(NetHosts::kDevice), content));
      if (!beacons.back()->ok()) return std::string("error: no beacon");
    }
    NetHosts::Ready();
    NetHosts::AwaitStop();
    return std::string("stopped");
  });
}

unsigned beaconOnTool(vxtest::Collected* c) {
  return qDiscovery_EnumerateModules(QETHER, vxtest::CollectCandidate, c, htonl(kTool));
}

unsigned localBeaconOnTool(vxtest::Collected* c) {
  return _findLinkSpecs_beaconHelper(NetHosts::AddressText(NetHosts::kTool).c_str(), true,
                                     vxtest::CollectCandidate, c);
}

TEST(BeaconDiscovery, EachServerOnceAcrossThePair) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  SideProcess beacons =
      startBeacons(hosts, {ServerRecord(0x111, 13, kDevice, 4001), ServerRecord(0x222, 14, kLoopbackIp, 4002),
                           ServerRecord(0x333, 15, kTool, 4003)});
  ASSERT_TRUE(beacons.WaitReady()) << beacons.Stop().out;
  auto sorted = [](const std::string& text) {  // candidates come in the order beacons are heard
    std::istringstream lines(text);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line + "\n");
    std::sort(all.begin(), all.end());
    std::string joined;
    for (const std::string& l : all) joined += l;
    return joined;
  };
  const std::string device = "type=4 serial=00000111 model=13 ip=10.213.0.2 port=4001\n";
  const std::string loopback = "type=4 serial=00000222 model=14 ip=127.0.0.1 port=4002\n";
  const std::string own = "type=4 serial=00000333 model=15 ip=10.213.0.1 port=4003\n";
  SideResult all = hosts.Run(NetHosts::kTool, [] { return run(beaconOnTool); });
  EXPECT_EQ(sorted(all.out.substr(all.out.find('\n') + 1)), device + loopback + own) << all.out;
  EXPECT_EQ(all.out.substr(0, 8), "count=3 ") << all.out;
  EXPECT_EQ(all.out.find("left"), std::string::npos) << all.out;
  EXPECT_EQ(all.out.find("changed"), std::string::npos) << all.out;

  // In local mode only servers of this machine count: loopback or the beacon's own address.
  SideResult local = hosts.Run(NetHosts::kTool, [] { return run(localBeaconOnTool); });
  EXPECT_EQ(local.out.substr(0, 8), "count=2 ") << local.out;
  EXPECT_EQ(sorted(local.out.substr(local.out.find('\n') + 1)), loopback + own) << local.out;

  SideResult first = hosts.Run(NetHosts::kTool, [] { return run(beaconOnTool, 1); });
  EXPECT_EQ(first.out.substr(0, 8), "count=1 ") << first.out;
  EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 2) << first.out;
  beacons.Stop();
}

TEST(BeaconDiscovery, OnlyWholeRecordsCount) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  Bytes shortRecord = ServerRecord(0x555, 13, kDevice, 4005);
  shortRecord.pop_back();
  Bytes longRecord = ServerRecord(0x666, 13, kDevice, 4006);
  longRecord.push_back(0);
  Bytes word = {'V', 'e', 'x', 'i', 'l', 'o', 'n', 'i', 'x', '2',
                '-', 'D', 'i', 's', 'c', 'o', 'v', 'e', 'r', 'y'};
  SideProcess beacons =
      startBeacons(hosts, {shortRecord, longRecord, word, ServerRecord(0x777, 13, kDevice, 4007)});
  ASSERT_TRUE(beacons.WaitReady()) << beacons.Stop().out;
  SideResult result = hosts.Run(NetHosts::kTool, [] { return run(beaconOnTool); });
  EXPECT_EQ(result.out.substr(result.out.find('\n') + 1),
            "type=4 serial=00000777 model=13 ip=10.213.0.2 port=4007\n")
      << result.out;
  beacons.Stop();
}

TEST(BeaconDiscovery, RefusesAnInterfaceName) {
  vxtest::Collected c;
  EXPECT_EQ(_findLinkSpecs_beaconHelper("eth0", false, vxtest::CollectCandidate, &c), 0);
  EXPECT_EQ(_findLinkSpecs_beaconHelper("10.213.0.1", false, nullptr, &c), 0);
  EXPECT_TRUE(c.specs.empty());
}

}  // namespace
