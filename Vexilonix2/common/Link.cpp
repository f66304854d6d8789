#include "Link.h"

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "LinkInternal.h"
#include "qDebugging.h"
#include "qFile.h"
#include "qPacketDebug.h"
#include "qTime.h"

namespace Quendrix::Vexilonix {

namespace {

// 127.0.0.1 as it lies in memory in network byte order.
constexpr uint32 kLoopbackInterface = std::endian::native == std::endian::little ? 0x0100007Fu : 0x7F000001u;

constexpr uint8 kMagicRequestAddress = 0xAD;  // cmdMAGIC: the device answers empty
constexpr uint8 kStreamCommand = 93;
// Options 1 and 2 of the stream command with the set bit 0x80, and their acknowledgements with
// 0xC0. The query is option 1 with the get bit 0x40 and is answered as plain 1.
constexpr uint8 kStreamSubscribe = 0x81, kStreamSubscribeAck = 0xC1;
constexpr uint8 kStreamUnsubscribe = 0x82, kStreamUnsubscribeAck = 0xC2;
constexpr uint8 kStreamQuery = 0x41, kStreamQueryAnswer = 0x01;
constexpr uint8 kIndexFlag = 0x20;
constexpr uint8 kAny = 0xFF;
constexpr uint64 kAsyncIdleMs = 1;
// A long byte-array run waits while this many packets are still to be written: the
// send queue empties itself when it overflows, which would cut the run silently.
constexpr uint64 kSendBacklogLimit = 500;
constexpr uint64 kSendBacklogPauseMs = 1;
constexpr uint64 kSendStallMs = 1000;  // no packet written for this long: give up

// Wildcards of a sample lookup: mask k sets index for bit 0 of k + 1, option for bit 1,
// command for bit 2 and subindex for bit 3. The module is never wildcarded.
constexpr uint64 kWildcardMasks[15] = {
    0xFF,         0xFF00,       0xFFFF,       0xFF0000,     0xFF00FF,
    0xFFFF00,     0xFFFFFF,     0xFF00000000, 0xFF000000FF, 0xFF0000FF00,
    0xFF0000FFFF, 0xFF00FF0000, 0xFF00FF00FF, 0xFF00FFFF00, 0xFF00FFFFFF,
};

// Data length of a single sample by type (index = type); 0 where there is none.
constexpr uint8 kSampleLength[8] = {0, 14, 15, 17, 0, 15, 16, 18};

// Every creation of every Link, the engine's create, start and sync included, one at
// a time, so that two Links reaching one device share one engine link.
std::mutex linkCreateHelperSerializer;

// An address must be even and not 0; requests test this before they send or wait.
bool sValidAddress(uint8 address) { return address != 0 && (address & 1) == 0; }

// Puts command, option and index into the first three data bytes. The length given here may be
// provisional: the encoders correct it once the value is stored.
UEIWirePacket sHeader(const uei& request, uint8 length) {
  UEIWirePacket out{};
  out.length = length;
  out.data[0] = request.command;
  out.data[1] = request.option;
  out.data[2] = request.index;
  return out;
}

// Stores a one-, two- or four-byte value at data[at]; the new length, or 0 for a type
// without a single value.
uint8 sPutValue(UEIWirePacket& packet, uint8 at, const uei& request) {
  // The result is the data length of the whole packet: a 16-bit value stored at 3 gives 5.
  switch (request.valueType) {
    case ueiValueNone: return at;
    case ueiValue8: packet.data[at] = request.value.u8; return static_cast<uint8>(at + 1);
    case ueiValue16: qUEI_StoreShort(packet.data + at, request.value.u16); return static_cast<uint8>(at + 2);
    case ueiValue32: qUEI_StoreInt(packet.data + at, request.value.u32); return static_cast<uint8>(at + 4);
    default: return 0;
  }
}

struct CommandMatch {
  uint8 n;
  const uint8* match;
};

// receivePacket: the packet's first n data bytes (zero beyond its length) equal match.
uint8 sCommandFilter(const qPacket* packet, const void* ref) {
  const auto* want = static_cast<const CommandMatch*>(ref);
  if (!qVALIDPACKET(packet)) return 0;
  return want->n == 0 || std::memcmp(packet->data, want->match, want->n) == 0;
}

// getModuleAddress: the empty answer to cmdMAGIC, from any address.
uint8 MatchMagic(const qPacket* packet, const void*) { return qVALIDPACKET(packet) && packet->length == 0; }

// discoverAndConnect with serial 0: the first candidate of the probe's model (0: any).
bool cbModelCallback(const linkSpec* candidate, bool* counted, void* ref) {
  // Returning true goes on to the next candidate, false ends the search. The probe is input and
  // output at once: its model is the condition until a candidate fits, then the whole record is
  // overwritten by that candidate.
  auto* probe = static_cast<linkSpec*>(ref);
  if (candidate == nullptr || counted == nullptr || probe == nullptr) return true;
  if (probe->model != 0 && probe->model != candidate->model) return true;
  *probe = *candidate;
  *counted = true;
  return false;
}

uint8 sField(uint64 key, uint32 element) {
  return Link::getStreamKeyElement(key, static_cast<Link::STREAM_KEY>(element));
}

// registerStreamCallback always uses subindex 0xFF, so its keys are recognised here even when the
// other four fields are exact.
bool sIsSubscriptionKey(uint64 key) {
  for (uint32 e = 0; e <= Link::STREAM_KEY_SUBINDEX; ++e)
    if (sField(key, e) == kAny) return true;
  return false;
}

// Module 2, command 93, option 5 and index 1 give 0x025D0501, the same layout as the low 32 bits
// of a stream key.
uint32 sStreamSelector(uint8 module, uint8 command, uint8 option, uint8 index) {
  return (uint32{module} << 24) | (uint32{command} << 16) | (uint32{option} << 8) | index;
}

}  // namespace

// With these defaults a USB connection goes through a sharing server, as linkCreateHelper looks
// for enabled == 1, and discoverAndConnect may try the other transport.
qEtherConfig::qEtherConfig()
    : enabled(1), fallback(1), localOnly(1), port(0), networkInterface(kLoopbackInterface) {}

// ---- UEI on the wire ------------------------------------------------------------

UEIWirePacket ueiEncodeRequest(const uei& request) {
  UEIWirePacket out = sHeader(request, 3);
  out.length = sPutValue(out, 3, request);
  return out;
}

// The subindex takes the byte after the index and moves the value to data[4], so a 32-bit value
// makes 8 data bytes instead of 7.
UEIWirePacket ueiEncodeSubindexSet(const uei& request, uint8 subindex) {
  UEIWirePacket out = sHeader(request, 4);
  out.data[3] = subindex;
  out.length = sPutValue(out, 4, request);
  return out;
}

uint64 ueiBytesPacketCount(uint64 size) {
  // Rounds up at 24 bytes a packet: 48 bytes need 2 packets, 50 need 3. Size 0 still needs one,
  // which carries the header and the trailer only.
  return size == 0 ? 1 : (size + kUEIBytesChunk - 1) / kUEIBytesChunk;
}

UEIWirePacket ueiEncodeBytesPacket(const uei& request, uint64 n) {
  // Without the first test an n past the run would make left wrap round to a huge number below.
  // Both cases give a packet of length 0.
  if (n >= ueiBytesPacketCount(request.size) || (request.size != 0 && request.value.bytes == nullptr))
    return UEIWirePacket{};
  // For 50 bytes, packet 1 starts at 24 with 26 left, so it takes 24 and ends in trailer 0x81.
  // Packet 2 starts at 48 with 2 left, has length 6 and ends in 0x02.
  uint64 offset = n * kUEIBytesChunk;
  uint64 left = request.size - offset;
  uint8 chunk = static_cast<uint8>(left < kUEIBytesChunk ? left : kUEIBytesChunk);
  UEIWirePacket out = sHeader(request, static_cast<uint8>(3 + chunk + 1));
  if (chunk != 0) std::memcpy(out.data + 3, request.value.bytes + offset, chunk);
  out.data[3 + chunk] = ueiBytesTrailer(left > chunk, static_cast<uint8>(n & 0x7F));
  return out;
}

// Bit 7 says that more packets follow. The low seven bits number them and wrap, so packet 128
// carries 0 again.
uint8 ueiBytesTrailer(bool more, uint8 sequence) {
  return static_cast<uint8>((more ? 0x80 : 0) | (sequence & 0x7F));
}

bool ueiReplyMatches(const qPacket* packet, const uei& expected) {
  // The index is masked before it is compared, so a refusal matches its request just as a value
  // does. expected must hold option and index as the reply has them, without the request's bits.
  return qVALIDPACKET(packet) && packet->address == expected.module && packet->length >= 3 &&
         packet->length <= qPACKET_MAX_DATA && packet->data[0] == expected.command &&
         packet->data[1] == expected.option && (packet->data[2] & qUEI_INDEX_MASK) == expected.index;
}

void ueiDecodeReply(const qPacket* packet, uei* record) {
  if (!qVALIDPACKET(packet) || record == nullptr || packet->length < 3) return;
  const uint8* d = packet->data;
  // A refusal replaces the index by the byte with the error bit, which is how callers tell it from
  // a value. valueType stays as it was, and the code is 0 when the reply has no fourth byte.
  if (d[2] & qUEI_INDEX_ERROR) {
    record->index = d[2];
    record->value.raw[0] = packet->length >= 4 ? d[3] : 0;
    return;
  }
  // The length alone decides the type: three header bytes plus 0, 1, 2 or 4 of value.
  switch (packet->length) {
    case 3: record->valueType = ueiValueNone; break;
    case 4:
      // The record may still hold a wider value from the request, so the whole word is cleared
      // before the narrow one goes in.
      record->value.u32 = 0;
      record->value.u8 = d[3];
      record->valueType = ueiValue8;
      break;
    case 5:
      record->value.u32 = 0;
      record->value.u16 = qUEI_RetrieveShort(d + 3);
      record->valueType = ueiValue16;
      break;
    case 7:
      record->value.u32 = qUEI_RetrieveInt(d + 3);
      record->valueType = ueiValue32;
      break;
    default:  // 6 or above 7: taken, value left alone
      break;
  }
}

uint64 ueiReplyTimeoutMs(const uei& record) {
  // Works on the record that was just sent: a set of 1001 bytes waits longer for its
  // acknowledgement, one of 1000 does not.
  return record.valueType == ueiValueBytes && record.size > kLinkLargeAckThresholdBytes
             ? kLinkLargeAckTimeoutMs
             : kLinkReplyTimeoutMs;
}

// ---- the private record ------------------------------------------------------------

Link::impl::impl(Link* owner_, const char* name_) : owner(owner_) {
  if (name_ != nullptr) name.assign(name_, strnlen(name_, kLinkNameMax));
}

Link::impl::~impl() {
  releaseStreams(true);
  releasePacketLog();
  if (linkId != 0) qLink_Destroy(&linkId);
  delete spec;
  qLogger_Destroy(&logger);
}

// Holding an id is not enough: a link that is still syncing or has failed keeps its id but does
// not count as running.
bool Link::impl::running() const { return linkId != 0 && qLink_GetStatus(linkId) == kLinkStatusRunning; }

qErr Link::impl::getSpecifier(linkSpec* out) const {
  if (out == nullptr) return qErrParam;
  if (spec == nullptr) return qErrNotFound;
  *out = *spec;
  return qErrNone;
}

qErr Link::impl::setSpecifier(linkSpec newSpec) {
  // The spec describes the device the link was opened to, so it may change only while the link
  // does not run.
  if (running()) return qErrBusy;
  if (spec == nullptr) spec = new linkSpec;
  *spec = newSpec;
  return qErrNone;
}

qErr Link::impl::discoveryAndConnectHelper(linkType type, uint32 serial, uint8 model, Link* who) {
  linkSpec* found = nullptr;
  // A serial number goes to the direct lookup. Without one the enumeration runs with a probe that
  // takes the wanted model in and brings the match out.
  if (serial != 0) {
    found = qDiscovery_FindModule(type, serial, config.networkInterface);
  } else {
    linkSpec* probe = qLinkSpec_Create(type);
    if (probe != nullptr) {
      probe->model = model;
      if (qDiscovery_EnumerateModules(type, cbModelCallback, probe, config.networkInterface) == 0)
        qLinkSpec_Destroy(&probe);
      found = probe;
    }
  }
  if (found == nullptr) return qErrNotFound;
  // A running link keeps the linkSpec it was made from.
  if (!who->isConnected()) setSpecifier(*found);
  qLinkSpec_Destroy(&found);
  // An id held here, even that of a link no longer running, blocks a new connection until
  // disconnect gives it back.
  if (linkId != 0) return qErrConnection;
  return connectHelper();
}

qErr Link::impl::connectHelper() {
  if (spec == nullptr) return qErrConfiguration;
  linkSpec copy = *spec;
  qErr err = linkCreateHelper(copy);
  if (err != qErrNone) return err;
  // linkCreateHelper returns qErrNone even when the engine gave no id, so that case is caught
  // here.
  if (linkId == 0) return qErrConnection;
  return waitForLink(kLinkConnectWaitTries);
}

qErr Link::impl::linkCreateHelper(linkSpec& s) {
  std::lock_guard<std::mutex> serial(linkCreateHelperSerializer);
  qLinkRef id = 0;
  switch (s.type) {
    case USB:
      // Through a local sharing server: the link is a client link to it, and the
      // server's port and interface come back into the config.
      if (config.enabled == 1)
        id =
            qLink_CreateServer(s.serialNumber, &config.port, &config.networkInterface, config.localOnly != 0);
      else
        id = qLink_CreateUSB(s.serialNumber);
      break;
    case TCPIP: id = qLink_CreateTCPIP(s.ipAddress, s.port & 0xFFFF); break;
    case SERIAL: {
      char portName[sizeof s.portName + 1];  // the record need not hold a NUL
      std::memcpy(portName, s.portName, sizeof s.portName);
      portName[sizeof s.portName] = '\0';
      id = qLink_CreateSerial(s.serialNumber, portName, s.baudRate);
      break;
    }
    case QETHER:
      if (config.enabled != 1) {
        // linkId may hold an id lent by connectThroughLinkModule. No use of it was taken for this
        // Link, so it must not stay here to be destroyed later.
        linkId = 0;
        return qErrConfiguration;
      }
      // A new client link to that server, or one more use of the one held now (a
      // module behind a router reaches the router's client link so).
      id = qLink_CreateClient(s.ipAddress, s.port & 0xFFFF, linkId);
      break;
    default: linkId = 0; return qErrMode;
  }
  linkId = id;
  return qErrNone;
}

qErr Link::impl::waitForLink(uint16 tries) {
  // States on the way to running are looked at up to tries times, with a sleep before each look,
  // and only running ends the loop early. The other states are answered at once.
  qLinkStatus status = qLink_GetStatus(linkId);
  switch (status) {
    case kLinkStatusStopped:
    case kLinkStatusStarting:
    case kLinkStatusSyncing:
      for (uint16 round = 0; status != kLinkStatusRunning && round < tries; ++round) {
        qTime_MSSleep(kLinkConnectWaitStepMs);
        status = qLink_GetStatus(linkId);
      }
      return status == kLinkStatusRunning ? qErrNone : qErrConnection;
    case kLinkStatusRunning: return qErrNone;
    case kLinkStatusStopping: return qErrBusy;
    case kLinkStatusNoStream:
    case kLinkStatusIOError:
    case kLinkStatusError: return qErrConnection;
    default: return qErrDuplicate;
  }
}

// ---- streams: filter and async thread ------------------------------------------------

qErr Link::impl::installStreamFilter(bool on) {
  if (linkId == 0) {
    if (!on) {
      {
        std::lock_guard<std::mutex> lock(streamMutex);
        streams.clear();
      }
      requestAsyncStop();
    }
    filterInstalled = false;
    return qErrConnection;
  }
  if (on) {
    if (!filterInstalled) {
      qErr err = qLink_AddPacketFilter(linkId, Link::linkStreamFilter, this);
      if (err != qErrNone && err != qErrDuplicate) return err;
      filterInstalled = true;
    }
    startAsync();
    return qErrNone;
  }
  qErr err = qErrNone;
  // Only our own filter is taken off: other Links on this engine link keep theirs.
  if (filterInstalled) {
    err = qLink_RemovePacketFilter(linkId, Link::linkStreamFilter, this);
    if (err == qErrNotFound) err = qErrNone;  // a reset took it already
    if (err == qErrNone) filterInstalled = false;
  }
  {
    std::lock_guard<std::mutex> lock(streamMutex);
    streams.clear();
  }
  requestAsyncStop();
  return err;
}

void Link::impl::releaseStreams(bool destroying) {
  std::thread ending;
  {
    std::lock_guard<std::mutex> subscriptions(subscribeMutex);
    installStreamFilter(false);
    std::lock_guard<std::mutex> lock(asyncMutex);
    if (!asyncThread.joinable()) return;
    if (asyncThread.get_id() == std::this_thread::get_id()) {
      // Called from a callback: the thread ends by itself once the callback returns.
      if (destroying) {
        async->abandoned = true;
        asyncThread.detach();
      }
      return;
    }
    ending = std::move(asyncThread);
    closing = true;  // callbacks that subscribe while we wait are refused
  }
  ending.join();
  std::lock_guard<std::mutex> subscriptions(subscribeMutex);
  closing = false;
}

void Link::impl::queueAsyncCallback(const StreamEntry& entry, const qPacket* packet) {
  if (!entry.callback) return;
  asyncPacket item{entry.callback, entry.ref, OwnedPacket(qPacket_Copy(packet))};
  if (!item.packet) return;
  async->queue.push(std::move(item));  // full: dropped, the copy freed with item
}

void Link::impl::asyncWork(std::shared_ptr<AsyncState> state) {
  for (;;) {
    asyncPacket item;
    while (!state->abandoned && state->queue.pop(&item)) {
      if (item.callback) item.callback(item.packet.get(), item.ref);
      item = asyncPacket{};
    }
    {
      std::lock_guard<std::mutex> lock(state->mutex);
      if (state->abandoned) {
        while (state->queue.pop(&item)) item = asyncPacket{};  // no producer is left
      }
      if (state->abandoned || (state->stop && state->queue.empty())) {
        state->ended = true;
        return;
      }
    }
    qTime_MSSleep(kAsyncIdleMs);
  }
}

void Link::impl::requestAsyncStop() {
  std::lock_guard<std::mutex> lock(async->mutex);
  async->stop = true;
}

void Link::impl::startAsync() {
  std::lock_guard<std::mutex> lock(asyncMutex);
  {
    std::lock_guard<std::mutex> state(async->mutex);
    if (asyncThread.joinable() && !async->ended) {
      async->stop = false;  // asked to end but still running: it carries on
      return;
    }
  }
  // It has ended or is about to return: never two consumers of the queue.
  if (asyncThread.joinable()) asyncThread.join();
  {
    std::lock_guard<std::mutex> state(async->mutex);
    async->stop = false;
    async->ended = false;
  }
  asyncThread = std::thread(&Link::impl::asyncWork, async);
}

// ---- Link ------------------------------------------------------------------------------

Link::Link(const char* name) : p(new impl(this, name)) {}

Link::Link(linkSpec spec, const char* name) : p(new impl(this, name)) { p->setSpecifier(spec); }

Link::~Link() {
  delete p;
  p = nullptr;
}

qErr Link::getConfig(qEtherConfig* out) const {
  if (out == nullptr) return qErrParam;
  *out = p->config;
  return qErrNone;
}

qErr Link::setConfig(qEtherConfig config) {
  // Refused while running, because the config then may hold the port and interface of the sharing
  // server in use.
  if (p->running()) return qErrMode;
  p->config = config;
  return qErrNone;
}

qErr Link::getLinkSpecifier(linkSpec* out) const { return p->getSpecifier(out); }

qErr Link::setLinkSpecifier(linkSpec spec) { return p->setSpecifier(spec); }

const char* Link::getName() const { return p->getName(); }

qErr Link::discoverAndConnect(linkType type, uint32 serial, uint8 model) {
  // Only USB and QETHER stand in for each other, after one of three results and with fallback on.
  // The second attempt searches anew with the same serial and model, and its result replaces the
  // first.
  qErr err = p->discoveryAndConnectHelper(type, serial, model, this);
  bool retryable = err == qErrNotFound || err == qErrInitialization || err == qErrConnection;
  if (!retryable || (type != USB && type != QETHER) || p->config.fallback == 0) return err;
  linkType other = type == USB ? QETHER : USB;
  if (qDebugging_On(kLinkDebugLifecycle))
    std::printf("Executing Fallback: %s\n", other == USB ? "USB" : "qEther");
  return p->discoveryAndConnectHelper(other, serial, model, this);
}

qErr Link::connect() {
  // A Link holds one id at a time; opening again would overwrite it without giving its use back.
  if (p->linkId != 0) return qErrConnection;
  return p->connectHelper();
}

qErr Link::connectThroughLinkModule(Link& router) {
  if (router.p == nullptr || router.p->linkId == 0) return qErrInitialization;
  if (p->linkId != 0) return qErrConnection;
  // The creation finds the router's engine link from the copied spec and takes one
  // more use of it; a refused spec leaves this Link without an id.
  p->linkId = router.p->linkId;
  return p->connectHelper();
}

qErr Link::disconnect() {
  if (p->linkId == 0) return qErrNone;
  // The filter points at this record; it must not outlive our use of the link.
  p->releaseStreams(false);
  p->releasePacketLog();
  qLink_Destroy(&p->linkId);
  return qErrNone;
}

qErr Link::reset() {
  if (p->linkId != 0) qLink_Reset(p->linkId);
  return qErrNone;
}

bool Link::isConnected() const { return p->running(); }

qLinkStatus Link::getStatus() const { return p->linkId != 0 ? qLink_GetStatus(p->linkId) : kLinkStatusError; }

qErr Link::getModuleAddress(uint8* out) {
  if (out == nullptr) return qErrParam;
  *out = 0;
  // *out is already 0 here, so a failed call does not leave an old address behind.
  if (!p->running()) return qErrNotReady;
  bool debug = qDebugging_On(kLinkDebugLifecycle);
  if (debug) std::printf("getModuleAddress\n");
  // The length is 0; out merely fills the data argument.
  qPacket* request = qPacket_CreateWithData(kMagicRequestAddress, 0, out);
  if (request != nullptr) {
    qLink_PutPacket(p->linkId, request);
    qPacket_Destroy(&request);
  }
  if (debug) std::printf("getModuleAddress wait\n");
  qPacket* answer = qLink_AwaitFirst(p->linkId, MatchMagic, nullptr, kLinkReplyTimeoutMs);
  if (answer == nullptr) return qErrNotReady;
  *out = answer->address;
  qPacket_Destroy(&answer);
  return qErrNone;
}

qErr Link::enablePooledPackets(bool on) {
  if (p->linkId == 0) return qErrParam;
  // Callers see two results only: each engine error becomes qErrParam.
  return qLink_EnablePooledPackets(p->linkId, on ? 1 : 0) == qErrNone ? qErrNone : qErrParam;
}

// ---- packet log --------------------------------------------------------------------

namespace {

constexpr uint64 kLogIdleMs = 5;
const char kLogStartMark[] = "START";  // written with its terminating zero byte

// One log line: "<length> > " for a sent packet ("<" for any other type), then each
// byte as "0x%X " (raw for text), then CR LF. n bytes of out (room for kLogLineMax).
constexpr size_t kLogLineMax = 8 + qPACKETLOG_MAX_DATA * 5 + 2;
constexpr size_t kLogBatchLines = 16;
size_t sFormatLogLine(int32 type, uint32 length, const uint8* data, char* out) {
  int n =
      std::snprintf(out, kLogLineMax, "%d %s ", static_cast<int>(length), type == qPacketLogSent ? ">" : "<");
  size_t at = n > 0 ? static_cast<size_t>(n) : 0;
  static const char kHex[] = "0123456789ABCDEF";
  for (uint32 i = 0; i < length; ++i) {
    if (type == qPacketLogText) {
      out[at++] = static_cast<char>(data[i]);  // a zero byte too: it is part of the line
      continue;
    }
    // "0x%X ": formatted by hand, as the logger formats every byte it writes.
    out[at++] = '0';
    out[at++] = 'x';
    if (data[i] >= 0x10) out[at++] = kHex[data[i] >> 4];
    out[at++] = kHex[data[i] & 0xF];
    out[at++] = ' ';
  }
  out[at++] = '\r';
  out[at++] = '\n';
  return at;
}

}  // namespace

void Link::impl::readDebugBuffer(void* file, uint32 id) {
  // What the ring holds now goes out in one write, up to kLogBatchLines lines: under
  // heavy traffic the reader keeps up with one system call per batch, not per line.
  char text[kLogBatchLines * kLogLineMax];
  // Counts bytes, not lines: each line starts where the one before ended, and the buffer has room
  // for kLogBatchLines lines of full length.
  size_t n = 0;
  for (size_t lines = 0; lines < kLogBatchLines; ++lines) {
    uint8 entry[qPACKETLOG_MAX_DATA];
    int32 type = 0;
    // Goes in as the room in entry and is then used as the entry's size, so it is set again for
    // each read.
    uint32 length = sizeof entry;  // any entry the ring can hold fits
    if (qLink_PacketDebug_Read(id, &type, &length, entry) != qErrNone) break;
    n += sFormatLogLine(type, length, entry, text + n);
  }
  if (n == 0) {
    qTime_MSSleep(kLogIdleMs);  // empty, or no such link: never spin
    return;
  }
  qFile_Write(static_cast<qFile*>(file), reinterpret_cast<const uint8*>(text), n, nullptr);
}

namespace {

// The Link whose log reads each engine link's ring: a read takes the entry, so a second
// reader would steal from the first.
std::mutex logOwnersMutex;
std::map<qLinkRef, const Link::impl*> logOwners;

// Makes who the owner of the link's log; false when another Link owns it.
bool sClaimLog(qLinkRef id, const Link::impl* who) {
  std::lock_guard<std::mutex> lock(logOwnersMutex);
  auto [at, made] = logOwners.emplace(id, who);
  return made || at->second == who;
}

bool sOwnsLog(qLinkRef id, const Link::impl* who) {
  std::lock_guard<std::mutex> lock(logOwnersMutex);
  auto at = logOwners.find(id);
  return at != logOwners.end() && at->second == who;
}

void sDropLogClaim(qLinkRef id, const Link::impl* who) {
  std::lock_guard<std::mutex> lock(logOwnersMutex);
  auto at = logOwners.find(id);
  if (at != logOwners.end() && at->second == who) logOwners.erase(at);
}

}  // namespace

void Link::impl::releasePacketLog() {
  if (linkId == 0 || !sOwnsLog(linkId, this)) return;
  qLink_PacketDebug_Disable(linkId);
  qLogger_Disable(logger);
  sDropLogClaim(linkId, this);
}

qErr Link::enablePacketLog(const char* path) {
  if (p->linkId == 0) return qErrConfiguration;
  if (!sClaimLog(p->linkId, p)) return qErrBusy;  // another Link logs this engine link
  qErr err = qLink_PacketDebug_Enable(p->linkId);
  if (err != qErrNone) {
    sDropLogClaim(p->linkId, p);
    return err;
  }
  if (p->logger != nullptr && p->loggerLinkId != p->linkId)
    qLogger_Destroy(&p->logger);  // made for a link given back since
  if (p->logger == nullptr) {
    p->logger = qLogger_Create(p->linkId, impl::readDebugBuffer, path);
    p->loggerLinkId = p->linkId;
  }
  err = p->logger != nullptr ? qLogger_Enable(p->logger) : qErrResource;
  if (err != qErrNone) {
    qLink_PacketDebug_Disable(p->linkId);  // no reader: do not record
    sDropLogClaim(p->linkId, p);
    return err;
  }
  qLink_PacketDebug_Write(p->linkId, qPacketLogText, sizeof kLogStartMark, kLogStartMark);
  return qErrNone;
}

qErr Link::disablePacketLog() {
  if (p->linkId == 0) return qErrConfiguration;
  if (!sOwnsLog(p->linkId, p)) return qLogger_Disable(p->logger);  // another Link's log runs on
  qLink_PacketDebug_Disable(p->linkId);
  sDropLogClaim(p->linkId, p);
  return qLogger_Disable(p->logger);
}

qErr Link::sendPacket(uint8 address, uint8 command, uint8 length, const uint8* data) {
  if (!p->running()) return qErrConnection;
  // The command takes one of the packet's data bytes, which leaves one less than the maximum for
  // data.
  if (length > qPACKET_MAX_DATA - 1 || (length != 0 && data == nullptr)) return qErrParam;
  if (!sValidAddress(address)) return qErrPacket;
  uint8 bytes[qPACKET_MAX_DATA];
  bytes[0] = command;
  if (length != 0) std::memcpy(bytes + 1, data, length);
  qPacket* packet = qPacket_CreateWithData(address, static_cast<uint8>(length + 1), bytes);
  if (packet == nullptr) return qErrResource;
  qLink_PutPacket(p->linkId, packet);
  qPacket_Destroy(&packet);
  return qErrNone;
}

qErr Link::receivePacket(uint8 address, const uint8* match, uint8* length, uint8* out) {
  if (!p->running()) return qErrConnection;
  // *length is the number of bytes to match on the way in and the number received on the way out.
  // With 0, match may be null and the first valid packet is taken.
  if (length == nullptr || out == nullptr || *length > qPACKET_MAX_DATA || (*length != 0 && match == nullptr))
    return qErrParam;
  if (!sValidAddress(address)) return qErrPacket;
  CommandMatch want{*length, match};
  qPacket* packet = qLink_AwaitFirst(p->linkId, sCommandFilter, &want, kLinkReplyTimeoutMs);
  if (packet == nullptr) return qErrTimeout;
  uint8 n = packet->length <= qPACKET_MAX_DATA ? packet->length : uint8{qPACKET_MAX_DATA};
  std::memcpy(out, packet->data, n);
  *length = n;
  qPacket_Destroy(&packet);
  return qErrNone;
}

namespace {

// Waits until the send queue has room for more of a run; qErrTimeout when the link
// writes nothing for kSendStallMs.
qErr sAwaitSendRoom(qLinkRef id) {
  uint64 backlog = qLink_GetSendBacklog(id);
  uint64 stalled = 0;
  while (backlog >= kSendBacklogLimit) {
    if (stalled >= kSendStallMs) return qErrTimeout;
    qTime_MSSleep(kSendBacklogPauseMs);
    uint64 now = qLink_GetSendBacklog(id);
    stalled = now < backlog ? 0 : stalled + kSendBacklogPauseMs;
    backlog = now;
  }
  return qErrNone;
}

qErr sPut(qLinkRef id, uint8 address, const UEIWirePacket& wire) {
  qPacket* packet = qPacket_CreateWithData(address, wire.length, wire.data);
  if (packet == nullptr) return qErrResource;
  qErr err = qLink_PutPacket(id, packet);
  qPacket_Destroy(&packet);
  return err;
}

}  // namespace

qErr Link::sendUEI(uei request) {
  if (!p->running()) return qErrConnection;
  if (!sValidAddress(request.module)) return qErrPacket;
  if (request.valueType != ueiValueBytes) return sPut(p->linkId, request.module, ueiEncodeRequest(request));
  if (request.size != 0 && request.value.bytes == nullptr) return qErrParam;
  uint64 count = ueiBytesPacketCount(request.size);
  for (uint64 n = 0; n < count; ++n) {
    // Room is awaited before each packet, not once for the run. A failure midway returns with the
    // earlier packets already put, so the device may have the start of an array without its end.
    qErr err = sAwaitSendRoom(p->linkId);
    if (err == qErrNone) err = sPut(p->linkId, request.module, ueiEncodeBytesPacket(request, n));
    if (err != qErrNone) return err;
  }
  return qErrNone;
}

qErr Link::sendUEI(uei request, uint8 subindex) {
  if (!p->running()) return qErrConnection;
  if (!sValidAddress(request.module)) return qErrPacket;
  return sPut(p->linkId, request.module, ueiEncodeSubindexSet(request, subindex));
}

uint8 Link::sUEIFilter(const qPacket* packet, const void* ref) {
  // The record is the caller's own, handed in to be filled.
  auto* record = static_cast<uei*>(const_cast<void*>(ref));
  // The match comes first because decoding overwrites the record; a packet meant for another
  // request must leave it as it was.
  if (record == nullptr || !ueiReplyMatches(packet, *record)) return 0;
  ueiDecodeReply(packet, record);
  return 1;
}

qErr Link::receiveUEI(uint8 address, uint8 command, uint8 option, uint8 index, uei* reply) {
  return receiveUEI(address, command, option, index, reply, sUEIFilter);
}

// Command, option and index are unnamed because the filter takes them from the reply record, which
// the caller must have filled in before. The record's type and size also decide the time-out.
qErr Link::receiveUEI(uint8 address, uint8, uint8, uint8, uei* reply, qPacketFifoFilter filter) {
  if (!p->running()) return qErrConnection;
  if (!sValidAddress(address)) return qErrPacket;
  if (reply == nullptr || filter == nullptr) return qErrParam;
  uint64 timeoutMs = ueiReplyTimeoutMs(*reply);
  if (timeoutMs != kLinkReplyTimeoutMs && qDebugging_On(kLinkDebugLifecycle))
    std::printf("receiveUEI - Expanding timeout for large payload: %lu\n",
                static_cast<unsigned long>(timeoutMs));
  qPacket* packet = qLink_AwaitFirst(p->linkId, filter, reply, timeoutMs);
  if (packet == nullptr) return qErrTimeout;
  // The filter has already written the result into the record, so the packet is no longer needed.
  qPacket_Destroy(&packet);
  return qErrNone;
}

qErr Link::dropMatchingUEIPackets(uint8 address, uint8 command, uint8 option, uint8 index) {
  if (!p->running()) return qErrConnection;
  if (!sValidAddress(address)) return qErrPacket;
  uei record{};
  record.module = address;
  record.command = command;
  record.option = option;
  record.index = index;
  qLink_DrainPackets(p->linkId, sUEIFilter, &record);
  return qErrNone;
}

// ---- streams ----------------------------------------------------------------------------

namespace {

// Sends a command 93 request and waits for its answer; the device's error code, or 0.
qErr sStreamExchange(Link& link, uint8 module, uint8 option, uint8 answerOption, const uint32* selector,
                     uei* answer) {
  uei request{};
  request.module = module;
  request.command = kStreamCommand;
  request.option = option;
  // The request carries index 0 with its flag; the answer is matched on plain 0.
  request.index = kIndexFlag;
  request.valueType = ueiValueNone;
  if (selector != nullptr) {
    request.valueType = ueiValue32;
    request.value.u32 = *selector;
  }
  qErr err = link.sendUEI(request);
  if (err != qErrNone) return err;
  *answer = uei{};
  answer->module = module;
  answer->command = kStreamCommand;
  answer->option = answerOption;
  answer->index = 0;
  err = link.receiveUEI(module, kStreamCommand, answerOption, 0, answer);
  if (err != qErrNone) return err;
  if (answer->index & qUEI_INDEX_ERROR) return static_cast<qErr>(answer->value.raw[0]);
  return qErrNone;
}

}  // namespace

qErr Link::registerStreamCallback(uint8 module, uint8 command, uint8 option, uint8 index, bool enable,
                                  StreamCallback callback, void* ref) {
  if (module & 1) return qErrParam;
  uint64 key = createStreamKey(module, command, option, index, kAny);
  // Removes the keys of the request; the filter and thread follow the map.
  auto forget = [&] {
    {
      std::lock_guard<std::mutex> lock(p->streamMutex);
      for (uint64 k : filterActiveStreamKeys(module, command, option, index, kAny, false))
        p->streams.erase(k);
      if (!p->streams.empty()) return;
    }
    // Nothing left to deliver: no thread idles on.
    if (p->linkId != 0) p->installStreamFilter(false);
  };
  qErr err = qErrNone;
  {
    std::lock_guard<std::mutex> subscriptions(p->subscribeMutex);
    if (p->closing) return qErrConnection;  // a callback subscribing while we let go
    bool empty;
    {
      std::lock_guard<std::mutex> lock(p->streamMutex);
      if (enable) {
        StreamEntry& entry = p->streams[key];
        entry.key = key;
        entry.callback = std::move(callback);
        entry.ref = ref;
      } else {
        for (uint64 k : filterActiveStreamKeys(module, command, option, index, kAny, false))
          p->streams.erase(k);
      }
      empty = p->streams.empty();
    }
    err = p->installStreamFilter(!empty);
    if (err != qErrNone) {
      forget();
      return err;
    }
  }
  uint32 selector = sStreamSelector(module, command, option, index);
  uei answer{};
  err = sStreamExchange(*this, module, enable ? kStreamSubscribe : kStreamUnsubscribe,
                        enable ? kStreamSubscribeAck : kStreamUnsubscribeAck, &selector, &answer);
  if (err == qErrNone) return qErrNone;
  std::lock_guard<std::mutex> subscriptions(p->subscribeMutex);
  forget();
  return err;
}

qErr Link::enableStream(uint8 module, uint8 command, uint8 option, uint8 index, bool enable) {
  // An empty callback means that samples are cached but not delivered; otherwise this is the same
  // registration.
  return registerStreamCallback(module, command, option, index, enable, StreamCallback(), nullptr);
}

qErr Link::isLinkStreaming(uint8 module, uint8* out) {
  if (out == nullptr) return qErrParam;
  uei answer{};
  qErr err = sStreamExchange(*this, module, kStreamQuery, kStreamQueryAnswer, nullptr, &answer);
  if (err != qErrNone) return err;
  if (answer.index & qUEI_INDEX_ERROR) return qErrNone;  // error code 0: success, no answer
  if (answer.valueType != ueiValue8) return qErrSize;
  *out = answer.value.u8;
  return qErrNone;
}

qErr Link::getStreamValue(uint8 module, uint8 command, uint8 option, uint8 index, uint8 subindex,
                          uint32* out) {
  if (out == nullptr) return qErrParam;
  std::lock_guard<std::mutex> lock(p->streamMutex);
  auto it = p->streams.find(createStreamKey(module, command, option, index, subindex));
  // Being subscribed is not enough: a subscription is stored under subindex 0xFF, and the exact
  // key gets its entry with the first sample.
  if (it == p->streams.end()) return qErrNotFound;
  *out = it->second.value;
  // Reading uses up the fresh mark, so a second read before the next sample returns the same value
  // with qErrStreamStale.
  if (!it->second.fresh) return qErrStreamStale;
  it->second.fresh = 0;
  return qErrNone;
}

qErr Link::getStreamStatus(uint8 module, uint8 command, uint8 option, uint8 index, uint8 subindex,
                           StreamStatusEntry* entries, size_t capacity, size_t* count) {
  if (!p->running()) return qErrConnection;
  if (entries == nullptr || count == nullptr || capacity == 0) return qErrParam;
  *count = 0;
  std::lock_guard<std::mutex> lock(p->streamMutex);
  for (uint64 key : filterActiveStreamKeys(module, command, option, index, subindex, false)) {
    // A subscription with a wildcard is no single value, so only entries with exact fields are
    // listed.
    if (sIsSubscriptionKey(key)) continue;
    // More values than room: the first capacity entries and *count stay usable beside qErrSize.
    if (*count == capacity) return qErrSize;
    entries[(*count)++] = StreamStatusEntry{key, p->streams.at(key).value};
  }
  return qErrNone;
}

std::vector<uint64> Link::filterActiveStreamKeys(uint8 module, uint8 command, uint8 option, uint8 index,
                                                 uint8 subindex, bool lock) {
  // Callers that already hold streamMutex pass false, because one thread must not lock a
  // std::mutex twice.
  std::unique_lock<std::mutex> guard(p->streamMutex, std::defer_lock);
  if (lock) guard.lock();
  uint64 pattern = createStreamKey(module, command, option, index, subindex);
  std::vector<uint64> keys;
  for (const auto& [key, entry] : p->streams) {
    bool match = true;
    for (uint32 e = 0; e <= STREAM_KEY_SUBINDEX && match; ++e) {
      uint8 want = sField(pattern, e);
      // 0xFF is a wildcard only in the pattern asked for. A stored subscription to every option is
      // not found by asking for option 5, so unsubscribing option 5 leaves it in place.
      match = want == kAny || want == sField(key, e);
    }
    if (match) keys.push_back(key);
  }
  return keys;
}

uint8 Link::linkStreamFilter(const qPacket* packet, void* ref) {
  auto* self = static_cast<impl*>(ref);
  STREAM_PACKET type = STREAM_PACKET_NONE;
  if (self == nullptr || !getStreamPacketType(packet, &type)) return 0;
  uint8 subindex = 0;
  if (isSubindexType(type)) subindex = packet->data[4];
  uint64 key = createStreamKey(packet->address, packet->data[0], packet->data[1] & qUEI_OPTION_MASK,
                               packet->data[2] & qUEI_INDEX_MASK, subindex);
  uint32 value = 0;
  bool sample = getStreamSample(packet, nullptr, &value, nullptr) == qErrNone;

  std::lock_guard<std::mutex> lock(self->streamMutex);
  auto exact = self->streams.find(key);
  if (exact != self->streams.end()) {
    self->queueAsyncCallback(exact->second, packet);
    if (sample) {
      exact->second.value = value;
      exact->second.fresh = 1;
    }
  }
  bool wildcard = false;
  for (uint64 mask : kWildcardMasks) {
    auto it = self->streams.find(key | mask);
    if (it == self->streams.end()) continue;
    wildcard = true;
    self->queueAsyncCallback(it->second, packet);
  }
  if (exact == self->streams.end() && wildcard && sample && self->streams.size() < kLinkStreamMapLimit)
    self->streams.emplace(key, StreamEntry{key, 1, StreamCallback(), nullptr, value});
  // Not ours: another Link on this engine link may want it; the engine drops it when
  // nobody does.
  return exact != self->streams.end() || wildcard ? 1 : 0;
}

bool Link::getStreamPacketType(const qPacket* packet, STREAM_PACKET* type) {
  uint8 found = qUEI_StreamPacketType(packet);
  if (type != nullptr) *type = static_cast<STREAM_PACKET>(found);
  return found != 0;
}

bool Link::isStreamPacket(const qPacket* packet) {
  return qVALIDPACKET(packet) && packet->length <= qPACKET_MAX_DATA && qUEI_isStreamPacket(packet);
}

bool Link::isStreamSample(const qPacket* packet) {
  STREAM_PACKET type;
  if (!getStreamPacketType(packet, &type) || type == STREAM_PACKET_MULTI) return false;
  // For type 1 the table's 14 is three header bytes, the type, 8 bytes of timestamp, 1 of value
  // and the trailer; a subindex adds one. Type 4 has 0 in the table and so is not a sample.
  return packet->length == kSampleLength[type];
}

bool Link::isSubindexType(STREAM_PACKET type) {
  return type == STREAM_PACKET_U8_SUBINDEX || type == STREAM_PACKET_U16_SUBINDEX ||
         type == STREAM_PACKET_U32_SUBINDEX;
}

qErr Link::getStreamSample(const qPacket* packet, uint64* timestamp, uint32* value, uint8* subindex) {
  STREAM_PACKET type;
  if (!getStreamPacketType(packet, &type)) return qErrPacket;
  if (type == STREAM_PACKET_MULTI) return qErrSize;
  if (!isStreamSample(packet)) return qErrPacket;
  bool sub = isSubindexType(type);
  // The timestamp starts behind the type, or behind the subindex where there is one; the value
  // follows 8 bytes later.
  const uint8* at = packet->data + (sub ? 5 : 4);
  // The first word is the high half: words 1 and 2 give 0x0000000100000002.
  if (timestamp != nullptr) *timestamp = (uint64{qUEI_RetrieveInt(at)} << 32) | qUEI_RetrieveInt(at + 4);
  if (value != nullptr) {
    switch (type) {
      case STREAM_PACKET_U8:
      case STREAM_PACKET_U8_SUBINDEX: *value = at[8]; break;
      case STREAM_PACKET_U16:
      case STREAM_PACKET_U16_SUBINDEX: *value = qUEI_RetrieveShort(at + 8); break;
      default: *value = qUEI_RetrieveInt(at + 8); break;
    }
  }
  if (subindex != nullptr) *subindex = sub ? packet->data[4] : 0;
  return qErrNone;
}

uint64 Link::createStreamKey(uint8 module, uint8 command, uint8 option, uint8 index, uint8 subindex) {
  // Module 2, command 3, option 4, index 1 and subindex 5 give 0x0502030401. The wildcard masks
  // rely on this layout, so the two must change together.
  return (uint64{subindex} << 32) | (uint64{module} << 24) | (uint64{command} << 16) | (uint64{option} << 8) |
         uint64{index};
}

uint8 Link::getStreamKeyElement(uint64 key, STREAM_KEY element) {
  switch (element) {
    case STREAM_KEY_MODULE: return static_cast<uint8>(key >> 24);
    case STREAM_KEY_COMMAND: return static_cast<uint8>(key >> 16);
    case STREAM_KEY_OPTION: return static_cast<uint8>(key >> 8);
    case STREAM_KEY_INDEX: return static_cast<uint8>(key);
    case STREAM_KEY_SUBINDEX: return static_cast<uint8>(key >> 32);
    default: return 0;
  }
}

void Link::getTimestampParts(uint64 timestamp, uint32* high, uint32* low) {
  // Splits the value as getStreamSample joined it; a part that is not wanted may be null.
  if (high != nullptr) *high = static_cast<uint32>(timestamp >> 32);
  if (low != nullptr) *low = static_cast<uint32>(timestamp);
}

}  // namespace Quendrix::Vexilonix
