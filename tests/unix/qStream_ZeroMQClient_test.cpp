// The client stream against a ROUTER of the test's own, standing in for a sharing server.
#include <czmq.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "LinkFixtures.h"
#include "TsanMessaging.h"
#include "qStream.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vxsim::loopbackAddress;

constexpr int kReceiveMs = 3000;
constexpr int64_t kRelayEndBoundMs = 60000;  // for an interrupted relay to hand on the signal and end

struct StandInServer {
  zsock_t* router = zsock_new(ZMQ_ROUTER);
  int port = zsock_bind(router, "tcp://127.0.0.1:*");
  zframe_t* client = nullptr;  // identity of the last client heard
  ~StandInServer() {
    zframe_destroy(&client);
    zsock_destroy(&router);
  }
  std::optional<Bytes> receive(int waitMs = kReceiveMs) {
    zsock_set_rcvtimeo(router, waitMs);
    zmsg_t* message = zmsg_recv(router);
    if (message == nullptr) return std::nullopt;
    zframe_destroy(&client);
    client = zmsg_pop(message);
    zframe_t* frame = zmsg_pop(message);
    Bytes bytes(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
    zframe_destroy(&frame);
    zmsg_destroy(&message);
    return bytes;
  }
  void send(const Bytes& bytes) {
    zframe_t* id = zframe_dup(client);
    zframe_send(&id, router, ZFRAME_MORE);
    zframe_t* frame = zframe_new(bytes.data(), bytes.size());
    zframe_send(&frame, router, 0);
  }
};

struct StreamDeleter {
  void operator()(qStream* s) const { qStream_Destroy(&s); }
};
using StreamPtr = std::unique_ptr<qStream, StreamDeleter>;

StreamPtr connect(int port) {
  qStream* stream = nullptr;
  EXPECT_EQ(qStream_CreateClient(loopbackAddress(), static_cast<uint16>(port), &stream), qErrNone);
  return StreamPtr(stream);
}

// The client's first frame makes its identity known to the server.
void introduce(qStream* stream, StandInServer& server) {
  const Bytes hello = {2, 0};
  ASSERT_EQ(qStream_Write(stream, hello.data(), hello.size()), qErrNone);
  ASSERT_EQ(server.receive(), hello);
}

qErr readByte(qStream* stream, uint8* byte) { return qStream_Read(stream, byte, 1); }

TEST(ClientStream, EachFrameIsReadByteByByteInOrder) {
  StandInServer server;
  ASSERT_GT(server.port, 0);
  StreamPtr stream = connect(server.port);
  introduce(stream.get(), server);
  server.send({2, 3, 0xA1, 0xA2, 0xA3});
  server.send({4, 1, 0xB1});
  Bytes got;
  for (int i = 0; i < 8; ++i) {
    uint8 byte = 0;
    qErr err = readByte(stream.get(), &byte);
    if (err == qErrNotReady) {  // not arrived yet
      --i;
      continue;
    }
    ASSERT_EQ(err, qErrNone);
    got.push_back(byte);
  }
  EXPECT_EQ(got, (Bytes{2, 3, 0xA1, 0xA2, 0xA3, 4, 1, 0xB1}));
  uint8 byte = 0;
  EXPECT_EQ(readByte(stream.get(), &byte), qErrNotReady);  // after the poller's wait
}

TEST(ClientStream, AnEmptyFrameIsReportedOnceAndGone) {
  StandInServer server;
  StreamPtr stream = connect(server.port);
  introduce(stream.get(), server);
  server.send({});
  server.send({6, 0});
  uint8 byte = 0;
  qErr err = qErrNotReady;
  for (int i = 0; i < 5 && err == qErrNotReady; ++i) err = readByte(stream.get(), &byte);
  EXPECT_EQ(err, qErrIndexRange);
  EXPECT_EQ(readByte(stream.get(), &byte), qErrNone);
  EXPECT_EQ(byte, 6);
  EXPECT_EQ(readByte(stream.get(), &byte), qErrNone);
  EXPECT_EQ(byte, 0);
}

TEST(ClientStream, EveryWholePacketOfAWriteIsAFrameOfItsOwn) {
  StandInServer server;
  StreamPtr stream = connect(server.port);
  // A pooled write: three packets back to back, the last with 28 data bytes.
  Bytes full = {8, 28};
  for (uint8 i = 0; i < 28; ++i) full.push_back(i);
  Bytes block = {2, 0, 4, 2, 0x10, 0x11};
  block.insert(block.end(), full.begin(), full.end());
  ASSERT_EQ(qStream_Write(stream.get(), block.data(), block.size()), qErrNone);
  EXPECT_EQ(server.receive(), (Bytes{2, 0}));
  EXPECT_EQ(server.receive(), (Bytes{4, 2, 0x10, 0x11}));
  EXPECT_EQ(server.receive(), full);
  // Bytes that are no whole packet go as they are, in one frame.
  const Bytes torn = {2, 5, 1};
  ASSERT_EQ(qStream_Write(stream.get(), torn.data(), torn.size()), qErrNone);
  EXPECT_EQ(server.receive(), torn);
}

// More frames at once than the server socket takes without waiting: none is lost.
TEST(ClientStream, ABurstBeyondTheSocketsQueueArrivesWhole) {
  StandInServer server;
  StreamPtr stream = connect(server.port);
  introduce(stream.get(), server);
  constexpr int kPackets = 3000;  // the server socket queues 1000
  Bytes block;
  for (int i = 0; i < kPackets; ++i) block.insert(block.end(), {2, 2, uint8(i >> 8), uint8(i)});
  ASSERT_EQ(qStream_Write(stream.get(), block.data(), block.size()), qErrNone);
  int arrived = 0;
  for (; arrived < kPackets; ++arrived) {
    std::optional<Bytes> got = server.receive();
    if (!got) break;
    ASSERT_EQ(*got, (Bytes{2, 2, uint8(arrived >> 8), uint8(arrived)}));
  }
  EXPECT_EQ(arrived, kPackets);
}

TEST(ClientStream, WithoutAServerCreationSucceedsAndReadsFindNothing) {
  int port = 0;
  {
    StandInServer gone;  // a port that was free a moment ago
    port = gone.port;
  }
  StreamPtr stream = connect(port);
  ASSERT_NE(stream, nullptr);
  uint8 byte = 0;
  EXPECT_EQ(readByte(stream.get(), &byte), qErrNotReady);
  EXPECT_EQ(stream->put(&byte, stream->ref), qErrUnimplemented);
}

TEST(ClientStream, BadArguments) {
  EXPECT_EQ(qStream_CreateClient(loopbackAddress(), 1, nullptr), qErrParam);
  qStream* stream = reinterpret_cast<qStream*>(1);
  EXPECT_EQ(qStream_CreateClient(loopbackAddress(), 0, &stream), qErrConnection);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(qStream_CreateClient(0, 5000, &stream), qErrConnection);
}

// Death tests re-run the binary, so each of these starts in a process of its own.
struct ClientStreamProcess : ::testing::Test {
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ClientStreamProcess, ACaughtInterruptIsHandedOnToTheProcess) {
  EXPECT_EXIT(
      {
        StandInServer server;
        StreamPtr stream = connect(server.port);
        kill(getpid(), SIGINT);  // Ctrl+C, caught by the messaging library's handler
        // Handed on at the relay's next poll, which a busy machine may delay.
        for (int64_t end = zclock_mono() + kRelayEndBoundMs; zclock_mono() < end;) zclock_sleep(100);
        _exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST_F(ClientStreamProcess, AWriteThatCannotGoOutIsReportedAsFailed) {
  EXPECT_EXIT(
      {
        // An interrupt with SIGINT ignored ends the relay and the process lives on, so
        // nothing takes the written frames any more.
        signal(SIGINT, SIG_IGN);
        StandInServer server;
        StreamPtr stream = connect(server.port);
        kill(getpid(), SIGINT);
        Bytes full(30, 1);
        full[0] = 2;
        full[1] = 28;
        // The relay sees the interrupt at its next poll, later on a busy machine: writes go
        // out until then, so write until one fails, bounded by time.
        const int64_t deadline = zclock_mono() + kRelayEndBoundMs;
        qErr err = qErrNone;
        while (err == qErrNone && zclock_mono() < deadline)
          err = qStream_Write(stream.get(), full.data(), full.size());
        _exit(err == qErrIO ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
