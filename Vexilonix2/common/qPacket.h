// Device packets: the record every transport carries, and the receive grammar that
// assembles one from incoming bytes. On the wire a packet is its address byte, its
// length byte and exactly length data bytes, so a complete packet is 2 to 30 bytes.
#ifndef QPACKET_H
#define QPACKET_H

#include "qError.h"
#include "qTypes.h"

enum : uint16 { qPACKET_CHECK = 0xBEEF };
enum : uint8 {
  qPACKET_MAX_DATA = 28,                   // data bytes a packet can hold
  qPACKET_MAX_WIRE = qPACKET_MAX_DATA + 2  // address and length bytes included
};

typedef struct qPacket {
  uint16 check;                  // 0xBEEF while the record is valid
  uint8 fill;                    // bytes taken by the receive grammar, address and length included
  uint8 address;                 // module address; odd addresses are link requests from the host
  uint8 length;                  // number of data bytes
  uint8 data[qPACKET_MAX_DATA];  // [0] command, [1] option byte, [2] index byte, payload
} qPacket;

// The empty packet: check word set, every other byte zero. New packets start from it.
extern const qPacket PACK;

// True when packet is not NULL and carries the check word.
inline bool qVALIDPACKET(const qPacket* packet) {
  return packet != nullptr && packet->check == qPACKET_CHECK;
}

// New empty packet, ready for qPacket_AddByte. NULL when memory runs out.
qPacket* qPacket_Create();

// New complete packet holding a copy of length bytes from data. The address is not
// tested. NULL when length is 29 or more, data is NULL (also for length 0) or memory
// runs out.
qPacket* qPacket_CreateWithData(uint8 address, uint8 length, const uint8* data);

// New complete packet with the address, length and data of source (also when source
// is still being assembled). NULL for an invalid source or when memory runs out.
qPacket* qPacket_Copy(const qPacket* source);

// Store the command (data[0]), option number (data[1] & 0x3F) or index (data[2] & 0x1F)
// in *out. qErrParam when out is NULL; qErrPacket for an invalid packet or one with too
// few data bytes (1, 2 or 3 needed).
qErr qPacket_GetCmd(const qPacket* packet, uint8* out);
qErr qPacket_GetOption(const qPacket* packet, uint8* out);
qErr qPacket_GetIndex(const qPacket* packet, uint8* out);

// Clear fill, address, length and data so the record can assemble the next packet.
// qErrParam for an invalid packet.
qErr qPacket_Reset(qPacket* packet);

// Feed one received byte to the receive grammar. qErrNone when the byte was taken;
// qErrParam for an invalid packet (nothing changes); qErrPacket for a zero or odd
// address, a length of 29 or more, or a byte beyond the packet; qErrOverrun for more
// than 30 bytes. After any error the record must be reset before it is used again.
// No byte sequence makes it store outside the record.
qErr qPacket_AddByte(qPacket* packet, uint8 byte);

// True when the packet is valid and holds all length + 2 bytes of its wire form.
bool qPacket_IsComplete(const qPacket* packet);

// Free *packet and set it to NULL. qErrParam when packet or *packet is NULL.
qErr qPacket_Destroy(qPacket** packet);

#endif
