// The link's receive and send pipes against the device simulator: the sync handshake,
// heartbeats, the packet filter, pooled batches, the final flush and bad input.
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "LinkFixtures.h"
#include "qLink.h"
#include "qLinkManagerInternal.h"

using namespace vxsim;

namespace {

// Gives each test its own simulator and a link to it over loopback TCP. The simulator is a member,
// so it outlives TearDown and the link closes while its peer still exists.
struct TcpPipes : ::testing::Test {
  DeviceSimulator sim;
  qLinkRef id = 0;
  void SetUp() override {
    uint16_t port = sim.listenTcp();
    id = qLink_CreateTCPIP(loopbackAddress(), port);
    ASSERT_NE(id, 0u);
    // What the simulator sends before it has taken the connection goes nowhere.
    ASSERT_TRUE(sim.waitConnected(5000));
  }
  // TearDown runs even when SetUp failed, and a failed creation leaves id at 0 with nothing to
  // close.
  void TearDown() override {
    if (id != 0) qLink_Destroy(&id);
  }
  // Looks at the receive FIFO directly, so packets can be counted without taking any out.
  uint64 queuedIn() const { return qPacketFifo_GetLength(sGetLink(id)->inFromModule); }
};

}  // namespace

// ---- the sync handshake -------------------------------------------------------------------

TEST_F(TcpPipes, SyncCompletesOnTwoAnswersAndDrainsTheSurplus) {
  // Two answers complete the handshake; the other four follow at once as surplus.
  sim.scriptMagicAnswers(answeredAtRequest(6, {}, repeatedAnswer({2, 0}, 6)));
  ASSERT_EQ(qLink_Sync(id), qErrNone);
  EXPECT_EQ(qLink_GetStatus(id), kLinkStatusRunning);
  EXPECT_GE(sim.magicCount(), 6u);
  // A surplus answer, bytes 2 and 0, has the form of an empty packet for address 2; one that was
  // not drained would turn up in this queue.
  EXPECT_EQ(queuedIn(), 0u);
  EXPECT_EQ(qLink_GetPacket(id), nullptr);
}

TEST(SyncStart, QueuesSixRequestsAndAwaitsTheFirstAnswer) {
  // Builds the link through the internal steps with no stream, so that the six requests can be
  // inspected in the send FIFO itself.
  qLinkRef id = sCreate(0x5160, 0, kLinkTypeStream);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(qLink_Init(id, nullptr), id);
  ASSERT_EQ(sEndCreation(id, true), id);
  qLink* record = sGetLink(id);
  sStartSync(record);
  EXPECT_EQ(record->state, kLinkStatusSyncing);
  EXPECT_EQ(record->syncState, kSyncStateByte1);
  EXPECT_EQ(qPacketFifo_GetLength(record->OutToModule), 6u);
  for (int i = 0; i < 6; ++i) {
    PacketPtr p(qPacketFifo_Get(record->OutToModule));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(toSim(p.get()), makePacket(0xAD, {}));
  }
  qLink_Destroy(&id);
}

struct SyncScript {
  const char* name;
  std::vector<Bytes> answers;  // in place of the answers to the first requests
};

class SyncRestarts : public TcpPipes, public ::testing::WithParamInterface<SyncScript> {};

TEST_P(SyncRestarts, AndCompletesWithTheNextSixRequests) {
  // The other first requests and the first five of the restart go unanswered.
  std::vector<Bytes> script = GetParam().answers;
  // Pads the single bad answer with five empty ones: request 1 gets the bad bytes and 2 to 6 get
  // nothing. Only request 12 is answered properly, so the sync can succeed only after queuing a
  // second set of six.
  script.resize(6);
  sim.scriptMagicAnswers(answeredAtRequest(12, script, {2, 0, 2, 0}));
  ASSERT_EQ(qLink_Sync(id), qErrNone);
  EXPECT_GE(sim.magicCount(), 12u);
  EXPECT_EQ(qLink_GetStatus(id), kLinkStatusRunning);
}

// A good handshake reads 2, 0, 2, 0: an even, non-zero address and a zero length, then the same
// again. Each script breaks that at one byte, and the name becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(Handshake, SyncRestarts,
                         ::testing::Values(SyncScript{"SecondAddressDiffers", {{2, 0, 4, 0}}},
                                           SyncScript{"OddFirstByte", {{3}}},
                                           SyncScript{"ZeroFirstByte", {{0}}},
                                           SyncScript{"LengthNotZero", {{2, 1, 2, 0}}},
                                           SyncScript{"SecondLengthNotZero", {{2, 0, 2, 5}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TcpPipes, GrammarErrorWhileRunningQueuesSixRequests) {
  ASSERT_TRUE(sim.waitFor([](auto& r) { return !r.empty(); }, 3000));  // force-route on
  // Without answers the link stays in the syncing state, so the status check below cannot lose a
  // race against a handshake that finishes early.
  sim.setAnswerMagic(false);
  sim.send(makePacket(2, {1, 3, 2}));
  sim.injectOddByte();  // where an address belongs
  ASSERT_TRUE(sim.waitForMagic(6, 3000));
  EXPECT_EQ(qLink_GetStatus(id), kLinkStatusSyncing);
  auto got = sim.received();
  ASSERT_GE(got.size(), 7u);
  // Packet 0 is force-route on, so the six requests sit at 1 to 6.
  for (size_t i = 1; i <= 6; ++i) EXPECT_EQ(got[i].wire(), (Bytes{0xAD, 0x00}));
  sim.setAnswerMagic(true);
  // No qLink_Sync call is made: the link has to get back to running by itself once answers arrive.
  EXPECT_TRUE(eventually([&] { return qLink_GetStatus(id) == kLinkStatusRunning; }));
  PacketPtr first(qLink_GetPacket(id));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(toSim(first.get()), makePacket(2, {1, 3, 2}));  // the packet before the error
}

// The same recovery with no good packet ahead of the odd byte.
TEST_F(TcpPipes, OddAddressWhileRunningStartsSync) {
  sim.setAnswerMagic(false);
  sim.injectOddByte();
  ASSERT_TRUE(sim.waitForMagic(6, 3000));
  EXPECT_EQ(qLink_GetStatus(id), kLinkStatusSyncing);
  sim.setAnswerMagic(true);
  EXPECT_TRUE(eventually([&] { return qLink_GetStatus(id) == kLinkStatusRunning; }));
}

// ---- heartbeats ---------------------------------------------------------------------------

TEST_F(TcpPipes, HeartbeatsAreAnsweredWithPlusTwoAndNeverDelivered) {
  const Bytes values{0x00, 0x01, 0xFF, 0x7E};
  // Answers are the value plus two in one byte, so 0xFF wraps to 0x01 and 0x7E gives 0x80.
  for (uint8_t v : values) sim.sendHeartbeat(v);
  sim.send(makePacket(2, {2, 1, 0}));  // not a heartbeat: data byte 0 is not 0
  // This packet was sent after the heartbeats. Getting it first shows that none of them was queued
  // for the caller.
  PacketPtr p(qLink_AwaitPacket(id, 3000));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(toSim(p.get()), makePacket(2, {2, 1, 0}));
  ASSERT_TRUE(eventually([&] { return sim.heartbeatAnswers().size() == values.size(); }));
  EXPECT_EQ(sim.heartbeatAnswers(), (Bytes{0x02, 0x03, 0x01, 0x80}));
  // An answer goes out as address 2, length 2, then 0 and the value; 0x80 belongs to the last
  // heartbeat.
  auto lastIsAnswer = [](auto& r) { return !r.empty() && r.back().wire() == Bytes{2, 2, 0, 0x80}; };
  EXPECT_TRUE(sim.waitFor(lastIsAnswer, 100));
  EXPECT_EQ(sGetLink(id)->hbState, kHBStateIdle);
}

TEST_F(TcpPipes, ScheduledHeartbeatsKeepBeingAnswered) {
  sim.startHeartbeats({0, 1}, 5);
  ASSERT_TRUE(eventually([&] { return sim.heartbeatAnswers().size() >= 6; }));
  sim.stopHeartbeats();
  Bytes answers = sim.heartbeatAnswers();
  // The values alternate 0, 1, so the answers must alternate 2, 3 with none skipped or swapped.
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(answers[i], i % 2 ? 3 : 2);
  EXPECT_EQ(queuedIn(), 0u);
}

// ---- the packet filter ----------------------------------------------------------------------

namespace {

// The filter appends while the test polls the size, so both go through the mutex.
struct Seen {
  std::mutex mutex;
  std::vector<SimPacket> packets;
  size_t size() {
    std::lock_guard lock(mutex);
    return packets.size();
  }
};

// Returning 1 takes the packet: the link then neither queues it nor answers it.
uint8 takeAndRecord(const qPacket* packet, void* ref) {
  auto* seen = static_cast<Seen*>(ref);
  std::lock_guard lock(seen->mutex);
  seen->packets.push_back(toSim(packet));
  return 1;
}

}  // namespace

TEST_F(TcpPipes, FilterThatTakesEverythingStopsDeliveryAndHeartbeatAnswers) {
  Seen seen;
  ASSERT_EQ(qLink_InstallUserPacketFilter(id, takeAndRecord, &seen), qErrNone);
  sim.sendHeartbeat(0);
  sim.send(makePacket(2, {9, 9}));
  ASSERT_TRUE(eventually([&] { return seen.size() == 2; }));
  // The filter goes before the marker is sent, so that missing heartbeat answers stem from the
  // packets already taken and not from a filter still at work.
  ASSERT_EQ(qLink_InstallUserPacketFilter(id, nullptr, nullptr), qErrNone);
  // Anything queued for sending before this marker would reach the device first.
  ASSERT_EQ(qLink_PutPacket(id, libPacket(2, {1, 2, 3}).get()), qErrNone);
  auto lastIsMarker = [](auto& r) { return !r.empty() && r.back() == makePacket(2, {1, 2, 3}); };
  ASSERT_TRUE(sim.waitFor(lastIsMarker, 3000));
  EXPECT_TRUE(sim.heartbeatAnswers().empty());
  EXPECT_EQ(queuedIn(), 0u);
  EXPECT_EQ(seen.packets[0], makePacket(2, {0, 0}));
}

namespace {

// The result starts at -1, which is no error code, so the test can tell that the filter has run.
// It is atomic because the filter sets it while the test polls.
struct SelfInstall {
  qLinkRef id;
  std::atomic<int> result{-1};
};

uint8 installFromInside(const qPacket*, void* ref) {
  auto* s = static_cast<SelfInstall*>(ref);
  s->result = qLink_InstallUserPacketFilter(s->id, nullptr, nullptr);
  return 1;
}

}  // namespace

TEST_F(TcpPipes, FilterInstallingOnItsOwnLinkIsRefusedNotDeadlocked) {
  SelfInstall s{id};
  ASSERT_EQ(qLink_InstallUserPacketFilter(id, installFromInside, &s), qErrNone);
  sim.send(makePacket(2, {9}));
  ASSERT_TRUE(eventually([&] { return s.result != -1; }));
  // Any error will do; what matters is that the call came back from inside the filter.
  EXPECT_NE(s.result, qErrNone);
}

// ---- the send pipe ----------------------------------------------------------------------------

namespace {

// Holds the send pipe inside one write until a condition holds, so packets pile up.
class WriteGate {
 public:
  // Hooks into every write but holds just the first one after arm(). The condition is copied under
  // the lock and polled outside it, so that waitHeld() can take the mutex meanwhile.
  explicit WriteGate(ChannelControl& control) : control_(control) {
    control.setBeforeWrite([this](size_t) {
      std::function<bool()> open;
      {
        std::lock_guard lock(mutex_);
        if (!armed_) return;
        // Disarming here lets the writes after the held one pass straight through.
        armed_ = false;
        held_ = true;
        open = open_;
      }
      changed_.notify_all();
      // The wait is bounded: if the condition never holds, the write goes on after the time limit
      // and the test fails on its checks instead of hanging.
      eventually(open, 5000);
    });
  }
  // The hook captures this object, so it must be gone before the members are.
  ~WriteGate() { control_.setBeforeWrite(nullptr); }
  void arm(std::function<bool()> opensWhen) {
    std::lock_guard lock(mutex_);
    armed_ = true;
    open_ = std::move(opensWhen);
  }
  // The predicate also covers a write that was held before this call. Since held_ is never
  // cleared, a gate is good for one hold.
  bool waitHeld() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(3), [this] { return held_; });
  }

 private:
  ChannelControl& control_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool held_ = false;
  std::function<bool()> open_;
};

// Clamping skip keeps the range valid when fewer writes have been made than expected.
std::vector<size_t> writesAfter(const ChannelControl& control, size_t skip) {
  auto all = control.writeSizes();
  return std::vector<size_t>(all.begin() + std::min(skip, all.size()), all.end());
}

// Carries 28 data bytes, so with the address and length bytes it takes 30 on the wire. The sizes
// expected below rest on that; n marks the packet's place in the order.
PacketPtr fullPacket(uint8_t n) {
  return libPacket(2, {n,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13,
                       14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, n});
}

// Runs the link over a channel whose writes can be watched and held. SetUp waits for force-route
// on, so that this packet is out of the way before writes are counted.
struct ChannelPipes : ::testing::Test {
  DeviceSimulator sim;
  ChannelLink link;
  void SetUp() override {
    link = createChannelLink(sim);
    ASSERT_NE(link.id, 0u);
    ASSERT_TRUE(sim.waitFor([](auto& r) { return r.size() == 1; }, 3000));  // force-route on
  }
  void TearDown() override {
    if (link.id != 0) qLink_Destroy(&link.id);
  }
};

}  // namespace

namespace {

// With the send pipe held in a write, 200 full packets pile up; let go, they go out in
// two batches, in order.
void sExpectPooledBatches(DeviceSimulator& sim, ChannelLink& link) {
  WriteGate gate(*link.control);
  std::atomic<bool> release{false};
  gate.arm([&] { return release.load(); });
  ASSERT_EQ(qLink_EnablePooledPackets(link.id, 1), qErrNone);
  ASSERT_EQ(qLink_PutPacket(link.id, libPacket(2, {0xEE}).get()), qErrNone);
  ASSERT_TRUE(gate.waitHeld());  // on the send thread, or the put would still be held
  // Read while the first packet is held, so its write is already behind this mark and the two
  // batches are all that follows.
  size_t before = link.control->writeSizes().size();
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(qLink_PutPacket(link.id, fullPacket(static_cast<uint8_t>(i)).get()), qErrNone);
  release = true;
  // 202 is force-route on, the held packet and the 200 queued ones.
  ASSERT_TRUE(sim.waitFor([](auto& r) { return r.size() == 202; }, 5000));
  // Packets are not split across batches: 136 of them make 4080 bytes and one more would pass
  // 4096, which leaves 64 packets, or 1920 bytes.
  EXPECT_EQ(writesAfter(*link.control, before), (std::vector<size_t>{4080, 1920}));
  auto got = sim.received();
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[2 + i].data[0], i);
}

}  // namespace

TEST_F(ChannelPipes, PooledBatchesCarryAtMost4096Bytes) { sExpectPooledBatches(sim, link); }

TEST(QuickStreamPipes, PooledPacketsStillGoInBatches) {
  // A stream that lets callers write directly: pooling keeps every packet queued.
  DeviceSimulator sim;
  ChannelLink link = createChannelLink(sim, true, 0, true);
  ASSERT_NE(link.id, 0u);
  ASSERT_TRUE(sim.waitFor([](auto& r) { return r.size() == 1; }, 3000));  // force-route on
  sExpectPooledBatches(sim, link);
  EXPECT_EQ(qLink_Destroy(&link.id), qErrNone);
}

TEST_F(ChannelPipes, PooledSinglePacketIsOneWriteOfItsWireForm) {
  ASSERT_EQ(qLink_EnablePooledPackets(link.id, 1), qErrNone);
  size_t before = link.control->writeSizes().size();
  ASSERT_EQ(qLink_PutPacket(link.id, libPacket(2, {1, 2, 3}).get()), qErrNone);
  ASSERT_TRUE(sim.waitFor([](auto& r) { return r.size() == 2; }, 3000));
  // Address, length and three data bytes.
  EXPECT_EQ(writesAfter(*link.control, before), (std::vector<size_t>{5}));
}

TEST_F(ChannelPipes, UnpooledWritesOnePacketEach) {
  // Passing 2 must not switch pooling on, so five packets give five writes of 30 bytes.
  ASSERT_EQ(qLink_EnablePooledPackets(link.id, 2), qErrNone);
  size_t before = link.control->writeSizes().size();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(qLink_PutPacket(link.id, fullPacket(i).get()), qErrNone);
  ASSERT_TRUE(sim.waitFor([](auto& r) { return r.size() == 6; }, 3000));
  EXPECT_EQ(writesAfter(*link.control, before), (std::vector<size_t>(5, 30)));
}

TEST_F(ChannelPipes, StopFlushesWhatIsQueuedUnpooledAndInOrder) {
  WriteGate gate(*link.control);
  qLink* record = sGetLink(link.id);
  // Opens only when the stop inside qLink_Destroy clears running, which guarantees that the ten
  // packets are still queued when the stop begins.
  gate.arm([record] { return record->running == 0; });
  ASSERT_EQ(qLink_EnablePooledPackets(link.id, 1), qErrNone);
  ASSERT_EQ(qLink_PutPacket(link.id, libPacket(2, {0xEE}).get()), qErrNone);
  ASSERT_TRUE(gate.waitHeld());
  size_t before = link.control->writeSizes().size();
  for (int i = 0; i < 10; ++i) ASSERT_EQ(qLink_PutPacket(link.id, fullPacket(i).get()), qErrNone);
  // The held write returns once the stop has cleared running, so the rest is flushed.
  ASSERT_EQ(qLink_Destroy(&link.id), qErrNone);
  EXPECT_TRUE(link.control->deleted());
  // Pooling is on, yet the final flush writes packet by packet: ten of 30 bytes, not one batch of
  // 300.
  std::vector<size_t> expected(10, 30);
  expected.push_back(3);  // force-route off, queued by the stop
  EXPECT_EQ(writesAfter(*link.control, before), expected);
  // Force-route on, the held packet, the ten queued ones and force-route off make 13, with the
  // last at index 12.
  ASSERT_TRUE(sim.waitFor([](auto& r) { return r.size() == 13; }, 3000));
  auto got = sim.received();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[2 + i].data[0], i);
  EXPECT_EQ(got[12], makePacket(0xAF, {0}));
}

// ---- bad input ------------------------------------------------------------------------------

TEST_F(TcpPipes, GarbageAndFloodsAreSurvivedAndTheLinkRecovers) {
  // The fixed seed gives the same garbage on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  Bytes garbage(64 * 1024);
  for (auto& b : garbage) b = static_cast<uint8_t>(rng());
  sim.sendRaw(garbage);
  Bytes answers;
  for (int i = 0; i < 5000; ++i) answers.insert(answers.end(), {2, 0});
  sim.sendRaw(answers);  // a flood of sync answers
  qLink* record = sGetLink(id);
  // Three set bytes make it unlikely that a packet formed from the garbage passes for the marker.
  auto marker = [](const qPacket* p, const void*) -> uint8 {
    return p->length == 3 && p->data[0] == 9 && p->data[1] == 0x5A && p->data[2] == 0xA5;
  };
  PacketPtr p;
  // Leftover garbage may spoil a sync or swallow the marker, so up to five rounds are allowed.
  // Neither FIFO may outgrow its capacity at the start of any round.
  for (int attempt = 0; attempt < 5 && !p; ++attempt) {
    EXPECT_LE(qPacketFifo_GetLength(record->inFromModule), qPACKETFIFO_CAPACITY);
    EXPECT_LE(qPacketFifo_GetLength(record->OutToModule), qPACKETFIFO_CAPACITY);
    if (qLink_Sync(id) != qErrNone) continue;
    sim.send(makePacket(2, {9, 0x5A, 0xA5}));
    p.reset(qLink_AwaitFirst(id, marker, nullptr, 3000));
  }
  ASSERT_NE(p, nullptr);
}

TEST_F(TcpPipes, CorruptedAndDroppedBytesAreRecoveredBySync) {
  sim.corruptNextBytes(1);  // the address becomes odd
  sim.send(makePacket(2, {9, 1}));
  ASSERT_TRUE(sim.waitForMagic(6, 3000));
  EXPECT_TRUE(eventually([&] { return qLink_GetStatus(id) == kLinkStatusRunning; }));
  // Empties the receive queue so that the second half starts without leftovers from the first.
  qLink_DrainPackets(id, takeEveryPacket, nullptr);
  sim.dropNextBytes(1);  // the length byte becomes the address: out of step
  // The packet is 02 02 1F 1F on the wire. Without its first byte the link reads address 2 and
  // length 0x1F, and has to notice that it is out of step.
  sim.send(makePacket(2, {0x1F, 0x1F}));
  // The count runs on from the first error, so 12 means six new requests.
  EXPECT_TRUE(sim.waitForMagic(12, 3000));
  EXPECT_TRUE(eventually([&] { return qLink_GetStatus(id) == kLinkStatusRunning; }));
}

TEST_F(TcpPipes, LateAnswersStillSync) {
  sim.answerLate(300);
  ASSERT_EQ(qLink_Sync(id), qErrNone);
  EXPECT_EQ(qLink_GetStatus(id), kLinkStatusRunning);
}

TEST_F(TcpPipes, SilentDeviceNeverSyncsButStopsPromptly) {
  sim.goSilent(true);
  EXPECT_EQ(qLink_Sync(id), qErrNotReady);
  // A failed sync leaves the link syncing, not running. TearDown then closes it in that state, so
  // the stop must not depend on an answer.
  EXPECT_EQ(qLink_GetStatus(id), kLinkStatusSyncing);
  EXPECT_EQ(qLink_AwaitFirst(id, takeEveryPacket, nullptr, 1000), nullptr);
}

TEST_F(TcpPipes, DeviceThatHangsUpDoesNotHangTheLink) {
  sim.closeConnection();
  // The reconnect is refused, so reads fail from now on.
  ASSERT_TRUE(eventually([&] { return qLink_GetStatus(id) == kLinkStatusIOError; }));
  // Closing must still end both threads.
  qLink_Destroy(&id);
  // Once closed, the link reports no stream and no longer the I/O error.
  EXPECT_EQ(qLink_GetStatus(id), kLinkStatusNoStream);
}
