// The whole tool on the virtual USB bus: the built Updater with the fake libusb preloaded,
// its devices simulated in this process. In one run:
// - `-D` with no device and with three (the cost per device listed is the difference,
//   divided by three; the run without devices is the baseline of process start and
//   enumeration);
// - `-U` of a 4 KiB and a 1 MiB firmware image in the bulk UEI form (the default), and of
//   1 MiB as plain DATA packets (`-m 0`).
// Reported per run: wall seconds, the CPU time of the children (the tool) per run, and for
// `-U` the time from the start of the tool until the device saw the first loader packet.
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "DeviceSimulator.h"
#include "ScratchDir.h"
#include "SimLoader.h"
#include "SimSystem.h"
#include "UpdaterProcess.h"
#include "UsbBus.h"
#include "VraxWriter.h"
#include "qDefs.h"

using namespace vxsim;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kSerial = 0x1234ABCD;
const char* const kSerialText = "1234ABCD";
constexpr uint8_t kModel = 13;
constexpr uint32_t kFirmwareBase = 0x00008000;
constexpr uint16_t kBlockSize = 4096;
constexpr int kBoundSeconds = 120;
constexpr auto kWatchStep = std::chrono::milliseconds(1);
constexpr uint32_t kListedSerialBase = 0x00A0B000;
const char* const kListedSerialPrefix = "00A0B00";  // the listed devices' serial texts

double sChildCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

Bytes sPattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + (i >> 8) + 2);
  return b;
}

struct Figures {
  double wallS = 0;  // per run
  double firstPacketS = 0;
};
Figures gNoDevice, gThreeDevices, gUpdate4K, gUpdate1M, gUpdate1MPlain;

// Runs the tool once per iteration; watch (when given) is polled meanwhile and its first
// true marks the moment reported as first_packet_s.
void sRun(benchmark::State& state, Figures& out, const vxtest::UsbBus& bus,
          const std::vector<std::string>& args, const std::function<bool()>& watch = {},
          const std::function<void()>& before = {}) {
  double cpu = 0, firstSum = 0, wall = 0;
  int listed = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    if (before) before();
    std::atomic<bool> done{false};
    std::atomic<double> first{-1};
    const double cpu0 = sChildCpuSeconds();
    const auto t0 = Clock::now();
    std::thread watcher;
    if (watch)
      watcher = std::thread([&] {
        while (!done && !watch()) std::this_thread::sleep_for(kWatchStep);
        if (!done) first = std::chrono::duration<double>(Clock::now() - t0).count();
      });
    const ProcessResult r = bus.RunUpdater(args, StdoutKind::Pipe, kBoundSeconds);
    wall += std::chrono::duration<double>(Clock::now() - t0).count();
    done = true;
    if (watcher.joinable()) watcher.join();
    cpu += sChildCpuSeconds() - cpu0;
    if (r.timedOut || r.status != 0) {
      state.SkipWithError(("tool failed: " + r.err).c_str());
      return;
    }
    firstSum += first;
    ++runs;
    listed = 0;
    for (size_t at = r.out.find(kListedSerialPrefix); at != std::string::npos;
         at = r.out.find(kListedSerialPrefix, at + 1))
      ++listed;
  }
  if (runs == 0) return;
  out = {wall / runs, firstSum / runs};
  state.counters["tool_cpu_s"] = cpu / runs;
  state.counters["devices_listed"] = listed;
  if (watch) state.counters["first_packet_s"] = firstSum / runs;
}

struct ListedDevice {
  ListedDevice(uint32_t serial, uint8_t address)
      : sim({.address = address, .serial = serial, .model = kModel}), module(sim, address) {
    module.declareStandardOptions(serial, kModel);
  }
  DeviceSimulator sim;
  SimModule module;
};

void sDiscover(benchmark::State& state, Figures& out, int devices) {
  std::vector<std::unique_ptr<ListedDevice>> sims;
  for (int i = 0; i < devices; ++i)
    sims.push_back(std::make_unique<ListedDevice>(kListedSerialBase + static_cast<uint32_t>(i), 2));
  vxtest::UsbBus bus;
  if (!bus.ok()) {
    state.SkipWithError(bus.error().c_str());
    return;
  }
  for (int i = 0; i < devices; ++i)
    bus.Add(vxtest::UsbBus::FamilyDevice(kListedSerialBase + static_cast<uint32_t>(i)), sims[i]->sim);
  ScratchDir store;
  sRun(state, out, bus, {"-D", "-i", store.path()});
}

// The device of an update: system entity and queries, the loader, and a reboot that
// takes it off the bus and back on.
struct UpdatedDevice {
  UpdatedDevice() : sim({.address = 2, .serial = kSerial, .model = kModel}), module(sim, 2), loader(sim) {
    module.declareStandardOptions(kSerial, kModel);
    module.declare(45, SimModule::Kind::U32, 0x80000000, false);  // loader protocol version
    loader.setBlockSize(kBlockSize);
    id = bus.Add(vxtest::UsbBus::FamilyDevice(kSerial), sim);
    loader.setTransportHooks([this] { bus.Unplug(id); }, [this] { bus.Plug(id); });
  }
  DeviceSimulator sim;
  SimModule module;
  vxtest::UsbBus bus;
  SimLoader loader;
  int id = 0;
};

void sUpdate(benchmark::State& state, Figures& out, size_t firmwareBytes, bool bulk) {
  UpdatedDevice d;
  if (!d.bus.ok()) {
    state.SkipWithError(d.bus.error().c_str());
    return;
  }
  ScratchDir store, files;
  const std::string path = files.at("image.vrax");
  vxtest::VraxWriter w;
  w.Descriptor("100", "1.2.3", "00000000", qDefs_GetModelName(kModel));
  w.Offsets(kFirmwareBase + 0x40, 0);
  w.Loader(0x20000000, sPattern(300));
  w.Firmware(kFirmwareBase, sPattern(firmwareBytes));
  w.Write(path);
  std::vector<std::string> args = {"-U", "-d", kSerialText, "-f", path, "-i", store.path()};
  if (!bulk) args.insert(args.end(), {"-m", "0"});
  int initsBefore = 0;
  sRun(
      state, out, d.bus, args, [&] { return d.loader.counts().init > initsBefore; },
      [&] {
        initsBefore = d.loader.counts().init;
        // The loader offers option 10 for setting: the one module query the bulk form makes.
        if (bulk) d.module.replaceNextReply(0x49, {{0x49, 0x01, 95, 10, 0, 0}});
      });
}

void BM_DiscoverNoDevice(benchmark::State& s) { sDiscover(s, gNoDevice, 0); }
void BM_DiscoverThreeDevices(benchmark::State& s) { sDiscover(s, gThreeDevices, 3); }
void BM_Update4KiB(benchmark::State& s) { sUpdate(s, gUpdate4K, 4 * 1024, true); }
void BM_Update1MiB(benchmark::State& s) { sUpdate(s, gUpdate1M, 1024 * 1024, true); }
void BM_Update1MiBPlainData(benchmark::State& s) { sUpdate(s, gUpdate1MPlain, 1024 * 1024, false); }

}  // namespace

BENCHMARK(BM_DiscoverNoDevice)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscoverThreeDevices)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Update4KiB)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Update1MiB)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Update1MiBPlainData)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gNoDevice.wallS > 0 && gThreeDevices.wallS > 0)
    printf("-D: %.3f s without devices, %.3f s with three: %.3f s per device listed (goal <= 0.5)\n",
           gNoDevice.wallS, gThreeDevices.wallS, (gThreeDevices.wallS - gNoDevice.wallS) / 3);
  for (const auto& [name, f] : {std::pair<const char*, const Figures&>{"4 KiB bulk UEI", gUpdate4K},
                                {"1 MiB bulk UEI", gUpdate1M},
                                {"1 MiB plain DATA", gUpdate1MPlain}})
    if (f.wallS > 0 && gNoDevice.wallS > 0)
      printf(
          "-U %s: %.3f s, first loader packet %.3f s after the start (goal <= 0.5), ratio to -D "
          "without devices %.2f\n",
          name, f.wallS, f.firstPacketS, f.wallS / gNoDevice.wallS);
  return 0;
}
