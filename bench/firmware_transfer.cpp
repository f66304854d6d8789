// The firmware loader's transfer of a 256 KiB firmware block to the simulated loader
// over TCP on 127.0.0.1, in one process:
// - plain DATA packets (26 bytes each, every one answered), with SUM and WRITE per piece;
// - the bulk UEI form (one byte-array set per piece) with pooled sending;
// - the baseline, interleaved with the plain form in one loop: its stop-and-wait ceiling,
//   as many round trips through the link engine alone as the transfer made exchanges
//   (DATA packets, and PREPARE, SUM and WRITE per 4 KiB piece), request and reply of
//   28 data bytes;
// the plain form and the baseline also with every core kept busy. Reported: bytes per
// second, the ratio of plain to its ceiling (goal >= 0.95 idle), and CPU time per
// transfer of the calling thread and of the process (the simulator's thread included).
#include <time.h>

#include <algorithm>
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
  double medianRatio = 0;  // of the iterations, transfer to its ceiling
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

// One side of the interleaved run: wall time, CPU clocks and transfers, summed.
struct Side {
  double wall = 0, thread = 0, process = 0, last = 0;  // last: wall time of the latest run
  int64_t done = 0;
  template <typename Body>
  bool run(Body body) {
    const double thread0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto t0 = std::chrono::steady_clock::now();
    bool ok = body();
    last = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    wall += last;
    thread += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
    process += cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
    ++done;
    return ok;
  }
  Figures figures() const {
    if (done == 0 || wall <= 0) return {};
    return {done * static_cast<double>(kImageBytes) / wall, thread / done * 1e3, process / done * 1e3};
  }
};

uint8 isEcho(const qPacket* p, const void*) { return p->length == 28 && p->data[0] == kEchoCommand; }

int sExchanges(const SimLoader::Counts& c) {
  return c.init + c.prepare + c.data + c.dataUei + c.sum + c.write;
}

// Each iteration: one transfer of kImageBytes, then (plain form only) its stop-and-wait
// ceiling on the same link: as many round trips as the transfer made exchanges (DATA,
// and PREPARE, SUM and WRITE per piece), each a packet of 28 data bytes out and one back.
void loaderTransfer(benchmark::State& state, Figures& out, Figures* ceiling, bool bulk, bool busy) {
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
  qLinkRef id = 0;  // the module's link, one more use
  if (ceiling != nullptr) {
    id = qLink_CreateTCPIP(loopbackAddress(), r.device.port);
    if (id == 0) {
      state.SkipWithError("no link");
      return;
    }
  }
  PacketPtr request = libPacket(2, {kEchoCommand, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                                    14,           15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27});
  NullDisplay display;
  BusyCores cores(busy);
  Side transfer, limit;
  std::vector<double> ratios;  // per iteration: a burst of load elsewhere spoils one, not all
  for (auto _ : state) {
    const int before = sExchanges(r.loader.counts());
    bool ok = transfer.run([&] {
      uint16 size = 0;
      return entity.TransferPrepare(r.block.data(), r.block.size(), 0, size) == qErrNone &&
             entity.FirmwareTransfer(r.block.data(), r.block.size(), size, display) == qErrNone;
    });
    const int trips = sExchanges(r.loader.counts()) - before;
    if (ok && ceiling != nullptr)
      ok = limit.run([&] {
        for (int i = 0; i < trips; ++i) {
          qLink_PutPacket(id, request.get());
          qPacket* reply = qLink_AwaitFirst(id, isEcho, nullptr, 1000);
          if (reply == nullptr) return false;
          qPacket_Destroy(&reply);
        }
        return true;
      });
    if (!ok) {
      state.SkipWithError("transfer failed");
      break;
    }
    if (ceiling != nullptr) ratios.push_back(limit.last / transfer.last);
  }
  if (id != 0) qLink_Destroy(&id);
  out = transfer.figures();
  state.counters["bytes_per_s"] = out.bytesPerSecond;
  state.counters["thread_cpu_ms"] = out.threadCpuMs;
  if (ceiling == nullptr) return;
  *ceiling = limit.figures();
  if (ceiling->bytesPerSecond > 0) state.counters["ratio"] = out.bytesPerSecond / ceiling->bytesPerSecond;
  if (ratios.empty()) return;
  std::sort(ratios.begin(), ratios.end());
  out.medianRatio = ratios[ratios.size() / 2];
  state.counters["median_ratio"] = out.medianRatio;
}

void BM_PlainData(benchmark::State& s) { loaderTransfer(s, gPlain, &gLimit, false, false); }
void BM_BulkUei(benchmark::State& s) { loaderTransfer(s, gUei, nullptr, true, false); }
void BM_PlainDataBusyCores(benchmark::State& s) { loaderTransfer(s, gPlainBusy, &gLimitBusy, false, true); }

void report(const char* name, const Figures& f, const Figures& limit, bool withProcess) {
  if (f.bytesPerSecond <= 0 || limit.bytesPerSecond <= 0) return;
  printf(
      "%s: %.0f bytes/s, stop-and-wait ceiling %.0f bytes/s, ratio %.3f; CPU per 256 KiB of the calling "
      "thread %.1f ms (ceiling %.1f ms)",
      name, f.bytesPerSecond, limit.bytesPerSecond, f.bytesPerSecond / limit.bytesPerSecond, f.threadCpuMs,
      limit.threadCpuMs);
  if (withProcess) printf(", of the process %.1f ms (ceiling %.1f ms)", f.processCpuMs, limit.processCpuMs);
  if (f.medianRatio > 0) printf("; median ratio of the iterations %.3f", f.medianRatio);
  printf("\n");
}

}  // namespace

BENCHMARK(BM_PlainData)->MinTime(4.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkUei)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDataBusyCores)->MinTime(4.0)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report("Firmware transfer, plain DATA (goal ratio >= 0.95)", gPlain, gLimit, true);
  report("Firmware transfer, bulk UEI", gUei, gLimit, true);
  report("Firmware transfer, plain DATA, every core busy", gPlainBusy, gLimitBusy, false);
  return 0;
}
