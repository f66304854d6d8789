// For benchmarks that measure with every core busy: one spinning child process per core
// while the object lives, and the process CPU time they leave out of their figures.
#ifndef VX_CPUHOGS_H
#define VX_CPUHOGS_H

#include <sys/types.h>

#include <vector>

namespace vxtest {

class CpuHogs {
 public:
  // With on false nothing is started. Each child dies with this process, and after two
  // minutes in any case.
  explicit CpuHogs(bool on);
  ~CpuHogs();
  CpuHogs(const CpuHogs&) = delete;
  CpuHogs& operator=(const CpuHogs&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// CPU time of this process (every thread, no child), in seconds.
double ProcessCpuSeconds();

}  // namespace vxtest

#endif
