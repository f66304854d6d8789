#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "loopback.h"
#include "qStreamsocket.h"

namespace {

using Connection = vxtest::StreamConnection;

std::vector<uint8> Pattern(size_t length) {
  std::vector<uint8> data(length);
  for (size_t i = 0; i < length; ++i) data[i] = uint8(i * 7 + i / 251);
  return data;
}

// Writes after the peer has gone until a write has remade the connection; the new
// peer socket, or -1 when a write fails or no connection comes.
int WriteUntilReconnected(Connection& c) {
  const uint8 data[4] = {1, 2, 3, 4};
  for (int i = 0; i < 40; ++i) {
    if (qStream_Write(c.stream.get(), data, sizeof data) != qErrNone) return -1;
    const int peer = c.listener.Accept(50);
    if (peer >= 0) return peer;
  }
  return -1;
}

TEST(qStreamSocket, ConnectFailureGivesResource) {
  qStream* stream = reinterpret_cast<qStream*>(0x1);
  vxtest::ClosedPort closed;
  ASSERT_NE(closed.port(), 0u);
  EXPECT_EQ(qStream_CreateSocket(vxtest::LoopbackAddress(), closed.port(), &stream), qErrResource);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(qStream_CreateSocket(vxtest::LoopbackAddress(), 1, nullptr), qErrResource);
}

TEST(qStreamSocket, BytesTravelInOrderBothWays) {
  Connection c;
  ASSERT_TRUE(c.ok());
  const std::vector<uint8> incoming = Pattern(10000);  // more than one receive buffer
  ASSERT_TRUE(vxtest::SendAll(c.peer, incoming.data(), incoming.size()));
  EXPECT_EQ(vxtest::ReadFromStream(c.stream.get(), incoming.size(), 5000), incoming);

  const std::vector<uint8> outgoing = Pattern(5000);
  ASSERT_EQ(qStream_Write(c.stream.get(), outgoing.data(), outgoing.size()), qErrNone);
  const uint8 one = 0x5A;
  ASSERT_EQ(qStream_Write(c.stream.get(), &one, 1), qErrNone);
  std::vector<uint8> expected = outgoing;
  expected.push_back(one);
  EXPECT_EQ(vxtest::ReceiveExactly(c.peer, expected.size(), 5000), expected);

  // Longer reads see all or nothing.
  const uint8 two[2] = {1, 2};
  uint8 four[4] = {};
  ASSERT_TRUE(vxtest::SendAll(c.peer, two, 2));
  ASSERT_EQ(qStream_WaitReadable(c.stream.get(), 2000), qErrNone);
  EXPECT_EQ(qStream_Read(c.stream.get(), four, 4), qErrNotReady);
  ASSERT_TRUE(vxtest::SendAll(c.peer, two, 2));
  // The pushed-back bytes make the stream readable at once: poll for the rest.
  qErr err = qErrNotReady;
  for (int i = 0; i < 2000 && err == qErrNotReady; ++i) {
    err = qStream_Read(c.stream.get(), four, 4);
    if (err == qErrNotReady) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(err, qErrNone);
  EXPECT_EQ(std::vector<uint8>(four, four + 4), (std::vector<uint8>{1, 2, 1, 2}));
}

TEST(qStreamSocket, PeerCloseAnswersNotReady) {
  Connection c;
  ASSERT_TRUE(c.ok());
  const uint8 data[3] = {1, 2, 3};
  ASSERT_TRUE(vxtest::SendAll(c.peer, data, 3));
  close(c.peer);
  c.peer = -1;
  EXPECT_EQ(vxtest::ReadFromStream(c.stream.get(), 3, 5000), (std::vector<uint8>{1, 2, 3}));
  uint8 byte = 0;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(qStream_Read(c.stream.get(), &byte, 1), qErrNotReady);
  // Nothing will come on a closed connection: the wait times out instead of spinning.
  EXPECT_EQ(qStream_WaitReadable(c.stream.get(), 10), qErrTimeout);
}

TEST(qStreamSocket, WaitReadable) {
  Connection c;
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(qStream_WaitReadable(c.stream.get(), 10), qErrTimeout);
  std::thread sender([&] {
    const uint8 data[3] = {4, 5, 6};
    vxtest::SendAll(c.peer, data, 3);
  });
  EXPECT_EQ(qStream_WaitReadable(c.stream.get(), 5000), qErrNone);
  sender.join();
  uint8 byte = 0;
  ASSERT_EQ(qStream_Read(c.stream.get(), &byte, 1), qErrNone);
  EXPECT_EQ(byte, 4);
  // The rest waits in the stream's own buffer: no waiting on the socket.
  EXPECT_EQ(qStream_WaitReadable(c.stream.get(), 0), qErrNone);
  EXPECT_EQ(vxtest::ReadFromStream(c.stream.get(), 2, 2000), (std::vector<uint8>{5, 6}));
}

struct GoneCase {
  const char* name;
  bool reset;  // the peer resets the connection instead of ending it
};

TEST(qStreamSocket, WriteAfterThePeerWentAwayAndReconnectRefused) {
  std::signal(SIGPIPE, SIG_DFL);  // a broken pipe must not end the process
  for (const GoneCase& g : {GoneCase{"orderly close", false}, GoneCase{"reset", true}}) {
    Connection c;
    ASSERT_TRUE(c.ok()) << g.name;
    c.listener.Close();
    if (g.reset) {
      vxtest::CloseWithReset(c.peer);
    } else {
      close(c.peer);
    }
    c.peer = -1;
    const uint8 data[4] = {1, 2, 3, 4};
    qErr err = qErrNone;
    for (int i = 0; i < 40 && err == qErrNone; ++i) {
      err = qStream_Write(c.stream.get(), data, sizeof data);
      if (err == qErrNone) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(err, qErrConnection) << g.name;
    // Not connected from then on.
    uint8 byte = 0;
    EXPECT_EQ(qStream_Write(c.stream.get(), data, sizeof data), qErrConnection) << g.name;
    EXPECT_EQ(qStream_Write(c.stream.get(), data, 1), qErrConnection) << g.name;
    EXPECT_EQ(qStream_Read(c.stream.get(), &byte, 1), qErrConnection) << g.name;
    EXPECT_EQ(qStream_WaitReadable(c.stream.get(), 60000), qErrNone) << g.name;
  }
}

TEST(qStreamSocket, WriteReconnectsAfterAReset) {
  Connection c;
  ASSERT_TRUE(c.ok());
  vxtest::CloseWithReset(c.peer);
  c.peer = -1;
  ASSERT_EQ(qStream_WaitReadable(c.stream.get(), 2000), qErrNone);  // the reset is seen
  const uint8 data[4] = {'p', 'i', 'n', 'g'};
  ASSERT_EQ(qStream_Write(c.stream.get(), data, sizeof data), qErrNone);
  c.peer = c.listener.Accept(2000);
  ASSERT_GE(c.peer, 0);
  EXPECT_EQ(vxtest::ReceiveExactly(c.peer, 4, 2000), std::vector<uint8>(data, data + 4));
}

// A reader that saw the peer end its connection waits on the new one that a write
// has made since.
TEST(qStreamSocket, ReaderWaitsOnTheConnectionAWriteRemade) {
  std::signal(SIGPIPE, SIG_DFL);
  Connection c;
  ASSERT_TRUE(c.ok());
  close(c.peer);
  c.peer = -1;
  ASSERT_EQ(qStream_WaitReadable(c.stream.get(), 2000), qErrNone);  // the end is seen
  uint8 byte = 0;
  ASSERT_EQ(qStream_Read(c.stream.get(), &byte, 1), qErrNotReady);
  ASSERT_EQ(qStream_WaitReadable(c.stream.get(), 0), qErrTimeout);
  c.peer = WriteUntilReconnected(c);
  ASSERT_GE(c.peer, 0);
  const uint8 y = 'y';
  ASSERT_TRUE(vxtest::SendAll(c.peer, &y, 1));
  EXPECT_EQ(qStream_WaitReadable(c.stream.get(), 5000), qErrNone);
  ASSERT_EQ(qStream_Read(c.stream.get(), &byte, 1), qErrNone);
  EXPECT_EQ(byte, 'y');
}

// Bytes of a lost connection still in the stream's buffer are not handed out once a
// write has remade the connection: the new connection's bytes come first.
TEST(qStreamSocket, BytesOfALostConnectionAreDroppedWhenAWriteRemakesIt) {
  std::signal(SIGPIPE, SIG_DFL);
  Connection c;
  ASSERT_TRUE(c.ok());
  const uint8 stale[8] = {'s', 't', 'a', 'l', 'e', 's', 't', 'a'};
  ASSERT_TRUE(vxtest::SendAll(c.peer, stale, sizeof stale));
  // One recv takes all eight; seven wait in the stream's buffer.
  ASSERT_EQ(vxtest::ReadFromStream(c.stream.get(), 1, 2000), std::vector<uint8>{'s'});
  vxtest::CloseWithReset(c.peer);
  c.peer = -1;
  c.peer = WriteUntilReconnected(c);
  ASSERT_GE(c.peer, 0);
  const uint8 fresh = 'n';
  ASSERT_TRUE(vxtest::SendAll(c.peer, &fresh, 1));
  EXPECT_EQ(vxtest::ReadFromStream(c.stream.get(), 1, 2000), std::vector<uint8>{'n'});
}

TEST(qStreamSocket, ReadReconnectsAfterAResetOrReportsTheRefusal) {
  for (bool listening : {true, false}) {
    Connection c;
    ASSERT_TRUE(c.ok());
    if (!listening) c.listener.Close();
    vxtest::CloseWithReset(c.peer);
    c.peer = -1;
    ASSERT_EQ(qStream_WaitReadable(c.stream.get(), 2000), qErrNone);
    uint8 byte = 0;
    if (!listening) {
      EXPECT_EQ(qStream_Read(c.stream.get(), &byte, 1), qErrConnection);
      EXPECT_EQ(qStream_Read(c.stream.get(), &byte, 1), qErrConnection);
      continue;
    }
    EXPECT_EQ(qStream_Read(c.stream.get(), &byte, 1), qErrNotReady);
    c.peer = c.listener.Accept(2000);
    ASSERT_GE(c.peer, 0);
    const uint8 x = 'x';
    ASSERT_TRUE(vxtest::SendAll(c.peer, &x, 1));
    EXPECT_EQ(vxtest::ReadFromStream(c.stream.get(), 1, 2000), std::vector<uint8>{'x'});
  }
}

TEST(qStreamSocket, CallbacksRefuseInvalidRecords) {
  uint8 byte = 0;
  EXPECT_EQ(sSocketStreamGet(&byte, nullptr), qErrParam);
  EXPECT_EQ(sSocketStreamPut(&byte, nullptr), qErrParam);
  EXPECT_EQ(sSocketStreamWrite(&byte, 1, nullptr), qErrParam);
  EXPECT_EQ(sSocketStreamWaitReadable(nullptr, 0), qErrParam);
  EXPECT_EQ(sSocketStreamDelete(nullptr), qErrIO);
  EXPECT_EQ(sSocketStreamAcceptDelete(nullptr), qErrIO);
  EXPECT_EQ(sSocketStreamReset(nullptr), qErrInitialization);
  EXPECT_EQ(sSocketStreamClose(nullptr), qErrParam);
  uint64 notARecord[8] = {};
  EXPECT_EQ(sSocketStreamGet(&byte, notARecord), qErrParam);
  EXPECT_EQ(sSocketStreamDelete(notARecord), qErrIO);

  Connection c;
  ASSERT_TRUE(c.ok());
  qStream* s = c.stream.release();
  EXPECT_EQ(qStream_Destroy(&s), qErrNone);
  EXPECT_EQ(s, nullptr);
  // Destroying closes the connection: the peer sees its end.
  EXPECT_TRUE(vxtest::ReceiveExactly(c.peer, 1, 2000).empty());
}

}  // namespace
