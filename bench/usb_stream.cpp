// Bytes per second through the USB stream against the fake libusb, each path against a
// baseline stream in the same run whose callbacks only copy memory:
// - read: one byte per qStream_Read, the device delivering 1024 bytes per IN transfer;
//   the baseline serves bytes from a 1024-byte buffer refilled by memcpy.
// - write: 4096-byte blocks through qStream_Write, cut into 511-byte OUT transfers; the
//   baseline write callback copies the block into a sink.
// Counters: "ratio" is USB throughput / baseline throughput; "allocs_per_byte" counts
// heap allocations during the USB loop; "usb_calls_per_byte" counts calls into the USB
// library (the fake), so a per-byte read shows ~1/1024 and no allocation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "Vexilonix-C.h"
#include "fake_libusb.h"
#include "qStream.h"
#include "qStreamUSB.h"

namespace {

std::atomic<uint64_t> gAllocations{0};

}  // namespace

// The counting operator new hands out malloc'ed memory, which the matching operator
// delete frees; GCC cannot see that pairing through the replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBytes = 1 << 20;
constexpr size_t kBlock = 4096;
constexpr size_t kTransfer = 1024;

struct MemorySource {
  uint8 buffer[kTransfer];
  uint32 unread = 0;
  uint32 position = 0;
  uint8 pattern[kTransfer];
};

qErr MemoryGet(uint8* byte, void* ref) {
  MemorySource* source = static_cast<MemorySource*>(ref);
  if (source->unread == 0) {
    std::memcpy(source->buffer, source->pattern, kTransfer);
    source->unread = kTransfer;
    source->position = 0;
  }
  *byte = source->buffer[source->position++];
  --source->unread;
  return qErrNone;
}

qErr MemoryWrite(const uint8* data, size_t length, void* ref) {
  std::vector<uint8>* sink = static_cast<std::vector<uint8>*>(ref);
  std::memcpy(sink->data(), data, length < sink->size() ? length : sink->size());
  return qErrNone;
}

qStream* OpenFakeDevice() {
  Vexilonix_libusb_exit();
  fakeusb::Reset();
  fakeusb::SetRecording(false);
  fakeusb::AddDevice(fakeusb::FamilyDevice("0000ABCD", 512, 512));
  std::vector<uint8> incoming(kTransfer);
  for (size_t i = 0; i < incoming.size(); ++i) incoming[i] = static_cast<uint8>(i);
  fakeusb::SetDefaultIn({0, -1, incoming});
  qStream* stream = nullptr;
  return qStream_CreateUSB(0xABCD, &stream) == qErrNone ? stream : nullptr;
}

// Seconds to read kBytes one byte per call; negative on a read error.
double ReadAll(qStream* stream) {
  uint8 byte = 0;
  uint64_t sum = 0;
  const auto start = Clock::now();
  for (size_t i = 0; i < kBytes; ++i) {
    if (qStream_Read(stream, &byte, 1) != qErrNone) return -1.0;
    sum += byte;
  }
  benchmark::DoNotOptimize(sum);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double WriteAll(qStream* stream, const std::vector<uint8>& block) {
  const auto start = Clock::now();
  for (size_t sent = 0; sent < kBytes; sent += block.size())
    if (qStream_Write(stream, block.data(), block.size()) != qErrNone) return -1.0;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Measure {
  double usbSeconds = 0, baselineSeconds = 0;
  uint64_t allocations = 0, usbCalls = 0;
  bool failed = false;
};

template <typename Run>
void Report(benchmark::State& state, qStream* usb, qStream* baseline, Run run) {
  Measure m;
  for (auto _ : state) {
    const uint64_t allocationsBefore = gAllocations.load();
    const int callsBefore = fakeusb::GetCounters().libraryCalls;
    const double usbSeconds = run(usb);
    m.allocations += gAllocations.load() - allocationsBefore;
    m.usbCalls += static_cast<uint64_t>(fakeusb::GetCounters().libraryCalls - callsBefore);
    const double baselineSeconds = run(baseline);
    if (usbSeconds < 0 || baselineSeconds < 0) m.failed = true;
    m.usbSeconds += usbSeconds;
    m.baselineSeconds += baselineSeconds;
  }
  if (m.failed) state.SkipWithError("a stream operation failed");
  const double bytes = static_cast<double>(kBytes) * static_cast<double>(state.iterations());
  state.counters["usb_bytes_per_s"] = bytes / m.usbSeconds;
  state.counters["baseline_bytes_per_s"] = bytes / m.baselineSeconds;
  state.counters["ratio"] = m.baselineSeconds / m.usbSeconds;
  state.counters["allocs_per_byte"] = static_cast<double>(m.allocations) / bytes;
  state.counters["usb_calls_per_byte"] = static_cast<double>(m.usbCalls) / bytes;
}

void BM_USBStreamReadPerByte(benchmark::State& state) {
  qStream* usb = OpenFakeDevice();
  MemorySource source;
  for (size_t i = 0; i < kTransfer; ++i) source.pattern[i] = static_cast<uint8>(i);
  qStream* baseline = qStream_Create(MemoryGet, nullptr, nullptr, nullptr, &source);
  if (usb == nullptr || baseline == nullptr) {
    state.SkipWithError("stream not made");
  } else {
    Report(state, usb, baseline, ReadAll);
  }
  qStream_Destroy(&usb);
  qStream_Destroy(&baseline);
  Vexilonix_libusb_exit();
}

void BM_USBStreamWriteBlocks(benchmark::State& state) {
  qStream* usb = OpenFakeDevice();
  std::vector<uint8> sink(kBlock);
  qStream* baseline = qStream_Create(nullptr, nullptr, MemoryWrite, nullptr, &sink);
  std::vector<uint8> block(kBlock, 0x5A);
  if (usb == nullptr || baseline == nullptr) {
    state.SkipWithError("stream not made");
  } else {
    Report(state, usb, baseline, [&block](qStream* s) { return WriteAll(s, block); });
  }
  qStream_Destroy(&usb);
  qStream_Destroy(&baseline);
  Vexilonix_libusb_exit();
}

BENCHMARK(BM_USBStreamReadPerByte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_USBStreamWriteBlocks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
