// Moves the calling process into a fresh network namespace of its own, with only the
// loopback interface, up. Tests whose code binds the fixed discovery ports (9850-9999,
// 8585) call it once, before any thread or messaging socket exists, so that they never
// meet other tests' ports; every process started later from the test inherits it.
// Needs root (or CAP_SYS_ADMIN).
#ifndef VX_OWNNETWORK_H
#define VX_OWNNETWORK_H

#include <string>

namespace vxtest {

// "" when the process now has a network of its own, else the reason it has not.
std::string EnterOwnNetworkNamespace();

}  // namespace vxtest

#endif
