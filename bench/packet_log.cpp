// Packet logging's cost on a link: echo round trips through Link (sendPacket, then
// receivePacket of the reply) with packet logging on, against the same round trips on a
// link without it, in the same run:
// - round trips per second and process CPU time per round trip for each, and the ratio
//   logging on / logging off (goal >= 0.9);
// - each on an idle machine and with one busy process per core.
//
// Fairness: each link has its own simulator in a child process forked before any thread
// exists, and the busy processes are children too, so the process CPU time measured
// here (CLOCK_PROCESS_CPUTIME_ID around each slice) is the client's: the caller, the two
// pipe threads and, with logging on, the logger thread writing the file. The two links
// take turns in slices of 100 ms, so other work on the machine weighs on them alike;
// the logger of the logging link keeps waiting (5 ms pauses) during the other's slices.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "CpuHogs.h"
#include "DeviceSimulator.h"
#include "Link.h"
#include "ModuleFixtures.h"
#include "ScratchDir.h"

using namespace vxsim;
using namespace Quendrix::Vexilonix;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kEcho = 0x10;
constexpr auto kSlice = std::chrono::milliseconds(100);
constexpr int kRounds = 20;

enum Side { kOff, kOn, kSides };
enum Load { kIdle, kBusy, kLoads };
const char* const kSideNames[kSides] = {"logging off", "logging on"};
const char* const kLoadNames[kLoads] = {"idle", "busy"};

struct Figures {
  double rate = 0;        // round trips per second
  double cpuPerRtUs = 0;  // process CPU per round trip
};
Figures gFigures[kSides][kLoads];

// An echo device in a child process; it ends when the pipe to it closes.
struct SimulatorProcess {
  uint16_t port = 0;
  pid_t pid = -1;
  int hold = -1;
};
SimulatorProcess gSims[kSides];

// 127.0.0.1 and 127.0.0.2: links to one address share one engine link, whatever the port.
uint8_t sLastOctet(int side) { return static_cast<uint8_t>(side + 1); }

SimulatorProcess startSimulator(int side) {
  SimulatorProcess s;
  int portPipe[2], holdPipe[2];
  if (pipe(portPipe) != 0 || pipe(holdPipe) != 0) return s;
  s.pid = fork();
  if (s.pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (const SimulatorProcess& other : gSims)
      if (other.hold >= 0) close(other.hold);
    close(holdPipe[1]);
    DeviceSimulator sim;
    sim.onCommand(kEcho, [](DeviceSimulator& d, const SimPacket& p) { d.send(SimPacket{2, p.data}); });
    uint16_t port = sim.listenTcp(0x7F000000u | sLastOctet(side));
    if (write(portPipe[1], &port, sizeof port) != sizeof port) _exit(1);
    char c;
    while (read(holdPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(holdPipe[0]);
  s.hold = holdPipe[1];
  if (s.pid < 0 || read(portPipe[0], &s.port, sizeof s.port) != sizeof s.port) s.port = 0;
  close(portPipe[0]);
  close(portPipe[1]);
  return s;
}

std::unique_ptr<Link> connectLink(int side) {
  auto link = std::make_unique<Link>("Link");
  link->setConfig(plainConfig());
  link->setLinkSpecifier(tcpSpec(gSims[side].port, sLastOctet(side)));
  if (link->connect() != qErrNone) return nullptr;
  return link;
}

bool roundTrip(Link& link, uint16_t n) {
  const uint8 data[2] = {static_cast<uint8>(n >> 8), static_cast<uint8>(n)};
  if (link.sendPacket(2, kEcho, 2, data) != qErrNone) return false;
  const uint8 match[3] = {kEcho, data[0], data[1]};
  uint8 length = 3;
  uint8 out[qPACKET_MAX_DATA];
  return link.receivePacket(2, match, &length, out) == qErrNone;
}

void BM_RoundTrips(benchmark::State& state) {
  const Load load = state.range(0) ? kBusy : kIdle;
  ScratchDir dir;
  std::unique_ptr<Link> links[kSides] = {connectLink(kOff), connectLink(kOn)};
  if (!links[kOff] || !links[kOn] || links[kOn]->enablePacketLog(dir.at("bench.log").c_str()) != qErrNone) {
    state.SkipWithError("no link to the simulators");
    return;
  }
  vxtest::CpuHogs hogs(load == kBusy);
  long trips[kSides] = {};
  double cpu[kSides] = {}, wall[kSides] = {};
  uint16_t n = 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      for (int side = 0; side < kSides; ++side) {
        const Clock::time_point start = Clock::now();
        const double cpuStart = vxtest::ProcessCpuSeconds();
        while (Clock::now() - start < kSlice) {
          if (!roundTrip(*links[side], n++)) {
            state.SkipWithError("round trip failed");
            return;
          }
          ++trips[side];
        }
        cpu[side] += vxtest::ProcessCpuSeconds() - cpuStart;
        wall[side] += std::chrono::duration<double>(Clock::now() - start).count();
      }
    }
  }
  links[kOn]->disablePacketLog();
  // The logger kept up when the file holds two lines per round trip (and the START).
  std::string text = ScratchDir::read(dir.at("bench.log"));
  state.counters["log_lines_per_rt"] =
      static_cast<double>(std::count(text.begin(), text.end(), '\n')) / trips[kOn];
  for (int side = 0; side < kSides; ++side) {
    gFigures[side][load].rate = trips[side] / wall[side];
    gFigures[side][load].cpuPerRtUs = cpu[side] / trips[side] * 1e6;
  }
  state.counters["on_off_ratio"] = gFigures[kOn][load].rate / gFigures[kOff][load].rate;
  state.counters["cpu_us_per_rt_on"] = gFigures[kOn][load].cpuPerRtUs;
  state.counters["cpu_us_per_rt_off"] = gFigures[kOff][load].cpuPerRtUs;
}

}  // namespace

BENCHMARK(BM_RoundTrips)->ArgName("busy")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();

int main(int argc, char** argv) {
  for (int side = 0; side < kSides; ++side) gSims[side] = startSimulator(side);
  for (const SimulatorProcess& s : gSims) {
    if (s.port == 0) {
      fprintf(stderr, "bench_packet_log: no simulator process\n");
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (SimulatorProcess& s : gSims) {
    close(s.hold);
    waitpid(s.pid, nullptr, 0);
  }
  printf("round trips through Link (load: idle, or one busy process per core):\n");
  printf("  %-12s %-5s %12s %14s\n", "link", "load", "rt/s", "cpu us/rt");
  for (int load = 0; load < kLoads; ++load)
    for (int side = 0; side < kSides; ++side)
      printf("  %-12s %-5s %12.0f %14.1f\n", kSideNames[side], kLoadNames[load], gFigures[side][load].rate,
             gFigures[side][load].cpuPerRtUs);
  for (int load = 0; load < kLoads; ++load)
    if (gFigures[kOff][load].rate > 0)
      printf("  %s: logging on/off %.2f (goal >= 0.9)\n", kLoadNames[load],
             gFigures[kOn][load].rate / gFigures[kOff][load].rate);
  return 0;
}
