// Link engine against the device simulator over TCP on 127.0.0.1:
// - round trips of a one-packet request and its one-packet reply through the engine,
//   against two plain clients of the same bytes with the same simulator: one blocking
//   in read(), one spinning briefly on non-blocking reads before it blocks in poll();
//   each on an idle machine and with one busy process per core;
// - round trips per second and process CPU time per round trip for each, and the
//   ratios engine/plain;
// - the CPU time an idle running TCP link and an idle serial link use over 5 s,
//   against the process with the simulator alone over the same time.
//
// Fairness: the round-trip simulator runs in a child process forked before any thread
// exists, and the busy processes are children too, so the process CPU time measured
// here (CLOCK_PROCESS_CPUTIME_ID around the measured loop) is the client's alone: the
// engine's caller and pipe threads, or the plain client's one thread.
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
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "DeviceSimulator.h"
#include "loopback.h"
#include "LinkFixtures.h"
#include "qLink.h"

using namespace vxsim;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kEcho = 0x10;
const SimPacket kRequest = makePacket(2, {kEcho, 0x41, 0x00});
constexpr size_t kReplyBytes = 6;  // address, length, 4 data bytes

constexpr auto kMeasureTime = std::chrono::milliseconds(2000);
constexpr auto kSpinBeforePoll = std::chrono::microseconds(200);
constexpr int kReplyTimeoutMs = 1000;
constexpr unsigned kHogLifetimeS = 120;  // a hog outlives no benchmark run, even orphaned

enum Client { kBlocking, kSpinning, kEngine, kClients };
enum Load { kIdle, kBusy, kLoads };
const char* const kClientNames[kClients] = {"plain blocking", "plain spinning", "engine"};
const char* const kLoadNames[kLoads] = {"idle", "busy"};

struct Figures {
  double rate = 0;       // round trips per second
  double cpuPerRtUs = 0;  // process CPU per round trip
};
Figures gFigures[kClients][kLoads];
double gIdleBaseline = -1, gIdleTcp = -1, gIdleSerial = -1;

uint16_t gSimPort = 0;
pid_t gSimPid = -1;
int gSimHold = -1;  // the child exits when this pipe closes

// The echo device in a child process, forked while this process has one thread.
void startSimulatorProcess() {
  int portPipe[2], holdPipe[2];
  if (pipe(portPipe) != 0 || pipe(holdPipe) != 0) return;
  gSimPid = fork();
  if (gSimPid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(portPipe[0]);
    close(holdPipe[1]);
    DeviceSimulator sim;
    sim.onCommand(kEcho, [](DeviceSimulator& s, const SimPacket& p) {
      s.send(makePacket(s.identity().address, {kEcho, p.data[1], 0, 1}));
    });
    uint16_t port = sim.listenTcp();
    if (write(portPipe[1], &port, sizeof port) != sizeof port) _exit(1);
    char c;
    while (read(holdPipe[0], &c, 1) != 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(portPipe[1]);
  close(holdPipe[0]);
  gSimHold = holdPipe[1];
  if (gSimPid < 0 || read(portPipe[0], &gSimPort, sizeof gSimPort) != sizeof gSimPort) gSimPort = 0;
  close(portPipe[0]);
}

void stopSimulatorProcess() {
  if (gSimPid <= 0) return;
  close(gSimHold);
  waitpid(gSimPid, nullptr, 0);
}

// One process spinning on each core while it lives.
class CpuHogs {
 public:
  explicit CpuHogs(bool on) {
    if (!on) return;
    const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
    for (long i = 0; i < cores; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        alarm(kHogLifetimeS);
        for (;;) {
          __asm__ __volatile__("" ::: "memory");
        }
      }
      if (pid > 0) pids_.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let them take the cores
  }
  ~CpuHogs() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  CpuHogs(const CpuHogs&) = delete;
  CpuHogs& operator=(const CpuHogs&) = delete;

 private:
  std::vector<pid_t> pids_;
};

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs roundTrip (true on success) for kMeasureTime and records its figures.
template <typename RoundTrip>
void measure(benchmark::State& state, Client client, RoundTrip roundTrip) {
  const Load load = state.range(0) != 0 ? kBusy : kIdle;
  CpuHogs hogs(load == kBusy);
  int64_t done = 0;
  bool failed = false;
  for (auto _ : state) {
    const double cpu0 = processCpuSeconds();
    const Clock::time_point t0 = Clock::now(), end = t0 + kMeasureTime;
    while (Clock::now() < end) {
      if (!roundTrip()) {
        failed = true;
        break;
      }
      ++done;
    }
    const double wall = seconds(Clock::now() - t0), cpu = processCpuSeconds() - cpu0;
    if (done > 0) gFigures[client][load] = {done / wall, cpu / done * 1e6};
  }
  if (failed) state.SkipWithError("reply missing");
  state.counters["round_trips_per_s"] = gFigures[client][load].rate;
  state.counters["cpu_us_per_rt"] = gFigures[client][load].cpuPerRtUs;
}

uint8 isEchoReply(const qPacket* p, const void*) { return p->length == 4 && p->data[0] == kEcho; }

void BM_EngineRoundTrip(benchmark::State& state) {
  qLinkRef id = qLink_CreateTCPIP(loopbackAddress(), gSimPort);
  if (id == 0 || qLink_Sync(id) != qErrNone) {
    state.SkipWithError("no link");
    qLink_Destroy(&id);
    return;
  }
  PacketPtr request = libPacket(2, {kEcho, 0x41, 0x00});
  measure(state, kEngine, [&] {
    qLink_PutPacket(id, request.get());
    qPacket* reply = qLink_AwaitFirst(id, isEchoReply, nullptr, kReplyTimeoutMs);
    if (reply == nullptr) return false;
    qPacket_Destroy(&reply);
    return true;
  });
  qLink_Destroy(&id);
}

int plainConnection() {
  const int fd = vxtest::ConnectLoopback(gSimPort);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void BM_PlainBlocking(benchmark::State& state) {
  const int fd = plainConnection();
  if (fd < 0) {
    state.SkipWithError("no connection");
    return;
  }
  const Bytes request = kRequest.wire();
  measure(state, kBlocking, [&] {
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      return false;
    uint8_t reply[kReplyBytes];
    size_t got = 0;
    while (got < sizeof reply) {
      ssize_t n = read(fd, reply + got, sizeof reply - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  });
  close(fd);
}

// Non-blocking reads for up to kSpinBeforePoll, then poll(): the usual low-latency client.
void BM_PlainSpinning(benchmark::State& state) {
  const int fd = plainConnection();
  if (fd < 0) {
    state.SkipWithError("no connection");
    return;
  }
  const Bytes request = kRequest.wire();
  measure(state, kSpinning, [&] {
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      return false;
    uint8_t reply[kReplyBytes];
    size_t got = 0;
    const Clock::time_point spinUntil = Clock::now() + kSpinBeforePoll;
    while (got < sizeof reply) {
      ssize_t n = recv(fd, reply + got, sizeof reply - got, MSG_DONTWAIT);
      if (n > 0) {
        got += static_cast<size_t>(n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
      if (Clock::now() < spinUntil) {
        __builtin_ia32_pause();
        continue;
      }
      pollfd entry{fd, POLLIN, 0};
      if (poll(&entry, 1, kReplyTimeoutMs) <= 0) return false;
    }
    return true;
  });
  close(fd);
}

// Share of one core the process uses over 5 s of idling.
double idleCoreShare() {
  double cpu0 = processCpuSeconds();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  return (processCpuSeconds() - cpu0) / seconds(Clock::now() - t0);
}

void reportIdle(benchmark::State& state, double share) {
  state.counters["core_percent"] = share * 100.0;
}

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
    printf("  %s: engine/blocking %.2f (target >= %.1f), engine/spinning %.2f, "
           "cpu engine/blocking %.2f (target <= 2), cpu engine/spinning %.2f\n",
           kLoadNames[load], ratio(e.rate, b.rate), load == kIdle ? 0.8 : 0.5,
           ratio(e.rate, s.rate), ratio(e.cpuPerRtUs, b.cpuPerRtUs),
           ratio(e.cpuPerRtUs, s.cpuPerRtUs));
  }
}

}  // namespace

BENCHMARK(BM_PlainBlocking)->ArgName("busy")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PlainSpinning)->ArgName("busy")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();
BENCHMARK(BM_EngineRoundTrip)->ArgName("busy")->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();
BENCHMARK(BM_IdleBaseline)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleTcpLink)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleSerialLink)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  startSimulatorProcess();  // before any thread: the child forks a single-threaded process
  if (gSimPort == 0) {
    fprintf(stderr, "bench_qLink: no simulator process\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stopSimulatorProcess();
  printRoundTrips();
  if (gIdleBaseline >= 0) {
    printf("idle over 5 s, share of one core: simulator alone %.3f%%", gIdleBaseline * 100);
    if (gIdleTcp >= 0) printf(", TCP link %.3f%%", gIdleTcp * 100);
    if (gIdleSerial >= 0) printf(", serial link %.3f%%", gIdleSerial * 100);
    printf(" (target <= 0.5%% per link)\n");
  }
  return 0;
}
