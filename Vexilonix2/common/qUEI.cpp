/*
 * Converts between big-endian bytes and integers, and classifies packets by their command, flag
 * and trailer bytes. The packet tests build on each other: qUEI_StreamPacketType relies on
 * qUEI_isStreamPacket, which relies on qUEI_isUEIPayload and so on the table of non-UEI commands.
 * No state is kept between calls.
 */
#include "qUEI.h"

#include <algorithm>
#include <iterator>

uint16 qUEI_RetrieveShort(const uint8* bytes) {
  if (bytes == nullptr) return 0;
  return static_cast<uint16>((bytes[0] << 8) | bytes[1]);
}

void qUEI_StoreShort(uint8* bytes, uint16 value) {
  if (bytes == nullptr) return;
  bytes[0] = static_cast<uint8>(value >> 8);
  bytes[1] = static_cast<uint8>(value);
}

uint32 qUEI_RetrieveInt(const uint8* bytes) {
  if (bytes == nullptr) return 0;
  // Each high byte is widened before its shift, since 0x80 or more shifted left by 24 does not fit
  // a signed int. Bytes 12 34 56 78 (hex) give 0x12345678.
  return (static_cast<uint32>(bytes[0]) << 24) | (static_cast<uint32>(bytes[1]) << 16) |
         (static_cast<uint32>(bytes[2]) << 8) | bytes[3];
}

void qUEI_StoreInt(uint8* bytes, uint32 value) {
  if (bytes == nullptr) return;
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8>(value >> (24 - 8 * i));
}

void qUEI_ModifyIntBuffer(uint32* values, size_t count) {
  if (values == nullptr) return;
  for (size_t i = 0; i < count; ++i) {
    auto* bytes = reinterpret_cast<uint8*>(&values[i]);
    std::reverse(bytes, bytes + sizeof(uint32));
  }
}

namespace {

// The trailer of a bytes-value packet; 0 when there is no last data byte to read.
uint8 sTrailer(const qPacket* packet) {
  // With length 0 the index below would be -1, so an empty packet has to be caught here.
  if (!qVALIDPACKET(packet) || packet->length == 0 || packet->length > qPACKET_MAX_DATA) return 0;
  return packet->data[packet->length - 1];
}

}  // namespace

// A trailer of 0x83 gives sequence 3 here and continue flag 1 in qUEI_getBytesContinue.
uint8 qUEI_getBytesSequence(const qPacket* packet) { return sTrailer(packet) & 0x7F; }

uint8 qUEI_getBytesContinue(const qPacket* packet) { return sTrailer(packet) >> 7; }

bool qUEI_getBytesFullPacket(const qPacket* packet) {
  return qVALIDPACKET(packet) && (packet->length == 27 || packet->length == 28);
}

namespace {

bool sIsNonUEICommand(uint8 command) {
  static const uint8 kNonUEI[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
  return std::find(std::begin(kNonUEI), std::end(kNonUEI), command) != std::end(kNonUEI);
}

}  // namespace

bool qUEI_isNotUEIPayload(const qPacket* packet) {
  return qVALIDPACKET(packet) && sIsNonUEICommand(packet->data[0]);
}

bool qUEI_isUEIPayload(const qPacket* packet) {
  return qVALIDPACKET(packet) && !sIsNonUEICommand(packet->data[0]);
}

uint8 qUEI_StreamPacketType(const qPacket* packet) {
  if (!qUEI_isStreamPacket(packet) || packet->length > qPACKET_MAX_DATA) return 0;
  constexpr uint8 kMultiPacket = 4;
  // Tested before the type: in a part of a longer value, data byte 3 is not a sample type. The
  // last part has its continue flag clear but still counts as 4 through its sequence number.
  if (packet->data[packet->length - 1] != 0) return kMultiPacket;
  uint8 type = packet->data[3];
  return type >= 1 && type <= 7 ? type : 0;
}

bool qUEI_isStreamPacket(const qPacket* packet) {
  // An option byte below 0x40 has both request flags, 0x40 and 0x80, clear.
  return qUEI_isUEIPayload(packet) && packet->length >= 5 && packet->data[1] < qUEI_FLAG_GET &&
         (packet->data[2] & qUEI_INDEX_STREAMED) != 0;
}
