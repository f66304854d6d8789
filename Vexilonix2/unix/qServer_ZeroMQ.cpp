// The sharing server over CZMQ: a ROUTER for the clients; a broker actor that queues
// each client's requests, puts them on the USB link one at a time with the clients taking
// turns, and routes the replies, which the stream filter takes off the link for it along
// with the stream packets; a sync worker that puts the filter back after a reset of the
// link; and a discovery actor (the loopback multicast responder, or the messaging
// library's beacon).
#include <arpa/inet.h>
#include <czmq.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "qDebugging.h"
#include "qDiscovery.h"
#include "qDiscoveryInternal.h"
#include "qLinkManagerInternal.h"
#include "qMulticast.h"
#include "qServer.h"
#include "qServerBroker.h"
#include "qTime.h"
#include "qUEI.h"
#include "zBeaconInterface.h"

namespace {

constexpr uint32 kServerCheck = 0x53525652;
constexpr uint32 kDebugServer = 0x04;
constexpr uint32 kDebugLifecycle = 0x01;
constexpr uint32 kDebugDiscovery = 0x10;

constexpr int kPollMs = 1000;
// How often the worker looks whether a reset of the link took the stream filter away.
constexpr int kFilterCheckMs = 100;
// A subscriber that cannot be reached for this long has gone for good; before that it
// may come back on a new connection with the same identity.
constexpr uint64 kSubscriberGoneMs = 60000;
constexpr size_t kBatchBytes = 4096;
// A fill of 4065 or less stays in the buffer, which leaves at least 31 of the 4096 bytes free. The
// next stream packet with its two header bytes must fit in that space, since the filter copies it
// without testing the room.
constexpr size_t kBatchFlushAbove = 4065;
constexpr int kFlushSignal = 5;
constexpr uint64 kBeaconAnswerMs = 2000;
constexpr int kBeaconConfigureMs = 2000;
constexpr int kBeaconReceiveTimeoutMs = 100;
constexpr int kOffsetSearches = 50;
constexpr size_t kMagicSize = sizeof(uint32);
constexpr int kListeningWaitMs = 200;

}  // namespace

struct qServer {
  uint32 check = kServerCheck;
  qLinkRef linkId = 0;
  uint32 serial = 0;  // the USB entry's identifier
  std::atomic<uint8> model{0};
  std::atomic<uint8> moduleAddress{0};
  uint8 localOnly = 1;
  uint32 interface = 0;  // network byte order
  uint64 beaconStart = 0;
  uint8 beaconAnswering = 0;
  zactor_t* broker = nullptr;
  zactor_t* syncWorker = nullptr;
  zactor_t* discovery = nullptr;
  uint8 beaconMode = 0;
  uint16 port = 0;
  zsock_t* router = nullptr;
  zsock_t* streamConnected = nullptr;  // the stream filter's end
  zsock_t* streamBound = nullptr;      // the broker's end
  zsock_t* replyConnected = nullptr;   // the stream filter's end, for replies
  zsock_t* replyBound = nullptr;       // the broker's end
  // The request whose replies the filter takes off the link and hands to the broker
  // (0: none), and the command a UEI reply must name (-1: any packet).
  std::atomic<uint32> captureTag{0};
  std::atomic<int> captureCommand{-1};
  uint8 batch[kBatchBytes] = {};
  uint16 batchFill = 0;
  uint32 beaconHost = 0;        // network byte order
  char localEndpoint[64] = {};  // the ROUTER's in-process endpoint, "" when none
  uint64 filterFifo = 0;        // the receive FIFO the filter was installed with (worker's)
};

namespace {

bool sValid(const qServer* server) { return server != nullptr && server->check == kServerCheck; }

void sDebug(uint32 area, const char* text) {
  if (qDebugging_On(area)) std::printf("%s\n", text);
}

void _printVXPacket(const qPacket* packet) {
  if (!qDebugging_On(kDebugServer) || packet == nullptr) return;
  if (packet->length < 2) {
    std::printf("Weird Packet: Address: %d, Size: %d\n", packet->address, packet->length);
    return;
  }
  std::printf("Address: %d, Size: %d Data: ", packet->address, packet->length);
  for (uint8 i = 0; i < packet->length; ++i) std::printf("0x%X ", packet->data[i]);
  std::printf("\n");
}

// A frame holding exactly one packet in wire form; NULL for anything else.
qPacket* _zFrame_To_qPacket(const uint8* bytes, size_t size) {
  // The leading packet must cover the whole frame; extra bytes after it make the frame invalid.
  if (size == 0 || qServer_LeadingPacketSize(bytes, size) != size) return nullptr;
  return qPacket_CreateWithData(bytes[0], bytes[1], bytes + 2);
}

// Sends bytes as one frame without waiting; false (nothing kept) when it cannot go now.
bool sSendBytes(zsock_t* socket, const void* bytes, size_t size, int more = 0) {
  zframe_t* frame = zframe_new(bytes, size);
  if (frame == nullptr) return false;
  // A successful send takes the frame and clears the pointer. A failed one leaves it with the
  // caller, so it is destroyed here.
  if (zframe_send(&frame, socket, more | ZFRAME_DONTWAIT) == 0) return true;
  zframe_destroy(&frame);
  return false;
}

uint8 drainAll(const qPacket*, const void*) { return 1; }

linkSpec sDiscoveryAnswer(const qServer* server) {
  linkSpec spec;
  // The record is sent as raw bytes, so padding and unset fields are cleared first.
  std::memset(&spec, 0, sizeof spec);
  spec.type = QETHER;
  spec.serialNumber = server->serial;
  spec.model = server->model;
  spec.ipAddress = server->beaconHost;
  spec.port = server->port;
  return spec;
}

// ---- the stream filter (USB link's receive thread) ---------------------------------------

// A reply to the request the broker waits for goes straight to the broker, tagged with
// the request, so that a reply the broker has given up on is known as such.
bool sCaptureReply(qServer* server, const qPacket* packet) {
  uint32 tag = server->captureTag;
  // A UEI reply for another command is a late answer to an earlier request, and stays on
  // the link's receive FIFO, which is emptied before each request.
  if (tag == 0 || !qServer_Answers(packet, server->captureCommand)) return false;
  const qServerTaggedReply frame = qServer_TagReply(tag, packet);
  // The last reply ends the capture; later packets go to the receive FIFO.
  if (!qServer_AnnouncesMore(packet)) server->captureTag.compare_exchange_strong(tag, 0);
  sSendBytes(server->replyConnected, frame.bytes, frame.size);
  return true;
}

uint8 _streamingPacketFilter(const qPacket* packet, void* ref) {
  auto* server = static_cast<qServer*>(ref);
  bool stream = qUEI_isStreamPacket(packet);
  if (stream) {
    uint8* at = server->batch + server->batchFill;
    at[0] = packet->address;
    at[1] = packet->length;
    std::memcpy(at + 2, packet->data, packet->length);
    server->batchFill = static_cast<uint16>(server->batchFill + packet->length + 2);
  }
  bool heartbeat = packet->length == 2 && packet->data[0] == 0;
  if ((heartbeat && server->batchFill > 0) || server->batchFill > kBatchFlushAbove) {
    sSendBytes(server->streamConnected, server->batch, server->batchFill);
    server->batchFill = 0;
  }
  return stream || (!heartbeat && sCaptureReply(server, packet)) ? 1 : 0;
}

// ---- the broker ----------------------------------------------------------------------

using Identity = std::string;

struct Subscriber {
  Identity identity;
  uint64 goneSince = 0;  // 0: reachable at the last batch
};

struct BrokerState {
  qServer* server = nullptr;
  std::vector<Subscriber> subscribers;  // list A
  qServerBroker broker;
};

// Whether a wait that gave nothing ended the loop: the messaging library is going, or it
// caught Ctrl+C itself. Any other signal merely interrupted the wait.
bool sEnded(zpoller_t* poller) { return zpoller_terminated(poller) && (zsys_interrupted || errno != EINTR); }

Identity sIdentity(zframe_t* frame) {
  // Built from pointer and length because a ROUTER identity is binary and may contain zero bytes.
  return Identity(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame));
}

enum class Delivery { kSent, kGone, kBusy };

// [identity][bytes] through the ROUTER, which refuses identities it no longer knows.
Delivery sDeliver(zsock_t* router, const Identity& identity, const void* bytes, size_t size) {
  // The first part does not wait, so a client with a full queue costs the broker no time.
  // EHOSTUNREACH is reported because the router is set to mandatory; without that option, messages
  // to a departed client would vanish unnoticed.
  if (!sSendBytes(router, identity.data(), identity.size(), ZFRAME_MORE))
    return errno == EHOSTUNREACH ? Delivery::kGone : Delivery::kBusy;
  // The identity is out: the part that completes the message always goes.
  zframe_t* frame = zframe_new(bytes, size);
  if (frame == nullptr || zframe_send(&frame, router, 0) != 0) zframe_destroy(&frame);
  return Delivery::kSent;
}

void sBroadcastBatch(BrokerState& state) {
  zframe_t* batch = zframe_recv(state.server->streamBound);
  if (batch == nullptr) return;
  const uint64 now = qTime_GetMSTicks();
  auto& subscribers = state.subscribers;
  for (size_t i = 0; i < subscribers.size();) {
    Subscriber& s = subscribers[i];
    Delivery d = sDeliver(state.server->router, s.identity, zframe_data(batch), zframe_size(batch));
    if (d != Delivery::kGone) {
      s.goneSince = 0;
    } else if (s.goneSince == 0) {
      s.goneSince = now;
    } else if (now - s.goneSince > kSubscriberGoneMs) {
      subscribers.erase(subscribers.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    ++i;
  }
  zframe_destroy(&batch);
}

// Puts the job's packets on the link; true when the device now owes a reply.
bool sPutJob(qServer* server, const qServerJob& job) {
  // Whatever waits now answers a request that has been given up.
  qLink_DrainPackets(server->linkId, drainAll, nullptr);
  for (const std::string& wire : job.packets) {
    qPacket* packet = _zFrame_To_qPacket(reinterpret_cast<const uint8*>(wire.data()), wire.size());
    qErr put = packet != nullptr ? qLink_PutPacket(server->linkId, packet) : qErrParam;
    qPacket_Destroy(&packet);
    if (put != qErrNone) return false;
  }
  const std::string& lastWire = job.packets.back();
  qPacket* last = _zFrame_To_qPacket(reinterpret_cast<const uint8*>(lastWire.data()), lastWire.size());
  bool owed = qServer_IsResponseRequired(last, true);
  qPacket_Destroy(&last);
  return owed;
}

// The next client's oldest job to the device, the clients taking turns.
void sDispatch(BrokerState& state) {
  qServer* server = state.server;
  for (qServerNext next = state.broker.Next(); next.any; next = state.broker.Next()) {
    // The capture is armed before the request goes, so that no reply can come first.
    server->captureCommand = next.command;
    server->captureTag = next.tag;
    bool owed = sPutJob(server, next.job);
    if (!owed) server->captureTag = 0;
    state.broker.Started(owed, qTime_GetMSTicks());
  }
}

void sJobDone(BrokerState& state) {
  state.server->captureTag = 0;
  sDispatch(state);
}

// A reply the filter captured: to the client whose request it answers, unless the broker
// has given that request up.
void sCapturedReply(BrokerState& state) {
  qServer* server = state.server;
  zframe_t* frame = zframe_recv(server->replyBound);
  if (frame == nullptr) return;
  qServerRoute route = state.broker.Reply(zframe_data(frame), zframe_size(frame), qTime_GetMSTicks());
  if (route.deliver) sDeliver(server->router, route.client, route.reply, route.size);
  if (route.done) sJobDone(state);
  zframe_destroy(&frame);
}

void sGiveUpWhenDue(BrokerState& state) {
  if (!state.broker.GiveUpWhenDue(qTime_GetMSTicks())) return;
  sDebug(kDebugServer, "Failed to AWAIT packet");
  sJobDone(state);
}

void sClientPacket(BrokerState& state, const Identity& identity, const uint8* wire, size_t size) {
  qPacket* packet = _zFrame_To_qPacket(wire, size);
  if (packet == nullptr) return;
  _printVXPacket(packet);
  if (qServer_IsStreamEnable(packet)) {
    auto& subscribers = state.subscribers;
    auto known = std::find_if(subscribers.begin(), subscribers.end(),
                              [&](const Subscriber& s) { return s.identity == identity; });
    if (known == subscribers.end()) subscribers.push_back(Subscriber{identity, 0});
  }
  qPacket_Destroy(&packet);
  // A client with too many requests waiting is told that the device is busy instead.
  qServerOffer offer = state.broker.Take(identity, wire, size);
  if (offer.taken == qServerTake::kQueued) sDispatch(state);
  if (offer.busy.made) {
    uint8 reply[qPACKET_MAX_WIRE] = {offer.busy.packet.address, offer.busy.packet.length};
    std::memcpy(reply + 2, offer.busy.packet.data, offer.busy.packet.length);
    sDeliver(state.server->router, identity, reply, static_cast<size_t>(offer.busy.packet.length) + 2);
  }
}

// [identity][frame]: every whole packet the frame holds, in order; the rest is dropped.
void sClientMessage(BrokerState& state) {
  zmsg_t* message = zmsg_recv(state.server->router);
  if (message == nullptr) return;
  zframe_t* identityFrame = zmsg_first(message);
  zframe_t* frame = zmsg_next(message);
  if (identityFrame != nullptr && frame != nullptr) {
    Identity identity = sIdentity(identityFrame);
    const uint8* bytes = zframe_data(frame);
    size_t left = zframe_size(frame);
    // A size of 0 ends the loop: a 16-byte frame holding packets of 10 and 6 bytes takes two
    // passes. bytes points into the message, which therefore lives until the loop is done.
    while (size_t n = qServer_LeadingPacketSize(bytes, left)) {
      sClientPacket(state, identity, bytes, n);
      bytes += n;
      left -= n;
    }
  }
  zmsg_destroy(&message);
}

void sBeaconHeard(qServer* server) {
  // Received before the model is checked. An unread message would keep the socket ready and make
  // the broker's loop spin.
  zmsg_t* message = zmsg_recv(server->discovery);
  if (message == nullptr) return;
  if (server->model == 0) {
    sDebug(kDebugServer, "Discovery not allowed (beacon), model not set.");
    zmsg_destroy(&message);
    return;
  }
  zframe_t* sender = zmsg_first(message);
  zframe_t* content = zmsg_next(message);
  // The size is tested first so that the comparison stays inside the frame.
  bool request = sender != nullptr && content != nullptr && zframe_size(content) >= kBeaconWordSize &&
                 std::memcmp(zframe_data(content), kBeaconWord, kBeaconWordSize) == 0;
  // Requests heard while an answer is being published are served by that same beacon and do not
  // extend its time.
  if (request && server->beaconAnswering == 0) {
    linkSpec answer = sDiscoveryAnswer(server);
    zsock_send(server->discovery, "sbi", "PUBLISH", &answer, sizeof answer, kBeaconIntervalMs);
    server->beaconStart = qTime_GetMSTicks();
    server->beaconAnswering = 1;
  }
  zmsg_destroy(&message);
}

void sSilenceWhenDue(qServer* server) {
  // Published at tick 10000, the answer is silenced on the first pass after tick 12000. The broker
  // wakes at least once per second when idle, so that comes about a second later at most.
  if (server->beaconAnswering == 0 || qTime_GetMSTicks() - server->beaconStart <= kBeaconAnswerMs) return;
  zstr_sendx(server->discovery, "SILENCE", nullptr);
  server->beaconAnswering = 0;
  sDebug(kDebugServer, "Beacon silenced");
}

// False when the message ends the broker.
bool sPipeMessage(zsock_t* pipe, BrokerState& state) {
  zmsg_t* message = zmsg_recv(pipe);
  bool flush = message != nullptr && zmsg_signal(message) == kFlushSignal;
  zmsg_destroy(&message);
  if (flush) {
    sDebug(kDebugServer, "Flushing FIFO");
    state.broker.Flush();  // the job with the device finishes unheard
  }
  return flush;
}

void _serverWorker_broker(zsock_t* pipe, void* args) {
  auto* server = static_cast<qServer*>(args);
  server->beaconAnswering = 0;
  server->beaconStart = 0;
  BrokerState state;
  state.server = server;
  zpoller_t* poller = zpoller_new(pipe, server->replyBound, server->router, server->streamBound, nullptr);
  if (poller != nullptr && server->beaconMode == 1) zpoller_add(poller, server->discovery);
  zsock_signal(pipe, 0);
  if (poller == nullptr) return;
  bool running = true;
  while (running) {
    void* which = zpoller_wait(poller, state.broker.WaitMs(qTime_GetMSTicks()));
    if (which == server->streamBound) {
      sBroadcastBatch(state);
    } else if (which == server->replyBound) {
      sCapturedReply(state);
    } else if (which == server->router) {
      sClientMessage(state);
    } else if (which != nullptr && which == server->discovery) {
      sBeaconHeard(server);
    } else if (which == pipe) {
      running = sPipeMessage(pipe, state);
    } else if (sEnded(poller)) {
      running = false;
    }
    sGiveUpWhenDue(state);
    if (server->beaconMode == 1) sSilenceWhenDue(server);
  }
  server->captureTag = 0;
  zpoller_destroy(&poller);
}

// ---- the sync worker -------------------------------------------------------------------

// A reset of the link makes its FIFOs and its record again, without the filter: once the
// link runs again the filter goes back, and what queued meanwhile is thrown away.
void sKeepFilter(qServer* server) {
  qLinkEntry* entry = sLookupEntryByID(server->linkId);
  if (entry == nullptr || entry->link == nullptr) return;
  uint64 fifo = entry->link->inFromModule;
  if (fifo == server->filterFifo || qLink_GetStatus(server->linkId) != kLinkStatusRunning) return;
  if (qLink_InstallUserPacketFilter(server->linkId, _streamingPacketFilter, server) != qErrNone) return;
  server->filterFifo = fifo;
  qLink_DrainPackets(server->linkId, drainAll, nullptr);
}

// Keeps the stream filter, which also hands the replies to the broker, on the link.
void _serverWorker_syncCommands(zsock_t* pipe, void* args) {
  auto* server = static_cast<qServer*>(args);
  zpoller_t* poller = zpoller_new(pipe, nullptr);
  zsock_signal(pipe, 0);
  if (poller == nullptr) return;
  while (true) {
    void* which = zpoller_wait(poller, kFilterCheckMs);
    if (which == pipe || (which == nullptr && sEnded(poller))) break;
    sKeepFilter(server);
  }
  zpoller_destroy(&poller);
}

// ---- loopback multicast discovery ----------------------------------------------------

struct Responder {
  qMulticast* receiver = nullptr;
  qMulticast* sender = nullptr;
};

// The first free offset k: a receiver on 9850 + k, a sender to 9950 + k.
Responder sFindOffset() {
  const uint32 loopback = htonl(kLoopbackAddress);
  const uint32 group = htonl(kLoopbackGroup);
  Responder r;
  for (int search = 0; search < kOffsetSearches && r.sender == nullptr; ++search) {
    uint32 k = 0;
    for (; k < kLoopbackOffsets; ++k) {
      r.receiver = qMulticast_Create(loopback, group, static_cast<uint16>(kLoopbackRequestBase + k), false);
      if (r.receiver != nullptr) break;
    }
    // With all offsets taken, the last one is used for the sender and there is no receiver: the
    // responder then hears nothing and just waits for its end.
    if (k == kLoopbackOffsets) k = kLoopbackOffsets - 1;
    r.sender = qMulticast_Create(loopback, group, static_cast<uint16>(kLoopbackReplyBase + k), true);
    // Gives the port back, so that the next pass can claim the same offset again.
    if (r.sender == nullptr && r.receiver != nullptr) qMulticast_Destroy(&r.receiver);
  }
  return r;
}

void _serverWorker_multicastDiscovery(zsock_t* pipe, void* args) {
  auto* server = static_cast<qServer*>(args);
  Responder r = sFindOffset();
  zpoller_t* poller = zpoller_new(pipe, nullptr);
  zsock_signal(pipe, 0);
  while (poller != nullptr) {
    uint8 request[kMagicSize] = {};
    // Waits at most 1 s itself; without a receiver there is nothing to hear.
    int32 got = r.receiver != nullptr ? qMulticast_Receive(r.receiver, request, sizeof request) : -1;
    uint32 magic = 0;
    std::memcpy(&magic, request, sizeof magic);
    if (got == static_cast<int32>(kMagicSize) && magic == MULTICAST_MAGIC) {
      if (server->model == 0) {
        sDebug(kDebugServer, "Discovery not allowed (Multicast), model not set.");
      } else {
        linkSpec answer = sDiscoveryAnswer(server);
        qMulticast_Send(r.sender, &answer, sizeof answer);
      }
    }
    // The client waits 1 s for the answer: the pipe is looked at without waiting, so
    // the next request is heard at once.
    void* which = zpoller_wait(poller, r.receiver != nullptr ? 0 : kPollMs);
    if (which == pipe || (which == nullptr && sEnded(poller))) break;
  }
  zpoller_destroy(&poller);
  qMulticast_Destroy(&r.receiver);
  qMulticast_Destroy(&r.sender);
}

// ---- start ---------------------------------------------------------------------------

bool sMakeBeacon(qServer* server) {
  char text[16];
  if (qDiscovery_ConvertIPv4Interface(server->interface, text, sizeof text) == 0) return false;
  if (!zBeaconInterface_setAndLock(text)) return false;
  server->discovery = zactor_new(zbeacon, nullptr);
  zBeaconInterface_unlock();
  if (server->discovery == nullptr) return false;
  // Limits the wait for the CONFIGURE answer, so an actor that stays silent fails the start
  // instead of hanging it.
  zsock_set_rcvtimeo(server->discovery, kBeaconConfigureMs);
  zsock_send(server->discovery, "si", "CONFIGURE", static_cast<int>(kBeaconPort));
  char* host = zstr_recv(server->discovery);
  in_addr address{};
  bool configured = host != nullptr && inet_pton(AF_INET, host, &address) == 1;
  zstr_free(&host);
  // The actor stays in the record on failure and is released by qServer_Destroy.
  if (!configured) return false;
  server->beaconHost = address.s_addr;
  // Filters on the search word, so beacons that do not start with it, such as other servers'
  // records, do not wake the broker.
  zsock_send(server->discovery, "sb", "SUBSCRIBE", kBeaconWord, kBeaconWordSize);
  zsock_set_rcvtimeo(server->discovery, kBeaconReceiveTimeoutMs);
  server->beaconMode = 1;
  return true;
}

bool sChooseDiscovery(qServer* server) {
  uint32 interfaces[kMaxIPv4Interfaces];
  uint32 count = qDiscovery_GetIPv4Interfaces(interfaces, kMaxIPv4Interfaces);
  // Loopback discovery serves a local-only server and a machine without any IPv4 interface.
  // Otherwise a loopback or zero setting is replaced by the first interface found, and
  // qServer_GetInterface reports that address from then on.
  if (count == 0 || server->localOnly == 1) {
    server->beaconHost = htonl(kLoopbackAddress);
    server->beaconMode = 0;
    return true;  // the responder starts with the actors
  }
  if (server->interface == htonl(kLoopbackAddress) || server->interface == 0)
    server->interface = interfaces[0];
  return sMakeBeacon(server);
}

// A bound end and its connected end, inside the process: they never leave it, so they
// skip the network stack and the messaging library's I/O thread (names are never reused).
bool sMakePair(zsock_t* bound, zsock_t* connected, const char* role) {
  // Static and atomic, so servers started at the same time in one process get different names: the
  // first uses 0 and 1 for its two pairs, the next 2 and 3.
  static std::atomic<uint64> pairs{0};
  char endpoint[64];
  std::snprintf(endpoint, sizeof endpoint, "inproc://vx-server-%llu-%s",
                static_cast<unsigned long long>(pairs++), role);
  // zsock_bind returns the port for tcp endpoints and 0 for others, so 0 is success here, whereas
  // the router's bind needs a positive value.
  return zsock_bind(bound, "%s", endpoint) == 0 && zsock_connect(connected, "%s", endpoint) == 0;
}

// The servers of this process and their in-process endpoints, by address and port.
struct LocalServer {
  uint32 ipAddress;
  uint16 port;
  std::string endpoint;
};
std::mutex gLocalServersLock;
std::vector<LocalServer> gLocalServers;

// The process's own clients reach the ROUTER in-process, skipping the network stack and
// the messaging library's I/O threads; other processes come over TCP as before.
void sPublishLocal(qServer* server) {
  static std::atomic<uint64> routers{0};
  std::snprintf(server->localEndpoint, sizeof server->localEndpoint, "inproc://vx-server-router-%llu",
                static_cast<unsigned long long>(routers++));
  if (zsock_bind(server->router, "%s", server->localEndpoint) != 0) {
    server->localEndpoint[0] = '\0';
    return;
  }
  uint32 address = server->localOnly == 1 ? htonl(kLoopbackAddress) : server->interface;
  std::lock_guard<std::mutex> held(gLocalServersLock);
  gLocalServers.push_back(LocalServer{address, server->port, server->localEndpoint});
}

void sWithdrawLocal(qServer* server) {
  if (server->localEndpoint[0] == '\0') return;
  std::lock_guard<std::mutex> held(gLocalServersLock);
  for (auto it = gLocalServers.begin(); it != gLocalServers.end(); ++it) {
    if (it->endpoint != server->localEndpoint) continue;
    gLocalServers.erase(it);
    break;
  }
}

bool sBindRouter(qServer* server) {
  int got = -1;
  if (server->localOnly == 1) {
    got = zsock_bind(server->router, "tcp://127.0.0.1:*");
  } else {
    char text[16];
    if (qDiscovery_ConvertIPv4Interface(server->interface, text, sizeof text) != 0)
      got = zsock_bind(server->router, "tcp://%s:*", text);
  }
  if (got <= 0) return false;
  server->port = static_cast<uint16>(got);
  sPublishLocal(server);
  return true;
}

}  // namespace

// Only records the settings and copies the link's identifier; sockets and actors come with the
// start. NULL when the link is unknown or memory runs out.
qServer* qServer_Create(qLinkRef linkId, uint32 interface, bool localOnly) {
  qLinkEntry* entry = sLookupEntryByID(linkId);
  if (entry == nullptr) return nullptr;
  auto* server = new (std::nothrow) qServer;
  if (server == nullptr) return nullptr;
  server->linkId = linkId;
  server->serial = entry->identifier;
  server->interface = interface != 0 ? interface : htonl(kLoopbackAddress);
  server->localOnly = localOnly ? 1 : 0;
  return server;
}

qErr qServer_Start(qServer* server) {
  if (!sValid(server)) return qErrParam;
  server->router = zsock_new(ZMQ_ROUTER);
  server->replyConnected = zsock_new(ZMQ_DEALER);
  server->replyBound = zsock_new(ZMQ_DEALER);
  server->streamConnected = zsock_new(ZMQ_DEALER);
  server->streamBound = zsock_new(ZMQ_DEALER);
  if (server->router == nullptr || server->replyConnected == nullptr || server->replyBound == nullptr ||
      server->streamConnected == nullptr || server->streamBound == nullptr)
    return qErrResource;
  // Replies to a client that has gone fail at once instead of vanishing, so that the
  // broker can forget it.
  zsock_set_router_mandatory(server->router, 1);
  // A client that reconnects with its identity takes its old route over.
  zsock_set_router_handover(server->router, 1);
  bool ok = sChooseDiscovery(server) && sBindRouter(server) &&
            sMakePair(server->streamBound, server->streamConnected, "stream") &&
            sMakePair(server->replyBound, server->replyConnected, "reply");
  if (!ok) {
    sDebug(kDebugServer, "Could not find open port");
    return qErrResource;
  }
  if (server->beaconMode == 0) server->discovery = zactor_new(_serverWorker_multicastDiscovery, server);
  qLinkEntry* entry = sLookupEntryByID(server->linkId);
  if (entry == nullptr || entry->link == nullptr) return qErrResource;
  // Installed before the worker that keeps it installed.
  server->filterFifo = entry->link->inFromModule;
  if (qLink_InstallUserPacketFilter(server->linkId, _streamingPacketFilter, server) != qErrNone)
    return qErrResource;
  qLink_DrainPackets(server->linkId, drainAll, nullptr);
  server->broker = zactor_new(_serverWorker_broker, server);
  if (server->broker == nullptr) return qErrResource;
  server->syncWorker = zactor_new(_serverWorker_syncCommands, server);
  if (server->syncWorker == nullptr || server->discovery == nullptr) return qErrResource;
  if (qDebugging_On(kDebugLifecycle | kDebugDiscovery))
    std::printf("sharing server on port %u (%s discovery)\n", server->port,
                server->beaconMode == 1 ? "beacon" : "loopback");
  return qErrNone;
}

qErr qServer_Destroy(qServer** server) {
  if (server == nullptr || !sValid(*server)) return qErrParam;
  qServer* s = *server;
  sWithdrawLocal(s);
  // The worker, which puts the filter back after a reset, goes first; then the receive
  // thread stops touching the server, before anything else goes.
  zactor_destroy(&s->syncWorker);
  qLink_InstallUserPacketFilter(s->linkId, nullptr, nullptr);
  zactor_destroy(&s->broker);
  zactor_destroy(&s->discovery);
  zsock_destroy(&s->replyBound);
  zsock_destroy(&s->replyConnected);
  zsock_destroy(&s->streamBound);
  zsock_destroy(&s->streamConnected);
  zsock_destroy(&s->router);
  s->check = 0;
  delete s;
  *server = nullptr;
  return qErrNone;
}

// Gives 0 until a start has bound the router.
qErr qServer_GetPort(qServer* server, uint16* port) {
  if (!sValid(server) || port == nullptr) return qErrParam;
  *port = server->port;
  return qErrNone;
}

qErr qServer_GetInterface(qServer* server, uint32* interface) {
  if (!sValid(server) || interface == nullptr) return qErrParam;
  *interface = server->interface;
  return qErrNone;
}

qErr qServer_SetModuleAddress(qServer* server, uint8 address) {
  if (!sValid(server)) return qErrParam;
  server->moduleAddress = address;
  return qErrNone;
}

// While the model is 0, discovery requests get no answer. It is atomic because the discovery side
// reads it on another thread, and a change applies from the next request.
qErr qServer_SetModel(qServer* server, uint8 model) {
  if (!sValid(server)) return qErrParam;
  server->model = model;
  return qErrNone;
}

// Returns as soon as the signal is queued, so the broker may still route a few replies before it
// clears its list. Without a broker there is nothing to flush, and the result is still qErrNone.
qErr qServer_FlushFIFO(qServer* server) {
  if (!sValid(server)) return qErrParam;
  if (server->broker != nullptr) zsock_signal(server->broker, kFlushSignal);
  return qErrNone;
}

qServerLocalEndpoint qServer_LocalEndpoint(uint32 ipAddress, uint16 port) {
  qServerLocalEndpoint local{false, {}};
  std::lock_guard<std::mutex> held(gLocalServersLock);
  for (const LocalServer& server : gLocalServers) {
    if (server.ipAddress != ipAddress || server.port != port) continue;
    local.found = true;
    std::snprintf(local.endpoint, sizeof local.endpoint, "%s", server.endpoint.c_str());
    break;
  }
  return local;
}

// Tries a TCP connection without blocking and closes it again. The address is in network byte
// order, the port in host byte order.
bool qServer_IsListening(uint32 ipAddress, uint16 port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = ipAddress;
  bool listening = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  // The connection is still being made. The socket turns writable when the attempt has finished,
  // whether it succeeded or failed, so SO_ERROR has to tell which. No result within 200 ms counts
  // as not listening.
  if (!listening && errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    listening = poll(&waiting, 1, kListeningWaitMs) == 1 &&
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
  }
  close(fd);
  return listening;
}
