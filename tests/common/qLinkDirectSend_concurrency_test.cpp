// Puts on a running link with an empty send FIFO are written on the caller's thread
// when the stream's writes are quick; every other put queues for the send thread. The
// order of the packets holds either way.
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LinkFixtures.h"
#include "qLink.h"
#include "qLinkManagerInternal.h"

using namespace vxsim;

namespace {

constexpr uint8_t kBacklog = 0x30;  // command byte of the packets queued first
constexpr uint8_t kPutter = 0x40;   // command byte of putter t: kPutter + t

}  // namespace

TEST(DirectSend, IdleLinkWritesOnTheCallersThreadOnlyWithAQuickStream) {
  for (bool quick : {true, false}) {
    SCOPED_TRACE(quick ? "quick stream" : "stream that may block");
    DeviceSimulator sim;
    ChannelLink link = createChannelLink(sim, true, 0, quick);
    ASSERT_NE(link.id, 0u);
    ASSERT_TRUE(sim.waitFor([](auto& r) { return r.size() == 1; }, 3000));  // force-route on
    {
      // Idle: the send thread has let go of the stream after the force-route request.
      std::lock_guard<std::mutex> idle(sGetLink(link.id)->sendLock);
    }
    std::mutex mutex;
    std::vector<std::thread::id> writers;
    link.control->setBeforeWrite([&](size_t) {
      std::lock_guard lock(mutex);
      writers.push_back(std::this_thread::get_id());
    });
    ASSERT_EQ(qLink_PutPacket(link.id, libPacket(2, {7, 7}).get()), qErrNone);
    size_t writtenByThePut = 0;
    {
      std::lock_guard lock(mutex);
      writtenByThePut = writers.size();
    }
    ASSERT_TRUE(sim.waitFor([](auto& r) { return r.size() == 2; }, 3000));
    link.control->setBeforeWrite(nullptr);
    ASSERT_EQ(writers.size(), 1u);
    // A queued packet may already be written by the send thread when the put returns:
    // only the writer's thread tells the two paths apart.
    if (quick) {
      EXPECT_EQ(writtenByThePut, 1u);
    }
    EXPECT_EQ(writers[0] == std::this_thread::get_id(), quick);
    EXPECT_EQ(qLink_Destroy(&link.id), qErrNone);
  }
}

TEST(DirectSend, OrderHoldsWhenCallersPutWhileTheSendThreadDrainsABacklog) {
  DeviceSimulator sim;
  qLinkRef id = createTcpLink(sim);
  ASSERT_NE(id, 0u);
  qLink* record = sGetLink(id);
  constexpr int kQueued = 60, kPutters = 4, kPuts = 100;

  // With the send lock held every put queues: a backlog, and the first of the putters'
  // packets behind it. Let go once the putters run, the send thread drains the backlog
  // while they go on putting, writing directly whenever the FIFO runs dry.
  std::unique_lock<std::mutex> writing(record->sendLock);
  for (int i = 0; i < kQueued; ++i)
    ASSERT_EQ(qLink_PutPacket(id, libPacket(2, {kBacklog, static_cast<uint8_t>(i), 0}).get()), qErrNone);
  std::atomic<int> puts{0};
  std::vector<std::thread> putters;
  for (int t = 0; t < kPutters; ++t)
    putters.emplace_back([&, t] {
      for (int i = 0; i < kPuts; ++i) {
        const uint8_t tag = static_cast<uint8_t>(kPutter + t);
        EXPECT_EQ(qLink_PutPacket(id, libPacket(2, {tag, static_cast<uint8_t>(i), 0}).get()), qErrNone);
        ++puts;
      }
    });
  ASSERT_TRUE(eventually([&] { return puts >= kPutters * 5; }));
  writing.unlock();
  for (auto& t : putters) t.join();

  const size_t expected = 1 + kQueued + kPutters * kPuts;
  ASSERT_TRUE(sim.waitFor([&](auto& r) { return r.size() >= expected; }, 10000));
  const auto got = sim.received();
  ASSERT_EQ(got.size(), expected);
  // The backlog first and in order, as it was queued before any putter began.
  for (int i = 0; i < kQueued; ++i) {
    EXPECT_EQ(got[1 + i].data[0], kBacklog);
    EXPECT_EQ(got[1 + i].data[1], i);
  }
  // Each putter's packets in the order it put them, none lost.
  std::map<uint8_t, int> next;
  for (size_t i = 1 + kQueued; i < got.size(); ++i) {
    const uint8_t tag = got[i].data[0];
    ASSERT_TRUE(tag >= kPutter && tag < kPutter + kPutters) << "packet " << i;
    EXPECT_EQ(got[i].data[1], next[tag]++) << "putter " << int(tag - kPutter);
  }
  for (int t = 0; t < kPutters; ++t) EXPECT_EQ(next[static_cast<uint8_t>(kPutter + t)], kPuts);
  EXPECT_EQ(qLink_Destroy(&id), qErrNone);
}
