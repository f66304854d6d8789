// Store slots and factory data: the Link members, their wire encodings and judgements.
#include "LinkStoreSlots.h"

#include <cstring>
#include <memory>

#include "Link.h"
#include "LinkInternal.h"

namespace Quendrix::Vexilonix {

namespace {

// Set in data byte 1 of an error reply, in slot and factory exchanges alike. The matchers mask it
// off, so a refusal ends the wait as an answer instead of running into the timeout.
constexpr uint8 kErrorBit = 0x80;
// Step codes that use only the high four bits of data byte 1, so a bank can be OR-ed in below
// them. The length step names no bank; its low bits are 0, which is why its reply is matched as
// bank 0.
constexpr uint8 kFactoryFirstRead = 0x40, kFactoryFirstWrite = 0x50, kFactoryNextWrite = 0x10,
                kFactoryLength = 0x20;
constexpr uint8 kBankMask = 0x0F;

// Clamps the length a packet claims to the size of its data array, so the index checks built on it
// cannot lead a read past the array.
size_t sLength(const qPacket* reply) {
  return reply->length <= qPACKET_MAX_DATA ? reply->length : size_t{qPACKET_MAX_DATA};
}

// The device's code of an error reply at data byte at; a refusal that names no code is
// still a failure.
qErr sDeviceCode(const qPacket* reply, size_t at) {
  if (sLength(reply) <= at || reply->data[at] == 0) return qErrUnknown;
  return static_cast<qErr>(reply->data[at]);
}

// Reads data byte 1 without a length check: the reply must have passed one of the matchers, which
// demand at least 2 data bytes.
bool sSlotError(const qPacket* reply) { return (reply->data[1] & kErrorBit) != 0; }

// Puts n bytes of rest behind the two leading bytes. n is not checked here, so callers must keep
// it within qPACKET_MAX_DATA - 2; rest may be null when n is 0.
StoreRequest sRequest(uint8 command, uint8 byte1, const uint8* rest, size_t n) {
  StoreRequest out{};
  out.data[0] = command;
  out.data[1] = byte1;
  if (n != 0) std::memcpy(out.data + 2, rest, n);
  out.length = static_cast<uint8>(2 + n);
  return out;
}

}  // namespace

// ---- store slots: wire ---------------------------------------------------------------

StoreRequest slotRequest(uint8 op, uint8 store, uint8 slot) {
  const uint8 keys[2] = {store, slot};
  return sRequest(kSlotCommand, op, keys, 2);
}

StoreRequest slotHandleRequest(uint8 op, uint8 handle) { return sRequest(kSlotCommand, op, &handle, 1); }

StoreRequest slotWriteRequest(uint8 handle, const uint8* chunk, size_t n) {
  if (chunk == nullptr) n = 0;
  if (n > kSlotChunk) n = kSlotChunk;
  // Builds the three leading bytes first; the chunk then goes in at byte 3 and the length is set
  // again to count it, so a full chunk gives 3 + 25 = 28 bytes.
  StoreRequest out = sRequest(kSlotCommand, kSlotWrite, &handle, 1);
  if (n != 0) std::memcpy(out.data + 3, chunk, n);
  out.length = static_cast<uint8>(3 + n);
  return out;
}

// Wraps at 256: bytes 200 and 100 add up to 300 and give 44. Null bytes give 0.
uint8 slotSum(const uint8* bytes, size_t n) {
  uint8 sum = 0;
  for (size_t i = 0; bytes != nullptr && i < n; ++i) sum = static_cast<uint8>(sum + bytes[i]);
  return sum;
}

bool slotReplyMatches(const qPacket* reply, const SlotExpect& expect) {
  // The length test comes before any data byte is read, and it is what lets the result functions
  // index bytes 1 to 3 freely.
  if (!qVALIDPACKET(reply) || sLength(reply) < 4 || reply->data[0] != kSlotCommand) return false;
  if ((reply->data[1] & ~kErrorBit & 0xFF) != expect.op) return false;
  // The keys tell this reply from one meant for another slot or handle. An op outside 1 to 8
  // matches nothing.
  if (expect.op >= kSlotCapacity && expect.op <= kSlotOpenWrite)
    return reply->data[2] == expect.store && reply->data[3] == expect.slot;
  if (expect.op >= 5 && expect.op <= kSlotClose) return reply->data[2] == expect.handle;
  return false;
}

uint8 slotOpenHandle(const qPacket* reply) {
  if (reply == nullptr || sLength(reply) < 5 || sSlotError(reply)) return kSlotNoHandle;
  return reply->data[4];
}

SlotValue slotValueResult(const qPacket* reply) {
  if (reply == nullptr) return {qErrTimeout, 0};
  // The error test precedes the length test because a refusal need not have the 6 bytes of a value
  // reply.
  if (sSlotError(reply)) return {sDeviceCode(reply, 4), 0};
  if (sLength(reply) != 6) return {qErrUnknown, 0};
  return {qErrNone, qUEI_RetrieveShort(reply->data + 4)};
}

qErr slotWriteResult(const qPacket* reply, uint8 sum) {
  if (reply == nullptr) return qErrTimeout;
  if (sSlotError(reply)) return sDeviceCode(reply, 3);
  // Compared only at exactly 4 bytes; the sum must be taken over the same bytes the write request
  // carried.
  if (sLength(reply) == 4 && reply->data[3] != sum) return qErrIO;
  return qErrNone;
}

qErr slotCloseResult(const qPacket* reply) {
  if (reply == nullptr) return qErrNone;
  // Length is judged before the error bit here, so a refusal of any other length comes out as
  // qErrIO, not as the device's code.
  if (sLength(reply) != 4) return qErrIO;
  if (sSlotError(reply)) return sDeviceCode(reply, 3);
  return qErrNone;
}

SlotBytes slotReadContents(const qPacket* reply) {
  if (reply == nullptr || sLength(reply) < 4 || sSlotError(reply)) return {nullptr, 0};
  // Points into the reply itself, so the bytes must be copied before the packet is freed.
  return {reply->data + 3, sLength(reply) - 3};
}

// ---- factory data: wire --------------------------------------------------------------

StoreRequest factoryReadRequest(uint8 bank, bool first) {
  // Bank 3 gives 0x43 on the first read and 0x03 on later ones. The mask keeps a bank above 15
  // from altering the step bits.
  uint8 byte1 = static_cast<uint8>((first ? kFactoryFirstRead : 0) | (bank & kBankMask));
  return sRequest(kFactoryCommand, byte1, nullptr, 0);
}

StoreRequest factoryWriteRequest(uint8 bank, bool first, const uint8* chunk, size_t n) {
  if (chunk == nullptr) n = 0;
  if (n > kFactoryChunk) n = kFactoryChunk;
  uint8 step = first ? kFactoryFirstWrite : kFactoryNextWrite;
  // Bank 3 gives 0x53 for the first chunk and 0x13 for the rest. Both lose their step bits in the
  // match, so either is answered by 0x03.
  return sRequest(kFactoryCommand, static_cast<uint8>(step | (bank & kBankMask)), chunk, n);
}

StoreRequest factoryLengthRequest(uint16 count) {
  uint8 be[2];
  qUEI_StoreShort(be, count);
  return sRequest(kFactoryCommand, kFactoryLength, be, 2);
}

// The step is not part of the match, so a reply shows its bank but not which request it answers;
// the exchanges therefore run one at a time.
bool factoryReplyMatches(const qPacket* reply, uint8 requestByte1) {
  return qVALIDPACKET(reply) && sLength(reply) >= 2 && reply->data[0] == kFactoryCommand &&
         (reply->data[1] & ~kErrorBit & 0xFF) == (requestByte1 & kBankMask);
}

FactoryRead factoryReadResult(const qPacket* reply, size_t count, size_t capacity) {
  if (reply == nullptr) return {qErrTimeout, nullptr, 0, false};
  // A count the length step cannot carry is an overrun too.
  if (capacity > kFactoryMaxLength) capacity = kFactoryMaxLength + 1;
  // Relies on the matcher's minimum of 2 bytes; a shorter reply would wrap this unsigned
  // subtraction.
  size_t n = sLength(reply) - 2;
  // Testing count first keeps capacity - count from wrapping. One byte must stay spare: with
  // capacity 52, a second full reply at count 26 has n = 26 against 26 left and is an overrun,
  // while 53 would pass. This runs before the error test, so a refusal can also end as qErrOverrun
  // when space is short.
  if (count >= capacity || n >= capacity - count) return {qErrOverrun, nullptr, 0, false};
  if (sSlotError(reply)) return {sDeviceCode(reply, 2), nullptr, 0, false};
  return {qErrNone, reply->data + 2, n, n == kFactoryChunk};
}

qErr factoryWriteResult(const qPacket* reply) {
  if (reply == nullptr) return qErrTimeout;
  if (sSlotError(reply)) return sDeviceCode(reply, 2);
  if (sLength(reply) != 2) return qErrSize;
  return qErrNone;
}

qErr factoryLengthResult(const qPacket* reply) {
  if (reply == nullptr) return qErrTimeout;
  if (sSlotError(reply)) return sDeviceCode(reply, 2);
  return qErrNone;
}

// ---- the exchanges -----------------------------------------------------------------------

namespace {

struct ReplyFree {
  void operator()(qPacket* packet) const { qPacket_Destroy(&packet); }
};
using Reply = std::unique_ptr<qPacket, ReplyFree>;

// One request and the wait for its reply. err: qErrResource when the packet cannot be
// made, the put's failure when it cannot be queued (nothing then is waited for), else
// 0 with the reply, if one came.
struct Exchange {
  qErr err;
  Reply reply;
};

// Adapts the matcher to the packet filter signature; ref must point to a SlotExpect.
uint8 sSlotFilter(const qPacket* packet, const void* ref) {
  return slotReplyMatches(packet, *static_cast<const SlotExpect*>(ref)) ? 1 : 0;
}

// Here ref points to data byte 1 of the request that was sent.
uint8 sFactoryFilter(const qPacket* packet, const void* ref) {
  return factoryReplyMatches(packet, *static_cast<const uint8*>(ref)) ? 1 : 0;
}

Exchange sExchange(qLinkRef id, uint8 address, const StoreRequest& request, qPacketFifoFilter filter,
                   const void* ref, uint64 timeoutMs) {
  qPacket* packet = qPacket_CreateWithData(address, request.length, request.data);
  if (packet == nullptr) return {qErrResource, nullptr};
  // A late reply to an earlier request that gave up must not pass for this one's.
  qLink_DrainPackets(id, filter, const_cast<void*>(ref));
  qErr err = qLink_PutPacket(id, packet);
  qPacket_Destroy(&packet);
  if (err != qErrNone) return {err, nullptr};
  return {qErrNone, Reply(qLink_AwaitFirst(id, filter, const_cast<void*>(ref), timeoutMs))};
}

// expect is taken by value, so its address holds for the whole wait.
Exchange sSlotExchange(qLinkRef id, uint8 address, const StoreRequest& request, SlotExpect expect,
                       uint64 timeoutMs = kSlotReplyTimeoutMs) {
  return sExchange(id, address, request, sSlotFilter, &expect, timeoutMs);
}

Exchange sFactoryExchange(qLinkRef id, uint8 address, const StoreRequest& request) {
  return sExchange(id, address, request, sFactoryFilter, &request.data[1], kFactoryReplyTimeoutMs);
}

qErr sCloseSlot(qLinkRef id, uint8 address, uint8 handle) {
  Exchange x =
      sSlotExchange(id, address, slotHandleRequest(kSlotClose, handle), SlotExpect{kSlotClose, 0, 0, handle});
  return x.err != qErrNone ? x.err : slotCloseResult(x.reply.get());
}

// The handle the device hands out for mode (kSlotOpenRead or kSlotOpenWrite), or
// kSlotNoHandle. An open that gave up earlier may have been answered since: the slot
// it opened is closed, and its handle never used.
uint8 sOpenSlot(qLinkRef id, uint8 address, uint8 store, uint8 slot, uint8 mode) {
  SlotExpect expect{mode, store, slot, 0};
  for (Reply late(qLink_GetFirst(id, sSlotFilter, &expect)); late;
       late.reset(qLink_GetFirst(id, sSlotFilter, &expect))) {
    uint8 handle = slotOpenHandle(late.get());
    if (handle != kSlotNoHandle) sCloseSlot(id, address, handle);
  }
  Exchange x = sSlotExchange(id, address, slotRequest(mode, store, slot), expect, kSlotOpenTimeoutMs);
  return x.err != qErrNone ? kSlotNoHandle : slotOpenHandle(x.reply.get());
}

// Shared by the capacity and size queries; *out is left untouched on failure.
qErr sSlotValue(qLinkRef id, uint8 address, uint8 op, uint8 store, uint8 slot, size_t* out) {
  Exchange x = sSlotExchange(id, address, slotRequest(op, store, slot), SlotExpect{op, store, slot, 0});
  if (x.err != qErrNone) return x.err;
  SlotValue v = slotValueResult(x.reply.get());
  if (v.err == qErrNone) *out = v.value;
  return v.err;
}

size_t sLesser(size_t a, size_t b) { return a < b ? a : b; }

}  // namespace

qErr Link::storeSlotCapacity(uint8 address, uint8 store, uint8 slot, size_t* capacity) {
  // The link is checked before the arguments, so a stopped link gives qErrConnection even with a
  // null pointer.
  if (!p->running()) return qErrConnection;
  if (capacity == nullptr) return qErrParam;
  return sSlotValue(p->linkId, address, kSlotCapacity, store, slot, capacity);
}

qErr Link::storeSlotSize(uint8 address, uint8 store, uint8 slot, size_t* size) {
  if (!p->running()) return qErrConnection;
  if (size == nullptr) return qErrParam;
  return sSlotValue(p->linkId, address, kSlotSize, store, slot, size);
}

qErr Link::loadStoreSlot(uint8 address, uint8 store, uint8 slot, const uint8* data, size_t length) {
  if (!p->running()) return qErrConnection;
  if (data == nullptr && length != 0) return qErrParam;
  // One link id serves every exchange of the transfer, since the handle was given out over that
  // link.
  const qLinkRef id = p->linkId;
  uint8 handle = sOpenSlot(id, address, store, slot, kSlotOpenWrite);
  if (handle == kSlotNoHandle) return qErrMedia;
  qErr failure = qErrNone;
  // Sends one chunk per acknowledged write and stops at the first failure: 65 bytes go out as 25,
  // 25 and 15. With length 0 the slot is just opened and closed.
  for (size_t at = 0; at < length && failure == qErrNone; at += kSlotChunk) {
    size_t n = sLesser(length - at, kSlotChunk);
    Exchange x = sSlotExchange(id, address, slotWriteRequest(handle, data + at, n),
                               SlotExpect{kSlotWrite, 0, 0, handle});
    failure = x.err != qErrNone ? x.err : slotWriteResult(x.reply.get(), slotSum(data + at, n));
  }
  // Runs after a failed write too, so the handle is not left open; the write's error then outranks
  // that of the close.
  qErr closed = sCloseSlot(id, address, handle);
  return failure != qErrNone ? failure : closed;
}

qErr Link::unloadStoreSlot(uint8 address, uint8 store, uint8 slot, uint8* buffer, size_t capacity,
                           size_t* received) {
  if (!p->running()) return qErrConnection;
  if (received == nullptr || (buffer == nullptr && capacity != 0)) return qErrParam;
  *received = 0;
  const qLinkRef id = p->linkId;
  size_t size = 0;
  // Asked before the open, so a failure here leaves no handle to close.
  qErr err = storeSlotSize(address, store, slot, &size);
  if (err != qErrNone) return err;
  uint8 handle = sOpenSlot(id, address, store, slot, kSlotOpenRead);
  if (handle == kSlotNoHandle) return qErrMedia;
  // Caps the copying at the caller's buffer. With size 60 and capacity 40, 40 bytes are delivered
  // and the result is qErrOverrun, provided nothing else failed.
  const size_t wanted = sLesser(size, capacity);
  size_t count = 0;
  qErr failure = qErrNone;
  while (count < wanted && failure == qErrNone) {
    Exchange x =
        sSlotExchange(id, address, slotHandleRequest(kSlotRead, handle), SlotExpect{kSlotRead, 0, 0, handle});
    // Yields no bytes when the exchange failed, so the copy below is skipped and count stays as it
    // was.
    SlotBytes got = slotReadContents(x.reply.get());
    // Cut short: what arrived stays in the buffer, and the caller learns why.
    if (x.err != qErrNone)
      failure = x.err;
    else if (got.length == 0)
      failure = x.reply ? qErrIO : qErrTimeout;
    // A reply may hold more than is still wanted; the surplus is dropped. Each pass either adds at
    // least one byte or sets failure, so the loop ends.
    size_t n = sLesser(got.length, wanted - count);
    if (n != 0) std::memcpy(buffer + count, got.bytes, n);
    count += n;
  }
  *received = count;
  qErr closed = sCloseSlot(id, address, handle);
  // A read failure comes first, then a close failure, and last the notice that the slot holds more
  // than the buffer took.
  if (failure != qErrNone) return failure;
  if (closed != qErrNone) return closed;
  return size > capacity ? qErrOverrun : qErrNone;
}

qErr Link::getFactoryData(uint8 address, uint8 bank, uint8* buffer, size_t capacity, size_t* received) {
  if (!p->running()) return qErrConnection;
  if (bank >= kFactoryBanks || received == nullptr || (buffer == nullptr && capacity != 0)) return qErrParam;
  *received = 0;
  const qLinkRef id = p->linkId;
  size_t count = 0;
  // A full reply of 26 bytes calls for another read and a shorter one ends the loop. A bank of 52
  // bytes thus takes three reads, the last one empty, and a buffer of at least 53 bytes.
  for (bool first = true, more = true; more; first = false) {
    Exchange x = sFactoryExchange(id, address, factoryReadRequest(bank, first));
    if (x.err != qErrNone) return x.err;
    FactoryRead got = factoryReadResult(x.reply.get(), count, capacity);
    // Leaves without the length step; *received still counts the bytes of the earlier replies.
    if (got.err != qErrNone) return got.err;
    if (got.length != 0) std::memcpy(buffer + count, got.bytes, got.length);
    count += got.length;
    *received = count;
    more = got.more;
  }
  // The read ends by sending the device the count received. The cast loses nothing, as
  // factoryReadResult keeps count at or below 0xFFFF.
  Exchange x = sFactoryExchange(id, address, factoryLengthRequest(static_cast<uint16>(count)));
  return x.err != qErrNone ? x.err : factoryLengthResult(x.reply.get());
}

qErr Link::setFactoryData(uint8 address, uint8 bank, const uint8* data, size_t length) {
  if (!p->running()) return qErrConnection;
  if (bank >= kFactoryBanks || (data == nullptr && length != 0)) return qErrParam;
  // Checked before anything is sent, so an oversized block writes nothing and the later 16-bit
  // cast is exact.
  if (length > kFactoryMaxLength) return qErrSize;
  const qLinkRef id = p->linkId;
  // Only the chunk at offset 0 carries the first-write step: 60 bytes go out as 26, 26 and 8.
  for (size_t at = 0; at < length; at += kFactoryChunk) {
    size_t n = sLesser(length - at, kFactoryChunk);
    Exchange x = sFactoryExchange(id, address, factoryWriteRequest(bank, at == 0, data + at, n));
    qErr err = x.err != qErrNone ? x.err : factoryWriteResult(x.reply.get());
    // A failed chunk ends the call before the length step, with earlier chunks already sent.
    if (err != qErrNone) return err;
  }
  // Sent after all chunks are acknowledged. With length 0 it is the sole exchange and reports a
  // count of 0.
  Exchange x = sFactoryExchange(id, address, factoryLengthRequest(static_cast<uint16>(length)));
  return x.err != qErrNone ? x.err : factoryLengthResult(x.reply.get());
}

}  // namespace Quendrix::Vexilonix
