// The tool's answer to SIGINT and SIGTERM while it works on a device or a download, and
// to a closed standard output. The first SIGINT or SIGTERM only raises a process-wide
// flag; the transfer loops and waits read it at every packet, piece or round and stop
// there, so the tool can say what it left behind. A second one ends the process at once,
// as the signal would have. SIGPIPE is ignored for the whole run, so that a write to a
// standard output whose reader has gone fails (and is ignored) instead of killing the
// tool in the middle of an update.
#ifndef INTERRUPT_H
#define INTERRUPT_H

#include "qTypes.h"

class Interrupt {
 public:
  // Ignores SIGPIPE (main, first thing).
  static void IgnoreBrokenPipe();
  // Installs the handlers for SIGINT and SIGTERM (before a command that works on a
  // device). A signal that was ignored when the process started, as nohup or a
  // non-interactive shell's background job leaves it, stays ignored.
  static void Install();
  // True once SIGINT or SIGTERM arrived after Install.
  static bool Pending();
  // 128 plus the number of the signal that arrived (130 for SIGINT, 143 for SIGTERM);
  // 0 when none did.
  static int ExitStatus();
  // Sleeps ms milliseconds in steps of at most kSleepStepMs; returns false as soon as an
  // interrupt is seen (at once when one is already pending), true after the whole sleep.
  static bool Sleep(uint32 ms);

  static constexpr uint32 kSleepStepMs = 50;
};

#endif
