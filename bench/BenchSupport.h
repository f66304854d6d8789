// What the benchmarks share: CPU clocks, and threads that keep every core busy.
#ifndef BENCHSUPPORT_H
#define BENCHSUPPORT_H

#include <time.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace vxbench {

// The clock's CPU time in seconds (CLOCK_THREAD_CPUTIME_ID, CLOCK_PROCESS_CPUTIME_ID).
inline double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Spinning threads on every core while alive (none when off).
class BusyCores {
 public:
  explicit BusyCores(bool on) {
    if (!on) return;
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace vxbench

#endif
