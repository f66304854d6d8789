// Inside Link: the private record behind a Link and its stream machinery. Only
// Link.cpp and the Link tests include this header.
#ifndef LINKINTERNAL_H
#define LINKINTERNAL_H

#include <atomic>
#include <future>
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

  qErr installStreamFilter(bool on);
  void releaseStreams();  // filter off, map cleared, thread ended, for good
  void queueAsyncCallback(const StreamEntry& entry, const qPacket* packet);
  void asyncWork();

  // The logger's callback: prints the oldest entries of the link's ring, one line each,
  // or waits a moment when there is none (or no such link).
  static void readDebugBuffer(void* file, uint32 linkId);

  Link* owner;
  qLinkRef linkId = 0;
  qLogger* logger = nullptr;  // packet log, made by the first enablePacketLog
  qLinkRef loggerLinkId = 0;  // the link id the logger reads
  qEtherConfig config;
  std::map<uint64, StreamEntry> streams;  // guarded by streamMutex
  std::thread asyncThread;                // the rest of the async state: asyncMutex
  LocklessQueue_SPSC<asyncPacket> asyncQueue{kLinkAsyncQueueSlots};
  std::promise<void> asyncStop;
  std::mutex streamMutex;
  std::string name;
  linkSpec* spec = nullptr;

 private:
  void startAsync();
  void stopAsync();
  void launchAsyncLocked();
  void renewStopLocked();
  bool onAsyncThreadLocked() const;
  bool stopSignalled();

  std::atomic<bool> filterInstalled{false};  // our stream filter sits on linkId
  std::atomic<bool> lettingGo{false};        // releaseStreams runs: no new install
  std::mutex controlMutex;                   // one caller thread starts or stops at a time
  std::mutex asyncMutex;                     // guards the async members below and above
  std::future<void> asyncStopSeen;           // read by the async thread
  std::thread::id asyncThreadId;             // set while a thread exists or is being joined
  bool stopRequested = false;
  bool joining = false;
  bool restartWanted = false;
};

}  // namespace Quendrix::Vexilonix

#endif
