// The single-producer single-consumer ring with a real producer and consumer thread:
// every item arrives once and in order, items that own memory are neither lost nor
// freed twice, and a full ring refuses instead of overwriting.
#include "LocklessQueue.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace {

constexpr int kItems = 200000;

// Consumer loops give up after a minute rather than spin on a lost producer.
struct Deadline {
  std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool passed() const { return std::chrono::steady_clock::now() > end; }
};

}  // namespace

TEST(LocklessQueueThreads, EveryItemArrivesOnceInOrder) {
  Quendrix::LocklessQueue_SPSC<int> q(500);
  std::atomic<long> refused{0};
  std::thread producer([&] {
    Deadline mine;
    for (int k = 0; k < kItems && !mine.passed();) {
      if (q.push(int{k}))
        ++k;
      else
        ++refused, std::this_thread::yield();
    }
  });
  int next = 0, v = -1;
  Deadline deadline;
  while (next < kItems && !deadline.passed()) {
    if (q.pop(&v)) {
      ASSERT_EQ(v, next);
      ++next;
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  EXPECT_EQ(next, kItems);
  EXPECT_FALSE(q.pop(&v));
}

TEST(LocklessQueueThreads, OwnedItemsAreMovedNotShared) {
  auto q = std::make_unique<Quendrix::LocklessQueue_SPSC<std::unique_ptr<int>>>(8);
  std::thread producer([&] {
    Deadline mine;
    for (int k = 0; k < kItems / 10 && !mine.passed();) {
      auto item = std::make_unique<int>(k);
      while (!q->push(std::move(item)) && !mine.passed()) std::this_thread::yield();
      ++k;
    }
  });
  std::unique_ptr<int> got;
  Deadline deadline;
  for (int k = 0; k < kItems / 10 && !deadline.passed();) {
    if (q->pop(&got)) {
      ASSERT_NE(got, nullptr);
      ASSERT_EQ(*got, k);
      ++k;
    }
  }
  producer.join();
  // Items still queued are freed with the ring.
  ASSERT_TRUE(q->push(std::make_unique<int>(1)));
  q.reset();
}
