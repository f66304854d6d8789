#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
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

}  // namespace
