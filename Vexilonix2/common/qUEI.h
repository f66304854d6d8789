// UEI values: one exchange of a value with an entity's command, option and index.
// Multi-byte values travel big-endian. A bytes value longer than one packet travels as
// a run of packets [command, option byte, index byte, value bytes, trailer], the
// trailer holding the continue flag in bit 7 and a sequence number in bits 0-6.
#ifndef QUEI_H
#define QUEI_H

#include <cstddef>

#include "qPacket.h"
#include "qTypes.h"

typedef enum : uint32 {
  ueiValueNone = 0,  // no value: a call, or a bare acknowledgement
  ueiValue8 = 1,
  ueiValue16 = 2,
  ueiValue32 = 4,
  ueiValueBytes = 5,
} ueiValueType;

// Option byte flags and fields, index byte fields.
enum : uint8 {
  qUEI_OPTION_MASK = 0x3F,
  qUEI_FLAG_GET = 0x40,
  qUEI_FLAG_SET = 0x80,
  qUEI_INDEX_MASK = 0x1F,
  qUEI_INDEX_STREAMED = 0x40,
  qUEI_INDEX_ERROR = 0x80,  // in a reply: the device reports an error
};

// One UEI exchange as the object API describes it.
typedef struct uei {
  uint8 module;   // module address
  uint8 command;  // the entity's command byte
  uint8 option;   // option number and request flags
  uint8 index;    // index byte; bit 7 set in a reply means an error
  union {
    uint8 u8;
    uint16 u16;
    uint32 u32;
    uint8* bytes;  // the bytes of a bytes value
    uint8 raw[8];  // after an error reply raw[0] is the device's qErr number
  } value;
  uint8 sequence;    // sequence number expected in the next bytes-value packet
  uint8 more;        // 1 when the last bytes-value packet announced more
  uint64 size;       // bytes to send, or the capacity of the receiving buffer
  uint64* received;  // bytes of a bytes value received so far
  uint32 valueType;  // ueiValueType
} uei;

static_assert(sizeof(((uei*)nullptr)->value) == 8, "the value of a uei is 8 bytes");

// Big-endian 16- and 32-bit values in a byte array. Retrieve returns 0 and Store does
// nothing for a NULL array.
uint16 qUEI_RetrieveShort(const uint8* bytes);
void qUEI_StoreShort(uint8* bytes, uint16 value);
uint32 qUEI_RetrieveInt(const uint8* bytes);
void qUEI_StoreInt(uint8* bytes, uint32 value);

// Reverse the byte order of each of count values in place.
void qUEI_ModifyIntBuffer(uint32* values, size_t count);

// Sequence number (trailer & 0x7F) and continue flag (trailer >> 7) of a bytes-value
// packet, the trailer being its last data byte. 0 for an invalid or empty packet.
uint8 qUEI_getBytesSequence(const qPacket* packet);
uint8 qUEI_getBytesContinue(const qPacket* packet);

// True when the packet has 27 or 28 data bytes.
bool qUEI_getBytesFullPacket(const qPacket* packet);

// True when the command byte is one of the non-UEI commands (0, 1, 2, 4, 8, 9, 23, 24,
// 73, 94, 95, 173, 175). Both are false for an invalid packet.
bool qUEI_isNotUEIPayload(const qPacket* packet);
bool qUEI_isUEIPayload(const qPacket* packet);

// True for a value the device streams on its own: at least 5 data bytes, a UEI command,
// no request flag in the option byte and bit 0x40 in the index byte.
bool qUEI_isStreamPacket(const qPacket* packet);

// The kind of a stream packet that carries streamed data: 4 for a part of a value over
// several packets (a trailer, its last data byte, other than 0), else data byte 3 when
// it is a sample type 1 to 7; 0 for any other packet, stream packets of no known type
// included.
uint8 qUEI_StreamPacketType(const qPacket* packet);

#endif
