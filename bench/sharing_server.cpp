// UEI round trips through the sharing server against a direct link, same device:
// - one device simulator behind the USB node (the kernel driver's character device on
//   a pty); a direct USB link to it, and the same USB link shared through a server with
//   a client link to that server, as a process would reach it;
// - each round trip puts a UEI get {2, [0x10, 0x41, 0]} and waits for its reply;
// - the two clients take turns in slices of 100 ms (20 each), so that other work on the
//   machine weighs on them alike; the one not measured is idle (the server's actors
//   park in their pollers);
// - round trips per second and process CPU time per round trip (every thread: the
//   caller, the link pipes, the server's actors, the messaging library's I/O threads and
//   the simulator, which does the same work for both), idle and with one busy process
//   per core; the ratio shared/direct (goal >= 0.5).
// Needs root (the USB node in /dev, a network namespace of its own for the server's
// discovery ports).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "CpuHogs.h"
#include "DeviceSimulator.h"
#include "OwnNetwork.h"
#include "qLink.h"

using namespace vxsim;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kAddress = 2;
constexpr uint8_t kEcho = 0x10;
constexpr uint8_t kModel = 13;
constexpr auto kSlice = std::chrono::milliseconds(100);
constexpr int kRounds = 20;
constexpr uint64 kReplyTimeoutMs = 1000;

enum Client { kDirect, kShared, kClients };
enum Load { kIdle, kBusy, kLoads };
const char* const kClientNames[kClients] = {"direct USB link", "through server"};
const char* const kLoadNames[kLoads] = {"idle", "busy"};

struct Figures {
  double rate = 0;
  double cpuPerRtUs = 0;
};
Figures gFigures[kClients][kLoads];
bool gFailed = false;

qLinkRef gLinks[kClients] = {0, 0};

bool roundTrip(qLinkRef link, qPacket* request) {
  if (qLink_PutPacket(link, request) != qErrNone) return false;
  qPacket* reply = qLink_AwaitPacket(link, kReplyTimeoutMs);
  if (reply == nullptr) return false;
  qPacket_Destroy(&reply);
  return true;
}

void BM_Turns(benchmark::State& state) {
  const Load load = static_cast<Load>(state.range(0));
  const uint8 data[] = {kEcho, 0x41, 0};
  qPacket* request = qPacket_CreateWithData(kAddress, sizeof data, data);
  for (auto _ : state) {
    vxtest::CpuHogs hogs(load == kBusy);
    long trips[kClients] = {};
    double cpu[kClients] = {};
    double wall[kClients] = {};
    for (int round = 0; round < kRounds && !gFailed; ++round) {
      for (int c = 0; c < kClients && !gFailed; ++c) {
        const double cpu0 = vxtest::ProcessCpuSeconds();
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = start + kSlice;
        while (Clock::now() < end) {
          if (!roundTrip(gLinks[c], request)) {
            gFailed = true;
            break;
          }
          ++trips[c];
        }
        wall[c] += std::chrono::duration<double>(Clock::now() - start).count();
        cpu[c] += vxtest::ProcessCpuSeconds() - cpu0;
      }
    }
    for (int c = 0; c < kClients; ++c) {
      gFigures[c][load].rate = trips[c] / wall[c];
      gFigures[c][load].cpuPerRtUs = trips[c] > 0 ? cpu[c] / trips[c] * 1e6 : 0;
      state.counters[c == kDirect ? "direct_rt/s" : "shared_rt/s"] = gFigures[c][load].rate;
    }
  }
  qPacket_Destroy(&request);
  if (gFailed) state.SkipWithError("a round trip got no reply");
}
BENCHMARK(BM_Turns)->Arg(kIdle)->Arg(kBusy)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  std::string network = vxtest::EnterOwnNetworkNamespace();
  if (!network.empty()) {
    fprintf(stderr, "bench_sharing_server: %s\n", network.c_str());
    return 1;
  }
  const uint32_t serial = 0x5B000000u | (static_cast<uint32_t>(getpid()) & 0xFFFFFF);
  DeviceSimulator sim(DeviceSimulator::Identity{.address = kAddress, .serial = serial, .model = kModel});
  if (sim.attachUsbNode().empty()) {
    fprintf(stderr, "bench_sharing_server: needs root to publish /dev/vexilonix.*\n");
    return 1;
  }
  sim.onCommand(3, [](DeviceSimulator& s, const SimPacket& p) {
    if (p.data.size() == 3) s.send({kAddress, {3, 0x48, 0x20, kModel}});
  });
  sim.onCommand(kEcho, [](DeviceSimulator& s, const SimPacket&) {
    s.send({kAddress, {kEcho, 0x41, 0, 0x2A}});
  });
  // The direct link first; the server then shares that same USB link.
  gLinks[kDirect] = qLink_CreateUSB(serial);
  uint16 port = 0;
  uint32 networkInterface = 0;
  gLinks[kShared] = qLink_CreateServer(serial, &port, &networkInterface, true);
  if (gLinks[kDirect] == 0 || gLinks[kShared] == 0) {
    fprintf(stderr, "bench_sharing_server: links could not be made\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printf("UEI round trips, %d slices of %lld ms each, taking turns:\n", kRounds,
         static_cast<long long>(kSlice.count()));
  printf("  %-16s %-5s %12s %14s\n", "client", "load", "rt/s", "cpu us/rt");
  for (int load = 0; load < kLoads; ++load)
    for (int c = 0; c < kClients; ++c)
      printf("  %-16s %-5s %12.0f %14.1f\n", kClientNames[c], kLoadNames[load], gFigures[c][load].rate,
             gFigures[c][load].cpuPerRtUs);
  for (int load = 0; load < kLoads; ++load) {
    double direct = gFigures[kDirect][load].rate;
    printf("  %s: through server/direct %.2f (goal >= 0.5)\n", kLoadNames[load],
           direct > 0 ? gFigures[kShared][load].rate / direct : 0.0);
  }
  qLink_Destroy(&gLinks[kShared]);
  qLink_Destroy(&gLinks[kDirect]);
  return gFailed ? 1 : 0;
}
