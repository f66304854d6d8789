#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "loopback.h"
#include "qStreamsocket.h"

namespace {

constexpr size_t kBytes = 64 * 1024;

std::vector<uint8> Pattern(size_t length, uint8 seed) {
  std::vector<uint8> data(length);
  for (size_t i = 0; i < length; ++i) data[i] = uint8(seed + i * 13 + i / 256);
  return data;
}

// True when this network namespace holds a socket in SYN_SENT towards 127.0.0.1:port,
// that is, a connect to it is under way.
bool ConnectUnderWay(uint16 port) {
  std::FILE* table = std::fopen("/proc/net/tcp", "r");
  if (table == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, table) != nullptr) {
    unsigned remoteAddress = 0, remotePort = 0, state = 0;
    if (std::sscanf(line, " %*u: %*x:%*x %x:%x %x", &remoteAddress, &remotePort, &state) == 3) {
      found = remoteAddress == 0x0100007Fu && remotePort == port && state == 0x02;
    }
  }
  std::fclose(table);
  return found;
}

bool AwaitConnectUnderWay(uint16 port, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; ++waited) {
    if (ConnectUnderWay(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// One thread reads while another writes, as the link's receive and send threads do.
TEST(qStreamSocketConcurrency, ReadAndWriteAtTheSameTime) {
  vxtest::StreamConnection c;
  ASSERT_TRUE(c.ok());
  qStream* stream = c.stream.get();
  const int peer = c.peer;
  const std::vector<uint8> down = Pattern(kBytes, 1);
  const std::vector<uint8> up = Pattern(kBytes, 2);

  std::vector<uint8> peerGot;
  std::thread peerThread([&] {
    std::thread feeder([&] { vxtest::SendAll(peer, down.data(), down.size()); });
    peerGot = vxtest::ReceiveExactly(peer, up.size(), 10000);
    feeder.join();
  });
  std::vector<uint8> got;
  std::thread reader([&] { got = vxtest::ReadFromStream(stream, down.size(), 10000); });
  qErr writeResult = qErrNone;
  for (size_t at = 0; at < up.size() && writeResult == qErrNone; at += 1024) {
    writeResult = qStream_Write(stream, up.data() + at, 1024);
  }
  reader.join();
  peerThread.join();
  EXPECT_EQ(writeResult, qErrNone);
  EXPECT_EQ(got, down);
  EXPECT_EQ(peerGot, up);
}

// Both directions may find the connection lost and reconnect; they take turns.
TEST(qStreamSocketConcurrency, BothDirectionsReconnectAfterAReset) {
  vxtest::StreamConnection c;
  ASSERT_TRUE(c.ok());
  qStream* stream = c.stream.get();
  vxtest::Listener& listener = c.listener;
  const int first = c.peer;
  c.peer = -1;

  std::atomic<bool> stop{false};
  std::thread reader([&] {
    for (int i = 0; i < 20000 && !stop; ++i) {
      uint8 byte;
      if (qStream_Read(stream, &byte, 1) == qErrNotReady) qStream_WaitReadable(stream, 5);
    }
  });
  vxtest::CloseWithReset(first);
  const uint8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  qErr err = qErrIO;
  for (int i = 0; i < 20 && err != qErrNone; ++i) err = qStream_Write(stream, data, sizeof data);
  EXPECT_EQ(err, qErrNone);
  // Whichever side reconnected first, the peer now holds a new connection.
  const int second = listener.Accept(2000);
  EXPECT_GE(second, 0);
  stop = true;
  reader.join();
  for (int i = 0; i < 10; ++i) {  // further connections a second reconnect may have made
    const int extra = listener.Accept(0);
    if (extra < 0) break;
    close(extra);
  }
  if (second >= 0) close(second);
}

// A write that finds the connection lost reconnects; its connect blocks while the
// listener's queue is full. A reader meanwhile finds no byte now and returns while the
// connect is still under way, before the writer does.
TEST(qStreamSocketConcurrency, ReaderReturnsWhileAWriteIsStillConnecting) {
  vxtest::Listener listener(0);
  ASSERT_TRUE(listener.ok());
  qStream* created = nullptr;
  ASSERT_EQ(qStream_CreateSocket(vxtest::LoopbackAddress(), listener.port(), &created), qErrNone);
  vxtest::StreamPtr stream(created);
  const int first = listener.Accept(2000);
  ASSERT_GE(first, 0);
  const int filler = vxtest::ConnectLoopback(listener.port());  // fills the queue
  ASSERT_GE(filler, 0);
  vxtest::CloseWithReset(first);
  ASSERT_EQ(qStream_WaitReadable(stream.get(), 2000), qErrNone);  // the reset is seen

  std::atomic<bool> writerReturned{false};
  qErr written = qErrIO;
  std::thread writer([&] {
    const uint8 data[4] = {1, 2, 3, 4};
    written = qStream_Write(stream.get(), data, sizeof data);
    writerReturned = true;
  });
  const bool connecting = AwaitConnectUnderWay(listener.port(), 10000);
  // Room in the queue lets the writer's connect through at its next SYN. Made once the
  // reader has returned, or after a while should the reader be held by the connect.
  std::atomic<bool> readerReturned{false};
  std::thread freer([&] {
    for (int i = 0; i < 3000 && !readerReturned; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const int queued = listener.Accept(2000);
    if (queued >= 0) close(queued);
  });
  uint8 byte = 0;
  const qErr read = qStream_Read(stream.get(), &byte, 1);
  const bool writerReturnedFirst = writerReturned;
  const bool stillConnecting = ConnectUnderWay(listener.port());
  readerReturned = true;
  freer.join();
  writer.join();
  close(filler);

  EXPECT_TRUE(connecting);
  EXPECT_EQ(read, qErrNotReady);
  EXPECT_FALSE(writerReturnedFirst);
  EXPECT_TRUE(stillConnecting);
  EXPECT_EQ(written, qErrNone);
  const int remade = listener.Accept(5000);
  EXPECT_GE(remade, 0);
  if (remade >= 0) close(remade);
}

}  // namespace
