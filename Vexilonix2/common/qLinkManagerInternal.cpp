#include "qLinkManagerInternal.h"

#include <cstring>
#include <new>

#include "qTime.h"
#include "qUEI.h"

std::atomic<uint32> _clientCount{0};

// ---- the link table ------------------------------------------------------------------

namespace {

struct LinkTable {
  qLinkEntry* head = nullptr;
  uint32 nextID = 1;
};

LinkTable _links;

qMutex* sTableMutex() {
  static qMutex* mutex = qMutex_Create("qLink_Managed");
  return mutex;
}

class TableLock {
 public:
  TableLock() { qMutex_Lock(sTableMutex()); }
  ~TableLock() { qMutex_Unlock(sTableMutex()); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

qLinkEntry* sFindLocked(uint32 id) {
  for (qLinkEntry* e = _links.head; e != nullptr; e = e->next)
    if (e->id == id) return e;
  return nullptr;
}

qLinkEntry* sFindIdentifierLocked(uint32 identifier) {
  for (qLinkEntry* e = _links.head; e != nullptr; e = e->next)
    if (e->identifier == identifier) return e;
  return nullptr;
}

qLinkEntry* sUnlinkLocked(uint32 id) {
  for (qLinkEntry** at = &_links.head; *at != nullptr; at = &(*at)->next) {
    if ((*at)->id != id) continue;
    qLinkEntry* found = *at;
    *at = found->next;
    found->next = nullptr;
    return found;
  }
  return nullptr;
}

}  // namespace

uint32 sCreate(uint32 identifier, uint32 port, linkType type) { return sCreate2(identifier, port, 0, type); }

uint32 sCreate2(uint32 identifier, uint32 port, uint32 clientIndex, linkType type) {
  qLinkEntry* entry = new (std::nothrow) qLinkEntry{};
  qLink* record = new (std::nothrow) qLink{};
  if (entry == nullptr || record == nullptr) {
    delete entry;
    delete record;
    return 0;
  }
  entry->identifier = identifier;
  entry->port = port;
  entry->clientIndex = clientIndex;
  entry->type = type;
  entry->link = record;
  entry->useCount = 1;
  entry->lifecycle.lock();  // released by the creator once the link is made or failed
  TableLock lock;
  entry->id = _links.nextID++;
  record->linkId = entry->id;
  entry->next = _links.head;
  _links.head = entry;
  return entry->id;
}

qLinkEntry* sLookupEntryByID(uint32 id) {
  TableLock lock;
  return sFindLocked(id);
}

qLinkEntry* sLookupEntryByIdentifier(uint32 identifier) {
  TableLock lock;
  return sFindIdentifierLocked(identifier);
}

qLinkEntry* sLookupEntryByTrident(uint32 identifier, uint32 port, uint32 clientIndex) {
  TableLock lock;
  for (qLinkEntry* e = _links.head; e != nullptr; e = e->next)
    if (e->identifier == identifier && e->port == port && e->clientIndex == clientIndex) return e;
  return nullptr;
}

qLinkEntry* sExtractEntry(uint32 id) {
  TableLock lock;
  return sUnlinkLocked(id);
}

void sChangeUseCount(qLinkEntry* entry, int16 delta) {
  if (entry == nullptr) return;
  TableLock lock;
  entry->useCount = static_cast<int16>(entry->useCount + delta);
}

void sSetServer(qLinkEntry* entry, qServer* server) {
  if (entry == nullptr) return;
  TableLock lock;
  entry->server = server;
}

qLink* sGetLink(uint32 id) {
  TableLock lock;
  qLinkEntry* e = sFindLocked(id);
  return e != nullptr ? e->link : nullptr;
}

HeldPacketLog sHoldPacketLog(uint32 id) {
  TableLock lock;
  qLinkEntry* e = sFindLocked(id);
  if (e == nullptr || e->link == nullptr) return {false, nullptr};
  qLinkPacketLog* log = e->link->packetLog;
  if (log != nullptr) ++log->holders;  // the record's own hold keeps it meanwhile
  return {true, log};
}

void sReleasePacketLog(qLinkPacketLog* log) {
  if (log == nullptr || --log->holders > 0) return;
  qPacketLog* ring = log->packetLog.exchange(nullptr);
  qPacketLog_Destroy(&ring);
  qMutex_Destroy(&log->logSema);
  delete log;
}

uint32 sAcquireByIdentifier(uint32 identifier, bool* hasServer) {
  TableLock lock;
  qLinkEntry* e = sFindIdentifierLocked(identifier);
  if (hasServer != nullptr) *hasServer = e != nullptr && e->server != nullptr;
  if (e == nullptr || (hasServer != nullptr && e->server != nullptr)) return 0;
  ++e->useCount;
  return e->id;
}

qLinkEntry* sAcquireByID(uint32 id) {
  TableLock lock;
  qLinkEntry* e = sFindLocked(id);
  if (e != nullptr) ++e->useCount;
  return e;
}

qLinkEntry* sReleaseUse(uint32 id, bool* found) {
  TableLock lock;
  qLinkEntry* e = sFindLocked(id);
  *found = e != nullptr;
  if (e == nullptr || --e->useCount > 0) return nullptr;
  return sUnlinkLocked(id);
}

// ---- the pipes ---------------------------------------------------------------------

namespace {

constexpr uint32 kIdleWaitMs = 100;  // bounds how late a stop is noticed on idle links
constexpr uint64 kReadErrorPauseMs = 100;
constexpr uint64 kSendWaitMs = 1000;
constexpr size_t kPoolBytes = 4096;
constexpr size_t kPoolFillLimit = kPoolBytes - qPACKET_MAX_WIRE;  // 4066

size_t sWireForm(const qPacket* packet, uint8* out) {
  out[0] = packet->address;
  out[1] = packet->length;
  memcpy(out + 2, packet->data, packet->length);
  return static_cast<size_t>(packet->length) + 2;
}

// After a read found nothing: waits for bytes on streams that can be polled, so an
// idle link does not spin. Returns true when the stream stayed silent for the wait
// (its read waited itself, or the wait timed out). A stream whose peer has hung up
// reports that once and then waits out its time-out, so this never spins either.
bool sAwaitBytes(qLink* record) {
  qStream* stream = record->stream;
  if (!qVALIDSTREAM(stream) || stream->waitReadable == nullptr) return true;
  return qStream_WaitReadable(stream, kIdleWaitMs) == qErrTimeout;
}

void sSyncByte(qLink* record, uint8 c) {
  switch (record->syncState.load()) {
    case kSyncStateByte1:
      if (c != 0 && (c & 1) == 0) {
        record->syncAddress = c;
        record->syncState = kSyncStateByte2;
      } else {
        sStartSync(record);
      }
      break;
    case kSyncStateByte2: record->syncState = c == 0 ? kSyncStateByte3 : kSyncStateStart; break;
    case kSyncStateByte3:
      record->syncState = c == record->syncAddress ? kSyncStateByte4 : kSyncStateStart;
      break;
    case kSyncStateByte4:
      if (c == 0) {
        record->syncState = kSyncStateNone;
        record->state = kLinkStatusRunning;
        sSignalState(record);
      } else {
        record->syncState = kSyncStateStart;
      }
      break;
    default: sStartSync(record); break;
  }
}

bool sFilterConsumes(qLink* record, const qPacket* packet) {
  if (qMutex_Lock(record->userFilterSema) != qErrNone) return false;
  bool consumed = record->userFilter != nullptr && record->userFilter(packet, record->userFilterRef) != 0;
  for (size_t i = 0; !consumed && i < record->addedFilters.size(); ++i)
    consumed = record->addedFilters[i].first(packet, record->addedFilters[i].second) != 0;
  qMutex_Unlock(record->userFilterSema);
  return consumed;
}

void sAnswerHeartbeat(qLink* record, const qPacket* beat) {
  uint8 v = beat->data[1];
  if (v == 1) record->hbState = kHBStateDown;
  if (v == 0) record->hbState = kHBStateUp;
  const uint8 data[2] = {0, static_cast<uint8>(v + 2)};
  qPacket* answer = qPacket_CreateWithData(beat->address, 2, data);
  if (answer != nullptr) {
    qPacketFifo_Put(record->OutToModule, answer);
    qPacket_Destroy(&answer);
  }
  record->hbState = kHBStateIdle;
}

void sHandlePacket(qLink* record) {
  qPacket* packet = record->inPacket;
  uint8 wire[qPACKET_MAX_WIRE];
  sRecordPacket(record, qPacketLogReceived, wire, sWireForm(packet, wire));
  // A sample nobody takes is dropped: queued, a flood of them would crowd out replies.
  if (sFilterConsumes(record, packet) || qUEI_StreamPacketType(packet) != 0) {
    qPacket_Reset(packet);
    return;
  }
  if (packet->length == 2 && packet->data[0] == 0) {
    sAnswerHeartbeat(record, packet);
    qPacket_Reset(packet);
    return;
  }
  qErr err = qPacketFifo_Put(record->inFromModule, packet);
  qPacket_Reset(packet);
  if (err != qErrNone) record->state = kLinkStatusError;
}

void sAssembleByte(qLink* record, uint8 c) {
  if (qPacket_AddByte(record->inPacket, c) != qErrNone) {
    sStartSync(record);  // the byte broke the grammar: out of step
    return;
  }
  if (qPacket_IsComplete(record->inPacket)) sHandlePacket(record);
}

// A failed write loses the packet; the pipe goes on with the next one.
void sWritePacket(qLink* record, const qPacket* packet, bool logged) {
  uint8 wire[qPACKET_MAX_WIRE];
  size_t n = sWireForm(packet, wire);
  if (qStream_Write(record->stream, wire, n) == qErrNone && logged)
    sRecordPacket(record, qPacketLogSent, wire, n);
}

// One write carrying the packet and whatever else is queued, up to 4096 bytes.
void sWritePooled(qLink* record, const qPacket* first) {
  uint8 batch[kPoolBytes];  // only the first n bytes are written and sent
  size_t n = sWireForm(first, batch);
  while (n <= kPoolFillLimit) {
    qPacket* more = qPacketFifo_Get(record->OutToModule);
    if (more == nullptr) break;
    n += sWireForm(more, batch + n);
    qPacket_Destroy(&more);
  }
  if (qStream_Write(record->stream, batch, n) != qErrNone) return;
  for (size_t at = 0; at < n; at += size_t{batch[at + 1]} + 2)  // one entry per packet
    sRecordPacket(record, qPacketLogSent, batch + at, size_t{batch[at + 1]} + 2);
}

// The link runs and is not being stopped, reset or started. Read under sendLock.
bool sMayWriteDirectly(qLink* record) {
  if (record->running != 1 || !qVALIDSTREAM(record->stream) || !record->stream->quickWrite) return false;
  switch (record->state.load()) {
    case kLinkStatusRunning:
    case kLinkStatusSyncing:
    case kLinkStatusIOError:
    case kLinkStatusError: return qPacketFifo_GetLength(record->OutToModule) == 0;
    default: return false;
  }
}

}  // namespace

bool sTryDirectSend(qLink* record, const qPacket* packet) {
  // Pooled sending gathers queued packets into few writes; it keeps the queue.
  if (record->pooled == 1 || !qVALIDPACKET(packet)) return false;
  std::unique_lock<std::mutex> held(record->sendLock, std::try_to_lock);
  if (!held.owns_lock() || !sMayWriteDirectly(record)) return false;  // queue behind it
  sWritePacket(record, packet, true);
  return true;
}

void sRecordPacket(qLink* record, int32 type, const uint8* wire, size_t n) {
  // Writers (the pipes, and direct senders under sendLock) run only while the record
  // holds its log: a close ends them before it lets the log go.
  qLinkPacketLog* log = record->packetLog.load();
  if (log == nullptr) return;
  qPacketLog* ring = log->packetLog.load();
  if (ring == nullptr || ring->enabled != 1) return;
  if (qMutex_Lock(log->logSema) != qErrNone) return;
  ring = log->packetLog.load();
  if (ring != nullptr) qPacketLog_Put(ring, type, static_cast<uint32>(n), wire);
  qMutex_Unlock(log->logSema);
}

qErr sQueueForceRoute(qLink* record, uint8 on) {
  qPacket* request = qPacket_CreateWithData(kLinkRequestForceRoute, 1, &on);
  if (request == nullptr) return qErrMemory;
  qErr err = qPacketFifo_Put(record->OutToModule, request);
  qPacket_Destroy(&request);
  return err;
}

void sSignalState(qLink* record) {
  std::lock_guard<std::mutex> held(record->stateLock);  // no waiter misses it between test and wait
  record->stateChanged.notify_all();
}

void sStartSync(qLink* record) {
  record->state = kLinkStatusSyncing;
  record->syncState = kSyncStateStart;
  qPacket_Reset(record->inPacket);
  const uint8 none = 0;
  qPacket* magic = qPacket_CreateWithData(kLinkRequestMagic, 0, &none);
  if (magic == nullptr) return;
  qErr err = qErrNone;
  for (uint64 i = 0; i < kSyncRequests; ++i) err = qPacketFifo_Put(record->OutToModule, magic);
  qPacket_Destroy(&magic);
  if (err == qErrNone) record->syncState = kSyncStateByte1;
}

int sInPipeProcess(qLink* record) {
  record->hbState = kHBStateIdle;
  record->inStarted = 1;
  record->state = kLinkStatusRunning;
  record->syncState = kSyncStateNone;
  sSignalState(record);
  while (record->running == 1) {
    uint8 c = 0;
    qErr err = qStream_Read(record->stream, &c, 1);
    if (err == qErrCancel) {
      // Woken by a stop, or by a sync that wants its handshake now: no silence, so a
      // handshake under way is not restarted by it.
      if (record->state == kLinkStatusSyncing && record->syncState == kSyncStateNone) sStartSync(record);
      continue;
    }
    if (err == qErrNotReady) {
      if (sAwaitBytes(record) && record->state == kLinkStatusSyncing) sStartSync(record);
      continue;
    }
    if (err != qErrNone) {
      record->state = kLinkStatusIOError;
      qTime_MSSleep(kReadErrorPauseMs);
      continue;
    }
    if (record->state == kLinkStatusSyncing)
      sSyncByte(record, c);
    else
      sAssembleByte(record, c);
  }
  return 0;
}

int sOutPipeProcess(qLink* record) {
  record->outStarted = 1;
  sSignalState(record);
  while (record->running == 1) {
    // Taken only under sendLock, so that no caller writes past it meanwhile.
    if (qPacketFifo_AwaitQueued(record->OutToModule, kSendWaitMs) == 0) continue;
    std::lock_guard<std::mutex> held(record->sendLock);
    qPacket* packet = qPacketFifo_Get(record->OutToModule);
    if (packet == nullptr) continue;  // drained meanwhile
    if (record->pooled == 1)
      sWritePooled(record, packet);
    else
      sWritePacket(record, packet, true);
    qPacket_Destroy(&packet);
  }
  // What is queued now, force-route off and everything put before the stop included,
  // goes out one packet per write. Only that much: a holder that keeps putting must not
  // hold the stop.
  std::lock_guard<std::mutex> held(record->sendLock);
  for (uint64 left = qPacketFifo_GetLength(record->OutToModule); left > 0; --left) {
    qPacket* packet = qPacketFifo_Get(record->OutToModule);
    if (packet == nullptr) break;
    sWritePacket(record, packet, false);  // the final flush is not recorded
    qPacket_Destroy(&packet);
  }
  return 0;
}
