/*
 * Keeps the cores busy with forked children that spin until the object is destroyed, and reads
 * this process's own CPU clock.
 */
#include "CpuHogs.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace vxtest {

namespace {

constexpr unsigned kHogLifetimeS = 120;  // a hog outlives no benchmark run, even orphaned

}  // namespace

CpuHogs::CpuHogs(bool on) {
  if (!on) return;
  // sysconf can return -1, so at least one child is started.
  const long cores = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  for (long i = 0; i < cores; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      alarm(kHogLifetimeS);
      for (;;) {
        // The empty barrier gives the endless loop an effect the optimizer must keep.
        __asm__ __volatile__("" ::: "memory");
      }
    }
    if (pid > 0) pids_.push_back(pid);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let them take the cores
}

CpuHogs::~CpuHogs() {
  // Kills them all before the first wait, so none spins on while another is reaped.
  for (pid_t pid : pids_) kill(pid, SIGKILL);
  for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
}

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace vxtest
