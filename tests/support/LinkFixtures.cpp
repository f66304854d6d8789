/*
 * Builds library links whose far end is a DeviceSimulator, over TCP or a socketpair, and converts
 * packets between the two sides. Both link makers give the simulator its transport before they
 * create the link, so a peer is there once the link starts to talk.
 */
#include "LinkFixtures.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace vxsim {

uint32_t loopbackAddress(uint8_t last) { return htonl(0x7F000000u | last); }

bool eventually(const std::function<bool()>& cond, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

PacketPtr libPacket(uint8_t address, std::initializer_list<uint8_t> data) {
  // An empty list may have a null begin(), so a packet without data points at this byte instead.
  const uint8 none = 0;
  return PacketPtr(
      qPacket_CreateWithData(address, static_cast<uint8>(data.size()), data.size() ? data.begin() : &none));
}

SimPacket toSim(const qPacket* p) { return SimPacket{p->address, Bytes(p->data, p->data + p->length)}; }

uint8 takeEveryPacket(const qPacket*, const void*) { return 1; }

std::vector<Bytes> answeredAtRequest(size_t count, std::vector<Bytes> first, Bytes last) {
  // Entries between the given answers and the last stay empty: two answers and count 4 leave the
  // third request unanswered. count must be at least 1, because back() needs an element.
  first.resize(count);
  first.back() = std::move(last);
  return first;
}

Bytes repeatedAnswer(const Bytes& answer, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), answer.begin(), answer.end());
  return out;
}

qLinkRef createTcpLink(DeviceSimulator& sim) {
  qLinkRef id = qLink_CreateTCPIP(loopbackAddress(), sim.listenTcp());
  if (id != 0 && !sim.waitFor([](auto& r) { return r.size() == 1; }, 3000)) qLink_Destroy(&id);
  return id;
}

ChannelLink createChannelLink(DeviceSimulator& sim, bool pollable, int readWaitMs, bool quickWrite) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return {};
  sim.attachChannel(sv[0]);
  ChannelLink link;
  qStream* stream = createChannelStream(sv[1], &link.control, pollable, readWaitMs);
  if (stream != nullptr) stream->quickWrite = quickWrite ? 1 : 0;
  link.id = qLink_Create(stream);
  return link;
}

}  // namespace vxsim
