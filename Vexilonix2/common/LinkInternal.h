// Inside Link: the private record behind a Link and its stream machinery. Only
// Link.cpp and the Link tests include this header.
#ifndef LINKINTERNAL_H
#define LINKINTERNAL_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Link.h"
#include "LocklessQueue.h"
#include "qLogger.h"

namespace Quendrix::Vexilonix {

inline constexpr uint16 kLinkAsyncQueueSlots = 500;
// Cache entries the stream filter adds; a flood of samples for ever new keys stops
// growing the map here (the callbacks still run).
inline constexpr size_t kLinkStreamMapLimit = 4096;
inline constexpr size_t kLinkNameMax = 1024;
inline constexpr uint32 kLinkDebugLifecycle = 0x01;  // the library's debug level bit

struct PacketFree {
  void operator()(qPacket* packet) const { qPacket_Destroy(&packet); }
};
using OwnedPacket = std::unique_ptr<qPacket, PacketFree>;

// One subscription or cached value of the subscription map.
struct StreamEntry {
  uint64 key = 0;
  uint8 fresh = 0;
  Link::StreamCallback callback;
  void* ref = nullptr;
  uint32 value = 0;
};

// One queued callback with its own copy of the sample.
struct asyncPacket {
  Link::StreamCallback callback;
  void* ref = nullptr;
  OwnedPacket packet;
};

// The async thread's state. The thread holds it too, so that a Link deleted from one of
// its callbacks leaves the thread everything it still touches.
struct AsyncState {
  LocklessQueue_SPSC<asyncPacket> queue{kLinkAsyncQueueSlots};
  std::atomic<bool> abandoned{false};  // the Link is gone: what is queued is dropped
  std::mutex mutex;                    // guards the two below
  bool stop = false;                   // end once the queue is empty
  bool ended = false;                  // the thread has decided to end and touches nothing more
};

class Link::impl {
 public:
  explicit impl(Link* owner, const char* name);
  ~impl();

  bool running() const;
  const char* getName() const { return name.c_str(); }
  qErr getSpecifier(linkSpec* out) const;
  qErr setSpecifier(linkSpec spec);

  qErr discoveryAndConnectHelper(linkType type, uint32 serial, uint8 model, Link* owner);
  qErr connectHelper();
  qErr linkCreateHelper(linkSpec& spec);
  qErr waitForLink(uint16 tries);

  // Adds or removes our stream filter and starts the async thread or asks it to end;
  // the caller holds subscribeMutex.
  qErr installStreamFilter(bool on);
  // Filter off, map cleared, thread ended (left to end by itself when called from a
  // callback; for good, detached, when destroying). Takes subscribeMutex itself.
  void releaseStreams(bool destroying);
  void queueAsyncCallback(const StreamEntry& entry, const qPacket* packet);
  static void asyncWork(std::shared_ptr<AsyncState> state);
  // Gives up this Link's packet log, if it holds its link's one.
  void releasePacketLog();

  // The logger's callback: prints the oldest entries of the link's ring, one line each,
  // or waits a moment when there is none (or no such link).
  static void readDebugBuffer(void* file, uint32 linkId);

  Link* owner;
  qLinkRef linkId = 0;
  qLogger* logger = nullptr;  // packet log, made by the first enablePacketLog
  qLinkRef loggerLinkId = 0;  // the link id the logger reads
  qEtherConfig config;
  std::map<uint64, StreamEntry> streams;  // guarded by streamMutex
  std::shared_ptr<AsyncState> async = std::make_shared<AsyncState>();
  std::thread asyncThread;  // guarded by asyncMutex
  std::mutex streamMutex;
  // Held while the map's emptiness is decided and the filter and thread follow it, so
  // that a callback and a caller never undo each other's subscription. Order:
  // subscribeMutex, then userFilterSema, then streamMutex; asyncMutex innermost.
  std::mutex subscribeMutex;
  bool closing = false;  // releaseStreams waits for the thread: no subscriptions; subscribeMutex
  std::string name;
  linkSpec* spec = nullptr;

 private:
  void startAsync();
  void requestAsyncStop();

  bool filterInstalled = false;  // our stream filter sits on linkId; subscribeMutex
  std::mutex asyncMutex;
};

}  // namespace Quendrix::Vexilonix

#endif
