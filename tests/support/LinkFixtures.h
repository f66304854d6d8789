// Helpers for tests of the link engine against the device simulator.
#ifndef LINKFIXTURES_H
#define LINKFIXTURES_H

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>

#include "ChannelStream.h"
#include "DeviceSimulator.h"
#include "qLink.h"

namespace vxsim {

// The IPv4 address 127.0.0.last in network byte order.
uint32_t loopbackAddress(uint8_t last = 1);

// Polls cond every millisecond until it holds; false after timeoutMs.
bool eventually(const std::function<bool()>& cond, int timeoutMs = 3000);

// A library packet; the caller frees it with qPacket_Destroy.
struct PacketDeleter {
  void operator()(qPacket* p) const { qPacket_Destroy(&p); }
};
using PacketPtr = std::unique_ptr<qPacket, PacketDeleter>;
PacketPtr libPacket(uint8_t address, std::initializer_list<uint8_t> data);
SimPacket toSim(const qPacket* p);

uint8 takeEveryPacket(const qPacket* packet, const void* ref);

// Sync answers for DeviceSimulator::scriptMagicAnswers: the first ones, then none until
// the request numbered count, which gets last. A handshake that needs last cannot
// complete before every request up to it was sent, however slow the send thread.
std::vector<Bytes> answeredAtRequest(size_t count, std::vector<Bytes> first, Bytes last);
// answer, times times over.
Bytes repeatedAnswer(const Bytes& answer, int times);

// A TCP/IP link to the simulator, once the simulator has its force-route on request;
// 0 when it cannot be made.
qLinkRef createTcpLink(DeviceSimulator& sim);

// A link over a socketpair whose far end the simulator serves: a caller's stream.
// With quickWrite the stream lets the link write on its callers' threads.
struct ChannelLink {
  qLinkRef id = 0;
  std::shared_ptr<ChannelControl> control;
};
ChannelLink createChannelLink(DeviceSimulator& sim, bool pollable = true, int readWaitMs = 0,
                              bool quickWrite = false);

}  // namespace vxsim

#endif
