// Packets per second through one packet FIFO, one producer and one consumer thread,
// against a plain mutex + deque + condition variable queue of the same packets in the
// same run. Both get the same back-pressure (at most kInFlight packets queued), so the
// FIFO never reaches its cap. Counter "ratio" is FIFO throughput / baseline throughput.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <semaphore>
#include <thread>

#include "packetfifo.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPackets = 100000;
constexpr int kInFlight = 512;

qPacket* MakePacket(int i) {
  const uint8 data[6] = {3, 0x07, 0x41, static_cast<uint8>(i >> 8), static_cast<uint8>(i), 0};
  return qPacket_CreateWithData(2, sizeof data, data);
}

class BaselineQueue {
 public:
  void Put(const qPacket* packet) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(*packet);
    }
    wake_.notify_all();
  }
  bool Await(qPacket* out, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!wake_.wait_for(lock, timeout, [this] { return !queue_.empty(); })) return false;
    *out = queue_.front();
    queue_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<qPacket> queue_;
};

// Runs producer and consumer; returns seconds, or a negative value when packets went
// missing.
template <typename Put, typename Take>
double Transfer(Put put, Take take) {
  std::counting_semaphore<kInFlight> credits(kInFlight);
  qPacket* packet = MakePacket(0);
  const auto start = Clock::now();
  std::thread producer([&] {
    for (int i = 0; i < kPackets; ++i) {
      credits.acquire();
      put(packet);
    }
  });
  int received = 0;
  while (received < kPackets && take()) {
    ++received;
    credits.release();
  }
  if (received < kPackets) credits.release(kInFlight);  // let the producer finish
  producer.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  qPacket_Destroy(&packet);
  return received == kPackets ? seconds : -1.0;
}

double ThroughFifo() {
  uint64 handle = qPacketFifo_Create();
  const double seconds = Transfer([handle](const qPacket* p) { qPacketFifo_Put(handle, p); },
                                  [handle] {
                                    qPacket* got = qPacketFifo_Await(handle, 1000);
                                    if (got == nullptr) return false;
                                    qPacket_Destroy(&got);
                                    return true;
                                  });
  qPacketFifo_Destroy(&handle);
  return seconds;
}

double ThroughBaseline() {
  BaselineQueue queue;
  return Transfer([&queue](const qPacket* p) { queue.Put(p); },
                  [&queue] {
                    qPacket got;
                    return queue.Await(&got, std::chrono::milliseconds(1000));
                  });
}

void BM_PacketFifoAgainstPlainQueue(benchmark::State& state) {
  double fifoSeconds = 0, baselineSeconds = 0;
  for (auto _ : state) {
    const double baseline = ThroughBaseline();
    const double fifo = ThroughFifo();
    if (fifo < 0 || baseline < 0) {
      state.SkipWithError("packets went missing");
      return;
    }
    fifoSeconds += fifo;
    baselineSeconds += baseline;
  }
  const double packets = static_cast<double>(kPackets) * state.iterations();
  state.counters["fifo_packets_per_s"] = packets / fifoSeconds;
  state.counters["baseline_packets_per_s"] = packets / baselineSeconds;
  state.counters["ratio"] = baselineSeconds / fifoSeconds;
}

BENCHMARK(BM_PacketFifoAgainstPlainQueue)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
