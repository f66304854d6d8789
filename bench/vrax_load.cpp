// Loading VRAX images of 1 MiB and 16 MiB: time per payload byte against the 1 MiB
// run of the same process (linear loading keeps the ratio near 1), and the peak heap
// held while loading as a multiple of the payload size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include "ScratchDir.h"
#include "VraxFile.h"
#include "VraxWriter.h"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* Track(size_t n) {
  // Room in front of the block keeps its size for the matching delete.
  void* raw = std::malloc(n + alignof(std::max_align_t));
  if (!raw) throw std::bad_alloc();
  *static_cast<size_t*>(raw) = n;
  size_t now = g_live += n;
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(raw) + alignof(std::max_align_t);
}

void Untrack(void* p) {
  if (!p) return;
  void* raw = static_cast<char*>(p) - alignof(std::max_align_t);
  g_live -= *static_cast<size_t*>(raw);
  std::free(raw);
}

}  // namespace

void* operator new(size_t n) { return Track(n); }
void* operator new[](size_t n) { return Track(n); }
void operator delete(void* p) noexcept { Untrack(p); }
void operator delete[](void* p) noexcept { Untrack(p); }
void operator delete(void* p, size_t) noexcept { Untrack(p); }
void operator delete[](void* p, size_t) noexcept { Untrack(p); }

namespace {

enum Kind { kFirmware, kRandom };

// Firmware-like: three quarters code-like bytes from a small alphabet, the rest
// erased flash (0xFF). Random: incompressible, so the file is as large as its payload.
vxtest::Bytes Image(size_t size, Kind kind) {
  std::mt19937 rng(7);
  vxtest::Bytes image(size, 0xFF);
  size_t code = kind == kRandom ? size : size / 4 * 3;
  for (size_t i = 0; i < code; ++i) image[i] = uint8(kind == kRandom ? rng() : rng() % 24 * 11);
  return image;
}

struct Fixture {
  ScratchDir dir;
  std::string path;
  size_t payload = 0;
  size_t file = 0;
  Fixture(size_t size, Kind kind) {
    vxtest::VraxWriter w;
    w.Descriptor("1", "1.0.0", "00000001", "Bench").Firmware(0, Image(size, kind));
    path = dir.at("image.vrax");
    vxtest::Bytes bytes = w.File();
    vxtest::VraxWriter::WriteBytes(path, bytes);
    payload = w.Payload().size();
    file = bytes.size();
  }
};

double g_baselineNsPerByte[2] = {0, 0};

void BM_Load(benchmark::State& state) {
  const size_t mib = size_t(state.range(0));
  const Kind kind = Kind(state.range(1));
  Fixture fixture(mib << 20, kind);
  size_t peak = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    size_t before = g_live.load();
    g_peak = before;
    VraxFile f(fixture.path.c_str());
    benchmark::DoNotOptimize(f.dataSize);
    peak = std::max(peak, g_peak.load() - before);
  }
  double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  state.SetBytesProcessed(int64_t(state.iterations() * fixture.payload));
  state.counters["peak_over_payload"] = double(peak) / double(fixture.payload);
  state.counters["payload_over_file"] = double(fixture.payload) / double(fixture.file);
  // Time per byte relative to the 1 MiB run of the same kind (registered first).
  double nsPerByte = ns / double(state.iterations() * fixture.payload);
  state.counters["ns_per_byte"] = nsPerByte;
  if (mib == 1) g_baselineNsPerByte[kind] = nsPerByte;
  if (g_baselineNsPerByte[kind] > 0)
    state.counters["per_byte_vs_1MiB"] = nsPerByte / g_baselineNsPerByte[kind];
}

}  // namespace

BENCHMARK(BM_Load)
    ->Args({1, kFirmware})
    ->Args({16, kFirmware})
    ->Args({1, kRandom})
    ->Args({16, kRandom})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
