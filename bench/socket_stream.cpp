// Byte-by-byte reads through a socket stream against a plain recv loop over the
// same data on the same loopback connection setup, in the same run. The figure
// that counts is the ratio stream / plain (it should stay at 0.25 or above).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "loopback.h"
#include "qStreamsocket.h"

namespace {

constexpr size_t kTotal = 8u << 20;
constexpr size_t kChunk = 64u << 10;
constexpr size_t kPlainBuffer = 4096;  // the stream's own receive buffer size

// Accepts one connection and sends kTotal bytes of a fixed pattern.
std::thread StartSender(vxtest::Listener& listener) {
  return std::thread([&listener] {
    const int peer = listener.Accept(5000);
    if (peer < 0) return;
    std::vector<uint8_t> chunk(kChunk);
    for (size_t i = 0; i < kChunk; ++i) chunk[i] = uint8_t(i * 31);
    for (size_t sent = 0; sent < kTotal; sent += kChunk) {
      if (!vxtest::SendAll(peer, chunk.data(), kChunk)) break;
    }
    close(peer);
  });
}

using Clock = std::chrono::steady_clock;

// Seconds for a plain blocking recv loop to take kTotal bytes; sum of the bytes.
// The bytes are summed one at a time, as a receive loop consumes them, not by the
// vectoriser, so that the ratio measures the stream and not the summing.
__attribute__((optimize("no-tree-vectorize"))) double PlainLoop(vxtest::Listener& listener, uint64_t* sum) {
  std::thread sender = StartSender(listener);
  const int fd = vxtest::ConnectLoopback(listener.port());
  double seconds = -1;
  if (fd >= 0) {
    const auto start = Clock::now();
    uint8_t buffer[kPlainBuffer];
    size_t received = 0;
    uint64_t total = 0;
    while (received < kTotal) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      for (ssize_t i = 0; i < got; ++i) total += buffer[i];
      received += static_cast<size_t>(got);
    }
    *sum += total;
    if (received == kTotal) seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  if (fd >= 0) close(fd);
  sender.join();
  return seconds;
}

// Seconds for the socket stream to deliver kTotal bytes one qStream_Read at a time,
// waiting for readability when nothing is there (as the link engine does).
double StreamLoop(vxtest::Listener& listener, uint64_t* sum) {
  std::thread sender = StartSender(listener);
  qStream* stream = nullptr;
  double seconds = -1;
  if (qStream_CreateSocket(vxtest::LoopbackAddress(), listener.port(), &stream) == qErrNone) {
    const auto start = Clock::now();
    size_t received = 0;
    uint64_t total = 0;
    int idle = 0;
    while (received < kTotal && idle < 100) {
      uint8 byte;
      const qErr err = qStream_Read(stream, &byte, 1);
      if (err == qErrNone) {
        total += byte;
        ++received;
        idle = 0;
      } else if (err != qErrNotReady || qStream_WaitReadable(stream, 100) == qErrTimeout) {
        ++idle;
      }
    }
    if (received == kTotal) seconds = std::chrono::duration<double>(Clock::now() - start).count();
    *sum += total;
  }
  qStream_Destroy(&stream);
  sender.join();
  return seconds;
}

void BM_SocketStreamByteReads(benchmark::State& state) {
  vxtest::Listener listener;
  if (!listener.ok()) {
    state.SkipWithError("no loopback listener");
    return;
  }
  double plain = 0;
  double streamed = 0;
  uint64_t plainSum = 0;
  uint64_t streamSum = 0;
  for (auto _ : state) {
    const double p = PlainLoop(listener, &plainSum);
    const double s = StreamLoop(listener, &streamSum);
    if (p <= 0 || s <= 0) {
      state.SkipWithError("transfer incomplete");
      return;
    }
    plain += p;
    streamed += s;
    state.SetIterationTime(s);
  }
  if (plainSum != streamSum) {
    state.SkipWithError("the two loops saw different bytes");
    return;
  }
  const double bytes = static_cast<double>(kTotal) * static_cast<double>(state.iterations());
  state.counters["plain_MBps"] = bytes / plain / 1e6;
  state.counters["stream_MBps"] = bytes / streamed / 1e6;
  state.counters["ratio"] = plain / streamed;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

BENCHMARK(BM_SocketStreamByteReads)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
