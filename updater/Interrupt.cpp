#include "Interrupt.h"

#include <atomic>
#include <csignal>

#include "qTime.h"

namespace {

// Written by the handler, read by the main thread and the download worker: it must be
// lock-free to be touched from a signal handler.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void _on_signal(int sig) {
  if (g_signal.load() != 0) {
    // The second one: end as the signal itself would have.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return;
  }
  g_signal.store(sig);
}

void _catch(int sig) {
  struct sigaction old {};
  if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_handler = _on_signal;
  sigemptyset(&action.sa_mask);
  // The link and USB threads' system calls go on as if nothing happened.
  action.sa_flags = SA_RESTART;
  sigaction(sig, &action, nullptr);
}

}  // namespace

void Interrupt::IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }

void Interrupt::Install() {
  _catch(SIGINT);
  _catch(SIGTERM);
}

bool Interrupt::Pending() { return g_signal.load() != 0; }

int Interrupt::ExitStatus() {
  const int sig = g_signal.load();
  return sig != 0 ? 128 + sig : 0;
}

bool Interrupt::Sleep(uint32 ms) {
  while (!Pending()) {
    if (ms == 0) return true;
    const uint32 step = ms < kSleepStepMs ? ms : kSleepStepMs;
    qTime_MSSleep(step);
    ms -= step;
  }
  return false;
}
