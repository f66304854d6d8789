#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "OwnedPacket.h"
#include "packetfifo.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Long enough never to run out in a passing test; a waiter that comes back before it
// was woken by an event, not by its deadline.
constexpr uint64 kLongWaitMs = 60000;

using Owned = OwnedPacket;

// A FIFO for one test, destroyed at the end unless the test did it.
struct Fifo {
  uint64 handle = qPacketFifo_Create();
  ~Fifo() {
    if (handle != 0) qPacketFifo_Destroy(&handle);
  }
};

// Packet [command, sequence high, sequence low] from address 2.
Owned MakePacket(uint8 command, uint16 sequence = 0) {
  const uint8 data[] = {command, static_cast<uint8>(sequence >> 8), static_cast<uint8>(sequence)};
  return Owned(qPacket_CreateWithData(2, sizeof data, data));
}

uint16 SequenceOf(const qPacket* packet) {
  return static_cast<uint16>((packet->data[1] << 8) | packet->data[2]);
}

void PutCommands(uint64 handle, std::initializer_list<uint8> commands) {
  for (uint8 command : commands) ASSERT_EQ(qPacketFifo_Put(handle, MakePacket(command).p), qErrNone);
}

// Takes everything left, oldest first.
std::vector<int> TakeAllCommands(uint64 handle) {
  std::vector<int> commands;
  for (int i = 0; i < 2000; ++i) {
    Owned packet(qPacketFifo_Get(handle));
    if (packet.p == nullptr) break;
    commands.push_back(packet.p->data[0]);
  }
  return commands;
}

// Waits (bounded) until condition holds; false when it never did.
template <typename Condition>
bool EventuallyTrue(Condition condition) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

uint8 AcceptOdd(const qPacket* packet, const void*) { return packet->data[0] % 2; }

uint8 AcceptCommand(const qPacket* packet, const void* ref) {
  return packet->data[0] == *static_cast<const uint8*>(ref);
}

// Counts, per command, how often the filter saw a packet; accepts command 5.
struct OfferCounts {
  std::atomic<int> seen[256] = {};
};

uint8 CountAndAcceptFive(const qPacket* packet, const void* ref) {
  auto* counts = static_cast<OfferCounts*>(const_cast<void*>(ref));
  counts->seen[packet->data[0]]++;
  return packet->data[0] == 5;
}

// ---- single-threaded behaviour ----

TEST(PacketFifo, HandlesAreDistinctAndZeroIsUnknown) {
  Fifo a, b;
  EXPECT_NE(a.handle, 0u);
  EXPECT_NE(b.handle, 0u);
  EXPECT_NE(a.handle, b.handle);
  uint8 five = 5;
  Owned packet = MakePacket(1);
  EXPECT_EQ(qPacketFifo_GetLength(0), 0u);
  EXPECT_EQ(qPacketFifo_Put(0, packet.p), qErrParam);
  EXPECT_EQ(qPacketFifo_Get(0), nullptr);
  EXPECT_EQ(qPacketFifo_Await(0, 1), nullptr);
  EXPECT_EQ(qPacketFifo_GetFirst(0, AcceptCommand, &five), nullptr);
  EXPECT_EQ(qPacketFifo_AwaitFirst(0, AcceptCommand, &five, 1), nullptr);
  EXPECT_EQ(qPacketFifo_DrainPackets(0, AcceptOdd, nullptr), 0u);
  uint64 zero = 0;
  EXPECT_EQ(qPacketFifo_Destroy(&zero), qErrNotFound);
  EXPECT_EQ(qPacketFifo_Destroy(nullptr), qErrParam);
}

// Run in a freshly started copy of this program, where no FIFO was made before.
TEST(PacketFifo, FirstHandleOfAProcessIsOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(qPacketFifo_Create() == 1 ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(PacketFifo, DestroyedHandleIsUnknown) {
  uint64 handle = qPacketFifo_Create();
  const uint64 old = handle;
  PutCommands(handle, {1, 2});
  Owned taken(qPacketFifo_Get(handle));
  ASSERT_EQ(qPacketFifo_Destroy(&handle), qErrNone);
  EXPECT_EQ(handle, 0u);
  EXPECT_EQ(qPacketFifo_Destroy(&handle), qErrNotFound);
  uint64 stale = old;
  EXPECT_EQ(qPacketFifo_Destroy(&stale), qErrNotFound);
  EXPECT_EQ(stale, old);
  EXPECT_EQ(qPacketFifo_Put(old, taken.p), qErrParam);
  EXPECT_EQ(qPacketFifo_GetLength(old), 0u);
  EXPECT_EQ(qPacketFifo_Get(old), nullptr);
  // A packet taken earlier belongs to its taker.
  ASSERT_TRUE(qVALIDPACKET(taken.p));
  EXPECT_EQ(taken.p->data[0], 1);
}

TEST(PacketFifo, PacketsAreCopiedInAndOut) {
  Fifo fifo;
  Owned mine = MakePacket(7, 0x1234);
  ASSERT_EQ(qPacketFifo_Put(fifo.handle, mine.p), qErrNone);
  mine.p->data[0] = 8;  // the caller keeps its packet
  Owned taken(qPacketFifo_Get(fifo.handle));
  ASSERT_NE(taken.p, nullptr);
  EXPECT_NE(taken.p, mine.p);
  EXPECT_EQ(taken.p->data[0], 7);
  EXPECT_EQ(SequenceOf(taken.p), 0x1234);
  EXPECT_TRUE(qPacket_IsComplete(taken.p));
}

TEST(PacketFifo, InvalidPacketIsRefused) {
  Fifo fifo;
  qPacket bad = PACK;
  bad.check = 0xDEAD;
  EXPECT_EQ(qPacketFifo_Put(fifo.handle, &bad), qErrParam);
  EXPECT_EQ(qPacketFifo_Put(fifo.handle, nullptr), qErrParam);
  EXPECT_EQ(qPacketFifo_GetLength(fifo.handle), 0u);
}

TEST(PacketFifo, OldestFirst) {
  Fifo fifo;
  EXPECT_EQ(qPacketFifo_Get(fifo.handle), nullptr);
  PutCommands(fifo.handle, {3, 1, 2});
  EXPECT_EQ(qPacketFifo_GetLength(fifo.handle), 3u);
  EXPECT_EQ(TakeAllCommands(fifo.handle), (std::vector<int>{3, 1, 2}));
}

TEST(PacketFifo, PutPastTheCapEmptiesTheFifo) {
  Fifo fifo;
  Owned packet = MakePacket(1);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(qPacketFifo_Put(fifo.handle, packet.p), qErrNone);
  EXPECT_EQ(qPacketFifo_GetLength(fifo.handle), 1000u);
  EXPECT_EQ(qPacketFifo_Put(fifo.handle, packet.p), qErrNone);
  EXPECT_EQ(qPacketFifo_GetLength(fifo.handle), 0u);
  EXPECT_EQ(qPacketFifo_Get(fifo.handle), nullptr);
  PutCommands(fifo.handle, {9});
  EXPECT_EQ(TakeAllCommands(fifo.handle), std::vector<int>{9});
}

TEST(PacketFifo, AwaitOnEmptyFifoWaitsItsTimeout) {
  Fifo fifo;
  const auto start = Clock::now();
  EXPECT_EQ(qPacketFifo_Await(fifo.handle, 50), nullptr);
  EXPECT_GE(Clock::now() - start, milliseconds(50));
}

TEST(PacketFifo, AwaitFirstTimesOutAndKeepsRejectedPackets) {
  Fifo fifo;
  PutCommands(fifo.handle, {1, 2, 3});
  OfferCounts counts;
  const auto start = Clock::now();
  EXPECT_EQ(qPacketFifo_AwaitFirst(fifo.handle, CountAndAcceptFive, &counts, 30), nullptr);
  EXPECT_GE(Clock::now() - start, milliseconds(30));
  for (int command : {1, 2, 3}) EXPECT_EQ(counts.seen[command].load(), 1) << command;
  EXPECT_EQ(TakeAllCommands(fifo.handle), (std::vector<int>{1, 2, 3}));
}

TEST(PacketFifo, GetFirstTakesTheOldestAccepted) {
  Fifo fifo;
  PutCommands(fifo.handle, {1, 4, 2, 4, 3});
  uint8 four = 4;
  Owned first(qPacketFifo_GetFirst(fifo.handle, AcceptCommand, &four));
  ASSERT_NE(first.p, nullptr);
  EXPECT_EQ(first.p->data[0], 4);
  uint8 nine = 9;
  EXPECT_EQ(qPacketFifo_GetFirst(fifo.handle, AcceptCommand, &nine), nullptr);
  EXPECT_EQ(qPacketFifo_GetFirst(fifo.handle, nullptr, nullptr), nullptr);
  EXPECT_EQ(TakeAllCommands(fifo.handle), (std::vector<int>{1, 2, 4, 3}));
}

TEST(PacketFifo, DrainRemovesAcceptedAndKeepsOrder) {
  Fifo fifo;
  PutCommands(fifo.handle, {1, 2, 3, 4, 5});
  EXPECT_EQ(qPacketFifo_DrainPackets(fifo.handle, nullptr, nullptr), 0u);
  EXPECT_EQ(qPacketFifo_DrainPackets(fifo.handle, AcceptOdd, nullptr), 3u);
  EXPECT_EQ(qPacketFifo_GetLength(fifo.handle), 2u);
  // Filtered waiting still sees what is left after the window moved.
  OfferCounts counts;
  PutCommands(fifo.handle, {5});
  Owned five(qPacketFifo_AwaitFirst(fifo.handle, CountAndAcceptFive, &counts, 0));
  ASSERT_NE(five.p, nullptr);
  EXPECT_EQ(counts.seen[2].load() + counts.seen[4].load(), 2);
  EXPECT_EQ(TakeAllCommands(fifo.handle), (std::vector<int>{2, 4}));
}

// ---- several threads ----

constexpr uint8 kStop = 0xFF;

// Producer p puts packets [p, 0..count-1] in that order.
void StartProducers(std::vector<std::thread>& threads, uint64 handle, int producers, int count) {
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([handle, p, count] {
      for (int s = 0; s < count; ++s) {
        Owned packet = MakePacket(static_cast<uint8>(p), static_cast<uint16>(s));
        EXPECT_EQ(qPacketFifo_Put(handle, packet.p), qErrNone);
      }
    });
  }
}

// Each producer p puts packets [p, 0..count-1]; consumers take with Await until they
// meet a stop packet. Checks that nothing is lost or duplicated and that each consumer
// saw each producer's packets in put order.
TEST(PacketFifoThreads, ProducersAndConsumersLoseAndDuplicateNothing) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 240;  // stays under the cap
  for (int round = 0; round < 5; ++round) {
    Fifo fifo;
    std::vector<std::vector<std::pair<int, int>>> taken(kConsumers);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < kProducers * kPerProducer + 1; ++i) {
          Owned packet(qPacketFifo_Await(fifo.handle, kLongWaitMs));
          if (packet.p == nullptr || packet.p->data[0] == kStop) return;
          taken[c].emplace_back(packet.p->data[0], SequenceOf(packet.p));
        }
      });
    }
    std::vector<std::thread> producers;
    StartProducers(producers, fifo.handle, kProducers, kPerProducer);
    for (auto& t : producers) t.join();
    for (int c = 0; c < kConsumers; ++c) PutCommands(fifo.handle, {kStop});
    for (auto& t : threads) t.join();

    std::set<std::pair<int, int>> all;
    size_t total = 0;
    for (const auto& consumer : taken) {
      std::vector<int> last(kProducers, -1);
      for (auto [p, s] : consumer) {
        ASSERT_LT(p, kProducers);
        EXPECT_GT(s, last[p]) << "producer " << p << " out of order";
        last[p] = s;
        all.emplace(p, s);
      }
      total += consumer.size();
    }
    EXPECT_EQ(total, size_t{kProducers * kPerProducer});
    EXPECT_EQ(all.size(), size_t{kProducers * kPerProducer});
    EXPECT_EQ(qPacketFifo_GetLength(fifo.handle), 0u);
  }
}

// Consumer c waits with a filter for producer c's packets only: each gets exactly its
// own packets, in order, while the others' stay queued for them.
TEST(PacketFifoThreads, FilteredConsumersGetTheirOwnPacketsInOrder) {
  constexpr int kPairs = 3, kPerProducer = 300;
  Fifo fifo;
  std::vector<std::vector<int>> taken(kPairs);
  std::vector<uint8> wanted(kPairs);
  std::vector<std::thread> threads;
  for (int c = 0; c < kPairs; ++c) {
    wanted[c] = static_cast<uint8>(c);
    threads.emplace_back([&, c] {
      for (int i = 0; i < kPerProducer; ++i) {
        Owned packet(qPacketFifo_AwaitFirst(fifo.handle, AcceptCommand, &wanted[c], kLongWaitMs));
        if (packet.p == nullptr) return;
        taken[c].push_back(SequenceOf(packet.p));
      }
    });
  }
  StartProducers(threads, fifo.handle, kPairs, kPerProducer);
  for (auto& t : threads) t.join();
  for (int c = 0; c < kPairs; ++c) {
    ASSERT_EQ(taken[c].size(), size_t{kPerProducer}) << c;
    for (int s = 0; s < kPerProducer; ++s) ASSERT_EQ(taken[c][s], s) << c;
  }
  EXPECT_EQ(qPacketFifo_GetLength(fifo.handle), 0u);
}

// Starts waiter on its own thread and returns once it is about to wait.
struct Waiter {
  std::atomic<bool> started{false};
  qPacket* result = nullptr;
  Clock::duration waited{};
  std::thread thread;

  template <typename Wait>
  explicit Waiter(Wait wait) {
    thread = std::thread([this, wait] {
      started = true;
      const auto start = Clock::now();
      result = wait();
      waited = Clock::now() - start;
    });
    EXPECT_TRUE(EventuallyTrue([this] { return started.load(); }));
    std::this_thread::sleep_for(milliseconds(20));  // let it reach the wait
  }
  ~Waiter() {
    if (thread.joinable()) thread.join();
    if (result != nullptr) qPacket_Destroy(&result);
  }
  void Join() { thread.join(); }
};

// Also with the longest time-out there is, which must not overflow the clock.
TEST(PacketFifoThreads, AwaitReturnsOnAPutFromAnotherThread) {
  for (uint64 timeoutMs : {kLongWaitMs, UINT64_MAX}) {
    SCOPED_TRACE(timeoutMs);
    Fifo fifo;
    Waiter waiter([&] { return qPacketFifo_Await(fifo.handle, timeoutMs); });
    PutCommands(fifo.handle, {42});
    waiter.Join();
    ASSERT_NE(waiter.result, nullptr);
    EXPECT_EQ(waiter.result->data[0], 42);
    EXPECT_LT(waiter.waited, milliseconds(kLongWaitMs));  // woken by the put
  }
}

TEST(PacketFifoThreads, WaitersReturnOnDestroy) {
  uint8 five = 5;
  for (bool filtered : {false, true}) {
    SCOPED_TRACE(filtered ? "AwaitFirst" : "Await");
    uint64 handle = qPacketFifo_Create();
    if (filtered) PutCommands(handle, {1});
    const uint64 old = handle;
    Waiter waiter([&]() -> qPacket* {
      if (filtered) return qPacketFifo_AwaitFirst(old, AcceptCommand, &five, kLongWaitMs);
      return qPacketFifo_Await(old, kLongWaitMs);
    });
    ASSERT_EQ(qPacketFifo_Destroy(&handle), qErrNone);
    waiter.Join();
    EXPECT_EQ(waiter.result, nullptr);
    EXPECT_LT(waiter.waited, milliseconds(kLongWaitMs));  // woken by the destruction
    EXPECT_EQ(qPacketFifo_Get(old), nullptr);
    EXPECT_EQ(qPacketFifo_Destroy(&handle), qErrNotFound);
  }
}

// Every put wakes the filtered waiter; it must offer each packet to its filter once.
TEST(PacketFifoThreads, AwaitFirstOffersEachPacketOnce) {
  Fifo fifo;
  PutCommands(fifo.handle, {1, 2, 3});
  OfferCounts counts;
  Waiter waiter(
      [&] { return qPacketFifo_AwaitFirst(fifo.handle, CountAndAcceptFive, &counts, kLongWaitMs); });
  for (uint8 command : {6, 7, 8}) {
    PutCommands(fifo.handle, {command});
    EXPECT_TRUE(EventuallyTrue([&] { return counts.seen[command] > 0; })) << int(command);
  }
  PutCommands(fifo.handle, {5});
  waiter.Join();
  ASSERT_NE(waiter.result, nullptr);
  EXPECT_EQ(waiter.result->data[0], 5);
  for (int command : {1, 2, 3, 5, 6, 7, 8}) EXPECT_EQ(counts.seen[command].load(), 1) << command;
  EXPECT_EQ(TakeAllCommands(fifo.handle), (std::vector<int>{1, 2, 3, 6, 7, 8}));
}

// Puts the filter rejects wake the waiter again and again, but never stretch its
// time-out: it comes back empty while they are still coming.
TEST(PacketFifoThreads, AwaitFirstTimeOutHoldsWhileRejectedPacketsArrive) {
  Fifo fifo;
  uint8 five = 5;
  std::atomic<bool> done{false};
  std::thread putter([&] {
    for (int i = 0; i < 20000 && !done; ++i) {
      PutCommands(fifo.handle, {1});
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  Waiter waiter([&] { return qPacketFifo_AwaitFirst(fifo.handle, AcceptCommand, &five, 100); });
  waiter.Join();
  const bool putterStillRunning = !done.exchange(true);
  putter.join();
  EXPECT_EQ(waiter.result, nullptr);
  EXPECT_TRUE(putterStillRunning);  // the wait ended by its time-out, not for want of puts
}

// Creation, use and destruction from many threads at once: handles stay unique and
// every waiter of a FIFO destroyed under it comes back.
TEST(PacketFifoThreads, CreateUseAndDestroyRace) {
  constexpr int kThreads = 6, kRounds = 100;
  std::vector<std::vector<uint64>> handles(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        uint64 handle = qPacketFifo_Create();
        handles[t].push_back(handle);
        std::thread waiter([handle] { Owned(qPacketFifo_Await(handle, kLongWaitMs)); });
        Owned packet = MakePacket(static_cast<uint8>(r));
        qPacketFifo_Put(handle, packet.p);
        qPacketFifo_Put(handle, packet.p);
        EXPECT_EQ(qPacketFifo_Destroy(&handle), qErrNone);
        waiter.join();
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64> unique;
  for (const auto& list : handles) unique.insert(list.begin(), list.end());
  EXPECT_EQ(unique.size(), size_t{kThreads * kRounds});
  EXPECT_EQ(unique.count(0), 0u);
}

}  // namespace
