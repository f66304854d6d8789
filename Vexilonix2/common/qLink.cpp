#include "qLink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>

#include "qLinkManagerInternal.h"
#include "qServer.h"
#include "qTime.h"

namespace {

constexpr uint64 kStartWaitMs = 2000;
constexpr uint64 kSyncWaitMs = 2000;
constexpr uint64 kSyncSettleMs = 100;   // bounds the wait for the surplus answers
constexpr uint64 kSyncAnswersUsed = 2;  // answers that complete a handshake
constexpr int kResetAttempts = 20;
constexpr uint64 kResetPauseMs = 100;
constexpr uint32 kCallerStreamIdentifier = 0xFFFFFFFF;
constexpr uint64 kLongestAwaitMs = 100ull * 365 * 24 * 3600 * 1000;  // a century
constexpr uint32 kDefaultLogSize = 65536;
constexpr int32 kLargestLogSize = 0x4000000;
constexpr int kIdentityTries = 5;
constexpr uint64 kIdentityReplyMs = 1000;
constexpr uint64 kIdentityPauseMs = 10;
// A UEI get of the system entity's option 8 (the model), index 0.
constexpr uint8 kSystemCommand = 3;
constexpr uint8 kModelRequest[] = {kSystemCommand, 0x48, 0x20};
constexpr uint8 kModelReplyLength = 4;

void* sInPipeThread(void* record) {
  sInPipeProcess(static_cast<qLink*>(record));
  return nullptr;
}

void* sOutPipeThread(void* record) {
  sOutPipeProcess(static_cast<qLink*>(record));
  return nullptr;
}

void sPrintFifoError(int line, const char* text, qErr err) {
  printf("Error in File; %s on line; %d, %s: %d\n", __FILE__, line, text, static_cast<int>(err));
}

uint8 sDrainAll(const qPacket*, const void*) { return 1; }

// Keeps the use just taken of the entry with that id once its creation or reset is
// over and it was made; else gives it back and returns 0.
qLinkRef sKeepIfMade(qLinkRef id, qLinkEntry* entry) {
  bool made = false;
  {
    std::lock_guard<std::mutex> lifecycle(entry->lifecycle);
    made = entry->made;
  }
  if (made) return id;
  qLink_Destroy(&id);
  return 0;
}

// A caller may be writing on the stream directly: it is let go only between writes.
void sDestroyStream(qLink* record) {
  std::lock_guard<std::mutex> held(record->sendLock);
  if (record->stream != nullptr) qStream_Destroy(&record->stream);
}

// One more use of the link of that identifier, once its creation or reset is over; 0
// when there is none, when it runs a sharing server (see sAcquireByIdentifier) or when
// its creation failed.
qLinkRef sReuse(uint32 identifier, bool* hasServer) {
  qLinkRef id = sAcquireByIdentifier(identifier, hasServer);
  if (id == 0) return 0;
  return sKeepIfMade(id, sLookupEntryByID(id));  // our use keeps the entry
}

// The same for the link with that id.
qLinkRef sReuseID(qLinkRef id) {
  qLinkEntry* entry = sAcquireByID(id);
  return entry != nullptr ? sKeepIfMade(id, entry) : 0;
}

void sReleaseRecordParts(qLink* record) {
  qPacket_Destroy(&record->inPacket);
  qMutex_Destroy(&record->userFilterSema);
}

// Takes the handle out of the record first, so no other holder finds a dead one.
qErr sDestroyFifo(std::atomic<uint64>& fifo) {
  uint64 handle = fifo.exchange(0);
  return handle != 0 ? qPacketFifo_Destroy(&handle) : qErrNone;
}

qErr sSetFilter(qLink* record, qLinkPacketFilter filter, void* ref) {
  qErr err = qMutex_Lock(record->userFilterSema);
  if (err != qErrNone) return err;
  record->userFilter = filter;
  record->userFilterRef = ref;
  qMutex_Unlock(record->userFilterSema);
  return qErrNone;
}

// Every filter off: the single one and those added beside it.
void sClearFilters(qLink* record) {
  if (qMutex_Lock(record->userFilterSema) != qErrNone) return;
  record->userFilter = nullptr;
  record->userFilterRef = nullptr;
  record->addedFilters.clear();
  qMutex_Unlock(record->userFilterSema);
}

// A reset starts without a packet log; the mutex stays, as a logger may be waiting on it.
void sDiscardPacketLog(qLink* record) {
  record->logSize = 0;
  qLinkPacketLog* log = record->packetLog.load();
  if (log == nullptr || qMutex_Lock(log->logSema) != qErrNone) return;
  qPacketLog* ring = log->packetLog.exchange(nullptr);
  qMutex_Unlock(log->logSema);
  qPacketLog_Destroy(&ring);
}

// The record's log, made with its mutex when it has none; none when that fails.
qLinkPacketLog* sEnsurePacketLog(qLink* record) {
  qLinkPacketLog* log = record->packetLog.load();
  if (log != nullptr) return log;
  qLinkPacketLog* made = new (std::nothrow) qLinkPacketLog;
  if (made == nullptr) return nullptr;
  char name[48];
  snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(record));
  made->logSema = qMutex_Create(name);
  if (made->logSema == nullptr || !record->packetLog.compare_exchange_strong(log, made)) {
    sReleasePacketLog(made);  // another enable was first: log holds its log
    return log;
  }
  return made;
}

// Runs use on the link's ring under logSema, holding the log meanwhile.
qErr sWithRing(qLinkRef id, const std::function<qErr(qPacketLog*)>& use) {
  HeldPacketLog held = sHoldPacketLog(id);
  if (!held.found) return qErrParam;
  if (held.log == nullptr) return qErrNotReady;
  qErr err = qMutex_Lock(held.log->logSema);
  if (err == qErrNone) {
    qPacketLog* ring = held.log->packetLog.load();
    err = ring != nullptr ? use(ring) : qErrNotReady;
    qMutex_Unlock(held.log->logSema);
  }
  sReleasePacketLog(held.log);
  return err;
}

// Waits up to timeoutMs for done, woken by the pipes' sSignalState.
bool sWaitUntil(qLink* record, uint64 timeoutMs, const std::function<bool()>& done) {
  std::unique_lock<std::mutex> held(record->stateLock);
  return record->stateChanged.wait_for(held, std::chrono::milliseconds(timeoutMs), done);
}

uint8 sIsMagic(const qPacket* p, const void*) { return p->address == kLinkRequestMagic; }

uint8 sIsSyncAnswer(const qPacket* p, const void* address) {
  return p->length == 0 && p->address == *static_cast<const uint8*>(address);
}

// The device answers every request sent: waits (bounded) for the answers the handshake
// left over, so that they are drained with the rest and none arrives later.
void sAwaitSurplusAnswers(qLink* record, uint64 sent) {
  const uint8 address = record->syncAddress;
  const uint64 deadline = qTime_GetMSTicks() + kSyncSettleMs;
  for (uint64 left = sent > kSyncAnswersUsed ? sent - kSyncAnswersUsed : 0; left > 0; --left) {
    uint64 now = qTime_GetMSTicks();
    if (now >= deadline) return;
    qPacket* answer = qPacketFifo_AwaitFirst(record->inFromModule, sIsSyncAnswer, &address, deadline - now);
    if (answer == nullptr) return;
    qPacket_Destroy(&answer);
  }
}

qErr sMakeStream(const qLinkEntry* entry, qStream** stream) {
  switch (entry->type) {
    case USB: return qStream_CreateUSB(entry->identifier, stream);
    case TCPIP: return qStream_CreateSocket(entry->identifier, static_cast<uint16>(entry->port), stream);
    case QETHER:
      if (!qServer_IsListening(entry->identifier, static_cast<uint16>(entry->port))) return qErrConnection;
      return qStream_CreateClient(entry->identifier, static_cast<uint16>(entry->port), stream);
    default: return qErrParam;  // a serial port or a caller's stream cannot be made again
  }
}

// The last use is gone: everything the entry owns is freed but the entry itself.
qErr sClose(qLinkEntry* entry) {
  qLink* record = entry->link;
  if (record->userFilterSema != nullptr) sClearFilters(record);
  qLink_Stop(record);
  if (entry->server != nullptr) {
    qServer* server = entry->server;
    sSetServer(entry, nullptr);
    qServer_Destroy(&server);
  }
  if (entry->partnerId != 0) qLink_Destroy(&entry->partnerId);
  qErr err = sDestroyFifo(record->inFromModule);
  if (err != qErrNone) sPrintFifoError(1188, "Error encountered destoying inFromModule fifo", err);
  qErr result = sDestroyFifo(record->OutToModule);
  if (result != qErrNone) sPrintFifoError(1197, "Error encountered destoying OutToModule fifo", result);
  sReleaseRecordParts(record);
  sDestroyStream(record);  // under sendLock: no direct send is recording any more
  sReleasePacketLog(record->packetLog.exchange(nullptr));  // a reader may keep it a moment
  delete record;
  entry->link = nullptr;
  return result;
}

// Stops the link, makes its stream again and starts it; the caller holds the entry's
// lifecycle lock.
qErr sRemake(qLinkEntry* entry) {
  qLink* record = entry->link;
  qLink_Stop(record);
  sDestroyFifo(record->inFromModule);
  sDestroyFifo(record->OutToModule);
  sDestroyStream(record);
  qErr err = qErrParam;
  qStream* stream = nullptr;
  for (int attempt = 0; attempt < kResetAttempts; ++attempt) {
    err = sMakeStream(entry, &stream);
    if (err == qErrNone) break;
    qTime_MSSleep(kResetPauseMs);
  }
  if (err != qErrNone) return err;
  if (qLink_Init(entry->id, stream) == 0) return qErrResource;
  return qLink_Start(entry->id);
}

struct DeviceIdentity {
  uint8 module = 0;  // 0: not learned
  uint8 model = 0;
  bool known = false;
};

// The next packet on the link, up to the wait, that passes; the packet is freed.
template <typename Check>
bool sAwaitReply(qLinkRef id, Check check) {
  qPacket* reply = qLink_AwaitPacket(id, kIdentityReplyMs);
  bool passed = reply != nullptr && check(*reply);
  if (reply != nullptr) qPacket_Destroy(&reply);
  return passed;
}

bool sPut(qLinkRef id, uint8 address, uint8 length, const uint8* data) {
  qPacket* packet = qPacket_CreateWithData(address, length, data);
  if (packet == nullptr) return false;
  bool queued = qLink_PutPacket(id, packet) == qErrNone;
  qPacket_Destroy(&packet);
  return queued;
}

// One try at the device's module address (cmdMAGIC) and model, through the client link.
DeviceIdentity sAskIdentity(qLinkRef client, qServer* server) {
  DeviceIdentity identity;
  const uint8 none = 0;
  if (sPut(client, kLinkRequestMagic, 0, &none)) {
    sAwaitReply(client, [&](const qPacket& p) {
      if (p.length == 0 && p.address != 0) identity.module = p.address;
      return true;
    });
  }
  qServer_SetModuleAddress(server, identity.module);
  if (identity.module == 0 || !sPut(client, identity.module, sizeof kModelRequest, kModelRequest))
    return identity;
  identity.known = sAwaitReply(client, [&](const qPacket& p) {
    if (p.address != identity.module || p.length != kModelReplyLength || p.data[0] != kSystemCommand)
      return false;
    identity.model = p.data[3];
    return true;
  });
  return identity;
}

}  // namespace

qLinkRef sEndCreation(qLinkRef id, bool made) {
  qLinkEntry* entry = sLookupEntryByID(id);  // the creator's use keeps it
  entry->made = made;
  entry->lifecycle.unlock();
  if (made) return id;
  qLink_Destroy(&id);
  return 0;
}

// Stops a record's threads; queued packets and force-route off are written first.
void qLink_Stop(qLink* record) {
  qLinkStatus s = record->state;
  if (s == kLinkStatusStopping || s == kLinkStatusStopped) return;
  record->state = kLinkStatusStopping;
  if (record->inThread == nullptr && record->outThread == nullptr) return;
  // Queued on the record itself, so that closing a link sends it as a reset does.
  sQueueForceRoute(record, 0);
  record->running = 0;
  qStream_WakeReader(record->stream);  // a read that waits for a transfer ends now
  if (record->inThread != nullptr) qThread_Destroy(&record->inThread);
  if (record->outThread != nullptr) qThread_Destroy(&record->outThread);
  record->inStarted = 0;
  record->outStarted = 0;
  qPacket_Reset(record->inPacket);
  record->state = kLinkStatusStopped;
  record->hbState = kHBStateIdle;
}

// ---- creation ---------------------------------------------------------------------------

qLinkRef qLink_CreateUSB(uint32 serial) {
  bool hasServer = false;
  if (qLinkRef id = sReuse(serial, &hasServer)) return id;
  if (hasServer) return 0;  // shared through its server: reached by a client link only
  qLinkRef id = sCreate(serial, 0, USB);
  if (id == 0) return 0;
  qStream* stream = nullptr;
  // The record holds whatever stream was made, so a failure closes it with the entry.
  bool made = qStream_CreateUSB(serial, &stream) == qErrNone && qLink_Init(id, stream) != 0 &&
              qLink_Start(id) == qErrNone && qLink_Sync(id) == qErrNone;
  return sEndCreation(id, made);
}

qLinkRef qLink_CreateTCPIP(uint32 ipAddress, uint32 port) {
  if (qLinkRef id = sReuse(ipAddress, nullptr)) return id;
  qLinkRef id = sCreate(ipAddress, port & 0xFFFF, TCPIP);
  if (id == 0) return 0;
  qStream* stream = nullptr;
  bool made = qStream_CreateSocket(ipAddress, static_cast<uint16>(port), &stream) == qErrNone &&
              qLink_Init(id, stream) != 0 && qLink_Start(id) == qErrNone;
  return sEndCreation(id, made);
}

qLinkRef qLink_CreateSerial(uint32 serial, const char* portName, uint32 baudRate) {
  if (qLinkRef id = sReuse(serial, nullptr)) return id;
  uint32 index = 0;
  while (qStream_SerialRate(index) != 0 && qStream_SerialRate(index) != baudRate) ++index;
  if (qStream_SerialRate(index) == 0) return 0;
  qLinkRef id = sCreate(serial, 0, SERIAL);
  if (id == 0) return 0;
  qStream* stream = nullptr;
  bool made = qStream_CreateSerial(portName, index, 0, 0, 0, &stream) == qErrNone &&
              qLink_Init(id, stream) != 0 && qLink_Start(id) == qErrNone;
  return sEndCreation(id, made);
}

qLinkRef qLink_CreateClient(uint32 ipAddress, uint32 port, qLinkRef existing) {
  if (existing != 0) return sReuseID(existing);
  uint32 index = _clientCount.load();
  if (qLinkEntry* entry = sLookupEntryByTrident(ipAddress, port, index)) {
    if (qLinkRef id = sReuseID(entry->id)) return id;
  }
  index = _clientCount.fetch_add(1);
  qLinkRef id = sCreate2(ipAddress, port & 0xFFFF, index, QETHER);
  if (id == 0) return 0;
  qStream* stream = nullptr;
  bool made = qStream_CreateClient(ipAddress, static_cast<uint16>(port), &stream) == qErrNone &&
              qLink_Init(id, stream) != 0 && qLink_Start(id) == qErrNone;
  return sEndCreation(id, made);
}

qLinkRef qLink_CreateServer(uint32 serial, uint16* port, uint32* networkInterface, bool localOnly) {
  if (port == nullptr || networkInterface == nullptr) return 0;
  qLinkRef usb = qLink_CreateUSB(serial);
  if (usb == 0) return 0;
  qServer* server = qServer_Create(usb, *networkInterface, localOnly);
  if (server == nullptr) {
    qLink_Destroy(&usb);
    return 0;
  }
  qLinkEntry* usbEntry = sLookupEntryByID(usb);  // our use keeps it
  sSetServer(usbEntry, server);
  // The server goes first, so that a USB link that other holders keep open is left
  // as it was; the link to give back last is the USB link itself, or the client
  // link, which gives back the USB link's use.
  auto fail = [&](qLinkRef last) {
    sSetServer(usbEntry, nullptr);
    qServer_Destroy(&server);
    qLink_Destroy(&last);
    return 0u;
  };
  uint16 serverPort = 0;
  uint32 serverInterface = 0;
  if (qServer_Start(server) != qErrNone || qServer_GetPort(server, &serverPort) != qErrNone ||
      qServer_GetInterface(server, &serverInterface) != qErrNone)
    return fail(usb);
  *port = serverPort;
  qLinkRef client = qLink_CreateClient(serverInterface, serverPort, 0);
  if (client == 0) return fail(usb);
  sLookupEntryByID(client)->partnerId = usb;
  for (int attempt = 0; attempt < kIdentityTries; ++attempt) {
    DeviceIdentity identity = sAskIdentity(client, server);
    if (identity.known) {
      qServer_SetModel(server, identity.model);
      *networkInterface = serverInterface;
      return client;
    }
    qServer_FlushFIFO(server);
    qTime_MSSleep(kIdentityPauseMs);
  }
  return fail(client);
}

qLinkRef qLink_Create(qStream* stream) {
  if (!qVALIDSTREAM(stream)) return 0;
  qLinkRef id = sCreate(kCallerStreamIdentifier, 0, kLinkTypeStream);
  if (id == 0) return 0;
  return sEndCreation(id, qLink_Init(id, stream) != 0 && qLink_Start(id) == qErrNone);
}

// ---- lifecycle ------------------------------------------------------------------------

qLinkRef qLink_Init(qLinkRef id, qStream* stream) {
  qLink* record = sGetLink(id);
  if (record == nullptr) return 0;
  record->linkId = id;
  record->running = 0;
  {
    std::lock_guard<std::mutex> held(record->sendLock);
    record->stream = stream;
  }
  record->state = stream != nullptr ? kLinkStatusStopped : kLinkStatusNoStream;
  record->inThread = nullptr;
  record->outThread = nullptr;
  record->inFromModule = qPacketFifo_Create();
  record->OutToModule = qPacketFifo_Create();
  record->inStarted = 0;
  record->outStarted = 0;
  record->hbState = kHBStateIdle;
  qPacket_Destroy(&record->inPacket);  // a reset initialises the record again
  record->inPacket = qPacket_Create();
  sDiscardPacketLog(record);
  record->pooled = 0;
  if (record->userFilterSema != nullptr) {
    // Kept over a reset: other holders of the link may be installing a filter.
    sClearFilters(record);
  } else {
    record->userFilter = nullptr;
    record->userFilterRef = nullptr;
    char name[64];
    snprintf(name, sizeof name, "qLink(%p)->userFilterSema", static_cast<void*>(record));
    record->userFilterSema = qMutex_Create(name);
  }
  bool complete = record->inFromModule != 0 && record->OutToModule != 0 && record->inPacket != nullptr &&
                  record->userFilterSema != nullptr;
  return complete ? id : 0;
}

qErr qLink_Start(qLinkRef id) {
  qLink* record = sGetLink(id);
  if (record == nullptr) return qErrParam;
  if (record->running) return qErrNone;
  record->running = 1;
  record->state = kLinkStatusStarting;
  record->hbState = kHBStateIdle;
  record->inStarted = 0;
  record->outStarted = 0;
  record->inThread = qThread_Create(sInPipeThread, record);
  if (record->inThread == nullptr) return qErrResource;
  record->outThread = qThread_Create(sOutPipeThread, record);
  if (record->outThread == nullptr) return qErrResource;
  bool up = sWaitUntil(record, kStartWaitMs, [record] {
    return record->inStarted == 1 && record->outStarted == 1 && record->state == kLinkStatusRunning;
  });
  if (!up) return qErrIndexRange;
  return qLink_ForceRoute(id, 1);
}

qErr qLink_Sync(qLinkRef id) {
  qLink* record = sGetLink(id);
  if (record == nullptr) return qErrParam;
  record->state = kLinkStatusSyncing;
  // The receive thread begins the handshake now rather than after its read times out.
  qStream_WakeReader(record->stream);
  bool inStep = sWaitUntil(record, kSyncWaitMs, [record] { return record->state == kLinkStatusRunning; });
  // The surplus requests and the device's answers to them are thrown away.
  uint64 unsent = qPacketFifo_DrainPackets(record->OutToModule, sIsMagic, nullptr);
  qPacketFifo_DrainPackets(record->OutToModule, sDrainAll, nullptr);
  if (inStep)
    sAwaitSurplusAnswers(record, unsent < kSyncRequests ? kSyncRequests - unsent : 0);
  else
    qTime_MSSleep(kSyncSettleMs);
  qPacketFifo_DrainPackets(record->inFromModule, sDrainAll, nullptr);
  return inStep ? qErrNone : qErrNotReady;
}

qErr qLink_Destroy(qLinkRef* id) {
  if (id == nullptr) return qErrParam;
  bool found = false;
  qLinkEntry* entry = sReleaseUse(*id, &found);
  *id = 0;
  if (!found) return qErrParam;
  if (entry == nullptr) return qErrNone;  // other holders remain
  if (entry->link == nullptr) {
    delete entry;
    return qErrUnknown;
  }
  qErr result = qErrNone;
  {
    std::lock_guard<std::mutex> lifecycle(entry->lifecycle);
    result = sClose(entry);
  }
  delete entry;
  return result;
}

qErr qLink_Reset(qLinkRef id) {
  // A use of our own for the whole reset: a holder that gives back the last use
  // meanwhile leaves the close to us instead of freeing the entry under us.
  qLinkEntry* entry = sAcquireByID(id);
  if (entry == nullptr) return qErrParam;
  qErr result = qErrParam;
  if (entry->link != nullptr) {
    std::lock_guard<std::mutex> lifecycle(entry->lifecycle);
    result = sRemake(entry);
  }
  qLink_Destroy(&id);
  return result;
}

// ---- traffic and settings ---------------------------------------------------------------

qLinkStatus qLink_GetStatus(qLinkRef id) {
  qLink* record = sGetLink(id);
  return record != nullptr ? record->state.load() : kLinkStatusNoStream;
}

qPacket* qLink_GetPacket(qLinkRef id) {
  qLink* record = sGetLink(id);
  return record != nullptr ? qPacketFifo_Get(record->inFromModule) : nullptr;
}

qPacket* qLink_AwaitPacket(qLinkRef id, uint64 timeoutMs) {
  qLink* record = sGetLink(id);
  return record != nullptr ? qPacketFifo_Await(record->inFromModule, timeoutMs) : nullptr;
}

qPacket* qLink_GetFirst(qLinkRef id, qPacketFifoFilter predicate, void* ref) {
  qLink* record = sGetLink(id);
  return record != nullptr ? qPacketFifo_GetFirst(record->inFromModule, predicate, ref) : nullptr;
}

qPacket* qLink_AwaitFirst(qLinkRef id, qPacketFifoFilter predicate, void* ref, uint64 timeoutMs) {
  qLink* record = sGetLink(id);
  if (record == nullptr || predicate == nullptr || record->running != 1) return nullptr;
  uint64 now = qTime_GetMSTicks();
  // A time-out of "for ever" (UINT64_MAX) must not wrap the deadline into the past.
  const uint64 deadline = now + std::min(timeoutMs, kLongestAwaitMs);
  qPacket* packet = nullptr;
  while (record->state == kLinkStatusRunning && packet == nullptr && now < deadline) {
    packet = qPacketFifo_AwaitFirst(record->inFromModule, predicate, ref, deadline - now);
    now = qTime_GetMSTicks();
    if (record->running != 1) break;
  }
  return packet;
}

uint64 qLink_DrainPackets(qLinkRef id, qPacketFifoFilter predicate, void* ref) {
  qLink* record = sGetLink(id);
  return record != nullptr ? qPacketFifo_DrainPackets(record->inFromModule, predicate, ref) : 0;
}

qErr qLink_PutPacket(qLinkRef id, const qPacket* packet) {
  qLink* record = sGetLink(id);
  if (record == nullptr) return qErrParam;
  if (sTryDirectSend(record, packet)) return qErrNone;  // a failed write is dropped
  return qPacketFifo_Put(record->OutToModule, packet);
}

qErr qLink_InstallUserPacketFilter(qLinkRef id, qLinkPacketFilter filter, void* ref) {
  qLink* record = sGetLink(id);
  return record != nullptr ? sSetFilter(record, filter, ref) : qErrParam;
}

qErr qLink_AddPacketFilter(qLinkRef id, qLinkPacketFilter filter, void* ref) {
  qLink* record = sGetLink(id);
  if (record == nullptr || filter == nullptr) return qErrParam;
  qErr err = qMutex_Lock(record->userFilterSema);
  if (err != qErrNone) return err;
  auto& filters = record->addedFilters;
  bool there = std::find(filters.begin(), filters.end(), std::make_pair(filter, ref)) != filters.end();
  if (!there) filters.emplace_back(filter, ref);
  qMutex_Unlock(record->userFilterSema);
  return there ? qErrDuplicate : qErrNone;
}

qErr qLink_RemovePacketFilter(qLinkRef id, qLinkPacketFilter filter, void* ref) {
  qLink* record = sGetLink(id);
  if (record == nullptr) return qErrParam;
  qErr err = qMutex_Lock(record->userFilterSema);
  if (err != qErrNone) return err;
  auto& filters = record->addedFilters;
  auto at = std::find(filters.begin(), filters.end(), std::make_pair(filter, ref));
  bool there = at != filters.end();
  if (there) filters.erase(at);
  qMutex_Unlock(record->userFilterSema);
  return there ? qErrNone : qErrNotFound;
}

uint64 qLink_GetSendBacklog(qLinkRef id) {
  qLink* record = sGetLink(id);
  return record != nullptr ? qPacketFifo_GetLength(record->OutToModule.load()) : 0;
}

qErr qLink_EnablePooledPackets(qLinkRef id, uint8 on) {
  qLink* record = sGetLink(id);
  if (record == nullptr) return qErrParam;
  record->pooled = on;
  return qErrNone;
}

qErr qLink_ForceRoute(qLinkRef id, uint8 on) {
  qLinkEntry* entry = sLookupEntryByID(id);
  if (entry == nullptr) return qErrNotFound;
  if (entry->link == nullptr) return qErrParam;
  return sQueueForceRoute(entry->link, on);
}

// ---- packet debugging ---------------------------------------------------------------

qErr qLink_PacketDebug_SetLogSize(qLinkRef id, int32 size) {
  qLink* record = sGetLink(id);
  if (record == nullptr || size > kLargestLogSize) return qErrParam;
  qLinkPacketLog* log = record->packetLog.load();
  if (log != nullptr && log->packetLog.load() != nullptr) return qErrBusy;
  record->logSize = size > 0 ? static_cast<uint32>(size) : 0;
  return qErrNone;
}

qErr qLink_PacketDebug_Enable(qLinkRef id) {
  qLink* record = sGetLink(id);
  if (record == nullptr) return qErrParam;
  uint32 unset = 0;
  record->logSize.compare_exchange_strong(unset, kDefaultLogSize);
  qLinkPacketLog* log = sEnsurePacketLog(record);
  // Between two writes: a packet the peer has seen before this call is not recorded.
  std::lock_guard<std::mutex> betweenWrites(record->sendLock);
  if (log == nullptr || qMutex_Lock(log->logSema) != qErrNone) return qErrResource;
  qPacketLog* ring = log->packetLog.load();
  if (ring == nullptr) {
    ring = qPacketLog_Create(record->logSize);
    log->packetLog = ring;
  }
  if (ring != nullptr) ring->enabled = 1;
  qMutex_Unlock(log->logSema);
  return ring != nullptr ? qErrNone : qErrResource;
}

qErr qLink_PacketDebug_Disable(qLinkRef id) {
  qLink* record = sGetLink(id);
  if (record == nullptr) return qErrParam;
  // Between two writes: nothing written before this call is recorded after it.
  std::lock_guard<std::mutex> betweenWrites(record->sendLock);
  return sWithRing(id, [](qPacketLog* ring) {
    ring->enabled = 0;
    return qErrNone;
  });
}

qErr qLink_PacketDebug_Read(qLinkRef id, int32* type, uint32* length, uint8* data) {
  return sWithRing(id, [&](qPacketLog* ring) { return qPacketLog_Get(ring, type, length, data); });
}

qErr qLink_PacketDebug_Write(qLinkRef id, int32 type, int32 length, const char* data) {
  if (length < 0) return qErrParam;
  return sWithRing(id, [&](qPacketLog* ring) {
    return qPacketLog_Put(ring, type, static_cast<uint32>(length), reinterpret_cast<const uint8*>(data));
  });
}
