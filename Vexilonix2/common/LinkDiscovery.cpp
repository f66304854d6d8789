// Finding a device before connecting to it: the part of Link that runs discovery.
#include <cstdio>

#include "Link.h"
#include "LinkInternal.h"
#include "qDebugging.h"

namespace Quendrix::Vexilonix {

namespace {

// discoverAndConnect with serial 0: the first candidate of the probe's model (0: any).
bool cbModelCallback(const linkSpec* candidate, bool* counted, void* ref) {
  auto* probe = static_cast<linkSpec*>(ref);
  if (candidate == nullptr || counted == nullptr || probe == nullptr) return true;
  if (probe->model != 0 && probe->model != candidate->model) return true;
  *probe = *candidate;
  *counted = true;
  return false;
}

}  // namespace

qErr Link::impl::discoveryAndConnectHelper(linkType type, uint32 serial, uint8 model,
                                           Link* who) {
  linkSpec* found = nullptr;
  if (serial != 0) {
    found = qDiscovery_FindModule(type, serial, config.networkInterface);
  } else {
    linkSpec* probe = qLinkSpec_Create(type);
    if (probe != nullptr) {
      probe->model = model;
      if (qDiscovery_EnumerateModules(type, cbModelCallback, probe, config.networkInterface) == 0)
        qLinkSpec_Destroy(&probe);
      found = probe;
    }
  }
  if (found == nullptr) return qErrNotFound;
  // A running link keeps the spec it was made from.
  if (!who->isConnected()) setSpecifier(*found);
  qLinkSpec_Destroy(&found);
  if (linkId != 0) return qErrConnection;
  return connectHelper();
}

qErr Link::discoverAndConnect(linkType type, uint32 serial, uint8 model) {
  qErr err = p->discoveryAndConnectHelper(type, serial, model, this);
  bool retryable = err == qErrNotFound || err == qErrInitialization || err == qErrConnection;
  if (!retryable || (type != USB && type != QETHER) || p->config.fallback == 0) return err;
  linkType other = type == USB ? QETHER : USB;
  if (qDebugging_On(kLinkDebugLifecycle))
    std::printf("Executing Fallback: %s\n", other == USB ? "USB" : "qEther");
  return p->discoveryAndConnectHelper(other, serial, model, this);
}

}  // namespace Quendrix::Vexilonix
