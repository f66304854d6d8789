#include "packetfifo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

struct qPacketDeleter {
  void operator()(qPacket* packet) const { qPacket_Destroy(&packet); }
};

// One queue entry. Ids rise by one per put; compared as signed numbers.
struct SerialPacket {
  uint64 id;
  std::unique_ptr<qPacket, qPacketDeleter> packet;
};

bool sIdAfter(uint64 id, uint64 other) { return static_cast<int64>(id - other) > 0; }

class packetFifo {
 public:
  using Queue = std::deque<SerialPacket>;

  Queue queue;
  std::condition_variable wake;
  std::mutex mutex;
  std::atomic<bool> alive{true};
  std::atomic<uint64> windowStart{0};  // id of the oldest entry, else the next id
  std::atomic<uint64> nextId{0};

  // The rest is called with mutex held.
  void syncWindow() { windowStart = queue.empty() ? nextId.load() : queue.front().id; }
  void clearAndSyncWindow() {
    queue.clear();
    syncWindow();
  }
  void eraseAndSyncWindow(Queue::iterator entry) {
    queue.erase(entry);
    syncWindow();
  }
};

using FifoRef = std::shared_ptr<packetFifo>;

std::atomic<uint64> gpSequentialId{1};
std::map<uint64, FifoRef> gpPacketFifoDictionary;
std::mutex gpPacketFifoDictionaryMutex;

// Far enough for any caller, near enough that the clock cannot overflow.
constexpr uint64 kLongestWaitMs = 100ull * 365 * 24 * 3600 * 1000;

Clock::time_point sDeadline(uint64 timeoutMs) {
  return Clock::now() + std::chrono::milliseconds(std::min(timeoutMs, kLongestWaitMs));
}

// Any failure of the system (memory, locking) turns into the operation's failure value.
template <typename T, typename Body>
T sGuarded(T failure, Body body) {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

FifoRef sGetFifo(uint64 handle) {
  if (handle == 0) return nullptr;
  std::lock_guard<std::mutex> lock(gpPacketFifoDictionaryMutex);
  auto found = gpPacketFifoDictionary.find(handle);
  return found == gpPacketFifoDictionary.end() ? nullptr : found->second;
}

// Hands out a copy of the entry; the entry stays queued when no copy can be made.
qPacket* _stealPacketFromFifo(packetFifo& fifo, packetFifo::Queue::iterator entry) {
  qPacket* copy = qPacket_Copy(entry->packet.get());
  if (copy != nullptr) fifo.eraseAndSyncWindow(entry);
  return copy;
}

// Waiters park on the condition variable at once. Watching for a put first (yielding,
// or spinning with a pause while recent waits had been short) lost to it when measured:
// the waits of a round trip last as long as the device takes to answer, so a watch cost
// about a round trip of CPU per wait and, with every core busy, kept the processor from
// the very threads that were to answer.
void _waitUntilNotEmpty(packetFifo& fifo, std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
  fifo.wake.wait_until(lock, deadline, [&fifo] { return !fifo.queue.empty() || !fifo.alive; });
}

using Accept = std::function<bool(const qPacket*)>;

// One pass over the entries not offered yet; the first accepted one ends it.
packetFifo::Queue::iterator sOfferNewEntries(packetFifo& fifo, const Accept& accept, uint64& highestOffered) {
  for (auto entry = fifo.queue.begin(); entry != fifo.queue.end(); ++entry) {
    if (!sIdAfter(entry->id, highestOffered)) continue;
    if (accept(entry->packet.get())) return entry;
    highestOffered = entry->id;
  }
  return fifo.queue.end();
}

qPacket* _waitUntilProcIsSatisfied(packetFifo& fifo, std::unique_lock<std::mutex>& lock, const Accept& accept,
                                   Clock::time_point deadline) {
  uint64 highestOffered = fifo.windowStart - 1;
  for (;;) {
    auto entry = sOfferNewEntries(fifo, accept, highestOffered);
    if (entry != fifo.queue.end()) return _stealPacketFromFifo(fifo, entry);
    if (!fifo.alive || Clock::now() >= deadline) return nullptr;
    fifo.wake.wait_until(lock, deadline);
  }
}

Accept sAdapter(qPacketFifoFilter filter, const void* ref) {
  return [filter, ref](const qPacket* packet) { return filter(packet, ref) != 0; };
}

}  // namespace

uint64 qPacketFifo_Create() {
  return sGuarded<uint64>(0, [] {
    auto fifo = std::make_shared<packetFifo>();
    uint64 handle = gpSequentialId.fetch_add(1);
    if (handle == 0) handle = gpSequentialId.fetch_add(1);
    std::lock_guard<std::mutex> lock(gpPacketFifoDictionaryMutex);
    gpPacketFifoDictionary.emplace(handle, std::move(fifo));
    return handle;
  });
}

namespace {

FifoRef sExtractFifo(uint64 handle) {
  std::lock_guard<std::mutex> lock(gpPacketFifoDictionaryMutex);
  auto found = gpPacketFifoDictionary.find(handle);
  if (found == gpPacketFifoDictionary.end()) return nullptr;
  FifoRef fifo = std::move(found->second);
  gpPacketFifoDictionary.erase(found);
  return fifo;
}

}  // namespace

qErr qPacketFifo_Destroy(uint64* handle) {
  if (handle == nullptr) return qErrParam;
  return sGuarded(qErrUnknown, [handle] {
    FifoRef fifo = sExtractFifo(*handle);
    if (fifo == nullptr) return qErrNotFound;
    {
      std::lock_guard<std::mutex> lock(fifo->mutex);
      fifo->clearAndSyncWindow();
      fifo->alive = false;
    }
    fifo->wake.notify_all();
    *handle = 0;
    return qErrNone;
  });
}

uint64 qPacketFifo_GetLength(uint64 handle) {
  return sGuarded<uint64>(0, [handle]() -> uint64 {
    FifoRef fifo = sGetFifo(handle);
    if (fifo == nullptr) return 0;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    return fifo->queue.size();
  });
}

namespace {

// Appends under the FIFO's lock; sets overflowed when the put emptied the FIFO.
qErr sAppend(packetFifo& fifo, std::unique_ptr<qPacket, qPacketDeleter> copy, bool& overflowed) {
  std::lock_guard<std::mutex> lock(fifo.mutex);
  if (!fifo.alive) return qErrParam;  // destroyed since the lookup
  try {
    fifo.queue.push_back(SerialPacket{fifo.nextId, std::move(copy)});
  } catch (const std::bad_alloc&) {
    return qErrResource;
  }
  fifo.nextId++;
  overflowed = fifo.queue.size() > qPACKETFIFO_CAPACITY;
  if (overflowed)
    fifo.clearAndSyncWindow();
  else
    fifo.syncWindow();
  return qErrNone;
}

}  // namespace

qErr qPacketFifo_Put(uint64 handle, const qPacket* packet) {
  return sGuarded(qErrUnknown, [handle, packet] {
    FifoRef fifo = sGetFifo(handle);
    if (fifo == nullptr || !qVALIDPACKET(packet)) return qErrParam;
    std::unique_ptr<qPacket, qPacketDeleter> copy(qPacket_Copy(packet));
    if (copy == nullptr) return qErrParam;
    bool overflowed = false;
    const qErr result = sAppend(*fifo, std::move(copy), overflowed);
    if (result == qErrNone && !overflowed) fifo->wake.notify_all();
    return result;
  });
}

qPacket* qPacketFifo_Get(uint64 handle) { return qPacketFifo_Await(handle, 0); }

qPacket* qPacketFifo_Await(uint64 handle, uint64 timeoutMs) {
  const Clock::time_point deadline = sDeadline(timeoutMs);
  return sGuarded<qPacket*>(nullptr, [handle, deadline]() -> qPacket* {
    FifoRef fifo = sGetFifo(handle);
    if (fifo == nullptr) return nullptr;
    std::unique_lock<std::mutex> lock(fifo->mutex);
    _waitUntilNotEmpty(*fifo, lock, deadline);
    if (fifo->queue.empty()) return nullptr;
    return _stealPacketFromFifo(*fifo, fifo->queue.begin());
  });
}

uint64 qPacketFifo_AwaitQueued(uint64 handle, uint64 timeoutMs) {
  const Clock::time_point deadline = sDeadline(timeoutMs);
  return sGuarded<uint64>(0, [handle, deadline]() -> uint64 {
    FifoRef fifo = sGetFifo(handle);
    if (fifo == nullptr) return 0;
    std::unique_lock<std::mutex> lock(fifo->mutex);
    _waitUntilNotEmpty(*fifo, lock, deadline);
    return fifo->queue.size();
  });
}

qPacket* qPacketFifo_GetFirst(uint64 handle, qPacketFifoFilter filter, const void* ref) {
  return qPacketFifo_AwaitFirst(handle, filter, ref, 0);
}

qPacket* qPacketFifo_AwaitFirst(uint64 handle, qPacketFifoFilter filter, const void* ref, uint64 timeoutMs) {
  const Clock::time_point deadline = sDeadline(timeoutMs);
  if (filter == nullptr) return nullptr;
  return sGuarded<qPacket*>(nullptr, [=]() -> qPacket* {
    FifoRef fifo = sGetFifo(handle);
    if (fifo == nullptr) return nullptr;
    const Accept accept = sAdapter(filter, ref);
    std::unique_lock<std::mutex> lock(fifo->mutex);
    return _waitUntilProcIsSatisfied(*fifo, lock, accept, deadline);
  });
}

uint64 qPacketFifo_DrainPackets(uint64 handle, qPacketFifoFilter filter, const void* ref) {
  if (filter == nullptr) return 0;
  return sGuarded<uint64>(0, [=]() -> uint64 {
    FifoRef fifo = sGetFifo(handle);
    if (fifo == nullptr) return 0;
    std::lock_guard<std::mutex> lock(fifo->mutex);
    const uint64 before = fifo->queue.size();
    auto kept = std::remove_if(fifo->queue.begin(), fifo->queue.end(),
                               [=](const SerialPacket& e) { return filter(e.packet.get(), ref) != 0; });
    fifo->queue.erase(kept, fifo->queue.end());
    fifo->syncWindow();
    return before - fifo->queue.size();
  });
}
