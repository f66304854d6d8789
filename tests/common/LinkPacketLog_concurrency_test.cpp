// Packet logging while traffic runs both ways: the receive and send threads record, the
// logger thread reads and prints, and the caller closes or resets the link under it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Link.h"
#include "LinkFixtures.h"
#include "ModuleFixtures.h"
#include "PacketLogFile.h"
#include "ScratchDir.h"

using namespace vxsim;
using namespace Quendrix::Vexilonix;

namespace {

constexpr uint8 kEcho = 0x10;
const std::string& kStart = kPacketLogStartLine;

// The lines of echo packets {2, [0x10, hi, lo]} in one direction, in file order.
std::vector<std::string> echoLines(const std::vector<std::string>& lines, char arrow) {
  std::vector<std::string> out;
  const std::string head = std::string("5 ") + arrow + " 0x2 0x3 0x10 ";
  for (const auto& l : lines)
    if (l.rfind(head, 0) == 0) out.push_back(l);
  return out;
}

std::string echoLine(char arrow, int i) {
  char text[64];
  std::snprintf(text, sizeof text, "5 %c 0x2 0x3 0x10 0x%X 0x%X ", arrow, (i >> 8) & 0xFF, i & 0xFF);
  return text;
}

// A Link to a simulator that echoes command 0x10 and sends heartbeats all along.
struct Traffic : ::testing::Test {
  DeviceSimulator sim;
  Link link{"Link"};
  ScratchDir dir;
  std::string path = dir.at("packets.log");

  void SetUp() override {
    sim.onCommand(kEcho, [](DeviceSimulator& s, const SimPacket& p) { s.send(SimPacket{2, p.data}); });
    ASSERT_EQ(link.setConfig(plainConfig()), qErrNone);
    ASSERT_EQ(link.setLinkSpecifier(tcpSpec(sim.listenTcp())), qErrNone);
    ASSERT_EQ(link.connect(), qErrNone);
    ASSERT_TRUE(awaitForceRoute(sim));
    sim.startHeartbeats({0, 1}, 2);
  }
  void TearDown() override { sim.stopHeartbeats(); }

  // One echo round trip carrying i.
  void roundTrip(int i) {
    const uint8 data[2] = {static_cast<uint8>(i >> 8), static_cast<uint8>(i)};
    ASSERT_EQ(link.sendPacket(2, kEcho, 2, data), qErrNone);
    const uint8 match[3] = {kEcho, data[0], data[1]};
    uint8 length = 3;
    uint8 out[qPACKET_MAX_DATA];
    ASSERT_EQ(link.receivePacket(2, match, &length, out), qErrNone) << i;
  }
};

TEST_F(Traffic, EveryPacketIsLoggedInOrder) {
  constexpr int kRounds = 300;
  ASSERT_EQ(link.enablePacketLog(path.c_str()), qErrNone);
  for (int i = 0; i < kRounds; ++i) roundTrip(i);
  std::vector<std::string> want_sent, want_received;
  for (int i = 0; i < kRounds; ++i) {
    want_sent.push_back(echoLine('>', i));
    want_received.push_back(echoLine('<', i));
  }
  // The logger prints while the traffic runs; wait for the last of it.
  ASSERT_TRUE(eventually(
      [&] {
        auto lines = packetLogLines(path);
        return echoLines(lines, '>').size() >= kRounds && echoLines(lines, '<').size() >= kRounds;
      },
      10000));
  ASSERT_EQ(link.disablePacketLog(), qErrNone);
  std::vector<std::string> lines = packetLogLines(path);
  EXPECT_EQ(countLines(lines, kStart), 1u);  // a heartbeat may come before it
  EXPECT_EQ(echoLines(lines, '>'), want_sent);
  EXPECT_EQ(echoLines(lines, '<'), want_received);
  // The heartbeats and their answers are there too, each answer after its heartbeat.
  size_t beats = 0, answers = 0;
  for (const auto& l : lines) {
    beats += l.rfind("4 < 0x2 0x2 0x0 ", 0) == 0;
    answers += l.rfind("4 > 0x2 0x2 0x0 ", 0) == 0;
    EXPECT_LE(answers, beats);
  }
  EXPECT_GT(answers, 0u);
}

TEST_F(Traffic, TheLinkClosesAndResetsUnderTheLogger) {
  ASSERT_EQ(link.enablePacketLog(path.c_str()), qErrNone);
  for (int i = 0; i < 20; ++i) roundTrip(i);
  // A reset takes the ring away while the logger reads it; a new enable makes another.
  ASSERT_EQ(link.reset(), qErrNone);
  ASSERT_TRUE(eventually([&] { return link.isConnected(); }));
  ASSERT_EQ(link.enablePacketLog(path.c_str()), qErrNone);
  for (int i = 20; i < 40; ++i) roundTrip(i);
  ASSERT_TRUE(eventually(
      [&] {
        auto lines = packetLogLines(path);
        auto sent = echoLines(lines, '>'), received = echoLines(lines, '<');
        return !sent.empty() && sent.back() == echoLine('>', 39) && !received.empty() &&
               received.back() == echoLine('<', 39);
      },
      10000));
  // The last use goes while the logger still runs: it finds no link and waits.
  ASSERT_EQ(link.disconnect(), qErrNone);
  std::vector<std::string> lines = packetLogLines(path);
  EXPECT_EQ(countLines(lines, kStart), 2u);
  std::vector<std::string> tail;
  for (int i = 20; i < 40; ++i) tail.push_back(echoLine('>', i));
  std::vector<std::string> sent = echoLines(lines, '>');
  ASSERT_GE(sent.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(sent.end() - 20, sent.end()), tail);
  // Connected again: a new link id, and the logger follows it.
  ASSERT_EQ(link.connect(), qErrNone);
  ASSERT_EQ(link.enablePacketLog(path.c_str()), qErrNone);
  roundTrip(77);
  ASSERT_TRUE(eventually([&] {
    auto now = echoLines(packetLogLines(path), '<');
    return !now.empty() && now.back() == echoLine('<', 77);
  }));
}

TEST(PacketLogLifetime, LinksComeAndGoWhileLogging) {
  DeviceSimulator sim;
  sim.onCommand(kEcho, [](DeviceSimulator& s, const SimPacket& p) { s.send(SimPacket{2, p.data}); });
  uint16 port = sim.listenTcp();
  ScratchDir dir;
  for (int round = 0; round < 10; ++round) {
    Link link("Link");
    ASSERT_EQ(link.setConfig(plainConfig()), qErrNone);
    ASSERT_EQ(link.setLinkSpecifier(tcpSpec(port)), qErrNone);
    ASSERT_EQ(link.connect(), qErrNone);
    ASSERT_EQ(link.enablePacketLog(dir.at("log").c_str()), qErrNone);
    sim.sendHeartbeat(static_cast<uint8>(round));
    const uint8 data[1] = {static_cast<uint8>(round)};
    ASSERT_EQ(link.sendPacket(2, kEcho, 1, data), qErrNone);
    ASSERT_TRUE(
        eventually([&] { return countLines(packetLogLines(dir.at("log")), kStart) == size_t(round) + 1; }));
    // Destroyed with the logger running and the pipes recording: the link closes first
    // and the logger, still reading, finds no link; then the logger goes.
  }
}

}  // namespace
