// Discovery of sharing servers (QETHER): loopback multicast on this machine, or the
// messaging library's UDP beacon on a network interface.
#include "discover.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstdio>
#include <cstring>

#include "qDebugging.h"
#include "qDiscoveryInternal.h"
#include "qMulticast.h"
#include "zBeaconInterface.h"

namespace {

constexpr uint32 kDebugDiscovery = 0x10;
constexpr int kBeaconConfigureMs = 2000;  // the actor answers CONFIGURE at once; never wait for ever
constexpr size_t kTextSize = 16;          // "255.255.255.255" and its terminator

// Already in network byte order, so it can be compared directly with a record's ipAddress and a
// caller's interface.
uint32 sLoopback() { return htonl(kLoopbackAddress); }

// One offset of the loopback search: asks the server that holds listening port
// base + k, if any. False when the callback stopped the discovery.
bool sAskOffset(uint32 k, bool localMode, qDiscoveryCallback callback, void* ref, qDiscoveryTaken& taken,
                uint8& tally) {
  uint32 group = htonl(kLoopbackGroup);
  qMulticast* probe =
      qMulticast_Create(sLoopback(), group, static_cast<uint16>(kLoopbackRequestBase + k), false);
  if (probe != nullptr) {  // nobody holds the offset
    qMulticast_Destroy(&probe);
    return true;
  }
  qMulticast* replies =
      qMulticast_Create(sLoopback(), group, static_cast<uint16>(kLoopbackReplyBase + k), false);
  qMulticast* sender =
      qMulticast_Create(sLoopback(), group, static_cast<uint16>(kLoopbackRequestBase + k), true);
  bool goOn = true;
  uint32 magic = MULTICAST_MAGIC;
  if (replies != nullptr && sender != nullptr &&
      qMulticast_Send(sender, &magic, sizeof magic) == static_cast<int32>(sizeof magic)) {
    // One byte of room more than a record, so that a longer datagram is told apart.
    uint8 answer[sizeof(linkSpec) + 1] = {};
    int32 got = qMulticast_Receive(replies, answer, sizeof answer);
    const qServerAnswer judged = qDiscovery_JudgeServerAnswer(answer, got > 0 ? static_cast<size_t>(got) : 0,
                                                              localMode, sLoopback(), taken);
    if (judged.taken) {
      taken.remember(judged.spec);
      goOn = qDiscovery_Offer(callback, judged.spec, ref, tally);
    }
  }
  qMulticast_Destroy(&sender);
  qMulticast_Destroy(&replies);
  return goOn;
}

uint8 sFindLinkSpecsMulticast(bool localMode, qDiscoveryCallback callback, void* ref) {
  qDiscoveryTaken taken;
  uint8 tally = 0;
  for (uint32 k = 0; k < kLoopbackOffsets; ++k)
    if (!sAskOffset(k, localMode, callback, ref, taken, tally)) break;
  return tally;
}

// The beacon's content, when it is a server's record that this discovery takes.
qServerAnswer sTakeBeacon(zmsg_t* message, bool localMode, uint32 ownAddress, const qDiscoveryTaken& taken) {
  if (zmsg_size(message) < 2) return {{}, false};
  zframe_t* sender = zmsg_first(message);
  zframe_t* content = zmsg_next(message);
  if (sender == nullptr || content == nullptr) return {{}, false};
  return qDiscovery_JudgeServerAnswer(zframe_data(content), zframe_size(content), localMode, ownAddress,
                                      taken);
}

uint8 sFindLinkSpecsBeacon(bool localMode, qDiscoveryCallback callback, void* ref) {
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  if (beacon == nullptr) return 0;
  zsock_set_rcvtimeo(beacon, kBeaconConfigureMs);
  zsock_send(beacon, "si", "CONFIGURE", static_cast<int>(kBeaconPort));
  char* host = zstr_recv(beacon);
  uint32 ownAddress = 0;
  if (host == nullptr || inet_pton(AF_INET, host, &ownAddress) != 1) ownAddress = 0;
  if (qDebugging_On(kDebugDiscovery))
    std::printf("discovery: beacon host [%s]\n", host != nullptr ? host : "");
  zstr_free(&host);

  uint8 tally = 0;
  if (ownAddress != 0) {  // without an address the beacon has no interface to work on
    zsock_send(beacon, "sbi", "PUBLISH", kBeaconWord, kBeaconWordSize, kBeaconIntervalMs);
    zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
    zsock_set_rcvtimeo(beacon, kBeaconReceiveMs);
    qDiscoveryTaken taken;
    for (int i = 0; i < kBeaconReceives; ++i) {
      zmsg_t* message = zmsg_recv(beacon);
      if (message == nullptr) continue;
      const qServerAnswer judged = sTakeBeacon(message, localMode, ownAddress, taken);
      zmsg_destroy(&message);
      if (!judged.taken) continue;
      taken.remember(judged.spec);
      if (!qDiscovery_Offer(callback, judged.spec, ref, tally)) break;
    }
    zstr_sendx(beacon, "SILENCE", nullptr);
    zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
  }
  zactor_destroy(&beacon);
  return tally;
}

}  // namespace

uint8 _findLinkSpecs_beaconHelper(const char* interface, bool localMode, qDiscoveryCallback callback,
                                  void* ref) {
  // When the lock call fails, nothing is restored or unlocked; the two calls below belong to a
  // successful lock.
  if (callback == nullptr || !zBeaconInterface_backupSetAndLock(interface)) return 0;
  uint8 tally = sFindLinkSpecsBeacon(localMode, callback, ref);
  zBeaconInterface_restoreAndUnlock();
  return tally;
}

uint8 qDiscovery_Enumerate_qEtherModules(qDiscoveryCallback callback, void* ref, uint32 networkInterface) {
  if (callback == nullptr) return 0;
  uint32 interfaces[kMaxIPv4Interfaces];
  uint32 count = qDiscovery_GetIPv4Interfaces(interfaces, kMaxIPv4Interfaces);
  if (count == 0 || networkInterface == 0 || networkInterface == sLoopback())
    return sFindLinkSpecsMulticast(true, callback, ref);
  char text[kTextSize];
  if (qDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) == 0) return 0;
  return _findLinkSpecs_beaconHelper(text, false, callback, ref);
}

uint32 qDiscovery_GetIPv4Interfaces(uint32* addresses, uint32 max) {
  if (addresses == nullptr || max == 0) return 0;
  ziflist_t* list = ziflist_new();
  if (list == nullptr) return 0;
  uint32 stored = 0;
  // The room is tested before each step, so with max 1 the walk ends after the first stored
  // address. Entries whose text is not IPv4 are skipped and take no slot.
  for (const char* name = ziflist_first(list); name != nullptr && stored < max; name = ziflist_next(list)) {
    in_addr address{};
    const char* text = ziflist_address(list);
    if (text != nullptr && inet_pton(AF_INET, text, &address) == 1) addresses[stored++] = address.s_addr;
  }
  ziflist_destroy(&list);
  return stored;
}

uint32 qDiscovery_ConvertIPv4Interface(uint32 address, char* buffer, uint32 size) {
  if (buffer == nullptr || size < kTextSize) return 0;
  std::memset(buffer, 0, size);
  in_addr a{address};
  if (inet_ntop(AF_INET, &a, buffer, size) == nullptr) return 0;
  return static_cast<uint32>(std::strlen(buffer));
}
