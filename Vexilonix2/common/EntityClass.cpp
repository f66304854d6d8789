#include "EntityClass.h"

#include <cstring>

#include "Module.h"

namespace Quendrix::Vexilonix {

namespace {

// Bits combined with the bare option: option 5 is asked for as 0x45 and set as 0x85, the set is
// acknowledged as 0xC5, and a get reply comes back with plain 5.
constexpr uint8 kFlagGetRequest = 0x40;
constexpr uint8 kFlagSetRequest = 0x80;
constexpr uint8 kFlagSetAck = 0xC0;
// Added to the index in requests only: index 1 leaves as 0x21, and the reply is matched on plain
// 1.
constexpr uint8 kFlagEntityIndex = 0x20;
constexpr uint8 kErrorBit = 0x80;
constexpr uint8 kAnyOption = 0xFF;
constexpr uint8 kAnySubindex = 0xFF;

// Set before a get reply is awaited: a reply whose length carries no defined value
// leaves it there.
constexpr uint32 kNoValueDecoded = 0xFFFFFFFF;

bool sIsErrorReply(const uei& r) { return r.index & kErrorBit; }

// The device's code from an error reply to a get: such a reply never counts as a
// value, whatever code it carries.
qErr sGetRefusal(const uei& r) { return r.value.raw[0] ? static_cast<qErr>(r.value.raw[0]) : qErrUnknown; }

// The decoded value zero-extended, by the width the reply had.
uint32 sValueOf(const uei& r) {
  switch (r.valueType) {
    case ueiValue8: return r.value.u8;
    case ueiValue16: return r.value.u16;
    default: return r.value.u32;
  }
}

}  // namespace

// module is null until init, and address() dereferences it, so callers test link() first: a link
// that is not null proves that module is set.
struct EntityClass::impl {
  EntityClass* owner;
  Module* module;
  uint8 command;
  uint8 index;

  Link* link() const { return module ? module->getLink() : nullptr; }
  uint8 address() const { return module->getModuleAddress(); }
};

EntityClass::EntityClass() : p(new impl{this, nullptr, 0, 0}) {}

EntityClass::~EntityClass() {
  delete p;
  p = nullptr;
}

void EntityClass::init(Module* module, uint8 command, uint8 index) {
  p->module = module;
  p->command = command;
  p->index = index;
}

uint8 EntityClass::getIndex() const { return p->index; }

// ---- raw packets ------------------------------------------------------------------------

qErr EntityClass::sendPacket(uint8 command, uint8 length, const uint8* data) {
  Link* link = p->link();
  if (!link) return qErrResource;
  return link->sendPacket(p->address(), command, length, data);
}

qErr EntityClass::receivePacket(const uint8* match, uint8* length, uint8* out) {
  Link* link = p->link();
  if (!link) return qErrResource;
  return link->receivePacket(p->address(), match, length, out);
}

// ---- get, set, call ------------------------------------------------------------------------

qErr EntityClass::getUEI(uint8 option, uei* record) {
  Link* link = p->link();
  if (!link) return qErrResource;
  if (!record) return qErrParam;
  const uint8 address = p->address();
  // A record of type ueiValue8 carries the subindex as its value. The request sends that byte
  // anyway; the cache lookup needs it separately, and other types look up subindex 0.
  const uint8 subindex = record->valueType == ueiValue8 ? record->value.u8 : 0;

  uint32 cached = 0;
  qErr e = link->getStreamValue(address, p->command, option, p->index, subindex, &cached);
  // Only qErrNotFound leads on to the device. A cached value, fresh or stale, ends the call here
  // without any packet being sent.
  if (e != qErrNotFound) {
    if (e == qErrNone || e == qErrStreamStale) {
      memset(&record->value, 0, sizeof record->value);
      record->value.u32 = cached;
      record->valueType = ueiValue32;
    }
    return e;
  }

  record->module = address;
  record->command = p->command;
  record->option = option | kFlagGetRequest;
  record->index = p->index | kFlagEntityIndex;
  e = link->sendUEI(*record);
  if (e != qErrNone) return e;

  // The record now turns from request into expected reply. The filter compares with the record,
  // not with the arguments of receiveUEI, so request bits left in option or index would match no
  // reply and the call would time out.
  record->option = option;
  record->index = p->index;
  record->valueType = kNoValueDecoded;
  e = link->receiveUEI(address, p->command, option, p->index, record);
  // ueiDecodeReply leaves valueType alone for an error reply and for a length such as 6, so the
  // mark survives both. It is replaced at once so that the caller does not get to see it.
  const bool decoded = record->valueType != kNoValueDecoded;
  if (!decoded) record->valueType = ueiValueNone;
  if (e != qErrNone) return e;
  // Comes before the size test, because an error reply is not decoded as a value either and would
  // otherwise be reported as qErrSize.
  if (sIsErrorReply(*record)) return sGetRefusal(*record);
  // A reply to a get must carry a value; a bare acknowledgement or a length of no
  // value type would hand out what the request carried.
  if (!decoded || record->valueType == ueiValueNone) return qErrSize;
  return qErrNone;
}

namespace {

// Shared by both set forms; send is the request's way onto the link.
template <typename Send>
qErr sSet(Link* link, uint8 address, uint8 command, uint8 index, uint8 option, uei* record, Send send) {
  // Sends the request with the set bit, then rewrites the same record into the acknowledgement to
  // match. Value type and size stay as sent, which is how ueiReplyTimeoutMs recognises a long byte
  // array and waits longer.
  record->module = address;
  record->command = command;
  record->option = option | kFlagSetRequest;
  record->index = index | kFlagEntityIndex;
  qErr e = send(*record);
  if (e != qErrNone) return e;
  record->option = option | kFlagSetAck;
  record->index = index;
  e = link->receiveUEI(address, command, record->option, index, record);
  if (e != qErrNone) return e;
  // The code is passed on as it is: an error reply with code 0 counts as success here, while
  // sGetRefusal turns it into qErrUnknown for a get.
  return sIsErrorReply(*record) ? static_cast<qErr>(record->value.raw[0]) : qErrNone;
}

}  // namespace

qErr EntityClass::setUEI(uint8 option, uei* record) {
  Link* link = p->link();
  if (!link) return qErrResource;
  if (!record) return qErrParam;
  // The lambda is the only difference between the two forms: here the value follows the index
  // directly, in the other one the subindex comes between them.
  return sSet(link, p->address(), p->command, p->index, option, record,
              [link](const uei& r) { return link->sendUEI(r); });
}

qErr EntityClass::setUEI(uint8 option, uint8 subindex, uei* record) {
  Link* link = p->link();
  if (!link) return qErrResource;
  if (!record) return qErrParam;
  return sSet(link, p->address(), p->command, p->index, option, record,
              [link, subindex](const uei& r) { return link->sendUEI(r, subindex); });
}

qErr EntityClass::callUEI(uint8 option) {
  uei r{};
  r.valueType = ueiValueNone;
  return setUEI(option, &r);
}

// In this and the setters below, valueType decides how many bytes follow the header on the wire:
// 1, 2 or 4.
qErr EntityClass::setUEI8(uint8 option, uint8 value) {
  uei r{};
  r.valueType = ueiValue8;
  r.value.u8 = value;
  return setUEI(option, &r);
}

qErr EntityClass::setUEI16(uint8 option, uint16 value) {
  uei r{};
  r.valueType = ueiValue16;
  r.value.u16 = value;
  return setUEI(option, &r);
}

qErr EntityClass::setUEI32(uint8 option, uint32 value) {
  uei r{};
  r.valueType = ueiValue32;
  r.value.u32 = value;
  return setUEI(option, &r);
}

qErr EntityClass::setUEI8(uint8 option, uint8 subindex, uint8 value) {
  uei r{};
  r.valueType = ueiValue8;
  r.value.u8 = value;
  return setUEI(option, subindex, &r);
}

qErr EntityClass::setUEI16(uint8 option, uint8 subindex, uint16 value) {
  uei r{};
  r.valueType = ueiValue16;
  r.value.u16 = value;
  return setUEI(option, subindex, &r);
}

qErr EntityClass::setUEI32(uint8 option, uint8 subindex, uint32 value) {
  uei r{};
  r.valueType = ueiValue32;
  r.value.u32 = value;
  return setUEI(option, subindex, &r);
}

qErr EntityClass::setUEIBytes(uint8 option, const uint8* data, size_t length) {
  // An empty array needs no data and still sends one packet, since ueiBytesPacketCount gives 1 for
  // size 0.
  if (length > 0 && !data) return qErrParam;
  uei r{};
  r.valueType = ueiValueBytes;
  r.size = length;
  r.value.bytes = const_cast<uint8*>(data);  // only read by the send
  return setUEI(option, &r);
}

namespace {

// A typed get: the value is handed out on success and for a stale streamed value.
template <typename T>
qErr sGetTyped(EntityClass& entity, uint8 option, uei& r, T* out) {
  // Tested before getUEI, so that a missing out sends nothing and does not use up the fresh mark
  // of a cached sample.
  if (!out) return qErrParam;
  qErr e = entity.getUEI(option, &r);
  // The cast keeps the low bits: a value of 0x1234 read through getUEI8 gives 0x34.
  if (e == qErrNone || e == qErrStreamStale) *out = static_cast<T>(sValueOf(r));
  return e;
}

uei sSubindexGet(uint8 subindex) {
  uei r{};
  r.valueType = ueiValue8;
  r.value.u8 = subindex;
  return r;
}

}  // namespace

qErr EntityClass::getUEI8(uint8 option, uint8* out) {
  uei r{};
  return sGetTyped(*this, option, r, out);
}

qErr EntityClass::getUEI16(uint8 option, uint16* out) {
  uei r{};
  return sGetTyped(*this, option, r, out);
}

qErr EntityClass::getUEI32(uint8 option, uint32* out) {
  uei r{};
  return sGetTyped(*this, option, r, out);
}

qErr EntityClass::getUEI8(uint8 option, uint8 subindex, uint8* out) {
  uei r = sSubindexGet(subindex);
  return sGetTyped(*this, option, r, out);
}

qErr EntityClass::getUEI16(uint8 option, uint8 subindex, uint16* out) {
  uei r = sSubindexGet(subindex);
  return sGetTyped(*this, option, r, out);
}

qErr EntityClass::getUEI32(uint8 option, uint8 subindex, uint32* out) {
  uei r = sSubindexGet(subindex);
  return sGetTyped(*this, option, r, out);
}

// ---- byte arrays ---------------------------------------------------------------------------

qErr EntityClass::getUEIBytes(uint8 option, uint8* buffer, size_t capacity, size_t* received) {
  if (capacity == 0 || !buffer || !received) return qErrParam;
  *received = 0;
  Link* link = p->link();
  if (!link) return qErrResource;
  const uint8 address = p->address();

  uei request{};
  request.module = address;
  request.command = p->command;
  request.option = option | kFlagGetRequest;
  request.index = p->index | kFlagEntityIndex;
  request.valueType = ueiValueNone;
  // The late reply of a get that gave up must not pass for this one's.
  link->dropMatchingUEIPackets(address, p->command, option, p->index);
  qErr e = link->sendUEI(request);
  if (e != qErrNone) return e;

  uint64 count = 0;
  uei r{};
  r.module = address;
  r.command = p->command;
  r.option = option;
  r.index = p->index;
  r.size = capacity;
  r.value.bytes = buffer;
  r.received = &count;
  // Every packet but the last carries at least one byte, so a run longer than this
  // cannot fit; it also bounds a device that announces more without end.
  const uint64 maxPackets = static_cast<uint64>(capacity) + 1;
  for (uint64 packets = 1;; ++packets) {
    e = link->receiveUEI(address, p->command, option, p->index, &r, sUEIBytesFilter);
    *received = static_cast<size_t>(count);
    if (e != qErrNone) return e;
    if (sIsErrorReply(r)) return sGetRefusal(r);
    if (!r.more) return qErrNone;
    if (packets >= maxPackets) return qErrMemory;
    r.sequence = (r.sequence + 1) & 0x7F;
  }
}

// Judges and stores in one step: 1 means that the packet was taken and the record updated, 0 that
// it is not the one waited for. ref is const only by the filter's signature; getUEIBytes hands in
// a writable record of its own.
uint8 EntityClass::sUEIBytesFilter(const qPacket* packet, const void* ref) {
  if (!qVALIDPACKET(packet) || !ref) return 0;
  uei* r = static_cast<uei*>(const_cast<void*>(ref));
  if (!ueiReplyMatches(packet, *r)) return 0;
  const uint8 length = packet->length;
  // An error reply is taken whatever its sequence. Its index byte goes into the record with the
  // error bit, where sIsErrorReply finds it; a missing code byte counts as 0.
  if (packet->data[2] & kErrorBit) {
    r->index = packet->data[2];
    r->value.raw[0] = length > 3 ? packet->data[3] : 0;
    return 1;
  }
  // Three header bytes and the trailer are the least a data packet has; n is what lies between, so
  // length 28 means 24 bytes.
  if (length < 4) return 0;
  const uint8 trailer = packet->data[length - 1];
  // A repeated packet, or one that follows a lost one, would put its bytes at the wrong place in
  // the buffer.
  if ((trailer & 0x7F) != r->sequence) return 0;
  const uint64 n = length - 4u;
  // Too little room is reported as if the device had refused, with error bit and code. Nothing of
  // such a packet is copied: with 10 bytes of room left, a packet of 24 stores none.
  if (!r->received || (n > 0 && !r->value.bytes) || *r->received + n > r->size) {
    r->index |= kErrorBit;
    r->value.raw[0] = qErrMemory;
    return 1;
  }
  if (n > 0) memcpy(r->value.bytes, packet->data + 3, n);
  r->value.bytes += n;
  *r->received += n;
  r->sequence = trailer & 0x7F;
  r->more = trailer >> 7;
  return 1;
}

uint8 EntityClass::getUEIBytesSequence(const qPacket* packet) { return qUEI_getBytesSequence(packet); }

uint8 EntityClass::getUEIBytesContinue(const qPacket* packet) { return qUEI_getBytesContinue(packet); }

qErr EntityClass::getUEIBytesCheck(size_t* count, size_t size) {
  if (!count || size == 0) return qErrParam;
  if (*count % size != 0) return qErrMemory;
  *count /= size;
  return qErrNone;
}

// ---- streams -------------------------------------------------------------------------------

qErr EntityClass::setStreamEnabled(uint8 enable) {
  Link* link = p->link();
  if (!link) return qErrResource;
  // No callback is registered this way; samples are only cached, and getUEI then finds them there.
  return link->enableStream(p->address(), p->command, kAnyOption, p->index, enable != 0);
}

qErr EntityClass::registerOptionCallback(uint8 option, bool enable, Link::StreamCallback callback,
                                         void* ref) {
  Link* link = p->link();
  if (!link) return qErrResource;
  return link->registerStreamCallback(p->address(), p->command, option, p->index, enable, std::move(callback),
                                      ref);
}

qErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count) {
  Link* link = p->link();
  if (!link) return qErrResource;
  return link->getStreamStatus(p->address(), p->command, kAnyOption, p->index, kAnySubindex, entries,
                               capacity, count);
}

// ---- unasked values and leftovers ----------------------------------------------------------

qErr EntityClass::awaitUEI32Val(uint32 option, uint32* out, uint32) {
  if (!out) return qErrParam;
  Link* link = p->link();
  if (!link) return qErrResource;
  const uint8 address = p->address();
  uei r{};
  r.module = address;
  r.command = p->command;
  // An option is one byte on the wire, so the higher bits of the argument are dropped.
  r.option = static_cast<uint8>(option);
  r.index = p->index;
  qErr e = link->receiveUEI(address, p->command, r.option, p->index, &r);
  if (e != qErrNone) return e;
  if (sIsErrorReply(r)) return sGetRefusal(r);
  *out = sValueOf(r);
  return qErrNone;
}

qErr EntityClass::drainUEI(uint8 option) {
  Link* link = p->link();
  if (!link) return qErrResource;
  return link->dropMatchingUEIPackets(p->address(), p->command, option, p->index);
}

}  // namespace Quendrix::Vexilonix
