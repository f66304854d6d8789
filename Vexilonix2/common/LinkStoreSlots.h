// Inside Link: the wire side of the store-slot (command 4) and factory-data (command
// 0x5E) exchanges. Requests are built and replies judged by pure functions here; the
// loops that send and wait live in LinkStoreSlots.cpp. Only that file and its tests
// include this header.
//
// Store slots: data byte 1 is the sub-operation; a reply sets its bit 7 on error.
// Factory data: a request's data byte 1 holds the bank (0 to 15) in its low four bits
// and the step in the high ones; a reply's data byte 1 is the plain bank, bit 7 set on
// error, and an error reply carries the device's code in data byte 2.
//
// The judgements take the reply of a request that was sent; a reply pointer of NULL
// means that none came. An error reply without a device code (too short, or code 0) is
// judged qErrUnknown, never success. A request that could not be queued is its own
// failure and is not waited for (LinkStoreSlots.cpp).
#ifndef LINKSTORESLOTS_H
#define LINKSTORESLOTS_H

#include <cstddef>

#include "qError.h"
#include "qPacket.h"
#include "qTypes.h"

namespace Quendrix::Vexilonix {

// ---- waits: the only ones of these exchanges ------------------------------------------
inline constexpr uint64 kSlotOpenTimeoutMs = 3000;      // the device may prepare the slot
inline constexpr uint64 kSlotReplyTimeoutMs = 1000;     // every other slot reply
inline constexpr uint64 kFactoryReplyTimeoutMs = 1000;  // every factory-data reply

inline constexpr uint8 kSlotCommand = 4;
inline constexpr uint8 kSlotCapacity = 1, kSlotSize = 2, kSlotOpenRead = 3, kSlotOpenWrite = 4, kSlotRead = 6,
                       kSlotWrite = 7, kSlotClose = 8;
inline constexpr uint8 kSlotNoHandle = 0xFF;  // a failed open; never names a slot
inline constexpr size_t kSlotChunk = 25;      // bytes of one write

inline constexpr uint8 kFactoryCommand = 0x5E;
inline constexpr uint8 kFactoryBanks = 16;
inline constexpr size_t kFactoryChunk = 26;  // bytes of one read reply or write
// The length step counts in 16 bits: a bank never holds more.
inline constexpr size_t kFactoryMaxLength = 0xFFFF;

// The data bytes of one request packet.
struct StoreRequest {
  uint8 length;
  uint8 data[qPACKET_MAX_DATA];
};

// ---- store slots ---------------------------------------------------------------------

// [4, op, store, slot]: capacity, size and the two opens.
StoreRequest slotRequest(uint8 op, uint8 store, uint8 slot);
// [4, op, handle]: read and close.
StoreRequest slotHandleRequest(uint8 op, uint8 handle);
// [4, 7, handle, chunk]; at most kSlotChunk of the n bytes are taken.
StoreRequest slotWriteRequest(uint8 handle, const uint8* chunk, size_t n);
// The 8-bit sum (modulo 256) a write acknowledgement carries.
uint8 slotSum(const uint8* bytes, size_t n);

// What a slot reply must answer: the request's sub-operation, and its store and slot
// (ops 1 to 4) or its handle (ops 5 to 8).
struct SlotExpect {
  uint8 op;
  uint8 store;
  uint8 slot;
  uint8 handle;
};
// True for a reply of at least 4 data bytes, command 4, data byte 1 the op with or
// without bit 7, and the op's keys in bytes 2 and 3 (ops 1-4) or byte 2 (ops 5-8).
bool slotReplyMatches(const qPacket* reply, const SlotExpect& expect);

// The handle an open reply hands out; kSlotNoHandle for none, an error reply, or a
// reply without its handle byte.
uint8 slotOpenHandle(const qPacket* reply);

struct SlotValue {
  qErr err;
  uint16 value;  // valid when err is 0
};
// Capacity or size: no reply qErrTimeout; an error reply its code (data byte 4);
// other than 6 data bytes qErrUnknown; else 0 and the big-endian value of bytes 4, 5.
SlotValue slotValueResult(const qPacket* reply);

// One write's acknowledgement: no reply qErrTimeout; an error reply its code (data
// byte 3); 4 data bytes whose byte 3 is not sum qErrIO; else 0 (a longer
// acknowledgement carries no sum to check).
qErr slotWriteResult(const qPacket* reply, uint8 sum);

// A close: no reply 0 (the device may close without a word); other than 4 data bytes
// qErrIO; an error reply its code (data byte 3); else 0.
qErr slotCloseResult(const qPacket* reply);

// The contents a read reply delivers (data bytes 3 on); none (length 0) for no reply,
// an error reply or fewer than 4 data bytes, which end the reading.
struct SlotBytes {
  const uint8* bytes;
  size_t length;
};
SlotBytes slotReadContents(const qPacket* reply);

// ---- factory data ----------------------------------------------------------------------

// [0x5E, 0x40 | bank] (first) or [0x5E, bank]; bank's low four bits.
StoreRequest factoryReadRequest(uint8 bank, bool first);
// [0x5E, 0x50 | bank, chunk] (first) or [0x5E, 0x10 | bank, chunk]; at most
// kFactoryChunk of the n bytes are taken.
StoreRequest factoryWriteRequest(uint8 bank, bool first, const uint8* chunk, size_t n);
// [0x5E, 0x20, count big-endian].
StoreRequest factoryLengthRequest(uint16 count);

// True for a reply of at least 2 data bytes, command 0x5E, whose data byte 1 without
// bit 7 is the low four bits of the request's data byte 1 (the length step matches as
// bank 0).
bool factoryReplyMatches(const qPacket* reply, uint8 requestByte1);

// One read reply, count bytes already read into a buffer of capacity bytes. err
// qErrTimeout for no reply; qErrOverrun when its bytes would bring the count to
// capacity or beyond (a capacity above kFactoryMaxLength counts as one past it); an error reply's code; else
// 0 with the bytes to append, more set for a full reply (another one follows).
struct FactoryRead {
  qErr err;
  const uint8* bytes;
  size_t length;
  bool more;
};
FactoryRead factoryReadResult(const qPacket* reply, size_t count, size_t capacity);

// A write acknowledgement: no reply qErrTimeout; an error reply its code; other than
// 2 data bytes qErrSize; else 0.
qErr factoryWriteResult(const qPacket* reply);

// The length step's answer: no reply qErrTimeout; an error reply its code; else 0.
qErr factoryLengthResult(const qPacket* reply);

}  // namespace Quendrix::Vexilonix

#endif
