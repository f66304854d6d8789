// TCP/IP discovery across the test hosts' veth pair: the tool side sends the request on
// its interfaces, simulated devices on the device side answer from their TCP listeners.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "DeviceSimulator.h"
#include "DiscoveryCollect.h"
#include "NetHosts.h"
#include "SimulatorDiscovery.h"
#include "qDiscovery.h"
#include "qLink.h"

namespace {

using vxsim::Bytes;
using vxsim::DeviceSimulator;
using vxsim::DiscoveryResponder;
using vxtest::NetHosts;
using vxtest::SideProcess;
using vxtest::SideResult;

// One simulated device and how it answers a request. With answer and floodPeriodMs left alone, the
// responder keeps its standard behaviour of one reply per request.
struct Device {
  Device(DeviceSimulator::Identity id) : identity(id) {}  // implicit: lists of devices read better
  DeviceSimulator::Identity identity;
  std::vector<Bytes> answer;  // empty: the standard reply
  int floodPeriodMs = 0;      // > 0: replies keep coming
  size_t floodCount = 0;      // 0: without end
};

// Runs the devices on the device side until the test stops them; their text tells how
// many requests they heard and datagrams they sent.
SideProcess startDevices(NetHosts& hosts, const std::vector<Device>& devices) {
  // The list is captured by copy, so the code on the device side does not depend on the caller's
  // vector.
  return hosts.Start(NetHosts::kDevice, [devices] {
    // Held by pointer so that a simulator keeps its address while the vector grows. The responders
    // are declared after the simulators they are built on and are therefore destroyed before them.
    std::vector<std::unique_ptr<DeviceSimulator>> sims;
    std::vector<std::unique_ptr<DiscoveryResponder>> responders;
    for (const Device& d : devices) {
      sims.push_back(std::make_unique<DeviceSimulator>(d.identity));
      sims.back()->listenTcp(NetHosts::Address(NetHosts::kDevice));
      responders.push_back(std::make_unique<DiscoveryResponder>(*sims.back()));
      if (!responders.back()->ok()) return "error: " + responders.back()->error();
      if (!d.answer.empty()) responders.back()->setAnswer(d.answer);
      if (d.floodPeriodMs > 0) responders.back()->setFlood(d.floodPeriodMs, d.floodCount);
    }
    // Signalled only once each device has its listener and responder; a request sent earlier could
    // go unheard and the counts would be off.
    NetHosts::Ready();
    NetHosts::AwaitStop();
    std::string text;
    // One line per device, in the order of the list passed in. Tests compare this text as a whole,
    // so the order matters.
    for (const auto& r : responders)
      text += "requests=" + std::to_string(r->requests()) + " sent=" + std::to_string(r->sent()) + "\n";
    return text;
  });
}

// Turns a record into one line of fixed form that tests can compare as text. The address goes into
// in_addr unchanged, so it has to be in network byte order already.
std::string describe(const linkSpec& s) {
  in_addr a{s.ipAddress};
  char line[160];
  std::snprintf(line, sizeof line,
                "type=%u serial=%08X module=%u router=%u routerSerial=%08X model=%u ip=%s port=%u\n", s.type,
                s.serialNumber, s.module, s.router, s.routerSerialNumber, s.model, inet_ntoa(a), s.port);
  return line;
}

// One TCP/IP enumeration on the tool side: the count, the candidates, and whether a
// descriptor or thread was left behind.
std::string discoverOnTool(size_t stopAfter = 0, bool listCandidates = true) {
  // Both counts are taken before the enumeration and again after it; a difference adds a line with
  // the word \"left\", which breaks an exact comparison and is what the flood and junk tests
  // search for.
  size_t fds = vxtest::OpenDescriptorCount();
  size_t threads = vxtest::ThreadCount();
  vxtest::Collected c;
  c.stopAfter = stopAfter;
  auto start = std::chrono::steady_clock::now();
  unsigned count = qDiscovery_EnumerateModules(TCPIP, vxtest::CollectCandidate, &c, 0);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // count is what the enumeration returned and seen is how many records the callback received.
  // They part once the count wraps at 256.
  std::string text = "count=" + std::to_string(count) + " seen=" + std::to_string(c.specs.size()) + "\n";
  if (vxtest::OpenDescriptorCount() != fds) text += "descriptors left open\n";
  if (vxtest::ThreadCount() != threads) text += "threads left running\n";
  // The elapsed time varies from run to run, so it is given only in place of the candidates, to
  // tests that search the text instead of comparing all of it.
  if (listCandidates)
    for (const linkSpec& s : c.specs) text += describe(s);
  else
    text += "ms=" + std::to_string(ms) + "\n";
  return text;
}

// Discovery with the devices running; returns the tool's text and the devices' text.
std::pair<std::string, std::string> discoverWith(NetHosts& hosts, const std::vector<Device>& devices,
                                                 size_t stopAfter = 0, bool listCandidates = true) {
  // The order is fixed: the devices must be ready before the tool sends its request, and they are
  // stopped only after the tool is done, because stopping them is what brings back their text.
  SideProcess side = startDevices(hosts, devices);
  if (!side.WaitReady()) return {"devices not ready", side.Stop().out};
  SideResult tool = hosts.Run(NetHosts::kTool, [=] { return discoverOnTool(stopAfter, listCandidates); });
  SideResult dev = side.Stop();
  return {tool.status == 0 ? tool.out : "tool side failed: " + std::to_string(tool.status), dev.out};
}

DeviceSimulator::Identity identity(uint8_t address, uint32_t serial, uint8_t model) {
  return {address, serial, model};
}

const std::string kDeviceIp = "10.213.0.2";

TEST(TcpipDiscovery, OneDeviceFromItsListener) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  SideProcess side = startDevices(hosts, {{identity(6, 0x40F5849A, 13)}});
  ASSERT_TRUE(side.WaitReady()) << side.Stop().out;
  SideResult tool = hosts.Run(NetHosts::kTool, [] {
    std::string text = discoverOnTool();
    // This is a second enumeration of its own, which is why the device reports two requests at the
    // end.
    linkSpec* found = qDiscovery_FindFirstModule(TCPIP, 0);
    if (found == nullptr) return text + "not found";
    text += "first " + describe(*found);
    qLinkSpec_Destroy(&found);
    return text;
  });
  SideResult dev = side.Stop();
  ASSERT_EQ(tool.status, 0);
  // The port is the simulator's own listener's; it is the same in both lines.
  size_t at = tool.out.find("port=");
  ASSERT_NE(at, std::string::npos) << tool.out;
  // Takes what stands between \"port=\" (5 characters) and the end of that line, so \"port=4000\"
  // would give \"4000\".
  std::string port = tool.out.substr(at + 5, tool.out.find('\n', at) - at - 5);
  std::string line =
      "type=2 serial=40F5849A module=6 router=6 routerSerial=40F5849A model=13 ip=" + kDeviceIp +
      " port=" + port + "\n";
  EXPECT_EQ(tool.out, "count=1 seen=1\n" + line + "first " + line);
  EXPECT_NE(port, "0");
  EXPECT_EQ(dev.out, "requests=2 sent=2\n");  // one request per enumeration: one interface besides loopback
}

TEST(TcpipDiscovery, TwoDevicesAndTheirDuplicates) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  Device twice{identity(2, 0x0000ABCD, 20)};
  twice.answer = {DiscoveryResponder::Reply(twice.identity, 4000),
                  DiscoveryResponder::Reply(twice.identity, 4000)};
  auto [tool, dev] = discoverWith(hosts, {{identity(4, 0x11111111, 5)}, twice});
  // Replies of two devices may arrive in either order, so only the first line is compared exactly
  // and the records are searched for. One reply from the first device and two from the second make
  // 3.
  EXPECT_EQ(tool.substr(0, tool.find('\n')), "count=3 seen=3") << tool;
  EXPECT_NE(tool.find("serial=11111111 module=4"), std::string::npos) << tool;
  // Both copies are reported: duplicates count twice.
  std::string copy =
      "type=2 serial=0000ABCD module=2 router=2 routerSerial=0000ABCD model=20 ip=" + kDeviceIp +
      " port=4000\n";
  // The second search starts one character past the first match, so it succeeds only if the line
  // occurs twice.
  EXPECT_EQ(tool.find(copy) != std::string::npos && tool.find(copy, tool.find(copy) + 1) != std::string::npos,
            true)
      << tool;
  EXPECT_EQ(dev, "requests=1 sent=1\nrequests=1 sent=2\n");
}

TEST(TcpipDiscovery, ShortRepliesAndTheLittleEndianPort) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  Device d{identity(8, 0x44332211, 13)};
  // Byte 1 is the address, bytes 2 and 3 the port with the low byte first (0x26, 0x2A give 0x2A26,
  // 10790), bytes 4 to 7 the serial, also low byte first, and byte 12 the model.
  Bytes full = {0, 8, 0x26, 0x2A, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 13, 0, 0, 0};
  // Ends just before the model byte, so the model is reported as 255.
  Bytes twelve(full.begin(), full.begin() + 12);
  // The serial is cut after two bytes and the rest counts as zero: 0x55, 0x66 give 00006655. The
  // port 0x01, 0x02 gives 0x0201, 513. Bytes left over from the longer reply would show up as
  // 44332211 or model 13.
  Bytes six = {0, 9, 0x01, 0x02, 0x55, 0x66};  // after the full one: none of its bytes may show
  d.answer = {full, twelve, full, six};
  auto [tool, dev] = discoverWith(hosts, {d});
  std::string ip = " ip=" + kDeviceIp;
  EXPECT_EQ(tool,
            "count=4 seen=4\n"
            "type=2 serial=44332211 module=8 router=8 routerSerial=44332211 model=13" +
                ip +
                " port=10790\n"
                "type=2 serial=44332211 module=8 router=8 routerSerial=44332211 model=255" +
                ip +
                " port=10790\n"
                "type=2 serial=44332211 module=8 router=8 routerSerial=44332211 model=13" +
                ip +
                " port=10790\n"
                "type=2 serial=00006655 module=9 router=9 routerSerial=00006655 model=255" +
                ip + " port=513\n");
}

TEST(TcpipDiscovery, CallbackStopsEarly) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  Device d{identity(2, 0x0000ABCD, 13)};
  Bytes reply = DiscoveryResponder::Reply(d.identity, 4000);
  // One reply more than the callback accepts, so the count of 2 comes from the callback's stop and
  // not from a lack of replies.
  d.answer = {reply, reply, reply};
  auto [tool, dev] = discoverWith(hosts, {d}, 2);
  EXPECT_EQ(tool.substr(0, tool.find('\n')), "count=2 seen=2") << tool;
}

TEST(TcpipDiscovery, CountWrapsAt256) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  Device d{identity(2, 0x0000ABCD, 13)};
  d.floodPeriodMs = 1;  // replies without end: the callback ends the run at 256
  auto [tool, dev] = discoverWith(hosts, {d}, 256, false);
  EXPECT_EQ(tool.substr(0, tool.find('\n')), "count=0 seen=256") << tool << dev;
}

TEST(TcpipDiscovery, AFloodStopsAtTheBound) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  Device d{identity(2, 0x0000ABCD, 13)};
  // The replies have no end and the callback does not stop here, so only the time bound can finish
  // the enumeration.
  d.floodPeriodMs = 2;
  auto [tool, dev] = discoverWith(hosts, {d}, 0, false);
  ASSERT_EQ(tool.find("count="), 0u) << tool;
  EXPECT_EQ(tool.find("left"), std::string::npos) << tool;
  // The count cannot serve here since it wraps at 256; seen is the full number of records.
  size_t seen = std::stoul(tool.substr(tool.find("seen=") + 5));
  long ms = std::stol(tool.substr(tool.find("ms=") + 3));
  size_t sent = std::stoul(dev.substr(dev.find("sent=") + 5));
  EXPECT_GT(seen, 0u);
  EXPECT_GT(sent, seen) << "the device was still answering when the enumeration ended";
  EXPECT_GE(ms, static_cast<long>(qDISCOVERY_TCPIP_BOUND_MS));
}

TEST(TcpipDiscovery, AnyDatagramIsSafe) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  // A fixed seed gives the same datagrams in each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<Bytes> junk;
  size_t withSerial = 0;
  for (size_t length : {0, 1, 2, 3, 4, 5, 7, 8, 11, 12, 13, 15, 16, 17, 31, 128, 129, 1400}) {
    for (int copy = 0; copy < 3; ++copy) {
      Bytes d(length);
      for (uint8_t& b : d) b = static_cast<uint8_t>(random());
      // A datagram is expected to be reported only if some byte of its serial, bytes 4 to 7, is
      // present and not zero. Lengths 0 to 4 have none of these bytes; with length 5, byte 4 alone
      // decides.
      bool serial = false;
      for (size_t i = 4; i < 8 && i < length; ++i) serial = serial || d[i] != 0;
      withSerial += serial ? 1 : 0;
      junk.push_back(d);
    }
  }
  Device d{identity(2, 0x0000ABCD, 13)};
  d.answer = junk;
  auto [tool, dev] = discoverWith(hosts, {d}, 0, false);
  // Both searches must hit the same place, which means that exactly this number follows \"seen=\".
  // The line end keeps 3 from matching 39.
  EXPECT_EQ(tool.find("seen=" + std::to_string(withSerial) + "\n"), tool.find("seen=")) << tool;
  EXPECT_EQ(tool.find("left"), std::string::npos) << tool;
  EXPECT_EQ(dev, "requests=1 sent=" + std::to_string(junk.size()) + "\n");
}

TEST(TcpipDiscovery, AFoundDeviceOpensAsATcpLink) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  // The two devices differ in serial and model, so model=14 in the result shows that the search
  // chose by serial.
  SideProcess side = startDevices(hosts, {{identity(2, 0x0000ABCD, 13)}, {identity(4, 0x12345678, 14)}});
  ASSERT_TRUE(side.WaitReady()) << side.Stop().out;
  SideResult tool = hosts.Run(NetHosts::kTool, [] {
    linkSpec* spec = qDiscovery_FindModule(TCPIP, 0x12345678, 0);
    if (spec == nullptr) return std::string("not found");
    std::string text = "model=" + std::to_string(spec->model) + "\n";
    // The address and port go from the record to the link just as discovery filled them in. They
    // are read before the record is destroyed on the next line.
    qLinkRef link = qLink_CreateTCPIP(spec->ipAddress, spec->port);
    qLinkSpec_Destroy(&spec);
    if (link == 0) return text + "no link";
    text += "sync=" + std::to_string(static_cast<int>(qLink_Sync(link))) +
            " status=" + std::to_string(static_cast<int>(qLink_GetStatus(link))) + "\n";
    qLink_Destroy(&link);
    linkSpec* none = qDiscovery_FindModule(TCPIP, 0x0BADF00D, 0);
    text += none == nullptr ? "unknown serial: none\n" : "unknown serial: found\n";
    qLinkSpec_Destroy(&none);
    return text;
  });
  side.Stop();
  EXPECT_EQ(tool.status, 0);
  EXPECT_EQ(tool.out, "model=14\nsync=0 status=2\nunknown serial: none\n");
}

}  // namespace
