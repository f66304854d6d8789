#include "qPacket.h"

#include <cstring>
#include <new>

const qPacket PACK = {qPACKET_CHECK, 0, 0, 0, {0}};

qPacket* qPacket_Create() { return new (std::nothrow) qPacket(PACK); }

qPacket* qPacket_CreateWithData(uint8 address, uint8 length, const uint8* data) {
  if (length > qPACKET_MAX_DATA || data == nullptr) return nullptr;
  qPacket* packet = qPacket_Create();
  if (packet == nullptr) return nullptr;
  packet->address = address;
  packet->length = length;
  packet->fill = static_cast<uint8>(length + 2);
  std::memcpy(packet->data, data, length);
  return packet;
}

qPacket* qPacket_Copy(const qPacket* source) {
  if (!qVALIDPACKET(source)) return nullptr;
  return qPacket_CreateWithData(source->address, source->length, source->data);
}

namespace {

// Reads data[position] when the packet has more than position data bytes.
qErr sGetDataByte(const qPacket* packet, uint8 position, uint8 mask, uint8* out) {
  if (out == nullptr) return qErrParam;
  if (!qVALIDPACKET(packet) || packet->length <= position) return qErrPacket;
  *out = packet->data[position] & mask;
  return qErrNone;
}

}  // namespace

qErr qPacket_GetCmd(const qPacket* packet, uint8* out) { return sGetDataByte(packet, 0, 0xFF, out); }

qErr qPacket_GetOption(const qPacket* packet, uint8* out) { return sGetDataByte(packet, 1, 0x3F, out); }

qErr qPacket_GetIndex(const qPacket* packet, uint8* out) { return sGetDataByte(packet, 2, 0x1F, out); }

qErr qPacket_Reset(qPacket* packet) {
  if (!qVALIDPACKET(packet)) return qErrParam;
  *packet = PACK;
  return qErrNone;
}

namespace {

bool sHoldsWholePacket(const qPacket* packet) {
  return packet->length <= qPACKET_MAX_DATA && packet->fill == packet->length + 2;
}

}  // namespace

qErr qPacket_AddByte(qPacket* packet, uint8 byte) {
  if (!qVALIDPACKET(packet)) return qErrParam;
  // fill stops one past the longest packet, so endless input cannot wrap it around.
  if (packet->fill > qPACKET_MAX_WIRE) return qErrOverrun;
  const bool wasComplete = packet->address != 0 && sHoldsWholePacket(packet);
  packet->fill++;
  if (packet->fill > qPACKET_MAX_WIRE) return qErrOverrun;
  if (packet->address == 0) {
    if (byte == 0 || (byte & 1) != 0) return qErrPacket;
    packet->address = byte;
    return qErrNone;
  }
  // A complete packet takes no further byte; without this an empty packet would read
  // the next byte as its length.
  if (wasComplete) return qErrPacket;
  if (packet->length == 0) {
    packet->length = byte;
    return byte > qPACKET_MAX_DATA ? qErrPacket : qErrNone;
  }
  if (packet->fill < 3 || packet->fill > packet->length + 2) return qErrPacket;
  packet->data[packet->fill - 3] = byte;
  return qErrNone;
}

bool qPacket_IsComplete(const qPacket* packet) { return qVALIDPACKET(packet) && sHoldsWholePacket(packet); }

qErr qPacket_Destroy(qPacket** packet) {
  if (packet == nullptr || !qVALIDPACKET(*packet)) return qErrParam;
  (*packet)->check = 0;  // a stale pointer to the freed record no longer passes the check
  delete *packet;
  *packet = nullptr;
  return qErrNone;
}
