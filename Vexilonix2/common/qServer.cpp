// The sharing server's protocol rules, apart from the sockets that carry them.
#include "qServer.h"

#include "qUEI.h"

namespace {

constexpr uint8 kForceRouteAddress = 0xAF;
constexpr uint8 kStreamEnableLength = 7;
constexpr uint8 kStreamCommand = 0x5D;
constexpr uint8 kStreamEnableOption = 0x81;  // set of option 1

}  // namespace

bool qServer_IsCommand(const uint8* frame, size_t size) {
  return frame != nullptr && size == kServerCmdSize &&
         (frame[0] == SERVER_CMD_DROPPED_PACKET || frame[0] == SERVER_CMD_INCOMING_PACKETS);
}

size_t qServer_LeadingPacketSize(const uint8* bytes, size_t size) {
  if (bytes == nullptr || size < 2 || bytes[1] > qPACKET_MAX_DATA) return 0;
  size_t wire = static_cast<size_t>(bytes[1]) + 2;
  return wire <= size ? wire : 0;
}

bool qServer_IsResponseRequired(const qPacket* packet, bool pooled) {
  if (!qVALIDPACKET(packet) || packet->address == kForceRouteAddress) return false;
  if (pooled && qUEI_isUEIPayload(packet) && qUEI_getBytesFullPacket(packet) &&
      qUEI_getBytesContinue(packet) != 0)
    return false;
  return true;
}

bool qServer_IsStreamEnable(const qPacket* packet) {
  return qVALIDPACKET(packet) && packet->length == kStreamEnableLength && packet->data[0] == kStreamCommand &&
         packet->data[1] == kStreamEnableOption;
}

void qServerRoutes::Expect(const std::string& identity) { routes_.push_back(identity); }

void qServerRoutes::Withdraw() {
  if (!routes_.empty()) routes_.pop_back();
}

void qServerRoutes::Clear() { routes_.clear(); }

qServerRoutes::Delivery qServerRoutes::Route(const uint8* frame, size_t size) {
  Delivery d{false, {}, false, 0};
  if (routes_.empty()) return d;
  std::string head = std::move(routes_.front());
  routes_.pop_front();
  if (!qServer_IsCommand(frame, size)) {
    d.deliver = true;
    d.identity = std::move(head);
    return d;
  }
  if (frame[0] == SERVER_CMD_INCOMING_PACKETS) {
    d.announced = true;
    d.count = static_cast<uint16>((frame[1] << 8) | frame[2]);
    routes_.insert(routes_.begin(), d.count, head);
  }
  return d;
}
