// A fixed ring for exactly one producer thread and one consumer thread, without a
// lock. The two indices name the slot last written and the slot last read; the ring
// is empty when they are equal and full when the slot after the write index is the
// read index, so capacity - 1 items wait at most. Items are moved in and out; the
// items left in the slots are destroyed with the ring.
#ifndef LOCKLESSQUEUE_H
#define LOCKLESSQUEUE_H

#include <atomic>
#include <memory>
#include <utility>

#include "qTypes.h"

namespace Quendrix {

template <typename T>
class LocklessQueue_SPSC {
 public:
  // capacity slots (at least 2, so that one item fits).
  explicit LocklessQueue_SPSC(uint16 capacity)
      : capacity_(capacity < 2 ? 2 : capacity), slots_(new T[capacity_]) {}
  LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
  LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

  uint16 capacity() const { return capacity_; }

  // Producer only. False when full; item is then left as it was.
  bool push(T&& item) {
    uint16 write = write_.load(std::memory_order_relaxed);
    uint16 next = step(write);
    if (next == read_.load(std::memory_order_acquire)) return false;
    slots_[next] = std::move(item);
    write_.store(next, std::memory_order_release);
    return true;
  }

  // Consumer only. False when empty. The read index moves first: a push never writes
  // the slot the read index names, so the slot stays the consumer's while it is moved.
  bool pop(T* out) {
    uint16 read = read_.load(std::memory_order_relaxed);
    if (read == write_.load(std::memory_order_acquire)) return false;
    uint16 next = step(read);
    read_.store(next, std::memory_order_release);
    *out = std::move(slots_[next]);
    return true;
  }

  // Either side; a snapshot.
  bool empty() const {
    return read_.load(std::memory_order_acquire) == write_.load(std::memory_order_acquire);
  }

 private:
  uint16 step(uint16 index) const { return static_cast<uint16>(index + 1 == capacity_ ? 0 : index + 1); }

  const uint16 capacity_;
  std::unique_ptr<T[]> slots_;
  std::atomic<uint16> write_{0};
  std::atomic<uint16> read_{0};
};

}  // namespace Quendrix

#endif
