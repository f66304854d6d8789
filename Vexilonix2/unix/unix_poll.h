// Waits on descriptors, shared by the unix streams.
#ifndef UNIX_POLL_H
#define UNIX_POLL_H

#include <climits>

#include "qTypes.h"

// timeoutMs as poll() takes it: a wait above INT_MAX milliseconds is cut to INT_MAX
// instead of turning negative, which would wait for ever.
inline int unix_PollTimeout(uint32 timeoutMs) {
  return timeoutMs > static_cast<uint32>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs);
}

#endif
