// A discovery callback for tests: keeps every candidate it is offered, counts each, and
// stops the enumeration after a given number of them.
#ifndef VX_DISCOVERYCOLLECT_H
#define VX_DISCOVERYCOLLECT_H

#include <cstddef>
#include <vector>

#include "qDiscovery.h"

namespace vxtest {

struct Collected {
  std::vector<linkSpec> specs;
  size_t stopAfter = 0;  // 0: never stop
};

// qDiscoveryCallback with a Collected as its reference.
inline bool CollectCandidate(const linkSpec* candidate, bool* counted, void* ref) {
  auto* c = static_cast<Collected*>(ref);
  c->specs.push_back(*candidate);
  *counted = true;
  return c->stopAfter == 0 || c->specs.size() < c->stopAfter;
}

}  // namespace vxtest

#endif
