#include <sys/time.h>

#include <cerrno>
#include <ctime>

#include "qTime.h"

namespace {

const uint64 kMaxStepMicroseconds = 999999;

}  // namespace

uint64 qTime_GetMSTicks(void) {
  struct timeval now;
  if (gettimeofday(&now, nullptr) != 0) return 0;
  return static_cast<uint64>(now.tv_sec) * 1000 + static_cast<uint64>(now.tv_usec) / 1000;
}

namespace {

// A signal must not cut a link's wait short, so the rest of the step is slept again.
void sSleepMicroseconds(uint64 us) {
  struct timespec rest = {0, static_cast<long>(us * 1000)};
  while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
  }
}

}  // namespace

qErr qTime_MSSleep(uint64 ms) {
  // Split before multiplying so huge values cannot overflow.
  uint64 wholeSeconds = ms / 1000;
  uint64 restUs = (ms % 1000) * 1000;
  for (uint64 s = 0; s < wholeSeconds; ++s) {
    sSleepMicroseconds(kMaxStepMicroseconds);
    restUs += 1;  // 1,000,000 us per second slept as 999,999 + 1
  }
  while (restUs > 0) {
    uint64 step = restUs < kMaxStepMicroseconds ? restUs : kMaxStepMicroseconds;
    sSleepMicroseconds(step);
    restUs -= step;
  }
  return qErrNone;
}

qErr osMSSleep(uint64 ms) { return qTime_MSSleep(ms); }
