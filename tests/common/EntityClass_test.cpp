// Entities against the simulated device over TCP and over a pty: UEI gets decoded by
// the reply's length, error replies, subindexes, byte arrays in both directions, the
// sequence wrap past 127, and replies of the wrong shape.
#include "EntityClass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "LinkFixtures.h"
#include "ModuleFixtures.h"
#include "SimUEI.h"
#include "SystemClass.h"

using namespace vxsim;
using namespace Quendrix::Vexilonix;

namespace {

// Preloaded into output variables before a get. Finding it there afterwards shows that a failed
// get did not write to the caller's variable; no reply in these tests decodes to it.
constexpr uint32_t kUntouched = 0xA5A5A5A5;

// Byte i is i * 7 + 1 modulo 256, so the pattern repeats only after 256 bytes. Neighbouring
// 24-byte chunks therefore differ at every position, and a swapped, lost or doubled chunk shows up
// in a plain comparison.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// Member order matters: sys keeps working through the raw pointer it gets in SetUp, while the
// unique_ptr owns the module. Destruction runs backwards, so sys goes first, then the module, and
// the simulated device last.
struct Entity : ::testing::TestWithParam<Transport> {
  SimDevice dev{GetParam()};
  std::unique_ptr<Module> module;
  SystemClass sys;

  void SetUp() override {
    // Starts as a failure, so a connect that never reports a result cannot pass the assertion
    // below.
    qErr e = qErrUnknown;
    module = connectedModule(dev.spec(), 2, &e);
    ASSERT_EQ(e, qErrNone);
    sys.init(module.get(), 0);
  }
  // Returns what the simulator recorded, not what the entity believes it sent. Callers that take
  // back() must have completed an exchange first, because the list may otherwise be empty.
  std::vector<Bytes> systemRequests() const { return requestsTo(dev.sim, 2, kSystemCommand); }
};

INSTANTIATE_TEST_SUITE_P(Transports, Entity, ::testing::Values(Transport::Tcp, Transport::Pty),
                         [](const auto& info) { return transportName(info.param); });

TEST_P(Entity, GetRepliesAreDecodedByTheirLength) {
  // A reply is command, option and index, then the value with its high byte first. The value's
  // width is the reply length minus 3, so {3, 8, 0, 0x12, 0x34} has two value bytes and gives
  // 0x1234. Bit 0x80 in the index byte turns the fourth byte into an error code.
  struct Case {
    Bytes reply;
    qErr result;
    uint32_t out;
  } cases[] = {
      {{3, 8, 0, 0x0D}, qErrNone, 0x0D},
      {{3, 8, 0, 0x12, 0x34}, qErrNone, 0x1234},
      {{3, 8, 0, 0x01, 0x02, 0x03, 0x04}, qErrNone, 0x01020304},
      {{3, 8, 0x80, 29}, qErrInvalidOption, kUntouched},
      // An error reply never passes for a value, not even with code 0.
      {{3, 8, 0x80, 0}, qErrUnknown, kUntouched},
      // Lengths that carry no value of 1, 2 or 4 bytes.
      {{3, 8, 0}, qErrSize, kUntouched},
      {{3, 8, 0, 1, 2, 3}, qErrSize, kUntouched},
      {Bytes{3,  8,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
             12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25},
       qErrSize, kUntouched},
  };
  for (const auto& c : cases) {
    dev.module.replaceNextReply(kSystemCommand, {c.reply});
    // Reset for every case, otherwise the value decoded in one round could hide a missing or an
    // unwanted write in the next.
    uint32 v = kUntouched;
    EXPECT_EQ(sys.getUEI32(8, &v), c.result) << "reply length " << c.reply.size();
    EXPECT_EQ(v, c.out) << "reply length " << c.reply.size();
  }
  // A narrower get takes the low bits of a wider reply.
  dev.module.replaceNextReply(kSystemCommand, {{3, 8, 0, 0x01, 0x02, 0x03, 0x04}});
  uint8 b = 0;
  EXPECT_EQ(sys.getUEI8(8, &b), qErrNone);
  EXPECT_EQ(b, 0x04);
  // A get sets 0x40 on the option, so option 8 travels as 0x48. The request is the same for every
  // width; only the reply tells how wide the value is.
  EXPECT_EQ(systemRequests().back(), (Bytes{3, 0x48, 0x20}));
}

TEST_P(Entity, RepliesForOtherKeysAreLeftQueuedUntilDrained) {
  // A reply for option 9 while 8 is asked: the get times out, the reply stays queued.
  dev.module.replaceNextReply(kSystemCommand, {{3, 9, 0, 5}});
  uint8 v = 0x77;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sys.getUEI8(8, &v), qErrTimeout);
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The lower bound proves that the get really waited instead of giving up when it saw the wrong
  // option. The upper bound is loose so that a slow machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(10));
  EXPECT_EQ(v, 0x77);
  // The reply is matched on command and plain option, without the 0x40 of the request. The length
  // of 2 says how many bytes of the pattern count.
  const uint8 match[] = {3, 9};
  uint8 length = 2, out[28];
  ASSERT_EQ(sys.drainUEI(9), qErrNone);
  // Had the drain left the reply for option 9 behind, this receive would find it at once instead
  // of timing out.
  EXPECT_EQ(sys.receivePacket(match, &length, out), qErrTimeout);
  // The link is not left out of step: the next get is answered.
  EXPECT_EQ(sys.getModel(&v), qErrNone);
  EXPECT_EQ(v, 13);
}

TEST_P(Entity, SubindexedGetsAndSetsCarryTheSubindex) {
  uint32 v = 0;
  ASSERT_EQ(sys.getUEI32(39, 2, &v), qErrNone);
  EXPECT_EQ(v, 0x1002u);
  // The subindex follows the three header bytes. 0x67 is 0x40 | 39; the set below uses 0x80 | 39 =
  // 0xA7 and puts the subindex before its four value bytes.
  EXPECT_EQ(systemRequests().back(), (Bytes{3, 0x67, 0x20, 2}));

  ASSERT_EQ(sys.setUEI32(39, 1, 0xCAFEF00D), qErrNone);
  EXPECT_EQ(systemRequests().back(), (Bytes{3, 0xA7, 0x20, 1, 0xCA, 0xFE, 0xF0, 0x0D}));
  // Read straight from the simulated module, so this checks that the value arrived and not merely
  // that something was acknowledged.
  EXPECT_EQ(dev.module.subValue(39, 1), 0xCAFEF00Du);

  v = kUntouched;
  EXPECT_EQ(sys.getUEI32(39, 9, &v), qErrIndexRange);  // the device's refusal
  EXPECT_EQ(v, kUntouched);
}

TEST_P(Entity, SetsAndCallsWaitForTheirAcknowledgement) {
  ASSERT_EQ(sys.setUEI16(3, 0x0102), qErrSize);  // option 3 takes one byte: the device refuses
  ASSERT_EQ(sys.setUEI8(3, 25), qErrNone);
  EXPECT_EQ(systemRequests().back(), (Bytes{3, 0x83, 0x20, 25}));
  EXPECT_EQ(dev.module.value(3), 25u);

  ASSERT_EQ(sys.callUEI(11), qErrNone);
  // A call looks like a set with no value: 0x80 | 11 = 0x8B and nothing after the header.
  EXPECT_EQ(systemRequests().back(), (Bytes{3, 0x8B, 0x20}));
  EXPECT_EQ(dev.module.calls(), (std::vector<uint8_t>{11}));

  dev.module.refuse(2, kErrPermission);
  EXPECT_EQ(sys.setRouter(4), qErrPermission);
  EXPECT_EQ(sys.setUEI8(9, 1), qErrPermission);  // read-only option

  // An acknowledgement that never comes.
  dev.module.replaceNextReply(kSystemCommand, {});
  EXPECT_EQ(sys.callUEI(10), qErrTimeout);
}

// The last byte of each packet is a trailer: bit 0x80 says that more follows, the low seven bits
// are the sequence number. 25 bytes go out as 24 + 1 with trailers 0x80 and 0x01. Exactly 24 bytes
// need one packet and no empty one after it, while an empty array still sends one packet, since
// otherwise the device would never learn of the set.
TEST_P(Entity, ByteArraySetsGoOutIn24ByteChunks) {
  struct Case {
    size_t size;
    Bytes trailers;
  } cases[] = {{25, {0x80, 0x01}}, {48, {0x80, 0x01}}, {0, {0x00}}, {24, {0x00}}};
  for (const auto& c : cases) {
    // Drops the packets of the earlier sizes, so the trailers collected below belong to this set
    // alone.
    dev.sim.clearRecords();
    Bytes data = pattern(c.size);
    ASSERT_EQ(sys.setName(data.data(), data.size()), qErrNone) << c.size;
    Bytes trailers;
    for (const auto& r : systemRequests()) {
      ASSERT_GE(r.size(), 4u);
      EXPECT_EQ(r[1], 0x80 | 32);
      // Three header bytes, at most 24 data bytes and the trailer make 28.
      EXPECT_LE(r.size(), 28u);
      trailers.push_back(r.back());
    }
    EXPECT_EQ(trailers, c.trailers) << c.size;
    EXPECT_EQ(dev.module.bytes(32), data) << c.size;
  }
  EXPECT_EQ(sys.setName(nullptr, 3), qErrParam);
}

// The whole run gets a single acknowledgement. Because setName returns only after it, the stored
// bytes can be compared at once, without polling.
TEST_P(Entity, LargeByteArraySetIsAcknowledgedAfterItsLastPacket) {
  Bytes data = pattern(1001);
  ASSERT_EQ(sys.setName(data.data(), data.size()), qErrNone);
  EXPECT_EQ(dev.module.bytes(32), data);
  EXPECT_EQ(systemRequests().size(), 42u);  // 41 full chunks and 17 bytes
}

// Sizes on both sides of the limit meet the same 1.5 s delay: 1000 bytes still get the ordinary
// wait and time out, 1001 bytes get the longer one and succeed.
TEST_P(Entity, OnlyTheAcknowledgementOfALargeArrayIsAwaitedLonger) {
  // Every answer now leaves the device 1.5 s late.
  dev.sim.answerLate(1500);
  Bytes data = pattern(1000);
  EXPECT_EQ(sys.setName(data.data(), data.size()), qErrTimeout);
  // The timeout concerns only the acknowledgement. The device has the data all the same, so
  // qErrTimeout from a set does not mean that nothing was stored.
  ASSERT_TRUE(eventually([&] { return dev.module.bytes(32) == data; }));
  // The late acknowledgement stays queued; take it, so that it cannot answer the next set.
  const uint8 ack[] = {3, 0xC0 | 32};
  uint8 length = 2, out[28];
  ASSERT_EQ(sys.receivePacket(ack, &length, out), qErrNone);
  data = pattern(1001);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sys.setName(data.data(), data.size()), qErrNone);
  // Shows that the set waited for its own late acknowledgement; a leftover one would have ended it
  // much sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
  EXPECT_EQ(dev.module.bytes(32), data);
}

TEST_P(Entity, ByteArrayGetsStopAtTheCallersCapacity) {
  Bytes name = pattern(30);
  dev.module.declareBytes(32, name);
  // Exactly 24 bytes of heap: any write past them is caught by the sanitizer.
  auto buffer = std::make_unique<uint8_t[]>(24);
  size_t received = 99;
  // 30 bytes arrive as 24 + 6. The first chunk fills the buffer and the second no longer fits, so
  // the get fails but still reports the 24 bytes it stored.
  EXPECT_EQ(sys.getName(buffer.get(), 24, &received), qErrMemory);
  EXPECT_EQ(received, 24u);
  EXPECT_TRUE(std::equal(name.begin(), name.begin() + 24, buffer.get()));

  // One packet that alone is too long: nothing is stored.
  dev.module.declareBytes(32, pattern(12));
  auto small = std::make_unique<uint8_t[]>(10);
  EXPECT_EQ(sys.getName(small.get(), 10, &received), qErrMemory);
  // The count was 24 from the get before, so a 0 here also shows that each get starts counting
  // afresh.
  EXPECT_EQ(received, 0u);

  EXPECT_EQ(sys.getName(small.get(), 0, &received), qErrParam);
  EXPECT_EQ(sys.getName(nullptr, 10, &received), qErrParam);
  EXPECT_EQ(sys.getName(small.get(), 10, nullptr), qErrParam);
}

TEST_P(Entity, ByteArrayGetsFollowTheSequencePast127) {
  // The sequence has only seven bits because the trailer's top bit is the continue flag, so a long
  // run has to wrap. The size is 24 * 130 + 5 = 3125 bytes.
  Bytes name = pattern(24 * 130 + 5);  // 131 packets: sequence 0..127, then 0, 1, 2
  dev.module.declareBytes(32, name);
  std::vector<uint8_t> buffer(name.size());
  size_t received = 0;
  ASSERT_EQ(sys.getName(buffer.data(), buffer.size(), &received), qErrNone);
  EXPECT_EQ(received, name.size());
  EXPECT_EQ(buffer, name);

  // An empty array is a valid answer: the get succeeds and sets the count back to 0.
  dev.module.declareBytes(32, {});
  EXPECT_EQ(sys.getName(buffer.data(), buffer.size(), &received), qErrNone);
  EXPECT_EQ(received, 0u);
}

TEST_P(Entity, ByteArrayPacketsOutOfSequenceAreNotTaken) {
  std::vector<uint8_t> buffer(100);
  size_t received = 0;
  // The first packet carries sequence 1.
  dev.module.replaceNextReply(kSystemCommand, byteArrayRun(3, 32, 0, pattern(10), 1));
  EXPECT_EQ(sys.getName(buffer.data(), buffer.size(), &received), qErrTimeout);
  EXPECT_EQ(received, 0u);
  // Packets that were not taken stay queued. Without this drain, the leftover packet with sequence
  // 1 could pass for the second chunk of the next run.
  ASSERT_EQ(sys.drainUEI(32), qErrNone);

  // The second of three skips a number: the first chunk is kept and counted.
  auto run = byteArrayRun(3, 32, 0, pattern(60));
  // 60 bytes make chunks of 24, 24 and 12 with trailers 0x80, 0x81 and 0x02. The second now says 5
  // where 1 is expected, so only the first 24 bytes count.
  run[1].back() = 0x80 | 5;
  dev.module.replaceNextReply(kSystemCommand, run);
  EXPECT_EQ(sys.getName(buffer.data(), buffer.size(), &received), qErrTimeout);
  EXPECT_EQ(received, 24u);
  ASSERT_EQ(sys.drainUEI(32), qErrNone);

  // An error reply in the middle of a run ends it with the device's code.
  run = byteArrayRun(3, 32, 0, pattern(30));
  run[1] = {3, 32, 0x80, kErrPermission};
  dev.module.replaceNextReply(kSystemCommand, run);
  EXPECT_EQ(sys.getName(buffer.data(), buffer.size(), &received), qErrPermission);
  EXPECT_EQ(received, 24u);
}

TEST_P(Entity, ARunThatNeverEndsIsCutOff) {
  // Empty chunks that always announce more: no buffer could hold them, so the get
  // stops after capacity + 1 packets instead of reading for ever.
  std::vector<Bytes> endless;
  // Twelve packets are more than the five that a 4-byte buffer allows. The get therefore ends at
  // its own limit with qErrMemory; if it read on until the packets ran out, it would time out
  // instead.
  for (uint8_t s = 0; s < 12; ++s) endless.push_back({3, 32, 0, static_cast<uint8_t>(0x80 | s)});
  dev.module.replaceNextReply(kSystemCommand, endless);
  uint8_t buffer[4];
  size_t received = 9;
  EXPECT_EQ(sys.getName(buffer, sizeof buffer, &received), qErrMemory);
  EXPECT_EQ(received, 0u);
}

TEST_P(Entity, UnaskedValuesAreAwaited) {
  dev.sim.send(makePacket(2, {3, 22, 0, 0, 0, 1, 0}));
  uint32 v = 0;
  EXPECT_EQ(sys.awaitUEI32Val(22, &v, 0), qErrNone);
  EXPECT_EQ(v, 256u);
  dev.sim.send(makePacket(2, {3, 22, 0x80, kErrPermission}));
  EXPECT_EQ(sys.awaitUEI32Val(22, &v, 0), qErrPermission);
  EXPECT_EQ(sys.awaitUEI32Val(22, nullptr, 0), qErrParam);
}

TEST_P(Entity, StreamedOptionsAreAnsweredFromTheCache) {
  SimUEI streams(dev.sim);
  streams.serveStreams();
  // Atomic because the callback runs on another thread than the test, as the check of
  // onOtherThread confirms.
  std::atomic<int> calls{0};
  std::atomic<bool> onOtherThread{false};
  const auto caller = std::this_thread::get_id();
  ASSERT_EQ(sys.registerOptionCallback(
                22, true,
                [&](const qPacket*, void*) -> uint8 {
                  // Stored before calls is raised, so once the test sees calls == 1 this flag
                  // already has its final value.
                  onOtherThread = std::this_thread::get_id() != caller;
                  ++calls;
                  return 0;
                },
                nullptr),
            qErrNone);
  dev.sim.send(SimUEI::sample(2, 3, 22, 0, 3, 777));
  Link::StreamStatusEntry entries[4];
  size_t count = 0;
  // The sample arrives on its own time, hence the polling. Looking at the status does not use the
  // sample up: the first getUptime below still gets it as fresh.
  ASSERT_TRUE(eventually([&] { return sys.getStreamStatus(entries, 4, &count) == qErrNone && count == 1; }));
  EXPECT_EQ(entries[0].value, 777u);
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  EXPECT_TRUE(onOtherThread);

  // Taken after the registration, so requests sent for that are not counted against the two cached
  // gets.
  const size_t asked = systemRequests().size();
  uint32 v = 0;
  EXPECT_EQ(sys.getUptime(&v), qErrNone);
  EXPECT_EQ(v, 777u);
  v = 0;
  EXPECT_EQ(sys.getUptime(&v), qErrStreamStale);  // read before: still handed out
  EXPECT_EQ(v, 777u);
  EXPECT_EQ(systemRequests().size(), asked) << "the cache answers without a request";

  // A flood of samples is consumed by the stream filter; gets keep working.
  streams.flood(SimUEI::sample(2, 3, 22, 0, 3, 778), 3000);
  EXPECT_TRUE(eventually([&] { return sys.getUptime(&v) == qErrNone && v == 778; }));
  // This option is not streamed, so its answer must come from the device. It would get lost or
  // time out if the flood had clogged the receive queue.
  uint8 model = 0;
  EXPECT_EQ(sys.getModel(&model), qErrNone);
  EXPECT_EQ(model, 13);

  // Ends the streaming before the locals captured by reference in the callback go out of scope.
  ASSERT_EQ(sys.registerOptionCallback(22, false, nullptr, nullptr), qErrNone);
  EXPECT_EQ(sys.getUptime(&v), qErrNone);
  EXPECT_EQ(v, 123456u);  // asked from the device again
}

TEST(EntityUnbound, EveryExchangeNeedsAModuleAndALink) {
  EntityClass e;
  uint8 b = 0;
  uint32 v = 0;
  uint8 buf[8];
  size_t n = 0;
  uint8 len = 0;
  EXPECT_EQ(e.getUEI8(1, &b), qErrResource);
  EXPECT_EQ(e.getUEI32(1, 0, &v), qErrResource);
  EXPECT_EQ(e.setUEI8(1, 1), qErrResource);
  EXPECT_EQ(e.setUEI32(1, 0, 1), qErrResource);
  EXPECT_EQ(e.callUEI(1), qErrResource);
  EXPECT_EQ(e.getUEIBytes(1, buf, sizeof buf, &n), qErrResource);
  EXPECT_EQ(e.setUEIBytes(1, buf, sizeof buf), qErrResource);
  EXPECT_EQ(e.sendPacket(8, 0, nullptr), qErrResource);
  EXPECT_EQ(e.receivePacket(nullptr, &len, buf), qErrResource);
  EXPECT_EQ(e.awaitUEI32Val(1, &v, 0), qErrResource);
  EXPECT_EQ(e.drainUEI(1), qErrResource);
  EXPECT_EQ(e.setStreamEnabled(1), qErrResource);
  // The null pointer is reported although there is no module either, so arguments are checked
  // before the binding.
  EXPECT_EQ(e.getUEI8(1, nullptr), qErrParam);
}

TEST(EntityUnbound, ALinkThatDoesNotRunOrABadAddressIsRefused) {
  Module m(2, static_cast<uint8>(0));
  SystemClass sys;
  sys.init(&m, 0);
  uint8 b = 0;
  EXPECT_EQ(sys.getModel(&b), qErrConnection);
  EXPECT_EQ(sys.reset(), qErrConnection);

  SimDevice dev(Transport::Tcp);
  auto module = connectedModule(dev.spec());
  sys.init(module.get(), 0);
  for (uint8 address : {0, 3}) {
    module->setModuleAddress(address);
    // The link is up here, so the error comes from the address alone, for a get and for a call.
    // The cast makes the address print as a number and not as a character.
    EXPECT_EQ(sys.getModel(&b), qErrPacket) << int(address);
    EXPECT_EQ(sys.save(), qErrPacket) << int(address);
  }
}

TEST(EntityUnbound, ByteCountsBecomeElementCounts) {
  EntityClass e;
  struct Case {
    size_t count, size;
    qErr result;
    size_t after;
  } cases[] = {{12, 4, qErrNone, 3}, {10, 4, qErrMemory, 10}, {0, 4, qErrNone, 0}, {10, 0, qErrParam, 10}};
  // Twelve bytes of 4-byte elements become 3. With 10 bytes a partial element would remain, so the
  // count stays as it was and the caller gets qErrMemory; an element size of 0 is refused before
  // it can divide.
  for (const auto& c : cases) {
    size_t n = c.count;
    EXPECT_EQ(e.getUEIBytesCheck(&n, c.size), c.result) << c.count << "/" << c.size;
    EXPECT_EQ(n, c.after);
  }
  EXPECT_EQ(e.getUEIBytesCheck(nullptr, 4), qErrParam);
}

// The filter returns 1 for a packet it takes and 0 for one it leaves to others. Progress lives in
// the uei record and in the counter it points to, so the test can step through a run by hand.
TEST(EntityUnbound, BytesFilterTakesOnlyTheExpectedSequenceAndNeverWritesPastTheBuffer) {
  uint8_t buffer[4] = {0};
  uint64 received = 0;
  uei r{};
  r.module = 2;
  r.command = 3;
  r.option = 32;
  r.size = sizeof buffer;
  r.value.bytes = buffer;
  r.received = &received;
  PacketPtr wrongSequence = libPacket(2, {3, 32, 0, 1, 2, 0x81});
  EXPECT_EQ(EntityClass::sUEIBytesFilter(wrongSequence.get(), &r), 0);
  PacketPtr otherModule = libPacket(4, {3, 32, 0, 1, 0x00});
  EXPECT_EQ(EntityClass::sUEIBytesFilter(otherModule.get(), &r), 0);
  PacketPtr first = libPacket(2, {3, 32, 0, 1, 2, 3, 0x80});
  EXPECT_EQ(EntityClass::sUEIBytesFilter(first.get(), &r), 1);
  EXPECT_EQ(received, 3u);
  EXPECT_EQ(r.more, 1);
  // The test moves the expected number on itself, so the next packet is judged by its length and
  // not turned away for its sequence.
  r.sequence = 1;
  PacketPtr tooLong = libPacket(2, {3, 32, 0, 4, 5, 0x01});
  // Three of the four bytes are used and two more arrive. The packet is still taken, but nothing
  // is stored; the failure is noted like a device error, with 0x80 in index and the code in the
  // first raw byte.
  EXPECT_EQ(EntityClass::sUEIBytesFilter(tooLong.get(), &r), 1);
  EXPECT_TRUE(r.index & 0x80);
  EXPECT_EQ(r.value.raw[0], qErrMemory);
  EXPECT_EQ(received, 3u);
  EXPECT_EQ(EntityClass::getUEIBytesSequence(first.get()), 0);
  EXPECT_EQ(EntityClass::getUEIBytesContinue(first.get()), 1);
}

}  // namespace
