// Store slots and factory data of a Link against the simulated device over TCP on
// loopback: the transfers and their packets, device refusals, and replies that are
// short, long, for another handle, refusals without a code, or missing. Every slot the
// device opened is closed again whatever happened.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Link.h"
#include "LinkFixtures.h"
#include "SimStore.h"

using namespace Quendrix::Vexilonix;
using namespace vxsim;

namespace {

constexpr uint8_t kAddress = 2;
constexpr uint8_t kStore = 5, kSlot = 6;
constexpr uint8_t kFirstHandle = 1;  // the simulator's handles count from 1
// The ramps copied into guarded buffers stay at or below 0x3C, so transfer data written behind the
// capacity changes a guard byte.
constexpr uint8_t kGuard = 0xA5;

// Keeps the low eight bits at each step. The range from from to from + n must lie inside b, as
// nothing checks it.
uint8_t sum(const Bytes& b, size_t from, size_t n) {
  uint8_t s = 0;
  for (size_t i = from; i < from + n; ++i) s = static_cast<uint8_t>(s + b[i]);
  return s;
}

// A buffer of capacity bytes with guard bytes behind it that nothing may touch.
struct Guarded {
  // The whole buffer is filled, not just the tail, so even a capacity of 0 leaves sixteen real
  // bytes that data() can point to and guardIntact() can check.
  explicit Guarded(size_t capacity) : capacity(capacity), bytes(capacity + 16, kGuard) {}
  uint8_t* data() { return bytes.data(); }
  Bytes head(size_t n) const { return Bytes(bytes.begin(), bytes.begin() + n); }
  bool guardIntact() const {
    for (size_t i = capacity; i < bytes.size(); ++i)
      if (bytes[i] != kGuard) return false;
    return true;
  }
  size_t capacity;
  Bytes bytes;
};

// Members are destroyed in reverse order: the Link goes first, while the simulator it talks to and
// the store attached to it still exist.
struct StoreToSim : ::testing::Test {
  DeviceSimulator sim;
  SimStore store{sim};
  Link link{"Store"};

  // Config and specifier have to be set before connect(), since a held link refuses both. A failed
  // ASSERT here makes gtest skip the test body. The last wait covers the simulator's side, which
  // may notice the connection later than the Link does.
  void SetUp() override {
    qEtherConfig c;
    c.enabled = 0;
    c.fallback = 0;
    linkSpec spec{};
    spec.type = TCPIP;
    spec.ipAddress = loopbackAddress(1);
    spec.port = sim.listenTcp();
    ASSERT_EQ(link.setConfig(c), qErrNone);
    ASSERT_EQ(link.setLinkSpecifier(spec), qErrNone);
    ASSERT_EQ(link.connect(), qErrNone);
    ASSERT_TRUE(sim.waitConnected(3000));
  }
  // gtest runs this even when an ASSERT ended the body early, so each test on this fixture also
  // checks that opened handles were given back, after refusals and time-outs too.
  void TearDown() override { EXPECT_EQ(store.unclosedHandles(), 0u) << "a slot was left open"; }

  std::vector<Bytes> slotRequests() const { return store.requests(kStoreCommand); }
  std::vector<Bytes> factoryRequests() const { return store.requests(kFactoryCommand); }
};

// Expected slot packets: command 4, the sub-operation, then store and slot, or the handle once a
// slot is open. kClose and kRead fit the first open of a test; a further open gets the next
// handle.
const Bytes kOpenWrite{4, 4, kStore, kSlot}, kOpenRead{4, 3, kStore, kSlot}, kSize{4, 2, kStore, kSlot},
    kClose{4, 8, kFirstHandle}, kRead{4, 6, kFirstHandle};

}  // namespace

TEST_F(StoreToSim, ALinkThatIsNotRunningIsRefusedBeforeAnythingIsSent) {
  Link idle{"Idle"};
  size_t n = 0;
  uint8 b[4];
  EXPECT_EQ(idle.storeSlotCapacity(kAddress, kStore, kSlot, &n), qErrConnection);
  EXPECT_EQ(idle.storeSlotSize(kAddress, kStore, kSlot, &n), qErrConnection);
  EXPECT_EQ(idle.loadStoreSlot(kAddress, kStore, kSlot, b, 4), qErrConnection);
  EXPECT_EQ(idle.unloadStoreSlot(kAddress, kStore, kSlot, b, 4, &n), qErrConnection);
  EXPECT_EQ(idle.getFactoryData(kAddress, 1, b, 4, &n), qErrConnection);
  EXPECT_EQ(idle.setFactoryData(kAddress, 1, b, 4), qErrConnection);
  // Missing pointers, a bank past 15, a bank longer than the length step counts.
  EXPECT_EQ(link.storeSlotCapacity(kAddress, kStore, kSlot, nullptr), qErrParam);
  EXPECT_EQ(link.storeSlotSize(kAddress, kStore, kSlot, nullptr), qErrParam);
  // A null buffer is refused here because one byte is wanted; with a length of 0 the same pointer
  // is accepted by a load.
  EXPECT_EQ(link.loadStoreSlot(kAddress, kStore, kSlot, nullptr, 1), qErrParam);
  EXPECT_EQ(link.unloadStoreSlot(kAddress, kStore, kSlot, nullptr, 1, &n), qErrParam);
  EXPECT_EQ(link.unloadStoreSlot(kAddress, kStore, kSlot, b, 4, nullptr), qErrParam);
  EXPECT_EQ(link.getFactoryData(kAddress, 16, b, 4, &n), qErrParam);
  EXPECT_EQ(link.getFactoryData(kAddress, 1, nullptr, 4, &n), qErrParam);
  EXPECT_EQ(link.getFactoryData(kAddress, 1, b, 4, nullptr), qErrParam);
  EXPECT_EQ(link.setFactoryData(kAddress, 16, b, 4), qErrParam);
  EXPECT_EQ(link.setFactoryData(kAddress, 1, nullptr, 4), qErrParam);
  // 0x10000 is 65536, one more than the two length bytes of the closing step can express, so the
  // size is refused before any data goes out.
  Bytes huge(0x10000);
  EXPECT_EQ(link.setFactoryData(kAddress, 1, huge.data(), huge.size()), qErrSize);
  EXPECT_TRUE(slotRequests().empty());
  EXPECT_TRUE(factoryRequests().empty());
}

TEST_F(StoreToSim, CapacityAndSizeOfASlot) {
  // Capacity and content size differ, so neither call can pass with the other's answer. 0x1234 has
  // two different bytes: read in the wrong order it would come out as 0x3412.
  store.addSlot(kStore, kSlot, 0x1234, ramp(40));
  size_t capacity = 0, size = 0;
  EXPECT_EQ(link.storeSlotCapacity(kAddress, kStore, kSlot, &capacity), qErrNone);
  EXPECT_EQ(capacity, 0x1234u);
  EXPECT_EQ(link.storeSlotSize(kAddress, kStore, kSlot, &size), qErrNone);
  EXPECT_EQ(size, 40u);
  size = 77;
  EXPECT_EQ(link.storeSlotSize(kAddress, kStore, kSlot + 1, &size), qErrNotFound);
  EXPECT_EQ(size, 77u);  // left alone
}

TEST_F(StoreToSim, ALoadOf26BytesTakesTwoWritesWithTheirSums) {
  store.addSlot(kStore, kSlot, 100, ramp(3, 0x70));
  Bytes data = ramp(26, 0x40);
  ASSERT_EQ(link.loadStoreSlot(kAddress, kStore, kSlot, data.data(), data.size()), qErrNone);
  // A packet holds 28 bytes, and command, sub-operation and handle take three of them, which
  // leaves 25 for data. So 26 bytes go as 25 and 1.
  EXPECT_EQ(slotRequests(),
            (std::vector<Bytes>{kOpenWrite,
                                joined({4, 7, kFirstHandle}, Bytes(data.begin(), data.begin() + 25)),
                                {4, 7, kFirstHandle, data[25]},
                                kClose}));
  EXPECT_EQ(store.contents(kStore, kSlot), data);
}

TEST_F(StoreToSim, AWrongSumFailsTheLoadAndStillClosesTheSlot) {
  store.addSlot(kStore, kSlot, 100);
  Bytes data = ramp(26, 0x40);
  // The device's sum covers the bytes of one write, not of the whole load. For 0x40 to 0x58 that
  // is 1900, or 0x6C modulo 256, so the scripted reply carries 0x6D.
  uint8_t wrong = static_cast<uint8_t>(sum(data, 0, 25) + 1);
  store.script(kStoreCommand, 7, {{{4, 7, kFirstHandle, wrong}}});
  EXPECT_EQ(link.loadStoreSlot(kAddress, kStore, kSlot, data.data(), data.size()), qErrIO);
  auto sent = slotRequests();
  ASSERT_EQ(sent.size(), 3u);  // open, the first write only, close
  EXPECT_EQ(sent.front(), kOpenWrite);
  EXPECT_EQ(sent.back(), kClose);
}

TEST_F(StoreToSim, ALoadOfNothingOpensAndClosesOnly) {
  store.addSlot(kStore, kSlot, 100, ramp(5));
  // With nothing to send the null pointer is accepted and no write packet follows. Opening for
  // writing has already emptied the slot, which is why the five old bytes are gone below.
  EXPECT_EQ(link.loadStoreSlot(kAddress, kStore, kSlot, nullptr, 0), qErrNone);
  EXPECT_EQ(slotRequests(), (std::vector<Bytes>{kOpenWrite, kClose}));
  EXPECT_TRUE(store.contents(kStore, kSlot).empty());
}

TEST_F(StoreToSim, AnUnloadOf40BytesInto30ReadsThirtyClosesAndOverruns) {
  Bytes contents = ramp(40, 0x10);
  store.addSlot(kStore, kSlot, 100, contents);
  store.setReadChunk(7);  // the last reply brings more than is wanted
  // Four replies of 7 bytes make 28, and the fifth brings 7 where 2 are still wanted. The copy
  // must be cut at 30, or five bytes would land in the guard.
  Guarded buffer(30);
  size_t received = 99;
  EXPECT_EQ(link.unloadStoreSlot(kAddress, kStore, kSlot, buffer.data(), 30, &received), qErrOverrun);
  EXPECT_EQ(received, 30u);
  EXPECT_EQ(buffer.head(30), Bytes(contents.begin(), contents.begin() + 30));
  EXPECT_TRUE(buffer.guardIntact());
  auto sent = slotRequests();
  ASSERT_EQ(sent.size(), 2u + 5u + 1u);  // size, open, five reads of up to 7, close
  EXPECT_EQ(sent[0], kSize);
  EXPECT_EQ(sent[1], kOpenRead);
  EXPECT_EQ(sent[2], kRead);
  EXPECT_EQ(sent.back(), kClose);
}

TEST_F(StoreToSim, UnloadsOfWholeAndEmptySlots) {
  Bytes contents = ramp(60);
  store.addSlot(kStore, kSlot, 100, contents);
  store.addSlot(kStore, kSlot + 1, 100);
  Guarded whole(60), empty(0);
  size_t received = 0;
  EXPECT_EQ(link.unloadStoreSlot(kAddress, kStore, kSlot, whole.data(), 60, &received), qErrNone);
  EXPECT_EQ(received, 60u);
  EXPECT_EQ(whole.head(60), contents);
  EXPECT_TRUE(whole.guardIntact());
  EXPECT_EQ(link.unloadStoreSlot(kAddress, kStore, kSlot + 1, empty.data(), 0, &received), qErrNone);
  EXPECT_EQ(received, 0u);
  EXPECT_TRUE(empty.guardIntact());
  // No room at all: nothing is read, the slot is still closed.
  EXPECT_EQ(link.unloadStoreSlot(kAddress, kStore, kSlot, empty.data(), 0, &received), qErrOverrun);
  EXPECT_EQ(received, 0u);
  EXPECT_TRUE(empty.guardIntact());
  // Handle 3 shows that all three unloads opened their slot, the empty one included, since the
  // handles were given out as 1, 2, 3.
  EXPECT_EQ(slotRequests().back(), (Bytes{4, 8, kFirstHandle + 2}));
}

// A device refusal, a malformed reply or none at all on one step of a slot transfer;
// the device's own answers to everything else. The slot holds 10 bytes; a load writes
// 10 (open, write, close), an unload reads them into a 10-byte buffer (size, open,
// read, close).
struct SlotFault {
  const char* what;
  uint8_t op;                 // the sub-operation whose next reply is replaced
  std::vector<Bytes> answer;  // empty: no reply
  bool load;                  // else unload
  qErr want;
  size_t requests;  // slot requests the transfer sent
};

// gtest finds this through the type's namespace and prints the row's name where it would otherwise
// dump the bytes of the struct.
void PrintTo(const SlotFault& row, std::ostream* os) { *os << row.what; }

struct SlotFaults : StoreToSim, ::testing::WithParamInterface<SlotFault> {};

TEST_P(SlotFaults, FailTheTransferAndCloseWhatWasOpened) {
  const SlotFault& row = GetParam();
  Bytes contents = ramp(10, 0x10), data = ramp(10, 0x30);
  store.addSlot(kStore, kSlot, 100, contents);
  // The braces make a list of one answer, so a single request of that sub-operation is affected.
  // An answer without packets is silence.
  store.script(kStoreCommand, row.op, {row.answer});
  Guarded buffer(10);
  size_t received = 99;
  qErr got = row.load ? link.loadStoreSlot(kAddress, kStore, kSlot, data.data(), data.size())
                      : link.unloadStoreSlot(kAddress, kStore, kSlot, buffer.data(), 10, &received);
  EXPECT_EQ(got, row.want);
  EXPECT_EQ(slotRequests().size(), row.requests);
  if (!row.load) {
    EXPECT_TRUE(buffer.guardIntact());
    // ReadTooLong is the one unload row that succeeds: 25 bytes arrive and 10 are kept. After a
    // failure the count must be 0, not the preset 99.
    size_t want = row.want == qErrNone ? 10 : 0;
    EXPECT_EQ(received, want);
    EXPECT_EQ(buffer.head(want), Bytes(contents.begin(), contents.begin() + want));
  }
}

// The sum of 0x30 to 0x39 is 480 + 45 = 525, or 13 modulo 256. As this sum is right, the row
// WriteForAnotherHandle fails by its handle alone.
const uint8_t kWriteSum = uint8_t(0x30 * 10 + 45);

// A refusal repeats the sub-operation with bit 0x80 set and carries a code that becomes the
// result: 3 is qErrNotFound, 14 qErrSize, 10 qErrIO, 5 qErrBusy. A missing or zero code gives
// qErrUnknown. An open that yields no handle ends in qErrMedia whatever the cause, and no close
// follows, hence 1 request for a load and 2 for an unload. A write or read reply the filter does
// not take, such as one for another handle, counts as silence and gives qErrTimeout.
INSTANTIATE_TEST_SUITE_P(
    Steps, SlotFaults,
    ::testing::Values(
        SlotFault{"SizeRefused", 2, {{4, 0x82, kStore, kSlot, 3}}, false, qErrNotFound, 1},
        SlotFault{"SizeRefusedWithoutCode", 2, {{4, 0x82, kStore, kSlot}}, false, qErrUnknown, 1},
        SlotFault{"SizeTooLong", 2, {{4, 2, kStore, kSlot, 0, 4, 9}}, false, qErrUnknown, 1},
        SlotFault{"SizeTooShort", 2, {{4, 2, kStore, kSlot, 0}}, false, qErrUnknown, 1},
        SlotFault{"SizeUnanswered", 2, {}, false, qErrTimeout, 1},
        SlotFault{"OpenRefused", 4, {{4, 0x84, kStore, kSlot, 31}}, true, qErrMedia, 1},
        SlotFault{"OpenWithoutHandle", 3, {{4, 3, kStore, kSlot}}, false, qErrMedia, 2},
        SlotFault{"OpenOfHandleFF", 4, {{4, 4, kStore, kSlot, 0xFF}}, true, qErrMedia, 1},
        SlotFault{"OpenForAnotherSlot", 4, {{4, 4, kStore, kSlot + 1, 1}}, true, qErrMedia, 1},
        SlotFault{"OpenUnanswered", 3, {}, false, qErrMedia, 2},
        SlotFault{"WriteRefused", 7, {{4, 0x87, kFirstHandle, 14}}, true, qErrSize, 3},
        SlotFault{"WriteRefusedWithoutCode", 7, {{4, 0x87, kFirstHandle, 0}}, true, qErrUnknown, 3},
        SlotFault{"WriteForAnotherHandle", 7, {{4, 7, kFirstHandle + 1, kWriteSum}}, true, qErrTimeout, 3},
        SlotFault{"WriteUnanswered", 7, {}, true, qErrTimeout, 3},
        SlotFault{"ReadRefused", 6, {{4, 0x86, kFirstHandle, 10}}, false, qErrIO, 4},
        SlotFault{"ReadWithoutContents", 6, {{4, 6, kFirstHandle}}, false, qErrTimeout, 4},
        SlotFault{"ReadUnanswered", 6, {}, false, qErrTimeout, 4},
        SlotFault{"ReadTooLong", 6, {joined({4, 6, kFirstHandle}, ramp(25, 0x10))}, false, qErrNone, 4},
        SlotFault{"CloseRefused", 8, {{4, 0x88, kFirstHandle, 5}}, true, qErrBusy, 3},
        SlotFault{"CloseTooLong", 8, {{4, 8, kFirstHandle, 0, 0}}, true, qErrIO, 3},
        SlotFault{"CloseUnanswered", 8, {}, true, qErrNone, 3}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- factory data ------------------------------------------------------------------------

TEST_F(StoreToSim, ABankOf26BytesNeedsABufferOfAtLeast27) {
  Bytes bank = ramp(26, 0x20);
  store.setBank(3, bank);
  Guarded roomy(27), tight(26);
  size_t received = 0;
  EXPECT_EQ(link.getFactoryData(kAddress, 3, roomy.data(), 27, &received), qErrNone);
  EXPECT_EQ(received, 26u);
  EXPECT_EQ(roomy.head(26), bank);
  // 0x43 is the first read of bank 3 and 0x03 the next. A full reply of 26 bytes does not tell
  // whether more follows, so a second read is needed, and it comes back empty. The last request
  // reports the 26 bytes received.
  EXPECT_EQ(factoryRequests(), (std::vector<Bytes>{{0x5E, 0x43}, {0x5E, 0x03}, {0x5E, 0x20, 0, 26}}));
  EXPECT_EQ(store.lengthSteps(), std::vector<uint16_t>{26});

  received = 99;
  EXPECT_EQ(link.getFactoryData(kAddress, 3, tight.data(), 26, &received), qErrOverrun);
  EXPECT_EQ(received, 0u);
  EXPECT_TRUE(tight.guardIntact());
  EXPECT_EQ(factoryRequests().size(), 4u);  // the first read only
}

TEST_F(StoreToSim, ALongBankIsReadInFullPacketsAndConfirmed) {
  Bytes bank = ramp(60);
  store.setBank(15, bank);
  Guarded buffer(100);
  size_t received = 0;
  // 60 bytes arrive as 26, 26 and 8. The short third reply ends the reading, so no empty read is
  // needed here.
  EXPECT_EQ(link.getFactoryData(kAddress, 15, buffer.data(), 100, &received), qErrNone);
  EXPECT_EQ(received, 60u);
  EXPECT_EQ(buffer.head(60), bank);
  EXPECT_EQ(factoryRequests(),
            (std::vector<Bytes>{{0x5E, 0x4F}, {0x5E, 0x0F}, {0x5E, 0x0F}, {0x5E, 0x20, 0, 60}}));
}

TEST_F(StoreToSim, AWriteOf27BytesGoesAs26AndOneThenItsLength) {
  Bytes data = ramp(27, 0x60);
  EXPECT_EQ(link.setFactoryData(kAddress, 2, data.data(), data.size()), qErrNone);
  // 0x52 is made of 0x40 for the first packet, 0x10 for a write and bank 2; the second packet
  // drops the 0x40. The length step follows the data and carries 27 as two bytes, high byte first.
  EXPECT_EQ(factoryRequests(),
            (std::vector<Bytes>{joined({0x5E, 0x52}, Bytes(data.begin(), data.begin() + 26)),
                                {0x5E, 0x12, data[26]},
                                {0x5E, 0x20, 0, 27}}));
  EXPECT_EQ(store.bank(2), data);
  EXPECT_EQ(link.setFactoryData(kAddress, 2, nullptr, 0), qErrNone);  // the length alone
  EXPECT_EQ(factoryRequests().back(), (Bytes{0x5E, 0x20, 0, 0}));
  EXPECT_EQ(factoryRequests().size(), 4u);
}

// A refusal, a malformed reply or none at all on one factory step; bank 2 holds 10
// bytes, a read goes into 40, a write sends 10.
struct FactoryFault {
  const char* what;
  uint8_t step;
  std::vector<Bytes> answer;
  bool write;
  qErr want;
  size_t requests;
};

void PrintTo(const FactoryFault& row, std::ostream* os) { *os << row.what; }

struct FactoryFaults : StoreToSim, ::testing::WithParamInterface<FactoryFault> {};

TEST_P(FactoryFaults, FailTheTransfer) {
  const FactoryFault& row = GetParam();
  store.setBank(2, ramp(10));
  store.script(kFactoryCommand, row.step, {row.answer});
  Bytes data = ramp(10, 0x50);
  Guarded buffer(40);
  size_t received = 0;
  qErr got = row.write ? link.setFactoryData(kAddress, 2, data.data(), data.size())
                       : link.getFactoryData(kAddress, 2, buffer.data(), 40, &received);
  EXPECT_EQ(got, row.want);
  EXPECT_EQ(factoryRequests().size(), row.requests);
  EXPECT_TRUE(buffer.guardIntact());
  EXPECT_LE(received, 40u);
}

// The second reply byte is the bank, with 0x80 added for a refusal: 0x82 is bank 2 refused. The
// length step answers as bank 0, so its refusal is 0x80. Ten bytes are fewer than a full packet,
// so a single read or write precedes the length step; a failing length therefore counts 2
// requests, a failing data step 1.
INSTANTIATE_TEST_SUITE_P(
    Steps, FactoryFaults,
    ::testing::Values(
        FactoryFault{"ReadRefused", kFactoryFirstRead, {{0x5E, 0x82, 3}}, false, qErrNotFound, 1},
        FactoryFault{"ReadRefusedWithoutCode", kFactoryFirstRead, {{0x5E, 0x82}}, false, qErrUnknown, 1},
        FactoryFault{"ReadForAnotherBank", kFactoryFirstRead, {{0x5E, 3, 1}}, false, qErrTimeout, 1},
        FactoryFault{"ReadUnanswered", kFactoryFirstRead, {}, false, qErrTimeout, 1},
        FactoryFault{"ReadLengthRefused", kFactoryLength, {{0x5E, 0x80, 14}}, false, qErrSize, 2},
        FactoryFault{"ReadLengthUnanswered", kFactoryLength, {}, false, qErrTimeout, 2},
        FactoryFault{"WriteRefused", kFactoryFirstWrite, {{0x5E, 0x82, 30}}, true, qErrResource, 1},
        FactoryFault{"WriteAckTooLong", kFactoryFirstWrite, {{0x5E, 2, 0}}, true, qErrSize, 1},
        FactoryFault{"WriteUnanswered", kFactoryFirstWrite, {}, true, qErrTimeout, 1},
        FactoryFault{"WriteLengthRefused", kFactoryLength, {{0x5E, 0x80, 14}}, true, qErrSize, 2},
        FactoryFault{"WriteLengthRefusedWithoutCode", kFactoryLength, {{0x5E, 0x80}}, true, qErrUnknown, 2}),
    [](const auto& info) { return std::string(info.param.what); });
