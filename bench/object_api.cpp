// The object layer's cost on a UEI get, against the simulated device over TCP on
// 127.0.0.1, in one process:
// - 32-bit gets of the serial number through SystemClass (Module, EntityClass, Link);
// - the same request and reply through the link engine alone (qLink_PutPacket and
//   qLink_AwaitFirst), the baseline, in blocks alternating with the first;
// also with every core kept busy by spinning threads. Reported: gets per second,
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

// Time and CPU spent on a number of gets of one kind.
struct Tally {
  int64_t gets = 0;
  double wall = 0, threadCpu = 0, processCpu = 0;
  Figures figures() const {
    if (gets == 0 || wall <= 0) return {};
    return {gets / wall, threadCpu / gets * 1e6, processCpu / gets * 1e6};
  }
};

// Runs block gets of get and adds them to tally; false when one failed.
template <typename Get>
bool runBlock(Tally& tally, int block, Get& get) {
  const double thread0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const double process0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < block; ++i)
    if (!get()) return false;
  tally.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  tally.threadCpu += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
  tally.processCpu += cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - process0;
  tally.gets += block;
  return true;
}

uint8 isSerialReply(const qPacket* p, const void*) {
  return p->length == 7 && p->data[0] == kSystemCommand && p->data[1] == kSerialOption;
}

// Each iteration is a block of gets through SystemClass followed by a block through
// the raw link, so that both meet the same machine load. Both use one engine link.
void alternate(benchmark::State& state, Figures& object, Figures& raw, bool busy) {
  constexpr int kBlock = 100;
  qErr e = qErrUnknown;
  auto module = connectedModule(device().spec(), 2, &e);
  qLinkRef id = qLink_CreateTCPIP(loopbackAddress(), device().port);
  if (e != qErrNone || id == 0) {
    state.SkipWithError("no link");
    qLink_Destroy(&id);
    return;
  }
  SystemClass sys;
  sys.init(module.get(), 0);
  const uint32 expected = device().sim.identity().serial;
  auto objectGet = [&] {
    uint32 serial = 0;
    return sys.getSerialNumber(&serial) == qErrNone && serial == expected;
  };
  PacketPtr request = libPacket(2, {kSystemCommand, 0x40 | kSerialOption, 0x20});
  auto rawGet = [&] {
    qLink_PutPacket(id, request.get());
    qPacket* reply = qLink_AwaitFirst(id, isSerialReply, nullptr, 1000);
    if (reply == nullptr) return false;
    qPacket_Destroy(&reply);
    return true;
  };
  Tally objectTally, rawTally;
  BusyCores cores(busy);
  for (auto _ : state) {
    if (!runBlock(objectTally, kBlock, objectGet) || !runBlock(rawTally, kBlock, rawGet)) {
      state.SkipWithError("get failed");
      break;
    }
  }
  object = objectTally.figures();
  raw = rawTally.figures();
  state.counters["object_gets"] = object.rate;
  state.counters["raw_gets"] = raw.rate;
  state.counters["object_thread_cpu_us"] = object.threadCpuUs;
  qLink_Destroy(&id);
}

void BM_AlternatingGets(benchmark::State& state) { alternate(state, gObject, gRaw, false); }
void BM_AlternatingGetsBusyCores(benchmark::State& state) { alternate(state, gObjectBusy, gRawBusy, true); }

void report(const char* name, const Figures& object, const Figures& raw, bool withProcess) {
  if (object.rate <= 0 || raw.rate <= 0) return;
  printf(
      "%s: SystemClass %.0f gets/s, raw link %.0f/s, ratio %.2f (target >= 0.80); "
      "CPU per get of the calling thread %.1f us (raw %.1f us)",
      name, object.rate, raw.rate, object.rate / raw.rate, object.threadCpuUs, raw.threadCpuUs);
  // With the spinners running the process figure is theirs.
  if (withProcess) printf(", of the process %.1f us (raw %.1f us)", object.processCpuUs, raw.processCpuUs);
  printf("\n");
}

}  // namespace

BENCHMARK(BM_AlternatingGets)->MinTime(4.0)->UseRealTime();
BENCHMARK(BM_AlternatingGetsBusyCores)->MinTime(4.0)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  report("UEI 32-bit gets", gObject, gRaw, true);
  report("UEI 32-bit gets, every core busy", gObjectBusy, gRawBusy, false);
  return 0;
}
