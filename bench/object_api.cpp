// The object layer's cost on a UEI get, against the simulated device over TCP on
// 127.0.0.1, in one process:
// - 32-bit gets of the serial number through SystemClass (Module, EntityClass, Link);
// - the same request and reply through the link engine alone (qLink_PutPacket and
//   qLink_AwaitFirst), the baseline;
// each also with every core kept busy by spinning threads. Reported: gets per second,
// the ratio of the two, and the CPU time per get of the calling thread and of the
// whole process (the simulator's thread included).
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
#include "SystemClass.h"
#include "qLink.h"

using namespace vxsim;
using namespace Quendrix::Vexilonix;

namespace {

constexpr uint8_t kSerialOption = 9;

struct Figures {
  double rate = 0;
  double threadCpuUs = 0;
  double processCpuUs = 0;
};
Figures gObject, gRaw, gObjectBusy, gRawBusy;

SimDevice& device() {
  static SimDevice dev(Transport::Tcp);
  return dev;
}

using vxbench::BusyCores;
using vxbench::cpuSeconds;

// Runs one get per iteration and records the figures.
template <typename Get>
void measure(benchmark::State& state, Figures& out, Get get) {
  int64_t done = 0;
  const double thread0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!get()) {
      state.SkipWithError("get failed");
      break;
    }
    ++done;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (done == 0) return;
  out.rate = done / wall;
  out.threadCpuUs = (cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread0) / done * 1e6;
  out.processCpuUs = (cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0) / done * 1e6;
  state.counters["gets"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  state.counters["thread_cpu_us"] = out.threadCpuUs;
}

void objectGets(benchmark::State& state, Figures& out, bool busy) {
  qErr e = qErrUnknown;
  auto module = connectedModule(device().spec(), 2, &e);
  if (e != qErrNone) {
    state.SkipWithError("no module");
    return;
  }
  SystemClass sys;
  sys.init(module.get(), 0);
  const uint32 expected = device().sim.identity().serial;
  BusyCores cores(busy);
  measure(state, out, [&] {
    uint32 serial = 0;
    return sys.getSerialNumber(&serial) == qErrNone && serial == expected;
  });
}

uint8 isSerialReply(const qPacket* p, const void*) {
  return p->length == 7 && p->data[0] == kSystemCommand && p->data[1] == kSerialOption;
}

void rawGets(benchmark::State& state, Figures& out, bool busy) {
  qLinkRef id = qLink_CreateTCPIP(loopbackAddress(), device().port);
  if (id == 0 || qLink_Sync(id) != qErrNone) {
    state.SkipWithError("no link");
    qLink_Destroy(&id);
    return;
  }
  PacketPtr request = libPacket(2, {kSystemCommand, 0x40 | kSerialOption, 0x20});
  BusyCores cores(busy);
  measure(state, out, [&] {
    qLink_PutPacket(id, request.get());
    qPacket* reply = qLink_AwaitFirst(id, isSerialReply, nullptr, 1000);
    if (reply == nullptr) return false;
    qPacket_Destroy(&reply);
    return true;
  });
  qLink_Destroy(&id);
}

void BM_RawLinkGet(benchmark::State& state) { rawGets(state, gRaw, false); }
void BM_SystemClassGet(benchmark::State& state) { objectGets(state, gObject, false); }
void BM_RawLinkGetBusyCores(benchmark::State& state) { rawGets(state, gRawBusy, true); }
void BM_SystemClassGetBusyCores(benchmark::State& state) { objectGets(state, gObjectBusy, true); }

void report(const char* name, const Figures& object, const Figures& raw, bool withProcess) {
  if (object.rate <= 0 || raw.rate <= 0) return;
  printf("%s: SystemClass %.0f gets/s, raw link %.0f/s, ratio %.2f (target >= 0.80); "
         "CPU per get of the calling thread %.1f us (raw %.1f us)",
         name, object.rate, raw.rate, object.rate / raw.rate, object.threadCpuUs, raw.threadCpuUs);
  // With the spinners running the process figure is theirs.
  if (withProcess)
    printf(", of the process %.1f us (raw %.1f us)", object.processCpuUs, raw.processCpuUs);
  printf("\n");
}

}  // namespace

BENCHMARK(BM_RawLinkGet)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SystemClassGet)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RawLinkGetBusyCores)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SystemClassGetBusyCores)->MinTime(2.0)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report("UEI 32-bit gets", gObject, gRaw, true);
  report("UEI 32-bit gets, every core busy", gObjectBusy, gRawBusy, false);
  return 0;
}
