// Link resets while other holders of the same link use, reset or close it from their
// own threads, as several objects that share one engine link do.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LinkFixtures.h"
#include "qLink.h"
#include "qLinkManagerInternal.h"

using namespace vxsim;

namespace {

uint8 takeNothing(const qPacket*, void*) { return 0; }

bool hasPacket(const std::vector<SimPacket>& got, const SimPacket& want) {
  for (const auto& p : got)
    if (p == want) return true;
  return false;
}

}  // namespace

TEST(LinkReset, OtherHoldersKeepUsingTheLinkMeanwhile) {
  DeviceSimulator sim;
  uint16_t port = sim.listenTcp();
  qLinkRef id = qLink_CreateTCPIP(loopbackAddress(), port);
  ASSERT_NE(id, 0u);
  qLinkRef other = qLink_CreateTCPIP(loopbackAddress(), port);
  ASSERT_EQ(other, id);

  std::atomic<bool> done{false};
  std::thread user([&] {
    PacketPtr p = libPacket(2, {9, 1});
    for (int i = 0; i < 100000 && !done; ++i) {
      qLink_InstallUserPacketFilter(other, i % 2 ? takeNothing : nullptr, nullptr);
      qLink_PutPacket(other, p.get());
      qLink_EnablePooledPackets(other, static_cast<uint8>(i % 2));
      qLink_DrainPackets(other, takeEveryPacket, nullptr);
      PacketPtr got(qLink_AwaitPacket(other, 1));
      qLink_GetStatus(other);
    }
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(qLink_Reset(id), qErrNone);
  done = true;
  user.join();

  EXPECT_EQ(qLink_GetStatus(id), kLinkStatusRunning);
  EXPECT_EQ(qLink_InstallUserPacketFilter(id, nullptr, nullptr), qErrNone);
  sim.onCommand(5, [](DeviceSimulator& s, const SimPacket&) { s.send(makePacket(2, {5, 7})); });
  ASSERT_EQ(qLink_PutPacket(id, libPacket(2, {5}).get()), qErrNone);
  auto isReply = [](const qPacket* p, const void*) -> uint8 { return p->length == 2 && p->data[0] == 5; };
  PacketPtr reply(qLink_AwaitFirst(id, isReply, nullptr, 3000));
  EXPECT_NE(reply, nullptr);
  qLink_Destroy(&other);
  qLink_Destroy(&id);
}

namespace {

// Threads of this process; the link's pipes are two of them while it runs.
size_t sThreadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator{}));
}

// Runs every body on its own thread; false when any of them has not returned within
// timeoutMs. A hang then ends the test process instead of the test run.
bool allReturnWithin(int timeoutMs, const std::vector<std::function<void()>>& bodies) {
  std::atomic<size_t> returned{0};
  std::vector<std::thread> threads;
  for (const auto& body : bodies)
    threads.emplace_back([&returned, &body] {
      body();
      ++returned;
    });
  if (!eventually([&] { return returned == bodies.size(); }, timeoutMs)) {
    for (auto& t : threads) t.detach();
    return false;
  }
  for (auto& t : threads) t.join();
  return true;
}

void sAbortOnHang(bool returned, const char* what) {
  if (returned) return;
  ADD_FAILURE() << what << " never returned";
  fflush(stdout);
  std::_Exit(1);  // the hung thread still works on the link
}

constexpr int kHangMs = 60000;  // only a hang takes this long

}  // namespace

TEST(LinkReset, ConcurrentResetsAllReturnAndLeaveOnePairOfPipes) {
  DeviceSimulator sim;
  uint16_t port = sim.listenTcp();
  const size_t before = sThreadCount();
  qLinkRef ids[3] = {};
  for (auto& id : ids) {
    id = qLink_CreateTCPIP(loopbackAddress(), port);
    ASSERT_NE(id, 0u);
  }
  ASSERT_EQ(sThreadCount(), before + 2);

  std::vector<qErr> results(3, qErrUnknown);
  std::vector<std::function<void()>> resetters;
  for (int h = 0; h < 3; ++h)
    resetters.push_back([&, h] {
      for (int i = 0; i < 3; ++i) {
        qErr err = qLink_Reset(ids[h]);
        if (err != qErrNone) results[h] = err;
      }
      if (results[h] == qErrUnknown) results[h] = qErrNone;
    });
  sAbortOnHang(allReturnWithin(kHangMs, resetters), "a concurrent reset");
  for (qErr err : results) EXPECT_EQ(err, qErrNone);
  EXPECT_EQ(qLink_GetStatus(ids[0]), kLinkStatusRunning);
  EXPECT_EQ(sThreadCount(), before + 2);

  sim.onCommand(5, [](DeviceSimulator& s, const SimPacket&) { s.send(makePacket(2, {5, 7})); });
  ASSERT_EQ(qLink_PutPacket(ids[1], libPacket(2, {5}).get()), qErrNone);
  PacketPtr reply(qLink_AwaitFirst(ids[2], takeEveryPacket, nullptr, 3000));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(toSim(reply.get()), makePacket(2, {5, 7}));
  for (auto& id : ids) EXPECT_EQ(qLink_Destroy(&id), qErrNone);
  EXPECT_TRUE(eventually([&] { return sThreadCount() == before; }));
}

TEST(LinkReset, ResetRacingTheLastDestroyEitherRunsFirstOrFindsNoLink) {
  DeviceSimulator sim;
  uint16_t port = sim.listenTcp();
  const size_t before = sThreadCount();
  for (int round = 0; round < 20; ++round) {
    qLinkRef id = qLink_CreateTCPIP(loopbackAddress(), port);
    ASSERT_NE(id, 0u);
    const qLinkRef kept = id;
    qErr reset = qErrUnknown, destroyed = qErrUnknown;
    sAbortOnHang(allReturnWithin(
                     kHangMs, {[&] { reset = qLink_Reset(kept); }, [&] { destroyed = qLink_Destroy(&id); }}),
                 "a reset racing a destroy");
    EXPECT_TRUE(reset == qErrNone || reset == qErrParam) << qError_GetErrorText(reset);
    EXPECT_EQ(destroyed, qErrNone);
    EXPECT_EQ(sLookupEntryByID(kept), nullptr);
  }
  EXPECT_TRUE(eventually([&] { return sThreadCount() == before; }));
}

TEST(LinkReset, HolderThatKeepsPuttingDoesNotHoldTheStop) {
  DeviceSimulator sim;
  ChannelLink link = createChannelLink(sim);
  ASSERT_NE(link.id, 0u);
  ASSERT_TRUE(sim.waitFor([](auto& r) { return r.size() == 1; }, 3000));  // force-route on
  // The other holder puts a packet every time one goes out, so the send FIFO never
  // runs dry while the link stops. Writes take a millisecond, so that the device is
  // not flooded meanwhile.
  std::atomic<bool> putting{false};
  std::atomic<uint64> puts{0};
  const qLinkRef id = link.id;
  link.control->setBeforeWrite([&, id](size_t) {
    if (!putting) return;
    qLink_PutPacket(id, libPacket(2, {9, 9}).get());
    ++puts;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  for (int i = 0; i < 20; ++i) ASSERT_EQ(qLink_PutPacket(id, libPacket(2, {9, 9}).get()), qErrNone);
  putting = true;
  ASSERT_TRUE(eventually([&] { return puts > 100; }));

  qErr reset = qErrUnknown;
  sAbortOnHang(allReturnWithin(kHangMs, {[&] { reset = qLink_Reset(id); }}), "a stop under puts");
  EXPECT_EQ(reset, qErrParam);  // a caller's stream cannot be made again
  EXPECT_TRUE(link.control->deleted());
  link.control->setBeforeWrite(nullptr);
  // What was queued when the stop began went out, force-route off with it.
  EXPECT_TRUE(sim.waitFor([](auto& r) { return hasPacket(r, makePacket(0xAF, {0})); }, 10000));
  EXPECT_EQ(qLink_Destroy(&link.id), qErrNone);
}

TEST(LinkReset, HoldersPuttingFromSeveralThreadsDoNotHoldTheStop) {
  // Over a socket stream the putters write on their own threads while the link runs;
  // the reset must still stop, free the stream only between their writes, and start.
  DeviceSimulator sim;
  qLinkRef id = createTcpLink(sim);
  ASSERT_NE(id, 0u);
  std::atomic<bool> putting{true};
  std::atomic<uint64> puts{0};
  std::vector<std::thread> putters;
  for (int t = 0; t < 4; ++t)
    putters.emplace_back([&, t] {
      PacketPtr packet = libPacket(2, {0x50, static_cast<uint8_t>(t), 0});
      while (putting) {
        qLink_PutPacket(id, packet.get());
        ++puts;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  ASSERT_TRUE(eventually([&] { return puts > 200; }));

  qErr reset = qErrUnknown;
  sAbortOnHang(allReturnWithin(kHangMs, {[&] { reset = qLink_Reset(id); }}), "a stop under puts");
  const uint64 putsAfterReset = puts;
  EXPECT_TRUE(eventually([&] { return puts > putsAfterReset + 200; }));  // puts never hung
  putting = false;
  for (auto& t : putters) t.join();
  EXPECT_EQ(reset, qErrNone);
  EXPECT_EQ(qLink_GetStatus(id), kLinkStatusRunning);
  EXPECT_TRUE(sim.waitFor(
      [](auto& r) {
        size_t on = 0, off = 0;
        for (const auto& p : r) {
          on += p == makePacket(0xAF, {1});
          off += p == makePacket(0xAF, {0});
        }
        return on == 2 && off == 1;
      },
      5000));
  EXPECT_EQ(qLink_Destroy(&id), qErrNone);
}
