// Holds one packet for a test and frees it at the end of the scope.
#ifndef OWNEDPACKET_H
#define OWNEDPACKET_H

#include "qPacket.h"

struct OwnedPacket {
  qPacket* p;
  explicit OwnedPacket(qPacket* packet) : p(packet) {}
  ~OwnedPacket() {
    if (p != nullptr) qPacket_Destroy(&p);
  }
  OwnedPacket(OwnedPacket&& other) noexcept : p(other.p) { other.p = nullptr; }
  OwnedPacket(const OwnedPacket&) = delete;
  OwnedPacket& operator=(const OwnedPacket&) = delete;
};

#endif
