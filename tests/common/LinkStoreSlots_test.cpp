// The wire side of store slots and factory data: request encodings, the reply
// filters' matching and the judgement of every reply, silence included.
#include "LinkStoreSlots.h"

#include <vector>

#include <gtest/gtest.h>

#include "LinkFixtures.h"
#include "SimStore.h"

using namespace Quendrix::Vexilonix;
using vxsim::joined;
using vxsim::libPacket;
using vxsim::PacketPtr;
using vxsim::ramp;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes wire(const StoreRequest& r) { return Bytes(r.data, r.data + r.length); }

struct RequestRow {
  StoreRequest got;
  Bytes want;
};

PacketPtr reply(const Bytes& data) {
  // An empty vector may hand out a null data pointer, so an empty reply points at this byte
  // instead; with length 0 it is not part of the reply.
  const uint8 none = 0;
  return PacketPtr(
      qPacket_CreateWithData(2, static_cast<uint8>(data.size()), data.empty() ? &none : data.data()));
}

}  // namespace

TEST(StoreSlotWire, Requests) {
  Bytes chunk = ramp(26);
  // A slot write takes at most 25 bytes, so the 26-byte chunk loses its last one. Without data the
  // request shrinks to its three header bytes, whatever length was asked for.
  const RequestRow rows[] = {
      {slotRequest(kSlotCapacity, 5, 6), {4, 1, 5, 6}},
      {slotRequest(kSlotSize, 5, 6), {4, 2, 5, 6}},
      {slotRequest(kSlotOpenRead, 0, 0xFF), {4, 3, 0, 0xFF}},
      {slotRequest(kSlotOpenWrite, 7, 1), {4, 4, 7, 1}},
      {slotHandleRequest(kSlotRead, 9), {4, 6, 9}},
      {slotHandleRequest(kSlotClose, 9), {4, 8, 9}},
      {slotWriteRequest(9, chunk.data(), 1), {4, 7, 9, 1}},
      {slotWriteRequest(9, chunk.data(), 26), joined({4, 7, 9}, ramp(25))},  // 25 at most
      {slotWriteRequest(9, nullptr, 5), {4, 7, 9}},
  };
  for (const auto& row : rows) EXPECT_EQ(wire(row.got), row.want);
  // 1 to 25 add up to 325, which is 69 in eight bits.
  EXPECT_EQ(slotSum(chunk.data(), 25), uint8_t(25 * 26 / 2));
  const uint8 wrap[] = {0xFF, 0x02};
  EXPECT_EQ(slotSum(wrap, 2), 0x01);  // modulo 256
  EXPECT_EQ(slotSum(nullptr, 3), 0);
}

TEST(StoreSlotWire, RepliesMatchTheirSubOperationAndKeys) {
  // Size is matched by store and slot, read by handle; the keys a sub-operation does not use are
  // left at 0.
  const SlotExpect size{kSlotSize, 5, 6, 0}, read{kSlotRead, 0, 0, 9};
  // Bit 0x80 of the sub-operation is ignored as the error mark, but 0x42 shows that bit 0x40 is
  // not. Refusals have to match too, otherwise the caller would see a time-out in place of the
  // device's code.
  struct Row {
    Bytes reply;
    SlotExpect expect;
    bool taken;
  } rows[] = {
      {{4, 2, 5, 6, 0, 3}, size, true},
      {{4, 0x82, 5, 6, 3}, size, true},   // error bit
      {{4, 0x82, 5, 6}, size, true},      // four bytes are enough to match
      {{4, 2, 5, 7, 0, 3}, size, false},  // another slot
      {{4, 2, 4, 6, 0, 3}, size, false},  // another store
      {{4, 1, 5, 6, 0, 3}, size, false},  // another sub-operation
      {{4, 0x42, 5, 6, 0, 3}, size, false},
      {{5, 2, 5, 6, 0, 3}, size, false},  // another command
      {{4, 2, 5}, size, false},           // too short
      {{4, 6, 9, 0xAA}, read, true},
      {{4, 0x86, 9, 10}, read, true},
      {{4, 6, 8, 0xAA}, read, false},       // another handle
      {{4, 6, 9}, read, false},             // no contents: too short
      {{4, 9, 9, 0}, {9, 0, 0, 9}, false},  // no such sub-operation
      {{4, 5, 9, 0}, {5, 0, 0, 9}, true},
  };
  for (const auto& row : rows) {
    auto p = reply(row.reply);
    EXPECT_EQ(slotReplyMatches(p.get(), row.expect), row.taken) << ::testing::PrintToString(row.reply);
  }
  EXPECT_FALSE(slotReplyMatches(nullptr, size));
}

TEST(StoreSlotWire, JudgementsOfOpenCapacityWriteCloseAndRead) {
  // The handle is the fifth byte, and bytes behind it are ignored. A refusal, a missing byte and
  // the handle 0xFF all come out as kSlotNoHandle, so a caller has one case to test.
  struct Open {
    Bytes reply;
    uint8_t handle;
  } opens[] = {
      {{4, 3, 1, 2, 7}, 7},
      {{4, 3, 1, 2, 7, 0xEE}, 7},
      {{4, 0x83, 1, 2, 3}, kSlotNoHandle},
      {{4, 3, 1, 2}, kSlotNoHandle},  // the handle byte is missing
      {{4, 3, 1, 2, 0xFF}, kSlotNoHandle},
  };
  for (const auto& row : opens)
    EXPECT_EQ(slotOpenHandle(reply(row.reply).get()), row.handle) << ::testing::PrintToString(row.reply);
  EXPECT_EQ(slotOpenHandle(nullptr), kSlotNoHandle);

  // Success needs exactly six bytes, the last two being the value, high byte first. In a refusal
  // the fifth byte is the code, and bytes behind it do not matter.
  struct Value {
    Bytes reply;
    qErr err;
    uint16_t value;
  } values[] = {
      {{4, 2, 1, 2, 0x01, 0x02}, qErrNone, 0x0102},
      {{4, 0x82, 1, 2, 3}, qErrNotFound, 0},
      {{4, 0x82, 1, 2, 3, 0, 0}, qErrNotFound, 0},
      {{4, 0x82, 1, 2}, qErrUnknown, 0},     // refused without a code
      {{4, 0x82, 1, 2, 0}, qErrUnknown, 0},  // code 0 is no success
      {{4, 2, 1, 2, 0x01}, qErrUnknown, 0},
      {{4, 2, 1, 2, 0x01, 0x02, 0x03}, qErrUnknown, 0},
  };
  for (const auto& row : values) {
    SlotValue v = slotValueResult(reply(row.reply).get());
    EXPECT_EQ(v.err, row.err) << ::testing::PrintToString(row.reply);
    if (row.err == qErrNone) {
      EXPECT_EQ(v.value, row.value);
    }
  }
  EXPECT_EQ(slotValueResult(nullptr).err, qErrTimeout);

  // Each reply is judged twice because the two rules differ. A write checks the sum in a reply of
  // exactly four bytes and accepts a longer one unchecked. A close insists on four bytes and gives
  // qErrIO for other lengths, even with the error bit set, but does not compare the fourth byte:
  // 0x31 passes.
  struct Ack {
    Bytes reply;
    qErr write;  // with the expected sum 0x30
    qErr close;
  } acks[] = {
      {{4, 7, 1, 0x30}, qErrNone, qErrNone},       {{4, 7, 1, 0x31}, qErrIO, qErrNone},  // wrong sum
      {{4, 0x87, 1, 14}, qErrSize, qErrSize},       // refused with its code
      {{4, 0x87, 1}, qErrUnknown, qErrIO},          // three bytes: never taken anyway
      {{4, 0x87, 1, 0}, qErrUnknown, qErrUnknown},  // refused, code 0
      {{4, 7, 1, 0x31, 0}, qErrNone, qErrIO},       // longer: no sum to check
      {{4, 0x87, 1, 14, 0}, qErrSize, qErrIO},
  };
  for (const auto& row : acks) {
    auto p = reply(row.reply);
    EXPECT_EQ(slotWriteResult(p.get(), 0x30), row.write) << ::testing::PrintToString(row.reply);
    EXPECT_EQ(slotCloseResult(p.get()), row.close) << ::testing::PrintToString(row.reply);
  }
  EXPECT_EQ(slotWriteResult(nullptr, 0), qErrTimeout);
  EXPECT_EQ(slotCloseResult(nullptr), qErrNone);  // a close may go unanswered

  struct Read {
    Bytes reply;
    Bytes contents;
  } reads[] = {
      {{4, 6, 1, 0xAA}, {0xAA}},
      {joined({4, 6, 1}, ramp(25)), ramp(25)},
      {{4, 6, 1}, {}},
      {{4, 0x86, 1, 10}, {}},
  };
  for (const auto& row : reads) {
    // The packet is kept in a variable because got is a pointer with a length, and the packet has
    // to live while it is read.
    auto p = reply(row.reply);
    SlotBytes got = slotReadContents(p.get());
    EXPECT_EQ(Bytes(got.bytes, got.bytes + got.length), row.contents) << ::testing::PrintToString(row.reply);
  }
  EXPECT_EQ(slotReadContents(nullptr).length, 0u);
}

TEST(FactoryDataWire, RequestsCarryStepAndBank) {
  Bytes chunk = ramp(27);
  // The second byte combines bits: 0x40 marks the first packet, 0x10 a write, 0x20 the length
  // step, and the low four bits are the bank. Bank 0x13 is cut to 3, since its 0x10 would turn the
  // read into a write. A write carries up to 26 bytes, one more than a slot write, because its
  // header is one byte shorter.
  const RequestRow rows[] = {
      {factoryReadRequest(3, true), {0x5E, 0x43}},
      {factoryReadRequest(3, false), {0x5E, 0x03}},
      {factoryReadRequest(0x13, true), {0x5E, 0x43}},  // only the bank's low bits
      {factoryWriteRequest(3, true, chunk.data(), 27), joined({0x5E, 0x53}, ramp(26))},
      {factoryWriteRequest(15, false, chunk.data(), 1), {0x5E, 0x1F, 1}},
      {factoryWriteRequest(3, false, nullptr, 4), {0x5E, 0x13}},
      {factoryLengthRequest(27), {0x5E, 0x20, 0, 27}},
      {factoryLengthRequest(0x1234), {0x5E, 0x20, 0x12, 0x34}},
  };
  for (const auto& row : rows) EXPECT_EQ(wire(row.got), row.want);
}

TEST(FactoryDataWire, RepliesMatchTheBankWithOrWithoutTheErrorBit) {
  // The request's step bits do not count, so 0x43, 0x13 and 0x03 all wait for bank 3. The reply
  // may differ from the plain bank by 0x80 alone.
  struct Row {
    Bytes reply;
    uint8_t request;
    bool taken;
  } rows[] = {
      {{0x5E, 3}, 0x43, true},        {{0x5E, 0x83, 2}, 0x13, true},
      {{0x5E, 3, 1, 2}, 0x03, true},  {{0x5E, 4}, 0x43, false},
      {{0x5E, 0x43}, 0x43, false},  // a reply carries the plain bank
      {{0x5D, 3}, 0x43, false},       {{0x5E}, 0x43, false},
      {{0x5E, 0}, 0x20, true},  // the length step matches as bank 0
      {{0x5E, 0x80, 14}, 0x20, true},
  };
  for (const auto& row : rows)
    EXPECT_EQ(factoryReplyMatches(reply(row.reply).get(), row.request), row.taken)
        << ::testing::PrintToString(row.reply);
  EXPECT_FALSE(factoryReplyMatches(nullptr, 0x43));
}

TEST(FactoryDataWire, ReadWriteAndLengthJudgements) {
  // count is what earlier replies brought, capacity the whole buffer. A reply is taken if count
  // plus its length stays below capacity and within 65535: 65509 + 26 just passes, 65510 + 26 does
  // not. A full reply sets more; a shorter or empty one ends the reading.
  struct Read {
    Bytes reply;
    size_t count, capacity;
    qErr err;
    size_t length;
    bool more;
  } reads[] = {
      {joined({0x5E, 3}, ramp(26)), 0, 27, qErrNone, 26, true},     // full: ask again
      {joined({0x5E, 3}, ramp(26)), 0, 26, qErrOverrun, 0, false},  // must fit with a spare
      {{0x5E, 3}, 26, 27, qErrNone, 0, false},
      {{0x5E, 3, 1, 2}, 0, 3, qErrNone, 2, false},
      {{0x5E, 3, 1, 2}, 0, 2, qErrOverrun, 0, false},
      {{0x5E, 3}, 0, 0, qErrOverrun, 0, false},
      {joined({0x5E, 3}, ramp(26)), 65509, 100000, qErrNone, 26, true},     // count 65535
      {joined({0x5E, 3}, ramp(26)), 65510, 100000, qErrOverrun, 0, false},  // past 16 bits
      {{0x5E, 0x83, 3}, 0, 10, qErrNotFound, 0, false},
      {{0x5E, 0x83}, 0, 10, qErrUnknown, 0, false},
  };
  for (const auto& row : reads) {
    auto p = reply(row.reply);
    FactoryRead got = factoryReadResult(p.get(), row.count, row.capacity);
    EXPECT_EQ(got.err, row.err) << ::testing::PrintToString(row.reply) << " cap " << row.capacity;
    EXPECT_EQ(got.length, row.length);
    EXPECT_EQ(got.more, row.more);
    // The result points into the packet, behind its two header bytes, instead of holding a copy,
    // so the packet must outlive it.
    if (got.length != 0) {
      EXPECT_EQ(got.bytes, p->data + 2);
    }
  }
  EXPECT_EQ(factoryReadResult(nullptr, 0, 100).err, qErrTimeout);

  // A write is acknowledged by exactly two bytes, so an extra one gives qErrSize; the length step
  // tolerates it.
  struct Ack {
    Bytes reply;
    qErr write, length;
  } acks[] = {
      {{0x5E, 3}, qErrNone, qErrNone},
      {{0x5E, 0x83, 30}, qErrResource, qErrResource},
      {{0x5E, 0x83}, qErrUnknown, qErrUnknown},
      {{0x5E, 3, 0}, qErrSize, qErrNone},
  };
  for (const auto& row : acks) {
    auto p = reply(row.reply);
    EXPECT_EQ(factoryWriteResult(p.get()), row.write) << ::testing::PrintToString(row.reply);
    EXPECT_EQ(factoryLengthResult(p.get()), row.length) << ::testing::PrintToString(row.reply);
  }
  EXPECT_EQ(factoryWriteResult(nullptr), qErrTimeout);
  EXPECT_EQ(factoryLengthResult(nullptr), qErrTimeout);
}
