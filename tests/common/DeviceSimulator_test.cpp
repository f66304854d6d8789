// The device simulator against plain clients: a TCP socket and the slave side of its
// pseudo-terminal, so that the link tests can trust what it answers.
#include "DeviceSimulator.h"
#include "loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

using namespace vxsim;

namespace {

int connectTo(uint16_t port) { return vxtest::ConnectLoopback(port); }

// Expects one write call to take the whole buffer. A failed ASSERT leaves only this helper, so the
// calling test runs on.
void writeAll(int fd, const Bytes& b) { ASSERT_EQ(write(fd, b.data(), b.size()), (ssize_t)b.size()); }

// Reads exactly n bytes, or what came before timeoutMs.
Bytes readN(int fd, size_t n, int timeoutMs = 2000) {
  Bytes out;
  // One deadline covers the whole call, so bytes that trickle in do not extend it.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    uint8_t buf[256];
    // Never takes more than the n bytes asked for; later ones stay queued for the next readN.
    ssize_t got = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (got <= 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

// Each test gets a fresh simulator with address 4 and a connected client. Waiting for the
// connection in SetUp lets a test make the simulator send at once.
struct TcpClient : ::testing::Test {
  DeviceSimulator sim{{.address = 4, .serial = 0x1234, .model = 13}};
  int fd = -1;
  uint16_t port = 0;
  void SetUp() override {
    port = sim.listenTcp();
    fd = connectTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sim.waitConnected(2000));
  }
  void TearDown() override {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

TEST(WireDecoder, FramesByLengthAndRefusesLongLengths) {
  WireDecoder d;
  // Each frame is address, length, data. The length 0x1D (29) after address 6 is refused and
  // counted as one error, and decoding resumes at the next byte, so 08 00 still forms a packet.
  Bytes in{0x02, 0x00, 0x04, 0x03, 0x0A, 0x0B, 0x0C, 0x06, 0x1D, 0x08, 0x00};
  std::vector<SimPacket> got;
  for (uint8_t b : in)
    if (d.feed(b)) got.push_back(d.take());
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], makePacket(2, {}));
  EXPECT_EQ(got[1], makePacket(4, {0x0A, 0x0B, 0x0C}));
  EXPECT_EQ(got[2], makePacket(8, {}));
  EXPECT_EQ(d.errors(), 1u);
}

TEST_F(TcpClient, AnswersMagicAndRecordsLinkRequests) {
  // Three packets: magic, a 0xAF request with one data byte, magic. Only the two magics are
  // answered, with 4 0 each, yet all three are recorded.
  writeAll(fd, {0xAD, 0x00, 0xAF, 0x01, 0x01, 0xAD, 0x00});
  EXPECT_EQ(readN(fd, 4), (Bytes{4, 0, 4, 0}));
  ASSERT_TRUE(sim.waitFor([](auto& r) { return r.size() == 3; }, 2000));
  EXPECT_EQ(sim.received()[1], makePacket(0xAF, {1}));
  EXPECT_EQ(sim.magicCount(), 2u);
}

TEST_F(TcpClient, ScriptedMagicAnswersThenNormalOnes) {
  // One entry is used up per magic: the first gets 2 0 6 0, the second gets nothing, and the third
  // gets the normal 4 0.
  sim.scriptMagicAnswers({{2, 0, 6, 0}, {}});
  writeAll(fd, {0xAD, 0x00, 0xAD, 0x00, 0xAD, 0x00});
  EXPECT_EQ(readN(fd, 6), (Bytes{2, 0, 6, 0, 4, 0}));
}

TEST_F(TcpClient, HandlersAnswerAndUnknownCommandsAreRecorded) {
  sim.onCommand(3, [](DeviceSimulator& s, const SimPacket& p) {
    s.send(makePacket(s.identity().address, {3, p.data[1], 0, s.identity().model}));
  });
  // The first packet's leading data byte, 3, selects the handler, which echoes 0x48 and adds model
  // 13. The second carries command 77, which has no handler.
  writeAll(fd, {4, 3, 3, 0x48, 0x20, 4, 1, 77});
  EXPECT_EQ(readN(fd, 6), (Bytes{4, 4, 3, 0x48, 0, 13}));
  ASSERT_TRUE(sim.waitFor([](auto& r) { return r.size() == 2; }, 2000));
  ASSERT_EQ(sim.unknownCommands().size(), 1u);
  EXPECT_EQ(sim.unknownCommands()[0], makePacket(4, {77}));
}

TEST_F(TcpClient, ScheduledHeartbeatsAndTheirAnswers) {
  sim.startHeartbeats({0, 1}, 5);
  // Each heartbeat is address 4, length 2, command 0 and its number. The client answers in the
  // same form, and only its packets count as received.
  EXPECT_EQ(readN(fd, 8), (Bytes{4, 2, 0, 0, 4, 2, 0, 1}));
  sim.stopHeartbeats();
  writeAll(fd, {4, 2, 0, 2, 4, 2, 0, 3});
  ASSERT_TRUE(sim.waitFor([](auto& r) { return r.size() == 2; }, 2000));
  EXPECT_EQ(sim.heartbeatAnswers(), (Bytes{2, 3}));
}

TEST_F(TcpClient, DropCorruptAndOddByteFaults) {
  sim.dropNextBytes(2);
  sim.sendRaw({9, 9, 4, 0});
  EXPECT_EQ(readN(fd, 2), (Bytes{4, 0}));
  sim.corruptNextBytes(1);
  sim.sendRaw({4, 0});
  // The corrupted byte arrives inverted (0x04 becomes 0xFB) and the next one is intact, so the
  // fault is used up after one byte.
  EXPECT_EQ(readN(fd, 2), (Bytes{0xFB, 0}));
  sim.injectOddByte();
  EXPECT_EQ(readN(fd, 1), (Bytes{3}));
}

TEST_F(TcpClient, SilentAndLateAnswers) {
  sim.goSilent(true);
  writeAll(fd, {0xAD, 0x00});
  // A silent simulator still counts the magic, which proves the request arrived before the empty
  // read is checked.
  ASSERT_TRUE(sim.waitForMagic(1, 2000));
  EXPECT_TRUE(readN(fd, 2, 100).empty());
  sim.goSilent(false);
  sim.answerLate(150);
  // Taken before the write, so the measured time includes the whole delay.
  auto t0 = std::chrono::steady_clock::now();
  writeAll(fd, {0xAD, 0x00});
  EXPECT_EQ(readN(fd, 2), (Bytes{4, 0}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
}

TEST_F(TcpClient, CloseRefusesUntilItComesBack) {
  sim.closeConnection();
  uint8_t b;
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  // Zero for an orderly close or -1 for a reset; either means the connection is gone.
  EXPECT_LE(read(fd, &b, 1), 0);
  EXPECT_EQ(connectTo(port), -1);
  sim.comeBack();
  // The same port accepts again; TearDown still closes the old descriptor, so only the new one is
  // closed here.
  int again = connectTo(port);
  ASSERT_GE(again, 0);
  writeAll(again, {0xAD, 0x00});
  EXPECT_EQ(readN(again, 2), (Bytes{4, 0}));
  close(again);
}

TEST(PtyTransport, SlaveTalksToTheSimulator) {
  DeviceSimulator sim;
  std::string path = sim.openPty();
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  writeAll(fd, {0xAD, 0x00});
  // A simulator built without an identity answers from address 2.
  EXPECT_EQ(readN(fd, 2), (Bytes{2, 0}));
  sim.sendHeartbeat(7);
  EXPECT_EQ(readN(fd, 4), (Bytes{2, 2, 0, 7}));
  close(fd);
}

TEST(ChannelTransport, CallerSocketpair) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  DeviceSimulator sim;
  // The simulator speaks on sv[0] while the test acts as client on sv[1].
  sim.attachChannel(sv[0]);
  writeAll(sv[1], {0xAD, 0x00});
  EXPECT_EQ(readN(sv[1], 2), (Bytes{2, 0}));
  close(sv[1]);
}
