// Recovering 64 KiB into the simulated LPC ISP ROM over a pseudo-terminal at the
// tool's default rate, the way the recovery does it, timed two ways:
// - flash: the flashing alone on a ROM synchronised already: unlock, prepare and erase
//   all, echo off, per 4096-byte chunk a RAM write, a prepare and a copy, then echo on
//   and the start of the code;
// - end_to_end: the whole recovery from a ROM waiting for its autobaud, as the tool runs
//   it: connect, sync, read the ID (the fingerprint, on a connection of its own), then
//   connect again and flash as above up to the reboot.
//
// A pty moves bytes as fast as the kernel copies them, so the simulator paces the
// wire itself: every byte it takes finishes arriving 10 bit times (8N1) after the one
// before, and every byte it sends reaches the host only once its own 10 bit times on a
// free wire have passed. The baseline is that wire's time for every byte that crossed
// it, both ways: (bytes in + bytes out) x 10 / baud. The figure that counts is
// ratio = ideal / measured (goal 0.9 or above end to end): what the client's
// turn-arounds, port opening, polling sleeps and status waits cost on top of the wire.
// client_cpu_ms is the CPU time of the client's thread for one run; the busy variant
// runs one spinning process per core meanwhile.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "BenchSupport.h"
#include "CpuHogs.h"
#include "LpcIspRom.h"
#include "NXPSerialClass.h"

namespace {

using vxsim::LpcIspRom;
using Clock = std::chrono::steady_clock;

constexpr uint32 kBaud = 115200;  // the tool's default -o rate
constexpr uint32 kImageSize = 64u << 10;
constexpr uint32 kChunk = 4096;
constexpr uint32 kFlashAddress = 0x10000;  // sectors 16 and 17
constexpr double kBitsPerByte = 10;        // start bit, 8 data bits, stop bit

struct Outcome {
  bool ok = false;
  double seconds = 0;
  double cpuSeconds = 0;
  uint64_t wireBytes = 0;
};

bool Flash(NXPSerialClass& nxp, const std::vector<uint8_t>& image) {
  if (nxp.Unlock() != qErrNone || nxp.Prepare(0, 29) != qErrNone || nxp.Erase(0, 29) != qErrNone)
    return false;
  nxp.SetEcho(false);
  uint32 address = kFlashAddress;
  for (uint32 done = 0; done < image.size(); done += kChunk, address += kChunk) {
    const uint32 chunk = std::min<uint32>(kChunk, uint32(image.size()) - done);
    if (nxp.Write(NXPSerialClass::WRITE_ADDRESS, chunk, image.data() + done) != qErrNone) return false;
    if (nxp.Prepare(NXPSerialClass::SectorFromAddress(address),
                    NXPSerialClass::SectorFromAddress(address + chunk - 1)) != qErrNone) {
      return false;
    }
    if (nxp.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, NXPSerialClass::CopyLength(chunk)) !=
        qErrNone) {
      return false;
    }
  }
  return nxp.SetEcho(true) == qErrNone && nxp.ExecuteFrom(0) == qErrNone;
}

// The fingerprint step of the recovery on a connection of its own.
bool Fingerprint(NXPSerialClass& nxp, const LpcIspRom& rom) {
  return nxp.Connect(rom.path().c_str(), kBaud) == qErrNone && nxp.Sync() == qErrNone &&
         nxp.GetDeviceID() == qErrNone && nxp.Disconnect() == qErrNone;
}

enum class Scope { Flash, EndToEnd };

Outcome RunOnce(const std::vector<uint8_t>& image, Scope scope) {
  Outcome outcome;
  LpcIspRom rom(scope == Scope::Flash ? LpcIspRom::Start::Synchronized : LpcIspRom::Start::Autobaud);
  rom.pace(kBaud);
  NXPSerialClass nxp;
  if (scope == Scope::Flash && nxp.Connect(rom.path().c_str(), kBaud) != qErrNone) return outcome;
  const uint64_t bytesBefore = rom.bytesIn() + rom.bytesOut();
  const double cpuBefore = vxbench::cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
  const auto start = Clock::now();
  bool flashed =
      scope == Scope::Flash || (Fingerprint(nxp, rom) && nxp.Connect(rom.path().c_str(), kBaud) == qErrNone);
  flashed = flashed && Flash(nxp, image) && rom.waitFor([&] { return rom.executedAt().has_value(); }, 10000);
  outcome.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  outcome.cpuSeconds = vxbench::cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuBefore;
  outcome.wireBytes = rom.bytesIn() + rom.bytesOut() - bytesBefore;
  outcome.ok = flashed && rom.flash(kFlashAddress, image.size()) == image;
  return outcome;
}

void Run(benchmark::State& state, Scope scope) {
  std::vector<uint8_t> image(kImageSize);
  std::mt19937 random(64);
  for (uint8_t& b : image) b = uint8_t(random());
  double measured = 0, ideal = 0, cpu = 0;
  for (auto _ : state) {
    vxtest::CpuHogs hogs(state.range(0) != 0);
    const Outcome o = RunOnce(image, scope);
    if (!o.ok) {
      state.SkipWithError("the recovery failed or the flash does not hold the image");
      return;
    }
    measured += o.seconds;
    ideal += double(o.wireBytes) * kBitsPerByte / kBaud;
    cpu += o.cpuSeconds;
    state.SetIterationTime(o.seconds);
  }
  const double runs = double(state.iterations());
  state.counters["ratio"] = ideal / measured;
  state.counters["ideal_s"] = ideal / runs;
  state.counters["measured_s"] = measured / runs;
  state.counters["client_cpu_ms"] = cpu / runs * 1e3;
  state.counters["busy_cores"] = double(state.range(0));
  state.SetBytesProcessed(int64_t(kImageSize) * int64_t(state.iterations()));
}

void BM_LpcFlash64KiB(benchmark::State& state) { Run(state, Scope::Flash); }
void BM_LpcRecoveryEndToEnd64KiB(benchmark::State& state) { Run(state, Scope::EndToEnd); }

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// One run per repetition, idle and with every core busy.
void Configure(benchmark::internal::Benchmark* b) {
  b->ArgName("busy")
      ->Arg(0)
      ->Arg(1)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(3)
      ->ComputeStatistics("min", Min)
      ->ComputeStatistics("max", Max)
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_LpcFlash64KiB)->Apply(Configure);
BENCHMARK(BM_LpcRecoveryEndToEnd64KiB)->Apply(Configure);

}  // namespace

BENCHMARK_MAIN();
