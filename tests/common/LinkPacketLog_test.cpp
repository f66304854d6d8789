// Packet logging on a link to the device simulator over TCP on loopback: the engine's
// ring operations by link id, the log file's lines for received and sent packets, a
// second "START" after disable and enable, a file that cannot be opened, entries of
// every size, and pooled batches recorded one entry per packet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LinkFixtures.h"
#include "Module.h"
#include "ModuleFixtures.h"
#include "PacketLogFile.h"
#include "ScratchDir.h"
#include "qLink.h"
#include "qPacketDebug.h"

using namespace vxsim;
using namespace Quendrix::Vexilonix;

namespace {

const std::string& kStart = kPacketLogStartLine;

bool awaitLines(const std::string& path, size_t n) {
  return eventually([&] { return packetLogLines(path).size() >= n; });
}

// The lines of one direction ("<" received and text, ">" sent), in file order.
std::vector<std::string> direction(const std::vector<std::string>& lines, char arrow) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.find(' ') != std::string::npos && l[l.find(' ') + 1] == arrow) out.push_back(l);
  return out;
}

struct Entry {
  qErr result;
  int32 type;
  std::vector<uint8> data;
};

Entry readEntry(qLinkRef id) {
  Entry e{qErrNone, 0, std::vector<uint8>(qPACKETLOG_MAX_DATA)};
  uint32 length = qPACKETLOG_MAX_DATA;
  e.result = qLink_PacketDebug_Read(id, &e.type, &length, e.data.data());
  e.data.resize(e.result == qErrNone ? length : 0);
  return e;
}

// An engine link to the simulator.
struct EngineLink : ::testing::Test {
  DeviceSimulator sim;
  qLinkRef id = 0;
  void SetUp() override {
    id = qLink_CreateTCPIP(loopbackAddress(1), sim.listenTcp());
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(awaitForceRoute(sim));
  }
  void TearDown() override { qLink_Destroy(&id); }
};

TEST_F(EngineLink, OperationsByIdAndTheSizeRules) {
  const qLinkRef unknown = id + 1000;
  int32 type = 0;
  uint32 length = 4;
  uint8 data[4] = {};
  EXPECT_EQ(qLink_PacketDebug_SetLogSize(unknown, 0), qErrParam);
  EXPECT_EQ(qLink_PacketDebug_Enable(unknown), qErrParam);
  EXPECT_EQ(qLink_PacketDebug_Disable(unknown), qErrParam);
  EXPECT_EQ(qLink_PacketDebug_Read(unknown, &type, &length, data), qErrParam);
  EXPECT_EQ(qLink_PacketDebug_Write(unknown, 3, 1, "x"), qErrParam);
  // No ring yet.
  EXPECT_EQ(qLink_PacketDebug_Disable(id), qErrNotReady);
  EXPECT_EQ(qLink_PacketDebug_Read(id, &type, &length, data), qErrNotReady);
  EXPECT_EQ(qLink_PacketDebug_Write(id, 3, 1, "x"), qErrNotReady);

  EXPECT_EQ(qLink_PacketDebug_SetLogSize(id, 67108865), qErrParam);
  EXPECT_EQ(qLink_PacketDebug_SetLogSize(id, 67108864), qErrNone);
  EXPECT_EQ(qLink_PacketDebug_SetLogSize(id, -5), qErrNone);  // stores 0: the default
  ASSERT_EQ(qLink_PacketDebug_Enable(id), qErrNone);
  EXPECT_EQ(qLink_PacketDebug_SetLogSize(id, 100), qErrBusy);
  EXPECT_EQ(qLink_PacketDebug_SetLogSize(id, 0), qErrBusy);
  ASSERT_EQ(qLink_PacketDebug_Disable(id), qErrNone);  // the pipes add nothing now

  // 65536 bytes hold exactly 255 entries of 255 data bytes (257 bytes each, one spare).
  std::string big(255, 'a');
  for (int i = 0; i < 300; ++i) {
    big[0] = static_cast<char>(i);
    ASSERT_EQ(qLink_PacketDebug_Write(id, 9, 255, big.data()), qErrNone);
  }
  EXPECT_EQ(qLink_PacketDebug_Write(id, 9, 256, big.data()), qErrSize);
  EXPECT_EQ(qLink_PacketDebug_Write(id, 9, -1, big.data()), qErrParam);
  int n = 0;
  for (Entry e = readEntry(id); e.result == qErrNone; e = readEntry(id), ++n) {
    ASSERT_EQ(e.type, 9);
    ASSERT_EQ(e.data.size(), 255u);
    EXPECT_EQ(e.data[0], static_cast<uint8>(300 - 255 + n));
  }
  EXPECT_EQ(n, 255);
  EXPECT_EQ(readEntry(id).result, qErrNotFound);
  // Enabling again keeps the ring and its size.
  ASSERT_EQ(qLink_PacketDebug_Write(id, 9, 3, "abc"), qErrNone);
  ASSERT_EQ(qLink_PacketDebug_Enable(id), qErrNone);
  Entry kept = readEntry(id);
  EXPECT_EQ(kept.result, qErrNone);
  EXPECT_EQ(kept.data, (std::vector<uint8>{'a', 'b', 'c'}));
}

TEST_F(EngineLink, TheSetSizeIsUsedAndAResetDiscardsTheRing) {
  ASSERT_EQ(qLink_PacketDebug_SetLogSize(id, 8), qErrNone);
  ASSERT_EQ(qLink_PacketDebug_Enable(id), qErrNone);
  ASSERT_EQ(qLink_PacketDebug_Disable(id), qErrNone);
  EXPECT_EQ(qLink_PacketDebug_Write(id, 3, 6, "START"), qErrOverrun);  // needs all 8
  EXPECT_EQ(qLink_PacketDebug_Write(id, 3, 5, "abcde"), qErrNone);
  ASSERT_EQ(qLink_Reset(id), qErrNone);
  EXPECT_EQ(readEntry(id).result, qErrNotReady);
  // A new ring after the reset, of the default size again.
  ASSERT_EQ(qLink_PacketDebug_Enable(id), qErrNone);
  EXPECT_EQ(qLink_PacketDebug_Write(id, 3, 200, std::string(200, 'z').c_str()), qErrNone);
}

TEST_F(EngineLink, BothPipesRecordEveryPacketInWireForm) {
  ASSERT_EQ(qLink_PacketDebug_Enable(id), qErrNone);
  ASSERT_EQ(qLink_EnablePooledPackets(id, 1), qErrNone);
  // A burst of 60 packets: the send thread writes them in pooled batches.
  for (uint8 i = 0; i < 60; ++i) {
    PacketPtr p = libPacket(2, {0x10, i, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, i});
    ASSERT_EQ(qLink_PutPacket(id, p.get()), qErrNone);
  }
  ASSERT_TRUE(sim.waitFor([](const auto& r) { return r.size() >= 61; }, 5000));  // force route too
  sim.send(makePacket(2, {0x22, 0x01}));
  std::vector<Entry> sent, received;
  ASSERT_TRUE(eventually([&] {
    for (Entry e = readEntry(id); e.result == qErrNone; e = readEntry(id))
      (e.type == qPacketLogSent ? sent : received).push_back(e);
    return sent.size() >= 60 && !received.empty();
  }));
  ASSERT_EQ(sent.size(), 60u);
  for (uint8 i = 0; i < 60; ++i) {
    ASSERT_EQ(sent[i].data.size(), 22u);
    EXPECT_EQ(sent[i].data[0], 2);
    EXPECT_EQ(sent[i].data[1], 20);
    EXPECT_EQ(sent[i].data[3], i);
    EXPECT_EQ(sent[i].data[21], i);
  }
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].type, qPacketLogReceived);
  EXPECT_EQ(received[0].data, (std::vector<uint8>{2, 2, 0x22, 0x01}));
}

// A Link connected to the simulator, logging into a scratch file.
struct LoggedLink : ::testing::Test {
  DeviceSimulator sim;
  Link link{"Link"};
  ScratchDir dir;
  std::string path = dir.at("packets.log");
  void SetUp() override {
    linkSpec spec = tcpSpec(sim.listenTcp());
    ASSERT_EQ(link.setConfig(plainConfig()), qErrNone);
    ASSERT_EQ(link.setLinkSpecifier(spec), qErrNone);
    ASSERT_EQ(link.connect(), qErrNone);
    ASSERT_TRUE(awaitForceRoute(sim));
  }
  // A heartbeat of value 1 and its answer.
  void heartbeat() {
    size_t answers = sim.heartbeatAnswers().size();
    sim.sendHeartbeat(1);
    ASSERT_TRUE(eventually([&] { return sim.heartbeatAnswers().size() > answers; }));
  }
};

TEST_F(LoggedLink, LinesForReceivedAndSentPackets) {
  ASSERT_EQ(link.enablePacketLog(path.c_str()), qErrNone);
  heartbeat();
  uint8 address = 0;
  ASSERT_EQ(link.getModuleAddress(&address), qErrNone);  // sends cmdMAGIC 0xAD 0x00
  ASSERT_TRUE(awaitLines(path, 5));
  std::vector<std::string> lines = packetLogLines(path);
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], kStart);
  EXPECT_EQ(direction(lines, '<'),
            (std::vector<std::string>{kStart, "4 < 0x2 0x2 0x0 0x1 ", "2 < 0x2 0x0 "}));
  EXPECT_EQ(direction(lines, '>'), (std::vector<std::string>{"4 > 0x2 0x2 0x0 0x3 ", "2 > 0xAD 0x0 "}));
  EXPECT_EQ(ScratchDir::read(path).substr(0, 12), kStart + "\r\n");
}

TEST_F(LoggedLink, DisableAndEnableAppendASecondStart) {
  ASSERT_EQ(link.enablePacketLog(path.c_str()), qErrNone);
  heartbeat();
  ASSERT_TRUE(awaitLines(path, 3));
  ASSERT_EQ(link.disablePacketLog(), qErrNone);
  heartbeat();  // not recorded
  ASSERT_EQ(link.enablePacketLog(path.c_str()), qErrNone);
  sim.sendHeartbeat(0);
  ASSERT_TRUE(awaitLines(path, 6));
  EXPECT_EQ(packetLogLines(path),
            (std::vector<std::string>{kStart, "4 < 0x2 0x2 0x0 0x1 ", "4 > 0x2 0x2 0x0 0x3 ", kStart,
                                      "4 < 0x2 0x2 0x0 0x0 ", "4 > 0x2 0x2 0x0 0x2 "}));
  EXPECT_EQ(link.disablePacketLog(), qErrNone);
  EXPECT_EQ(link.disablePacketLog(), qErrNone);  // stopped already
}

TEST_F(LoggedLink, AFileThatCannotBeOpenedLeavesRecordingOff) {
  EXPECT_EQ(link.enablePacketLog(dir.at("missing/packets.log").c_str()), qErrResource);
  EXPECT_EQ(link.enablePacketLog(dir.path().c_str()), qErrResource);  // a directory
  heartbeat();                                                        // not recorded: nobody would read it
  EXPECT_EQ(link.disablePacketLog(), qErrParam);                      // no logger was made
  ASSERT_EQ(link.enablePacketLog(path.c_str()), qErrNone);
  sim.sendHeartbeat(0);
  ASSERT_TRUE(awaitLines(path, 3));
  EXPECT_EQ(packetLogLines(path),
            (std::vector<std::string>{kStart, "4 < 0x2 0x2 0x0 0x0 ", "4 > 0x2 0x2 0x0 0x2 "}));
}

TEST(LinkPacketLog, WithoutLinkOrLogger) {
  Link link("Link");
  ScratchDir dir;
  EXPECT_EQ(link.enablePacketLog(dir.at("log").c_str()), qErrConfiguration);
  EXPECT_EQ(link.disablePacketLog(), qErrConfiguration);
  Module module(2, static_cast<uint8>(0));
  EXPECT_EQ(module.enablePacketLog(dir.at("log").c_str()), qErrConfiguration);
  EXPECT_EQ(module.disablePacketLog(), qErrConfiguration);
  EXPECT_FALSE(ScratchDir::read(dir.at("log")).size());
}

TEST_F(LoggedLink, DisableWithoutALoggerIsRefused) { EXPECT_EQ(link.disablePacketLog(), qErrParam); }

TEST_F(LoggedLink, EntriesOfEverySizeAreLoggedAndNothingSticks) {
  // The reader has room for the largest entry the ring can hold; an entry of 255 bytes
  // is printed like the others, and the entries after it follow.
  ASSERT_EQ(link.enablePacketLog(path.c_str()), qErrNone);
  ASSERT_TRUE(awaitLines(path, 1));
  ASSERT_EQ(link.disablePacketLog(), qErrNone);
  // The Link's own link id is private; a second engine use of the same link reaches it.
  qLinkRef id = qLink_CreateTCPIP(loopbackAddress(1), sim.tcpPort());
  ASSERT_NE(id, 0u);
  std::string big(255, '\x7F');
  ASSERT_EQ(qLink_PacketDebug_Write(id, 1, 255, big.data()), qErrNone);
  ASSERT_EQ(qLink_PacketDebug_Write(id, 2, 65, big.data()), qErrNone);
  ASSERT_EQ(qLink_PacketDebug_Write(id, 3, 3, "end"), qErrNone);
  ASSERT_EQ(link.enablePacketLog(path.c_str()), qErrNone);
  ASSERT_TRUE(awaitLines(path, 5));
  std::vector<std::string> lines = packetLogLines(path);
  std::string line255 = "255 > ", line65 = "65 < ";
  for (int i = 0; i < 255; ++i) line255 += "0x7F ";
  for (int i = 0; i < 65; ++i) line65 += "0x7F ";
  EXPECT_EQ(lines, (std::vector<std::string>{kStart, line255, line65, "3 < end", kStart}));
  qLink_Destroy(&id);
}

TEST(LinkPacketLog, TheModuleFormsForwardToItsLink) {
  SimDevice dev(Transport::Tcp);
  qErr e = qErrUnknown;
  auto module = connectedModule(dev.spec(), 2, &e);
  ASSERT_EQ(e, qErrNone);
  ScratchDir dir;
  std::string path = dir.at("module.log");
  EXPECT_EQ(module->disablePacketLog(), qErrParam);
  ASSERT_EQ(module->enablePacketLog(path.c_str()), qErrNone);
  uint32 build = 0;
  module->getBuild(&build);
  ASSERT_TRUE(awaitLines(path, 3));
  EXPECT_EQ(module->disablePacketLog(), qErrNone);
  std::vector<std::string> lines = packetLogLines(path);
  EXPECT_EQ(lines[0], kStart);
  EXPECT_EQ(direction(lines, '>').at(0), "4 > 0x2 0x2 0x49 0xFF ");
}

}  // namespace
