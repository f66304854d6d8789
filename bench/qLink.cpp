// Link engine against the device simulator over TCP on 127.0.0.1, in one process:
// - round trips of a one-packet request and its one-packet reply through the engine,
//   against a plain blocking TCP ping-pong of the same bytes with the same simulator;
// - the CPU time an idle running TCP link and an idle serial link use over 5 s,
//   against the process with the simulator alone over the same time.
// Figures are reported as ratios against the baseline of the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <benchmark/benchmark.h>

#include "DeviceSimulator.h"
#include "loopback.h"
#include "LinkFixtures.h"
#include "qLink.h"

using namespace vxsim;

namespace {

constexpr uint8_t kEcho = 0x10;
const SimPacket kRequest = makePacket(2, {kEcho, 0x41, 0x00});

double gEngineRate = 0, gPlainRate = 0;
double gIdleBaseline = -1, gIdleTcp = -1, gIdleSerial = -1;

DeviceSimulator& echoDevice() {
  static DeviceSimulator sim;
  static bool ready = [] {
    sim.onCommand(kEcho, [](DeviceSimulator& s, const SimPacket& p) {
      s.send(makePacket(s.identity().address, {kEcho, p.data[1], 0, 1}));
    });
    return true;
  }();
  (void)ready;
  return sim;
}

uint16_t echoPort() {
  static uint16_t port = echoDevice().listenTcp();
  return port;
}

uint8 isEchoReply(const qPacket* p, const void*) { return p->length == 4 && p->data[0] == kEcho; }

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

void BM_EngineRoundTrip(benchmark::State& state) {
  qLinkRef id = qLink_CreateTCPIP(loopbackAddress(), echoPort());
  if (id == 0) {
    state.SkipWithError("no link");
    return;
  }
  PacketPtr request = libPacket(2, {kEcho, 0x41, 0x00});
  int64_t done = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    qLink_PutPacket(id, request.get());
    qPacket* reply = qLink_AwaitFirst(id, isEchoReply, nullptr, 1000);
    if (reply == nullptr) {
      state.SkipWithError("reply missing");
      break;
    }
    qPacket_Destroy(&reply);
    ++done;
  }
  gEngineRate = done / seconds(std::chrono::steady_clock::now() - t0);
  state.counters["round_trips"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  qLink_Destroy(&id);
}

void BM_PlainTcpPingPong(benchmark::State& state) {
  const int fd = vxtest::ConnectLoopback(echoPort());
  if (fd < 0) {
    state.SkipWithError("no connection");
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const Bytes request = kRequest.wire();
  uint8_t reply[6];
  int64_t done = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) break;
    size_t got = 0;
    while (got < sizeof reply) {
      ssize_t n = read(fd, reply + got, sizeof reply - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != sizeof reply) {
      state.SkipWithError("reply missing");
      break;
    }
    ++done;
  }
  gPlainRate = done / seconds(std::chrono::steady_clock::now() - t0);
  state.counters["round_trips"] = benchmark::Counter(static_cast<double>(done), benchmark::Counter::kIsRate);
  close(fd);
}

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Share of one core the process uses over 5 s of idling.
double idleCoreShare() {
  double cpu0 = processCpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(5));
  return (processCpuSeconds() - cpu0) / seconds(std::chrono::steady_clock::now() - t0);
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

}  // namespace

BENCHMARK(BM_PlainTcpPingPong)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_EngineRoundTrip)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_IdleBaseline)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleTcpLink)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleSerialLink)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gPlainRate > 0 && gEngineRate > 0)
    printf("round trips: engine %.0f/s, plain TCP %.0f/s, ratio %.2f (target >= 0.50)\n",
           gEngineRate, gPlainRate, gEngineRate / gPlainRate);
  if (gIdleBaseline >= 0) {
    printf("idle over 5 s, share of one core: simulator alone %.3f%%", gIdleBaseline * 100);
    if (gIdleTcp >= 0) printf(", TCP link %.3f%%", gIdleTcp * 100);
    if (gIdleSerial >= 0) printf(", serial link %.3f%%", gIdleSerial * 100);
    printf(" (target <= 2%% per link)\n");
  }
  return 0;
}
