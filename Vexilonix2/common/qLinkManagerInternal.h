// Inside the link engine: the link table, the link record and the two pipe threads.
// Only the engine (and the parts that work on a table entry directly, such as the
// sharing server) include this header.
#ifndef QLINKMANAGERINTERNAL_H
#define QLINKMANAGERINTERNAL_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "qDiscovery.h"
#include "qLink.h"
#include "qMutex.h"
#include "qPacketDebug.h"
#include "qThread.h"

struct qServer;  // a sharing server running on a USB link

// A link over a caller-supplied stream has no transport type of its own.
inline constexpr linkType kLinkTypeStream = static_cast<linkType>(0);

enum : uint32 {
  kSyncStateNone = 0,
  kSyncStateStart = 1,  // the next byte, or the next silence, restarts the handshake
  kSyncStateByte1 = 2,  // address A of the first answer
  kSyncStateByte2 = 3,  // its length 0
  kSyncStateByte3 = 4,  // address of the second answer, equal to A
  kSyncStateByte4 = 5,  // its length 0
};

// cmdMAGIC requests per handshake; the device answers each.
inline constexpr uint64 kSyncRequests = 6;

enum : uint32 { kHBStateIdle = 0, kHBStateUp = 2, kHBStateDown = 3 };

enum : uint8 {
  kLinkRequestMagic = 0xAD,       // cmdMAGIC, no data
  kLinkRequestForceRoute = 0xAF,  // cmdFORCEROUTE, one byte: 1 on, 0 off
};

// A link's packet log: the ring and logSema, the mutex that guards it. Shared by the
// record and by whoever reads or writes it through the table at the moment, so that a
// logger on another thread keeps both while the link closes; the last holder frees
// them. A reset swaps the ring out under logSema and keeps the rest.
struct qLinkPacketLog {
  std::atomic<int> holders{1};
  qMutex* logSema = nullptr;
  std::atomic<qPacketLog*> packetLog{nullptr};  // replaced only under logSema
};

// The link record. Members read by other threads than their writer are atomic.
struct qLink {
  uint32 linkId = 0;
  std::atomic<uint8> running{0};
  std::atomic<qLinkStatus> state{kLinkStatusStopped};
  // FIFO handles: a reset replaces them while other holders of the link use them.
  std::atomic<uint64> inFromModule{0};
  qPacket* inPacket = nullptr;
  std::atomic<uint64> OutToModule{0};
  qThread* inThread = nullptr;
  qThread* outThread = nullptr;
  std::atomic<uint8> inStarted{0};
  std::atomic<uint8> outStarted{0};
  qStream* stream = nullptr;
  std::atomic<uint32> hbState{0};
  std::atomic<uint32> syncState{0};
  std::atomic<uint8> syncAddress{0};
  std::atomic<qLinkPacketLog*> packetLog{nullptr};  // none until packet debugging is enabled
  std::atomic<uint32> logSize{0};                   // ring size to make; 0: the default
  qLinkPacketFilter userFilter = nullptr;           // the single filter of qLink_InstallUserPacketFilter
  void* userFilterRef = nullptr;
  // Filters added beside it, each by its owner, asked in turn after it.
  std::vector<std::pair<qLinkPacketFilter, void*>> addedFilters;
  qMutex* userFilterSema = nullptr;  // guards userFilter, userFilterRef and addedFilters
  std::atomic<uint8> pooled{0};
  // Held by whoever takes packets off OutToModule (for the take and the write) or
  // writes on a caller's thread, and by a reset or close while it replaces or frees the
  // stream. So a packet written directly never overtakes one put before it.
  std::mutex sendLock;
  // Signalled when the pipes start and when the link comes in step (sSignalState), so
  // that starting and synchronising wait for that instead of polling.
  std::mutex stateLock;
  std::condition_variable stateChanged;
};

// One entry of the link table. useCount is guarded by the table mutex. lifecycle is
// held by whoever creates, resets or closes the link, so that these never overlap on
// one entry; made (guarded by lifecycle) tells that the creation succeeded.
struct qLinkEntry {
  uint32 id = 0;
  uint32 partnerId = 0;  // an entry one of whose uses this entry holds
  qServer* server = nullptr;
  uint32 identifier = 0;  // serial number, IPv4 address, or 0xFFFFFFFF
  uint32 port = 0;
  uint32 clientIndex = 0;
  linkType type = kLinkTypeStream;
  int16 useCount = 0;
  qLink* link = nullptr;
  qLinkEntry* next = nullptr;
  std::mutex lifecycle;
  bool made = false;
};

// Numbers the client links of sharing servers; atomic, so that client creations that
// run at the same time outside Link's serializer never share an index.
extern std::atomic<uint32> _clientCount;

// ---- table operations: each takes the table mutex itself and calls nothing out ----------

// A new entry with its record at the head of the table; its id, 0 when memory runs out.
// The entry appears with the creator's use and with its lifecycle lock held by the
// calling thread, so that no other holder can reset or close it half-made; the creator
// ends the creation with sEndCreation.
uint32 sCreate(uint32 identifier, uint32 port, linkType type);
uint32 sCreate2(uint32 identifier, uint32 port, uint32 clientIndex, linkType type);
// Marks the entry made or not and releases its lifecycle lock. A failed creation gives
// the creator's use back, which closes the link unless another creator took a use
// meanwhile (that one then finds it not made and lets go). Returns id when made, else 0.
uint32 sEndCreation(uint32 id, bool made);
qLinkEntry* sLookupEntryByID(uint32 id);
qLinkEntry* sLookupEntryByIdentifier(uint32 identifier);
qLinkEntry* sLookupEntryByTrident(uint32 identifier, uint32 port, uint32 clientIndex);
// Unlinks the entry from the table and hands it over; none when not there.
qLinkEntry* sExtractEntry(uint32 id);
void sChangeUseCount(qLinkEntry* entry, int16 delta);
// Attaches (NULL detaches) the entry's sharing server, under the table mutex that
// sAcquireByIdentifier reads it under.
void sSetServer(qLinkEntry* entry, qServer* server);
qLink* sGetLink(uint32 id);
// The packet log of the entry with that id, with one more holder (give it back with
// sReleasePacketLog); found tells whether the id had a record.
struct HeldPacketLog {
  bool found;
  qLinkPacketLog* log;
};
HeldPacketLog sHoldPacketLog(uint32 id);
void sReleasePacketLog(qLinkPacketLog* log);

// One more use of the entry with that identifier, in one step; its id, or 0 when there
// is none. *hasServer (when given) tells whether the entry runs a sharing server, in
// which case no use is added and 0 is returned.
uint32 sAcquireByIdentifier(uint32 identifier, bool* hasServer);
// One more use of the entry with that id; the entry, or none.
qLinkEntry* sAcquireByID(uint32 id);
// Takes one use away in one step. *found tells whether the id had an entry; when that
// was the last use the entry is extracted and handed over, else none is returned.
qLinkEntry* sReleaseUse(uint32 id, bool* found);

// Stops a record's pipe threads (force-route off and the packets queued when the stop
// began are written first); reports nothing. Used by destroy and reset, each under the
// entry's lifecycle lock.
void qLink_Stop(qLink* record);

// ---- the pipes --------------------------------------------------------------------------

// Body of the receive thread: reads, assembles, syncs, filters, answers heartbeats.
int sInPipeProcess(qLink* record);
// Body of the send thread: writes queued packets, singly or pooled; at the end flushes
// what is queued when it sees the stop.
int sOutPipeProcess(qLink* record);
// Begins a sync handshake: six cmdMAGIC requests. Receive thread only.
void sStartSync(qLink* record);
// Wakes whoever waits on the record's stateChanged; call after the change is stored.
void sSignalState(qLink* record);
// Writes the packet on the calling thread when that keeps the order: the link runs, no
// write is in progress, nothing waits on OutToModule, pooling is off and the stream's
// writes are quick. False, with nothing written, when the packet must be queued.
bool sTryDirectSend(qLink* record, const qPacket* packet);
// Records one packet in wire form while the record's packet log is enabled.
void sRecordPacket(qLink* record, int32 type, const uint8* wire, size_t n);
// Queues the force-route request on the record's send FIFO.
qErr sQueueForceRoute(qLink* record, uint8 on);

#endif
