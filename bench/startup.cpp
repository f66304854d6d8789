// Start-to-exit time of `Updater -h` (fork, exec, usage, exit, wait), next to the same
// round trip of /bin/true as the baseline of this machine's process start cost.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "UpdaterProcess.h"

namespace {

void Run(benchmark::State& state, const std::string& program, const std::vector<std::string>& args) {
  for (auto _ : state) {
    const ProcessResult r = RunProcess(program, args);
    if (r.status != 0) {
      state.SkipWithError("child failed");
      break;
    }
    benchmark::DoNotOptimize(r.err.size());
  }
}

void BM_ProcessBaseline(benchmark::State& state) { Run(state, "/bin/true", {}); }

void BM_UpdaterHelp(benchmark::State& state) { Run(state, VX_UPDATER_BINARY, {"-h"}); }

BENCHMARK(BM_ProcessBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpdaterHelp)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
