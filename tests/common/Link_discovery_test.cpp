// Link::discoverAndConnect on test hosts of its own: TCP/IP discovery finds a simulated
// device on the device side, the loopback search finds a stand-in sharing server, and
// the one fallback between USB and QETHER follows its rules.
#include "Link.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "DeviceSimulator.h"
#include "NetHosts.h"
#include "SharingPeers.h"
#include "SimulatorDiscovery.h"
#include "qDebugging.h"

using namespace Quendrix::Vexilonix;
using vxsim::DeviceSimulator;
using vxsim::DiscoveryResponder;
using vxtest::NetHosts;
using vxtest::SideProcess;

namespace {

// Error codes go out as plain decimal numbers, so results gathered inside a host's lambda can be
// joined into the one string the test compares.
std::string text(qErr e) { return std::to_string(static_cast<int>(e)); }

// Sharing stays disabled throughout, so the fallback flag is the only setting that differs between
// the links in these tests.
qEtherConfig config(uint8 fallback) {
  qEtherConfig c;
  c.enabled = 0;
  c.fallback = fallback;
  return c;
}

// Two simulated devices on the device side, answering TCP/IP discovery.
SideProcess startDevices(NetHosts& hosts) {
  // An error text returned before Ready() ends the side process early. Callers assert WaitReady()
  // and print Stop().out, which is where that text shows up.
  return hosts.Start(NetHosts::kDevice, [] {
    std::unique_ptr<DeviceSimulator> sims[2] = {
        std::make_unique<DeviceSimulator>(DeviceSimulator::Identity{2, 0x0000ABCD, 13}),
        std::make_unique<DeviceSimulator>(DeviceSimulator::Identity{4, 0x12345678, 14})};
    // Declared after sims, so the responders are destroyed before the simulators they were built
    // from.
    std::unique_ptr<DiscoveryResponder> responders[2];
    for (int k = 0; k < 2; ++k) {
      sims[k]->listenTcp(NetHosts::Address(NetHosts::kDevice));
      responders[k] = std::make_unique<DiscoveryResponder>(*sims[k]);
      if (!responders[k]->ok()) return "error: " + responders[k]->error();
    }
    NetHosts::Ready();
    // Both arrays are locals of this lambda, so the devices exist only while it waits here; the
    // caller's Stop() ends them.
    NetHosts::AwaitStop();
    // The lambda's two returns must deduce the same type, so the literal is wrapped to match the
    // std::string of the error return.
    return std::string("stopped");
  });
}

}  // namespace

// A search gives either a serial number or a model and passes 0 for the other. The expected codes
// are 0 for a connection, 3 for no match and 25 while the link is already held.
TEST(LinkDiscovery, TcpipFindsBySerialOrModelAndKeepsTheSpecWhileRunning) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  SideProcess devices = startDevices(hosts);
  ASSERT_TRUE(devices.WaitReady()) << devices.Stop().out;
  auto tool = hosts.Run(NetHosts::kTool, [] {
    std::string out;
    Link link("L");
    link.setConfig(config(1));
    out += "serial=" + text(link.discoverAndConnect(TCPIP, 0x12345678, 0));
    out += " running=" + std::to_string(link.isConnected());
    linkSpec spec{};
    link.getLinkSpecifier(&spec);
    // The specifier keeps the address in network byte order, so ntohl comes before the comparison
    // with the host-order Address().
    out += " model=" + std::to_string(spec.model) +
           " ip=" + std::to_string(ntohl(spec.ipAddress) == NetHosts::Address(NetHosts::kDevice));
    // Held: discovery runs, nothing is made, the linkSpec stays; TCP/IP never falls back.
    out += " again=" + text(link.discoverAndConnect(TCPIP, 0x0000ABCD, 0));
    // 0x0000ABCD belongs to a device that does answer, so a specifier overwritten by the refused
    // call would show up as kept=0.
    link.getLinkSpecifier(&spec);
    out += " kept=" + std::to_string(spec.serialNumber == 0x12345678) + "\n";
    // Without this disconnect the model search below would also meet a held link and return 25.
    link.disconnect();

    // Model 14 belongs only to the second simulator, so the specifier must come back with serial
    // number 0x12345678.
    out += "model14=" + text(link.discoverAndConnect(TCPIP, 0, 14));
    link.getLinkSpecifier(&spec);
    out += " serial=" + std::to_string(spec.serialNumber == 0x12345678);
    link.disconnect();
    out += " model99=" + text(link.discoverAndConnect(TCPIP, 0, 99));
    out += " unknown=" + text(link.discoverAndConnect(TCPIP, 0x0BADF00D, 0)) + "\n";
    return out;
  });
  devices.Stop();
  EXPECT_EQ(tool.out,
            "serial=0 running=1 model=14 ip=1 again=25 kept=1\n"
            "model14=0 serial=1 model99=3 unknown=3\n");
}

// No device or server is started here, so each search ends in 3. What differs is whether a second
// search runs, which is read from the printed fallback lines.
TEST(LinkDiscovery, UsbAndQetherFallBackOnceToEachOther) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  auto tool = hosts.Run(NetHosts::kTool, [] {
    std::string out;
    Link link("L");
    link.setConfig(config(0));
    auto start = std::chrono::steady_clock::now();
    out += "usb=" + text(link.discoverAndConnect(USB, 0x1234, 0));
    // With fallback off, a failed USB search has to return within five seconds.
    out += " quick=" + std::to_string(std::chrono::steady_clock::now() - start < std::chrono::seconds(5));
    link.setConfig(config(1));
    // Fallback to QETHER: no sharing server answers here either.
    qVexilonixDebuggingEnable = 1;
    qVexilonixDebuggingLevel = 0x01;
    // Text already buffered must reach the real stdout before the descriptor is redirected, or it
    // would land in the capture file.
    std::fflush(stdout);
    char printed[256] = {};
    FILE* capture = std::tmpfile();
    // Keeps a second descriptor for the real stdout, which dup2 is about to replace; it is
    // restored and closed below.
    int saved = dup(fileno(stdout));
    dup2(fileno(capture), fileno(stdout));
    // USB fails, falls back to QETHER, fails again and stops. Each of these two calls may print
    // one line, so a fallback that bounced back would add extra lines to the output.
    qErr fell = link.discoverAndConnect(USB, 0x1234, 0);
    qErr back = link.discoverAndConnect(QETHER, 0x1234, 0);
    // Flushed while stdout still points at the capture file; otherwise the buffered fallback lines
    // would go to the real stdout.
    std::fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    qVexilonixDebuggingEnable = 0;
    // The writes through stdout moved the shared file offset to the end, so reading must start
    // again from the beginning.
    std::rewind(capture);
    size_t n = std::fread(printed, 1, sizeof printed - 1, capture);
    std::fclose(capture);
    out += " fell=" + text(fell) + " back=" + text(back) + "\n" + std::string(printed, n);
    return out;
  });
  EXPECT_EQ(tool.out, "usb=3 quick=1 fell=3 back=3\nExecuting Fallback: qEther\nExecuting Fallback: USB\n");
}

TEST(LinkDiscovery, AFoundSharingServerNeedsEnabledAndAHeldLinkFallsBack) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  // A stand-in sharing server for device 0x777 on the tool side's loopback search, and a
  // simulated device for a link the Link can hold.
  SideProcess server = hosts.Start(NetHosts::kTool, [] {
    // The record carries serial number 0x777, the one each QETHER search below asks for, so the
    // search itself succeeds and later rules decide the result.
    vxtest::LoopbackResponder responder(0, vxtest::ServerRecord(0x777, 13, 0x7F000001, 4000), 50);
    if (!responder.ok()) return "error: " + responder.error();
    NetHosts::Ready();
    NetHosts::AwaitStop();
    return std::string("stopped");
  });
  ASSERT_TRUE(server.WaitReady()) << server.Stop().out;
  SideProcess devices = startDevices(hosts);
  ASSERT_TRUE(devices.WaitReady()) << devices.Stop().out;
  auto tool = hosts.Run(NetHosts::kTool, [] {
    std::string out;
    Link link("L");
    link.setConfig(config(0));
    out += "qether=" + text(link.discoverAndConnect(QETHER, 0x777, 0));  // enabled 0
    linkSpec spec{};
    // The found server's specifier is stored even though the connection was refused with 17.
    out += " stored=" + std::to_string(link.getLinkSpecifier(&spec) == qErrNone && spec.type == QETHER);
    // Holding a link: the found server gives 25; with fallback that tries USB once.
    Link heldA("heldA"), heldB("heldB");
    heldA.setConfig(config(0));
    heldB.setConfig(config(1));
    // The two results are not checked here; held=1 below proves that both links are up, which the
    // 25 results depend on.
    heldA.discoverAndConnect(TCPIP, 0x0000ABCD, 0);
    heldB.discoverAndConnect(TCPIP, 0x0000ABCD, 0);
    out += " held=" + std::to_string(heldA.isConnected() && heldB.isConnected());
    out += " noFallback=" + text(heldA.discoverAndConnect(QETHER, 0x777, 0));
    // The USB search finds no 0x777, and its 3 replaces the 25 that started the fallback.
    out += " fellTo=" + text(heldB.discoverAndConnect(QETHER, 0x777, 0));
    // Neither the found server nor the failed USB search may replace the specifier of the TCP/IP
    // link still in use.
    heldB.getLinkSpecifier(&spec);
    out += " kept=" + std::to_string(spec.type == TCPIP) + "\n";
    return out;
  });
  server.Stop();
  devices.Stop();
  EXPECT_EQ(tool.out, "qether=17 stored=1 held=1 noFallback=25 fellTo=3 kept=1\n");
}
