// Inside discovery: the beacon discovery of sharing servers on a named interface, for
// the parts of the library that hold an interface as text.
#ifndef DISCOVER_H
#define DISCOVER_H

#include "qDiscovery.h"

// Beacon discovery on interface (an IPv4 address text, "" or "*") under the beacon-
// interface lock, the previous setting restored afterwards. In local mode only servers
// whose record names 127.0.0.1 or the beacon's own address are taken. Returns the
// count; 0 at once for any other interface text.
uint8 _findLinkSpecs_beaconHelper(const char* interface, bool localMode, qDiscoveryCallback callback,
                                  void* ref);

#endif
