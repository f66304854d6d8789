// The firmware loader's transfer of a 256 KiB firmware block to the simulated loader
// over TCP on 127.0.0.1, in one process:
// - plain DATA packets (26 bytes each, every one answered), with SUM and WRITE per piece;
// - the bulk UEI form (one byte-array set per piece) with pooled sending;
// - the baseline: the round-trip limit of the same link, request and reply packets of
//   the same size through the link engine alone, 26 payload bytes per round trip;
// the plain form and the baseline also with every core kept busy. Reported: bytes per
// second, the ratio of plain to the round-trip limit (goal >= 0.8), and CPU time per
// transfer of the calling thread and of the process (the simulator's thread included).
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "BenchSupport.h"
#include "LinkFixtures.h"
#include "ModuleFixtures.h"
#include "SimLoader.h"
#include "UpdaterEntity.h"
#include "qLink.h"

using namespace vxsim;

namespace {

constexpr size_t kImageBytes = 256 * 1024;
constexpr uint16 kBlockSize = 4096;

struct Figures {
  double bytesPerSecond = 0;
  double threadCpuMs = 0;  // per transfer of kImageBytes
  double processCpuMs = 0;
};
Figures gPlain, gUei, gLimit, gPlainBusy, gLimitBusy;

struct Rig {
  Rig() : device(Transport::Tcp), loader(device.sim) {
    loader.setBlockSize(kBlockSize);
    device.module.declare(45, SimModule::Kind::U32, 0x80000000, false);
    block.resize(4 + kImageBytes);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8>(i * 31 + 7);
    block[0] = block[1] = block[2] = block[3] = 0;
  }
  SimDevice device;
  SimLoader loader;
  Bytes block;
};

Rig& rig() {
  static Rig r;
  return r;
}

struct NullDisplay : UpdaterDisplayInterface {
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char*) override {}
};

using vxbench::BusyCores;
using vxbench::cpuSeconds;

// Runs one transfer of kImageBytes per iteration.
template <typename Transfer>
void measure(benchmark::State& state, Figures& out, Transfer transfer) {
  int64_t done = 0;
  const double thread0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!transfer()) {
      state.SkipWithError("transfer failed");
      break;
    }
    ++done;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (done == 0) return;
  out.bytesPerSecond = done * static_cast<double>(kImageBytes) / wall;
  out.threadCpuMs = (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread0) / done * 1e3;
  out.processCpuMs = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0) / done * 1e3;
  state.counters["bytes_per_s"] = out.bytesPerSecond;
  state.counters["thread_cpu_ms"] = out.threadCpuMs;
}

void loaderTransfer(benchmark::State& state, Figures& out, bool bulk, bool busy) {
  Rig& r = rig();
  qErr e = qErrUnknown;
  auto module = connectedModule(r.device.spec(), 2, &e);
  if (e != qErrNone) {
    state.SkipWithError("no module");
    return;
  }
  UpdaterEntity entity;
  entity.init(module.get(), 0, true, false);
  if (bulk) {
    r.device.module.replaceNextReply(0x49, {{0x49, 0x01, 95, 10, 0, 0}});
    if (entity.CheckUEIDataSupport() != qErrNone || entity.CheckPooledPacketsSupport() != qErrNone) {
      state.SkipWithError("no bulk form");
      return;
    }
  }
  NullDisplay display;
  BusyCores cores(busy);
  measure(state, out, [&] {
    uint16 size = 0;
    return entity.TransferPrepare(r.block.data(), r.block.size(), 0, size) == qErrNone &&
           entity.FirmwareTransfer(r.block.data(), r.block.size(), size, display) == qErrNone;
  });
}

uint8 isEcho(const qPacket* p, const void*) { return p->length == 28 && p->data[0] == kEchoCommand; }

// The same number of round trips as the plain transfer's DATA packets, each a packet of
// 28 data bytes out and one back.
void roundTrips(benchmark::State& state, Figures& out, bool busy) {
  qLinkRef id = qLink_CreateTCPIP(loopbackAddress(), rig().device.port);
  if (id == 0 || qLink_Sync(id) != qErrNone) {
    state.SkipWithError("no link");
    qLink_Destroy(&id);
    return;
  }
  PacketPtr request = libPacket(2, {kEchoCommand, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                    14,           15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27});
  const size_t trips = (kImageBytes + 25) / 26;
  BusyCores cores(busy);
  measure(state, out, [&] {
    for (size_t i = 0; i < trips; ++i) {
      qLink_PutPacket(id, request.get());
      qPacket* reply = qLink_AwaitFirst(id, isEcho, nullptr, 1000);
      if (reply == nullptr) return false;
      qPacket_Destroy(&reply);
    }
    return true;
  });
  qLink_Destroy(&id);
}

void BM_RoundTripLimit(benchmark::State& s) { roundTrips(s, gLimit, false); }
void BM_PlainData(benchmark::State& s) { loaderTransfer(s, gPlain, false, false); }
void BM_BulkUei(benchmark::State& s) { loaderTransfer(s, gUei, true, false); }
void BM_RoundTripLimitBusyCores(benchmark::State& s) { roundTrips(s, gLimitBusy, true); }
void BM_PlainDataBusyCores(benchmark::State& s) { loaderTransfer(s, gPlainBusy, false, true); }

void report(const char* name, const Figures& f, const Figures& limit, bool withProcess) {
  if (f.bytesPerSecond <= 0 || limit.bytesPerSecond <= 0) return;
  printf(
      "%s: %.0f bytes/s, round-trip limit %.0f bytes/s, ratio %.2f; CPU per 256 KiB of the calling thread "
      "%.1f ms (limit %.1f ms)",
      name, f.bytesPerSecond, limit.bytesPerSecond, f.bytesPerSecond / limit.bytesPerSecond, f.threadCpuMs,
      limit.threadCpuMs);
  if (withProcess) printf(", of the process %.1f ms (limit %.1f ms)", f.processCpuMs, limit.processCpuMs);
  printf("\n");
}

}  // namespace

BENCHMARK(BM_RoundTripLimit)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainData)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkUei)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTripLimitBusyCores)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDataBusyCores)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report("Firmware transfer, plain DATA (goal ratio >= 0.80)", gPlain, gLimit, true);
  report("Firmware transfer, bulk UEI", gUei, gLimit, true);
  report("Firmware transfer, plain DATA, every core busy", gPlainBusy, gLimitBusy, false);
  return 0;
}
