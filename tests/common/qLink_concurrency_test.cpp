// The link engine against the device simulator over real transports: the link table,
// creation for each transport, use counts, start, reset and the traffic operations.
#include "qLink.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LinkFixtures.h"
#include "qLinkManagerInternal.h"

using namespace vxsim;

namespace {

// Scans the whole list, so position and duplicates do not matter. That lets a test look for one
// packet among others the link sent by itself, such as the force-route packet at start.
bool hasPacket(const std::vector<SimPacket>& got, const SimPacket& want) {
  for (const auto& p : got)
    if (p == want) return true;
  return false;
}

// A running TCP link to a simulator on 127.0.0.1.
struct TcpLink : ::testing::Test {
  // The link is destroyed in TearDown, which runs before this member is destructed, so the device
  // is still there while the link shuts down.
  DeviceSimulator sim;
  uint16_t port = 0;
  // Zero means no link. A test that gives up the last use itself sets this to 0, and TearDown then
  // leaves the link table alone.
  qLinkRef id = 0;
  void SetUp() override {
    port = sim.listenTcp();
    id = qLink_CreateTCPIP(loopbackAddress(), port);
    ASSERT_NE(id, 0u);
  }
  void TearDown() override {
    if (id != 0) qLink_Destroy(&id);
  }
};

}  // namespace

// The answer for an unknown id depends on the return type: an error code, a null packet, or a
// count of 0. qLink_ForceRoute differs from its neighbours by answering qErrNotFound instead of
// qErrParam.
TEST(LinkTable, UnknownIdsAnswerAsTheInterfaceSays) {
  EXPECT_EQ(qLink_GetStatus(0), kLinkStatusNoStream);
  qLinkRef none = 4711;
  // Destroy zeroes the caller's variable even when it refuses the id.
  EXPECT_EQ(qLink_Destroy(&none), qErrParam);
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(qLink_Destroy(nullptr), qErrParam);
  EXPECT_EQ(qLink_ForceRoute(4711, 1), qErrNotFound);
  EXPECT_EQ(qLink_Start(4711), qErrParam);
  EXPECT_EQ(qLink_Sync(4711), qErrParam);
  EXPECT_EQ(qLink_Reset(4711), qErrParam);
  EXPECT_EQ(qLink_PutPacket(4711, libPacket(2, {1}).get()), qErrParam);
  EXPECT_EQ(qLink_InstallUserPacketFilter(4711, nullptr, nullptr), qErrParam);
  EXPECT_EQ(qLink_EnablePooledPackets(4711, 1), qErrParam);
  EXPECT_EQ(qLink_GetPacket(4711), nullptr);
  EXPECT_EQ(qLink_AwaitPacket(4711, 1), nullptr);
  EXPECT_EQ(qLink_AwaitFirst(4711, takeEveryPacket, nullptr, 1), nullptr);
  EXPECT_EQ(qLink_DrainPackets(4711, takeEveryPacket, nullptr), 0u);
  EXPECT_EQ(qLink_Init(4711, nullptr), 0u);
}

TEST(LinkTable, IdsAreNeverReusedAndDestroyedIdsAreUnknown) {
  DeviceSimulator sim;
  uint16_t port = sim.listenTcp();
  qLinkRef first = qLink_CreateTCPIP(loopbackAddress(), port);
  ASSERT_NE(first, 0u);
  // Destroy zeroes the variable it is given, so the old value is copied first to ask about it
  // afterwards.
  qLinkRef kept = first;
  ASSERT_EQ(qLink_Destroy(&first), qErrNone);
  EXPECT_EQ(qLink_GetStatus(kept), kLinkStatusNoStream);
  qLinkRef second = qLink_CreateTCPIP(loopbackAddress(), port);
  ASSERT_NE(second, 0u);
  // A greater id, not merely a different one: ids rise, so a stale copy cannot come to name a
  // later link.
  EXPECT_GT(second, kept);
  qLink_Destroy(&second);
}

TEST_F(TcpLink, StartsRunningAndSendsForceRouteOn) {
  EXPECT_EQ(qLink_GetStatus(id), kLinkStatusRunning);
  // The packet travels over a real socket, so its arrival has to be awaited; a plain check right
  // after creation could run too early.
  ASSERT_TRUE(sim.waitFor([](auto& r) { return !r.empty(); }, 3000));
  EXPECT_EQ(sim.received()[0], makePacket(0xAF, {1}));
  qLinkEntry* entry = sLookupEntryByID(id);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->type, TCPIP);
  EXPECT_EQ(entry->port, port);
  // The identifier of a TCP entry is the address alone. The port is stored beside it but plays no
  // part in finding the link again.
  EXPECT_EQ(entry->identifier, loopbackAddress());
}

TEST_F(TcpLink, StartOnARunningLinkMakesNoThreads) {
  // The thread pointers are read before the second start. Finding the same pointers afterwards
  // shows that the running threads were neither replaced nor restarted.
  qLink* record = sGetLink(id);
  qThread* in = record->inThread;
  qThread* out = record->outThread;
  EXPECT_EQ(qLink_Start(id), qErrNone);
  EXPECT_EQ(record->inThread, in);
  EXPECT_EQ(record->outThread, out);
}

TEST_F(TcpLink, SharedUseCountsAndReuseByAddressWhateverThePort) {
  // port + 1 is not the simulator's port, so getting the same id back shows that the existing
  // entry was found by address and no new connection was needed.
  qLinkRef again = qLink_CreateTCPIP(loopbackAddress(), port + 1);
  ASSERT_EQ(again, id);
  EXPECT_EQ(sLookupEntryByID(id)->useCount, 2);
  qLinkRef firstUse = again;
  // The count goes from 2 to 1, so this use ends and its variable is zeroed, but the connection
  // stays up. The packet sent below proves that the link still carries traffic.
  EXPECT_EQ(qLink_Destroy(&firstUse), qErrNone);
  EXPECT_EQ(firstUse, 0u);
  EXPECT_EQ(qLink_GetStatus(id), kLinkStatusRunning);
  ASSERT_EQ(qLink_PutPacket(id, libPacket(2, {7, 7}).get()), qErrNone);
  EXPECT_TRUE(sim.waitFor([](auto& r) { return hasPacket(r, makePacket(2, {7, 7})); }, 3000));

  qLinkRef last = id;
  // Cleared before the last use is given up, or TearDown would destroy the same id a second time.
  id = 0;
  EXPECT_EQ(qLink_Destroy(&last), qErrNone);
  EXPECT_EQ(qLink_GetStatus(last), kLinkStatusNoStream);
  EXPECT_TRUE(eventually([&] { return !sim.connected(); }));
}

TEST_F(TcpLink, ForceRouteQueuesItsThreeBytes) {
  // Waiting for the start packet first makes sure that index 1 below is the one queued by the
  // explicit call.
  ASSERT_TRUE(sim.waitFor([](auto& r) { return r.size() == 1; }, 3000));
  EXPECT_EQ(qLink_ForceRoute(id, 1), qErrNone);
  ASSERT_TRUE(sim.waitFor([](auto& r) { return r.size() == 2; }, 3000));
  // The wire form is address, length, data: 0xAF, then 1 for one data byte, then the 1 passed as
  // the argument.
  EXPECT_EQ(sim.received()[1].wire(), (Bytes{0xAF, 0x01, 0x01}));
}

TEST_F(TcpLink, TrafficBothWays) {
  // The handler is chosen by the command in data[0], here 3. It echoes data[1], so the request {3,
  // 0x48, 0x20} is answered with {3, 0x48, 0, 42}.
  sim.onCommand(3, [](DeviceSimulator& s, const SimPacket& p) {
    s.send(makePacket(s.identity().address, {3, p.data[1], 0, 42}));
  });
  ASSERT_EQ(qLink_PutPacket(id, libPacket(2, {3, 0x48, 0x20}).get()), qErrNone);
  PacketPtr reply(qLink_AwaitFirst(id, takeEveryPacket, nullptr, 3000));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(toSim(reply.get()), makePacket(2, {3, 0x48, 0, 42}));

  sim.send(makePacket(2, {9, 1}));
  sim.send(makePacket(2, {9, 2}));
  sim.send(makePacket(2, {9, 3}));
  // All three packets must be queued before the predicate runs, since qLink_GetFirst is called
  // without a time-out and the drain count depends on them.
  ASSERT_TRUE(eventually([&] { return qPacketFifo_GetLength(sGetLink(id)->inFromModule) == 3; }));
  auto second = [](const qPacket* p, const void*) -> uint8 { return p->data[1] == 2; };
  // Takes the match out of the middle of the queue and leaves the others in place, so the drain
  // below finds 2 of the 3.
  PacketPtr two(qLink_GetFirst(id, second, nullptr));
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->data[1], 2);
  EXPECT_EQ(qLink_DrainPackets(id, takeEveryPacket, nullptr), 2u);
  EXPECT_EQ(qLink_GetPacket(id), nullptr);
}

TEST_F(TcpLink, AwaitFirstWithoutPredicateReturnsNoneAtOnce) {
  sim.send(makePacket(2, {9, 1}));
  // With a packet already queued, a null result below can only come from the missing predicate and
  // not from an empty queue.
  ASSERT_TRUE(eventually([&] { return qPacketFifo_GetLength(sGetLink(id)->inFromModule) == 1; }));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(qLink_AwaitFirst(id, nullptr, nullptr, 60000), nullptr);
  // Far below the deadline: only a wait that burns it takes this long.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The refused call must not consume the packet either.
  EXPECT_EQ(qPacketFifo_GetLength(sGetLink(id)->inFromModule), 1u);
}

TEST_F(TcpLink, AwaitFirstForEverStillWaitsForThePacket) {
  // UINT64_MAX as the time-out once wrapped the deadline into the past: none at once.
  std::thread sender([&] {
    // The pause lets the wait normally begin before the packet exists, so a deadline that lies in
    // the past would show up as a null result.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sim.send(makePacket(2, {9, 2}));
  });
  PacketPtr packet(qLink_AwaitFirst(id, takeEveryPacket, nullptr, UINT64_MAX));
  // Joined before the assertion, because a failing ASSERT leaves the function and destructing a
  // thread that is still joinable ends the whole program.
  sender.join();
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(packet->data[1], 2);
}

TEST_F(TcpLink, PoolingOnlyWithOne) {
  // The value 2 is accepted without an error, yet it does not switch pooling on.
  EXPECT_EQ(qLink_EnablePooledPackets(id, 2), qErrNone);
  EXPECT_NE(sGetLink(id)->pooled, 1);
}

TEST_F(TcpLink, ResetMakesANewConnectionAndStartsAgain) {
  // Wait for the packet of the first connection before resetting, so that it is certain to be part
  // of the total of two counted below.
  ASSERT_TRUE(sim.waitFor([](auto& r) { return r.size() == 1; }, 3000));
  EXPECT_EQ(qLink_Reset(id), qErrNone);
  EXPECT_EQ(qLink_GetStatus(id), kLinkStatusRunning);
  // force-route on again, over the new connection
  EXPECT_TRUE(sim.waitFor(
      [](auto& r) {
        // The simulator's list spans both connections: one packet from the creation and one from
        // the restart. Each comparison adds 0 or 1 to the sum.
        size_t on = 0;
        for (const auto& p : r) on += p == makePacket(0xAF, {1});
        return on == 2;
      },
      3000));
}

TEST(TcpCreation, NothingListeningGivesZeroAndNoEntry) {
  uint16_t port;
  {
    DeviceSimulator gone;
    port = gone.listenTcp(0x7F000002);
  }
  EXPECT_EQ(qLink_CreateTCPIP(loopbackAddress(2), port), 0u);
  EXPECT_EQ(sLookupEntryByIdentifier(loopbackAddress(2)), nullptr);
}

// All threads use one address, so a creation can meet an entry that another thread is just making,
// sharing or giving up for the last time.
TEST(TcpCreation, RacingCreatorsNeverCloseALinkUnderItsCreator) {
  DeviceSimulator sim;
  uint16_t port = sim.listenTcp(0x7F000005);
  const uint32_t address = loopbackAddress(5);
  std::atomic<int> made{0};
  std::vector<std::thread> creators;
  for (int t = 0; t < 4; ++t)
    creators.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        qLinkRef id = qLink_CreateTCPIP(address, port);
        // A failed creation is skipped without an error here, but it is missing from the total
        // checked at the end.
        if (id == 0) continue;
        ++made;
        // A link handed out is made: running, with its FIFOs.
        EXPECT_NE(qLink_GetStatus(id), kLinkStatusNoStream);
        EXPECT_EQ(qLink_PutPacket(id, libPacket(2, {9}).get()), qErrNone);
        EXPECT_EQ(qLink_Destroy(&id), qErrNone);
      }
    });
  for (auto& c : creators) c.join();
  // 4 threads with 25 rounds each make 100, so not one creation may have failed.
  EXPECT_EQ(made, 100);
  // Each creation was paired with a destroy, so no use is left to keep the entry alive.
  EXPECT_EQ(sLookupEntryByIdentifier(address), nullptr);
}

TEST(TcpCreation, DistinctAddressesGetDistinctLinks) {
  DeviceSimulator a, b;
  uint16_t pa = a.listenTcp(0x7F000003), pb = b.listenTcp(0x7F000004);
  qLinkRef la = qLink_CreateTCPIP(loopbackAddress(3), pa);
  qLinkRef lb = qLink_CreateTCPIP(loopbackAddress(4), pb);
  ASSERT_NE(la, 0u);
  ASSERT_NE(lb, 0u);
  EXPECT_NE(la, lb);
  qLink_Destroy(&la);
  // Giving up one link must not touch the other, although both live in the same table.
  EXPECT_EQ(qLink_GetStatus(lb), kLinkStatusRunning);
  qLink_Destroy(&lb);
}

TEST(SerialLink, UnknownRateLeavesTheTableAlone) {
  DeviceSimulator sim;
  std::string path = sim.openPty();
  // The terminal exists and can be opened, so the rate of 250000 is the only reason for the
  // refusal.
  EXPECT_EQ(qLink_CreateSerial(0x5150, path.c_str(), 250000), 0u);
  EXPECT_EQ(sLookupEntryByIdentifier(0x5150), nullptr);
}

TEST(SerialLink, OpensAt115200EightNoneOneAndCarriesPackets) {
  DeviceSimulator sim;
  std::string path = sim.openPty();
  qLinkRef id = qLink_CreateSerial(0x5151, path.c_str(), 115200);
  ASSERT_NE(id, 0u);
  // A second descriptor on the same terminal reads back the settings the link made. O_NOCTTY keeps
  // it from becoming the controlling terminal, and O_NONBLOCK keeps the open from waiting for a
  // carrier.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  close(fd);
  EXPECT_EQ(cfgetospeed(&t), B115200);
  // The character size is a field of several bits, so it is masked with CSIZE and compared as a
  // whole; testing the CS8 bits alone would not do.
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);

  // Serial links are shared by the identifier in the first argument. The path does not exist and
  // the rate differs, so success shows that neither is used once the entry is there.
  qLinkRef shared = qLink_CreateSerial(0x5151, "/nonexistent", 9600);
  EXPECT_EQ(shared, id);
  // Only the second use ends here. The exchange below runs over the first.
  qLink_Destroy(&shared);

  sim.onCommand(5, [](DeviceSimulator& s, const SimPacket&) { s.send(makePacket(2, {5, 1})); });
  ASSERT_EQ(qLink_PutPacket(id, libPacket(2, {5}).get()), qErrNone);
  PacketPtr reply(qLink_AwaitFirst(id, takeEveryPacket, nullptr, 3000));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(toSim(reply.get()), makePacket(2, {5, 1}));
  qLink_Destroy(&id);
}

TEST(SerialLink, MissingPortGivesZeroAndNoEntry) {
  EXPECT_EQ(qLink_CreateSerial(0x5152, "/dev/no-such-port", 9600), 0u);
  EXPECT_EQ(sLookupEntryByIdentifier(0x5152), nullptr);
}

TEST(SerialLink, ResetFailsItsTwentyAttemptsAndStaysStopped) {
  DeviceSimulator sim;
  std::string path = sim.openPty();
  qLinkRef id = qLink_CreateSerial(0x5153, path.c_str(), 9600);
  ASSERT_NE(id, 0u);
  // The failed reset keeps the entry: the link can still be asked for its status, and its user
  // still has to destroy it.
  EXPECT_EQ(qLink_Reset(id), qErrParam);
  EXPECT_EQ(qLink_GetStatus(id), kLinkStatusStopped);
  // force-route off went out when the reset stopped it
  EXPECT_TRUE(sim.waitFor([](auto& r) { return hasPacket(r, makePacket(0xAF, {0})); }, 3000));
  EXPECT_EQ(qLink_Destroy(&id), qErrNone);
}

TEST(CallerStream, ReadErrorsLeaveIOErrorUntilTheNextHandshake) {
  DeviceSimulator sim;
  ChannelLink link = createChannelLink(sim);
  ASSERT_NE(link.id, 0u);
  link.control->failReads(1);
  // The single failed read is enough to set the state, and later good reads do not clear it.
  ASSERT_TRUE(eventually([&] { return qLink_GetStatus(link.id) == kLinkStatusIOError; }));
  sim.send(makePacket(2, {9, 1}));
  // qLink_AwaitPacket still hands out packets in this state, unlike qLink_AwaitFirst further down.
  PacketPtr p(qLink_AwaitPacket(link.id, 3000));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(toSim(p.get()), makePacket(2, {9, 1}));
  EXPECT_EQ(qLink_GetStatus(link.id), kLinkStatusIOError);
  // While not in step, waiting for a match gives nothing even with a packet queued.
  sim.send(makePacket(2, {9, 2}));
  ASSERT_TRUE(eventually([&] { return qPacketFifo_GetLength(sGetLink(link.id)->inFromModule) == 1; }));
  EXPECT_EQ(qLink_AwaitFirst(link.id, takeEveryPacket, nullptr, 3000), nullptr);
  qLink_DrainPackets(link.id, takeEveryPacket, nullptr);

  // The handshake brings the link back in step and is what ends the error state.
  ASSERT_EQ(qLink_Sync(link.id), qErrNone);
  EXPECT_EQ(qLink_GetStatus(link.id), kLinkStatusRunning);
  qLink_Destroy(&link.id);
  // The link owns the stream it was created with, and destroying the last use deletes it.
  EXPECT_TRUE(link.control->deleted());
}

TEST(CallerStream, InvalidStreamGivesZero) { EXPECT_EQ(qLink_Create(nullptr), 0u); }

TEST(CallerStream, AwaitFirstWhileSyncingReturnsNoneAtOnce) {
  DeviceSimulator sim;
  ChannelLink link = createChannelLink(sim);
  ASSERT_NE(link.id, 0u);
  sim.send(makePacket(2, {9, 1}));
  // The packet has to be in the queue while the link is still in step, since the odd byte below
  // upsets the reading of what follows.
  ASSERT_TRUE(eventually([&] { return qPacketFifo_GetLength(sGetLink(link.id)->inFromModule) == 1; }));
  // Answers are switched off before the odd byte goes out. Otherwise the link could get back in
  // step before the test sees the syncing state.
  sim.setAnswerMagic(false);
  sim.injectOddByte();
  ASSERT_TRUE(eventually([&] { return qLink_GetStatus(link.id) == kLinkStatusSyncing; }));
  EXPECT_EQ(qLink_AwaitFirst(link.id, takeEveryPacket, nullptr, 60000), nullptr);
  // Taking the next packet without a predicate works in any state, so the refused wait has lost
  // nothing.
  PacketPtr queued(qLink_GetPacket(link.id));
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(toSim(queued.get()), makePacket(2, {9, 1}));
  qLink_Destroy(&link.id);
}

TEST(CallerStream, StreamWithoutDescriptorWhoseReadsWait) {
  DeviceSimulator sim;
  ChannelLink link = createChannelLink(sim, false, 50);
  ASSERT_NE(link.id, 0u);
  // The handshake has to succeed on a stream that offers no descriptor to wait on, with packets
  // delivered afterwards as usual.
  ASSERT_EQ(qLink_Sync(link.id), qErrNone);
  sim.send(makePacket(2, {9, 4}));
  PacketPtr p(qLink_AwaitFirst(link.id, takeEveryPacket, nullptr, 3000));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(toSim(p.get()), makePacket(2, {9, 4}));
  qLink_Destroy(&link.id);
}

// ---- USB links through the kernel-driver node --------------------------------------------

namespace {

struct UsbNode : ::testing::Test {
  // The low 24 bits of the process id make the serial number differ between test processes running
  // side by side; process 0x1234 gets 0x7E001234.
  uint32_t serial = 0x7E000000u | (static_cast<uint32_t>(getpid()) & 0xFFFFFF);
  std::unique_ptr<DeviceSimulator> sim;
  void SetUp() override {
    sim = std::make_unique<DeviceSimulator>(DeviceSimulator::Identity{.address = 6, .serial = serial});
    // A skip in SetUp also keeps the test body from running, so the bodies can rely on the node
    // being there.
    if (sim->attachUsbNode().empty()) GTEST_SKIP() << "needs root to publish /dev/vexilonix.*";
  }
};

}  // namespace

TEST_F(UsbNode, CreateSynchronisesAndShares) {
  // All six requests go out before the answers, and four of those are surplus.
  sim->scriptMagicAnswers(answeredAtRequest(6, {}, repeatedAnswer({6, 0}, 6)));
  qLinkRef id = qLink_CreateUSB(serial);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(qLink_GetStatus(id), kLinkStatusRunning);
  EXPECT_GE(sim->magicCount(), 6u);
  EXPECT_EQ(qLink_GetPacket(id), nullptr);  // the surplus answers were drained
  // The serial number finds the running link, so this only adds a use, and the destroy below takes
  // it away again.
  qLinkRef again = qLink_CreateUSB(serial);
  EXPECT_EQ(again, id);
  qLink_Destroy(&again);
  EXPECT_EQ(qLink_GetStatus(id), kLinkStatusRunning);
  qLink_Destroy(&id);
}

TEST_F(UsbNode, DeviceThatNeverAnswersMagicLeavesNoEntry) {
  sim->setAnswerMagic(false);
  EXPECT_EQ(qLink_CreateUSB(serial), 0u);
  // The creation has to have tried before giving up: at least six requests went out without an
  // answer.
  EXPECT_GE(sim->magicCount(), 6u);
  EXPECT_EQ(sLookupEntryByIdentifier(serial), nullptr);
}

namespace {

// A filter that records the second data byte of what it sees and takes the packets
// whose first data byte is its own.
struct Taker {
  uint8_t takes;
  std::atomic<int> seen{0};
};
uint8 sTake(const qPacket* p, void* ref) {
  auto* t = static_cast<Taker*>(ref);
  ++t->seen;
  return p->data[0] == t->takes;
}

}  // namespace

TEST_F(TcpLink, FiltersAddedBesideTheInstalledOneEachTakeTheirOwn) {
  Taker installed{7}, first{8}, second{9};
  ASSERT_EQ(qLink_InstallUserPacketFilter(id, sTake, &installed), qErrNone);
  ASSERT_EQ(qLink_AddPacketFilter(id, sTake, &first), qErrNone);
  ASSERT_EQ(qLink_AddPacketFilter(id, sTake, &second), qErrNone);
  EXPECT_EQ(qLink_AddPacketFilter(id, sTake, &second), qErrDuplicate);
  EXPECT_EQ(qLink_AddPacketFilter(id, nullptr, &second), qErrParam);
  EXPECT_EQ(qLink_AddPacketFilter(0, sTake, &second), qErrParam);
  // In turn until one takes it: the installed one, then in the order added.
  sim.send(makePacket(2, {7, 1}));
  sim.send(makePacket(2, {8, 1}));
  sim.send(makePacket(2, {9, 1}));
  sim.send(makePacket(2, {5, 1}));
  PacketPtr left(qLink_AwaitPacket(id, 3000));
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->data[0], 5);
  EXPECT_EQ(installed.seen, 4);
  EXPECT_EQ(first.seen, 3);
  EXPECT_EQ(second.seen, 2);
  // Each owner removes only its own; the single-filter call leaves the added ones.
  EXPECT_EQ(qLink_RemovePacketFilter(id, sTake, &first), qErrNone);
  EXPECT_EQ(qLink_RemovePacketFilter(id, sTake, &first), qErrNotFound);
  ASSERT_EQ(qLink_InstallUserPacketFilter(id, nullptr, nullptr), qErrNone);
  sim.send(makePacket(2, {8, 2}));
  sim.send(makePacket(2, {9, 2}));
  left.reset(qLink_AwaitPacket(id, 3000));
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->data[0], 8);
  EXPECT_TRUE(eventually([&] { return second.seen == 4; }));
  EXPECT_EQ(qLink_GetPacket(id), nullptr);
  EXPECT_EQ(qLink_RemovePacketFilter(id, sTake, &second), qErrNone);
}

TEST_F(TcpLink, StreamSamplesNoFilterTakesAreDropped) {
  sim.send(makePacket(2, {18, 5, 0x40, 1, 1, 2, 3, 4, 5, 6, 7, 8, 7, 0}));  // a sample
  sim.send(makePacket(2, {18, 5, 0x40, 4, 0xAA, 0x81}));                    // a part of a value
  sim.send(makePacket(2, {18, 5, 0x40, 9, 1, 0}));                          // no known type: kept
  PacketPtr kept(qLink_AwaitPacket(id, 3000));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(toSim(kept.get()), makePacket(2, {18, 5, 0x40, 9, 1, 0}));
  EXPECT_EQ(qLink_GetPacket(id), nullptr);
}

TEST(LinkBacklog, CountsWhatWaitsToBeWritten) {
  EXPECT_EQ(qLink_GetSendBacklog(0), 0u);
  // An entry whose pipes never started: what is put stays queued.
  qLinkRef id = sCreate(0xFFFFFFF0u, 0, kLinkTypeStream);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(qLink_Init(id, nullptr), id);
  sEndCreation(id, true);
  EXPECT_EQ(qLink_GetSendBacklog(id), 0u);
  for (uint8_t k = 0; k < 3; ++k) ASSERT_EQ(qLink_PutPacket(id, libPacket(2, {k}).get()), qErrNone);
  EXPECT_EQ(qLink_GetSendBacklog(id), 3u);
  qLink_Destroy(&id);
  EXPECT_EQ(qLink_GetSendBacklog(id), 0u);
}
