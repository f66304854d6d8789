// The sharing server's protocol rules, apart from the sockets that carry them.
#include "qServer.h"

#include "qUEI.h"

namespace {

constexpr uint8 kForceRouteAddress = 0xAF;
constexpr uint8 kStreamEnableLength = 7;
constexpr uint8 kStreamCommand = 0x5D;
constexpr uint8 kStreamEnableOption = 0x81;  // set of option 1
constexpr uint8 kAcknowledgeFlags = 0xC0;    // a reply to a set or call

}  // namespace

bool qServer_IsCommand(const uint8* frame, size_t size) {
  return frame != nullptr && size == kServerCmdSize &&
         (frame[0] == SERVER_CMD_DROPPED_PACKET || frame[0] == SERVER_CMD_INCOMING_PACKETS);
}

size_t qServer_LeadingPacketSize(const uint8* bytes, size_t size) {
  // The size test comes before bytes[1] is read, so a lone address byte gives 0.
  if (bytes == nullptr || size < 2 || bytes[1] > qPACKET_MAX_DATA) return 0;
  size_t wire = static_cast<size_t>(bytes[1]) + 2;
  // With a length byte of 3 the packet takes 5 bytes: a size of 5 or more returns 5, a size of 4
  // returns 0.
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
  // The check word comes first because && stops there, so a NULL packet is not read further.
  return qVALIDPACKET(packet) && packet->length == kStreamEnableLength && packet->data[0] == kStreamCommand &&
         packet->data[1] == kStreamEnableOption;
}

qServerBusyReply qServer_BusyReply(const qPacket* request) {
  qServerBusyReply busy{false, PACK};
  if (!qUEI_isUEIPayload(request) || request->length < 3) return busy;
  const uint8 option = request->data[1];
  const bool get = (option & qUEI_FLAG_GET) != 0 && (option & qUEI_FLAG_SET) == 0;
  const uint8 data[] = {request->data[0],
                        static_cast<uint8>(get ? option & ~qUEI_FLAG_GET : option | kAcknowledgeFlags),
                        static_cast<uint8>((request->data[2] & qUEI_INDEX_MASK) | qUEI_INDEX_ERROR),
                        static_cast<uint8>(qErrBusy)};
  busy.made = true;
  busy.packet.address = request->address;
  busy.packet.length = sizeof data;
  busy.packet.fill = sizeof data + 2;
  for (size_t i = 0; i < sizeof data; ++i) busy.packet.data[i] = data[i];
  return busy;
}
