// Link engine against the device simulator over TCP on 127.0.0.1:
// - round trips of a one-packet request and its one-packet reply through the engine,
//   against two plain clients of the same bytes with the same simulator: one blocking
//   in read(), one spinning briefly on non-blocking reads before it blocks in poll();
//   each on an idle machine and with one busy process per core; the three take turns
//   in slices of 100 ms, so that other work on the machine weighs on them alike;
// - round trips per second and process CPU time per round trip for each, and the
//   ratios engine/plain;
// - the CPU time an idle running TCP link and an idle serial link use over 5 s,
//   against the process with the simulator alone over the same time.
//
// Fairness: each client has its own simulator in a child process forked before any
// thread exists, and the busy processes are children too, so the process CPU time
// measured here (CLOCK_PROCESS_CPUTIME_ID around each slice) is the client's alone: the
// engine's caller and pipe threads, or the plain client's one thread. The other
// clients are idle during a slice (the engine's pipes park, a plain socket is not read).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "CpuHogs.h"
#include "DeviceSimulator.h"
#include "LinkFixtures.h"
#include "loopback.h"
#include "qLink.h"

using namespace vxsim;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kEcho = 0x10;
const SimPacket kRequest = makePacket(2, {kEcho, 0x41, 0x00});
constexpr size_t kReplyBytes = 6;  // address, length, 4 data bytes

// Each client runs kRounds slices of kSlice, in turn with the others (6 s per load).
constexpr auto kSlice = std::chrono::milliseconds(100);
constexpr int kRounds = 20;
constexpr auto kSpinBeforePoll = std::chrono::microseconds(200);
constexpr int kReplyTimeoutMs = 1000;

enum Client { kBlocking, kSpinning, kEngine, kClients };
enum Load { kIdle, kBusy, kLoads };
const char* const kClientNames[kClients] = {"plain blocking", "plain spinning", "engine"};
const char* const kLoadNames[kLoads] = {"idle", "busy"};

struct Figures {
  double rate = 0;        // round trips per second
  double cpuPerRtUs = 0;  // process CPU per round trip
};
Figures gFigures[kClients][kLoads];
double gIdleBaseline = -1, gIdleTcp = -1, gIdleSerial = -1;

// One echo device per client (a simulator serves one connection at a time), each in
// a child process forked while this process has one thread.
struct SimulatorProcess {
  uint16_t port = 0;
  pid_t pid = -1;
  int hold = -1;  // the child exits when this pipe closes
};
SimulatorProcess gSims[kClients];

SimulatorProcess startSimulatorProcess() {
  SimulatorProcess started;
  int portPipe[2], holdPipe[2];
  if (pipe(portPipe) != 0) return started;
  if (pipe(holdPipe) != 0) {
    close(portPipe[0]);
    close(portPipe[1]);
    return started;
  }
  started.pid = fork();
  if (started.pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (const SimulatorProcess& earlier : gSims)
      if (earlier.hold >= 0) close(earlier.hold);  // or that one would never see its end
    close(portPipe[0]);
    close(holdPipe[1]);
    DeviceSimulator sim;
    sim.onCommand(kEcho, [](DeviceSimulator& s, const SimPacket& p) {
      s.send(makePacket(s.identity().address, {kEcho, p.data[1], 0, 1}));
    });
    uint16_t port = sim.listenTcp();
    if (write(portPipe[1], &port, sizeof port) != sizeof port) _exit(1);
    char c;
    while (read(holdPipe[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(portPipe[1]);
  close(holdPipe[0]);
  started.hold = holdPipe[1];
  if (started.pid < 0) {
    close(started.hold);
    started.hold = -1;
  } else if (read(portPipe[0], &started.port, sizeof started.port) != sizeof started.port) {
    started.port = 0;
  }
  close(portPipe[0]);
  return started;
}

void stopSimulatorProcess(SimulatorProcess& sim) {
  if (sim.pid <= 0) return;
  close(sim.hold);
  waitpid(sim.pid, nullptr, 0);
  sim.pid = -1;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

uint8 isEchoReply(const qPacket* p, const void*) { return p->length == 4 && p->data[0] == kEcho; }

// Through the engine: put the request, await the reply.
class EngineClient {
 public:
  explicit EngineClient(uint16_t port) : id_(qLink_CreateTCPIP(loopbackAddress(), port)) {
    if (id_ != 0 && qLink_Sync(id_) != qErrNone) qLink_Destroy(&id_);
  }
  ~EngineClient() { qLink_Destroy(&id_); }
  EngineClient(const EngineClient&) = delete;
  EngineClient& operator=(const EngineClient&) = delete;
  bool ok() const { return id_ != 0 && request_ != nullptr; }

  bool roundTrip() {
    qLink_PutPacket(id_, request_.get());
    qPacket* reply = qLink_AwaitFirst(id_, isEchoReply, nullptr, kReplyTimeoutMs);
    if (reply == nullptr) return false;
    qPacket_Destroy(&reply);
    return true;
  }

 private:
  qLinkRef id_;
  PacketPtr request_ = libPacket(2, {kEcho, 0x41, 0x00});
};

// The same bytes over a plain TCP socket; spinFor > 0 makes the spinning client, which
// reads without blocking for up to spinFor before it blocks in poll().
class PlainClient {
 public:
  PlainClient(uint16_t port, Clock::duration spinFor)
      : fd_(vxtest::ConnectLoopback(port)), spinFor_(spinFor) {
    if (fd_ < 0) return;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const timeval bound{kReplyTimeoutMs / 1000, kReplyTimeoutMs % 1000 * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);  // a lost reply fails
  }
  ~PlainClient() {
    if (fd_ >= 0) close(fd_);
  }
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;
  bool ok() const { return fd_ >= 0; }

  bool roundTrip() {
    if (write(fd_, request_.data(), request_.size()) != static_cast<ssize_t>(request_.size())) return false;
    uint8_t reply[kReplyBytes];
    size_t got = 0;
    const Clock::time_point spinUntil = Clock::now() + spinFor_;
    while (got < sizeof reply) {
      ssize_t n = spinFor_ > Clock::duration::zero()
                      ? recv(fd_, reply + got, sizeof reply - got, MSG_DONTWAIT)
                      : read(fd_, reply + got, sizeof reply - got);
      if (n > 0) {
        got += static_cast<size_t>(n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
      if (Clock::now() < spinUntil) {
        __builtin_ia32_pause();
        continue;
      }
      pollfd entry{fd_, POLLIN, 0};
      if (poll(&entry, 1, kReplyTimeoutMs) <= 0) return false;
    }
    return true;
  }

 private:
  int fd_;
  Clock::duration spinFor_;
  const Bytes request_ = kRequest.wire();
};

struct Tally {
  int64_t done = 0;
  double wall = 0, cpu = 0;
};

// Round trips of one client for one slice, added to its tally; false on a failure.
template <typename ClientT>
bool runSlice(ClientT& client, Tally& tally) {
  const double cpu0 = vxtest::ProcessCpuSeconds();
  const Clock::time_point t0 = Clock::now(), end = t0 + kSlice;
  bool ok = true;
  while (ok && Clock::now() < end) {
    ok = client.roundTrip();
    if (ok) ++tally.done;
  }
  tally.wall += seconds(Clock::now() - t0);
  tally.cpu += vxtest::ProcessCpuSeconds() - cpu0;
  return ok;
}

// The three clients take turns in short slices, so that the other work on the machine
// weighs on each of them alike and their ratios hold within the run.
void BM_RoundTrips(benchmark::State& state) {
  const Load load = state.range(0) != 0 ? kBusy : kIdle;
  PlainClient blocking(gSims[kBlocking].port, Clock::duration::zero());
  PlainClient spinning(gSims[kSpinning].port, kSpinBeforePoll);
  EngineClient engine(gSims[kEngine].port);
  if (!blocking.ok() || !spinning.ok() || !engine.ok()) {
    state.SkipWithError("no connection");
    return;
  }
  vxtest::CpuHogs hogs(load == kBusy);
  Tally tally[kClients];
  bool ok = true;
  for (auto _ : state)
    for (int round = 0; ok && round < kRounds; ++round)
      ok = runSlice(blocking, tally[kBlocking]) && runSlice(spinning, tally[kSpinning]) &&
           runSlice(engine, tally[kEngine]);
  if (!ok) {
    state.SkipWithError("reply missing");
    return;
  }
  static const char* const kKeys[kClients] = {"blocking", "spinning", "engine"};
  for (int c = 0; c < kClients; ++c) {
    if (tally[c].done == 0) continue;
    gFigures[c][load] = {tally[c].done / tally[c].wall, tally[c].cpu / tally[c].done * 1e6};
    state.counters[std::string(kKeys[c]) + "_rt_per_s"] = gFigures[c][load].rate;
    state.counters[std::string(kKeys[c]) + "_cpu_us"] = gFigures[c][load].cpuPerRtUs;
  }
}

// Share of one core the process uses over 5 s of idling.
double idleCoreShare() {
  double cpu0 = vxtest::ProcessCpuSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  return (vxtest::ProcessCpuSeconds() - cpu0) / seconds(Clock::now() - t0);
}

void reportIdle(benchmark::State& state, double share) { state.counters["core_percent"] = share * 100.0; }

void BM_IdleBaseline(benchmark::State& state) {
  DeviceSimulator sim;
  sim.listenTcp();
  for (auto _ : state) gIdleBaseline = idleCoreShare();
  reportIdle(state, gIdleBaseline);
}

void BM_IdleTcpLink(benchmark::State& state) {
  DeviceSimulator sim;
  uint16_t port = sim.listenTcp(0x7F000002);
  qLinkRef id = qLink_CreateTCPIP(loopbackAddress(2), port);
  if (id == 0 || qLink_Sync(id) != qErrNone) {
    state.SkipWithError("no link");
    qLink_Destroy(&id);
    return;
  }
  for (auto _ : state) gIdleTcp = idleCoreShare();
  reportIdle(state, gIdleTcp);
  qLink_Destroy(&id);
}

void BM_IdleSerialLink(benchmark::State& state) {
  DeviceSimulator sim;
  std::string path = sim.openPty();
  qLinkRef id = qLink_CreateSerial(0x5E41A1, path.c_str(), 115200);
  if (id == 0 || qLink_Sync(id) != qErrNone) {
    state.SkipWithError("no link");
    qLink_Destroy(&id);
    return;
  }
  for (auto _ : state) gIdleSerial = idleCoreShare();
  reportIdle(state, gIdleSerial);
  qLink_Destroy(&id);
}

void printRoundTrips() {
  printf("round trips (load: idle, or one busy process per core):\n");
  printf("  %-16s %-5s %12s %14s\n", "client", "load", "rt/s", "cpu us/rt");
  for (int load = 0; load < kLoads; ++load)
    for (int client = 0; client < kClients; ++client)
      printf("  %-16s %-5s %12.0f %14.1f\n", kClientNames[client], kLoadNames[load],
             gFigures[client][load].rate, gFigures[client][load].cpuPerRtUs);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  for (int load = 0; load < kLoads; ++load) {
    const Figures& e = gFigures[kEngine][load];
    const Figures& b = gFigures[kBlocking][load];
    const Figures& s = gFigures[kSpinning][load];
    printf(
        "  %s: engine/blocking %.2f (target >= %.1f), engine/spinning %.2f, "
        "cpu engine/blocking %.2f (target <= 2), cpu engine/spinning %.2f\n",
        kLoadNames[load], ratio(e.rate, b.rate), load == kIdle ? 0.8 : 0.5, ratio(e.rate, s.rate),
        ratio(e.cpuPerRtUs, b.cpuPerRtUs), ratio(e.cpuPerRtUs, s.cpuPerRtUs));
  }
}

}  // namespace

BENCHMARK(BM_RoundTrips)->ArgName("busy")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();
BENCHMARK(BM_IdleBaseline)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleTcpLink)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleSerialLink)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  // Before any thread, so that each child is a single-threaded process.
  for (SimulatorProcess& sim : gSims) sim = startSimulatorProcess();
  for (const SimulatorProcess& sim : gSims)
    if (sim.port == 0) {
      fprintf(stderr, "bench_qLink: no simulator process\n");
      return 1;
    }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (SimulatorProcess& sim : gSims) stopSimulatorProcess(sim);
  printRoundTrips();
  if (gIdleBaseline >= 0) {
    printf("idle over 5 s, share of one core: simulator alone %.3f%%", gIdleBaseline * 100);
    if (gIdleTcp >= 0) printf(", TCP link %.3f%%", gIdleTcp * 100);
    if (gIdleSerial >= 0) printf(", serial link %.3f%%", gIdleSerial * 100);
    printf(" (target <= 0.5%% per link)\n");
  }
  return 0;
}
