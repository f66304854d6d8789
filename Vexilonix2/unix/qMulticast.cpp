/*
 * Wraps one UDP socket joined to an IPv4 multicast group in a checked record that either sends or
 * receives. Creation turns the numeric addresses into resolver lists, then opens and configures
 * the socket from them; a failure at any step goes through the destroy function, so the caller
 * gets a complete record or NULL. Send and receive test the record's check value and its kind
 * before they touch the socket. The record owns the socket and the three address lists until it is
 * destroyed.
 */
#include "qMulticast.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qDebugging.h"

namespace {

constexpr uint32 kDebugMulticast = 0x08;
// Marks a live record: set at creation, cleared just before the memory is freed, and tested by the
// public calls that take a record.
constexpr uint32 kCheck = 0x4D434153;
constexpr uint32 kLoopback = 0x7F000001;  // host byte order
constexpr int kTimeToLive = 1;
constexpr int kReceiveTimeoutSeconds = 1;
constexpr int32 kFailed = -1;
constexpr int32 kNoRecord = -2;
constexpr int32 kWrongKind = -3;

}  // namespace

struct qMulticast {
  uint32 check;
  // -1 while there is no socket, because 0 is a valid descriptor and the destroy function closes
  // what is not negative.
  int fd;
  addrinfo* group;      // destination of sends
  addrinfo* bindTo;     // a receiver: any address with the port; a sender: the interface, port 0
  addrinfo* interface;  // the interface, port 0
  uint8 sender;
};

namespace {

void sDebug(const char* what, int err) {
  if (qDebugging_On(kDebugMulticast)) std::printf("qMulticast: %s: %s\n", what, std::strerror(err));
}

// Numeric host and port of a socket address, as a diagnostic line.
int sPrintAddress(const sockaddr* address, socklen_t length) {
  char host[NI_MAXHOST];
  char port[NI_MAXSERV];
  int err =
      getnameinfo(address, length, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
  if (err != 0) return err;
  if (std::strcmp(port, "0") == 0)
    std::printf("%s\n", host);
  else if (address->sa_family == AF_INET6)
    std::printf("[%s]:%s\n", host, port);
  else
    std::printf("%s:%s\n", host, port);
  return 0;
}

// The caller owns the returned list and frees it with freeaddrinfo. A NULL host together with
// passive gives the wildcard address, which a receiver binds to.
addrinfo* sResolveAddress(const char* host, const char* port, int family, bool passive) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  if (passive) hints.ai_flags = AI_PASSIVE;
  addrinfo* list = nullptr;
  int err = getaddrinfo(host, port, &hints, &list);
  if (err != 0) {
    if (qDebugging_On(kDebugMulticast)) std::printf("qMulticast: getaddrinfo: %s\n", gai_strerror(err));
    return nullptr;
  }
  return list;
}

// Valid only for an AF_INET address; its callers check the family first.
in_addr sIPv4(const addrinfo* address) {
  return reinterpret_cast<const sockaddr_in*>(address->ai_addr)->sin_addr;
}

int sSetReuse(int fd, int on) { return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on); }

int sJoinMulticastGroup(int fd, const addrinfo* group, const addrinfo* interface) {
  if (group->ai_family != AF_INET || interface->ai_family != AF_INET) return -1;
  ip_mreq request{};
  request.imr_multiaddr = sIPv4(group);
  request.imr_interface = sIPv4(interface);
  return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
}

int sSetSendInterface(int fd, const addrinfo* interface) {
  if (interface->ai_family != AF_INET) return -1;
  in_addr address = sIPv4(interface);
  return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &address, sizeof address);
}

int sSetMulticastTtl(int fd, const addrinfo* group) {
  if (group->ai_family != AF_INET) return -1;
  // A time-to-live of 1 keeps the datagrams from being forwarded by a router.
  unsigned char ttl = kTimeToLive;
  return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
}

int sSetReceiveTimeout(int fd, const addrinfo* group) {
  if (group->ai_family != AF_INET) return -1;
  // With this limit set, an idle recv fails with EAGAIN or EWOULDBLOCK after one second instead of
  // blocking indefinitely.
  timeval wait{kReceiveTimeoutSeconds, 0};
  return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

int sSetMulticastLoopBack(int fd, const addrinfo* group) {
  if (group->ai_family != AF_INET) return -1;
  // Without loopback, datagrams sent from this host would not reach group members on the same
  // host, and both ends of the loopback discovery live there.
  unsigned char on = 1;
  return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on);
}

qMulticast* sValid(qMulticast* m) { return m != nullptr && m->check == kCheck ? m : nullptr; }

// Runs the socket steps of a new record; false when one fails.
bool sSetUp(qMulticast* m) {
  m->fd = socket(m->group->ai_family, m->group->ai_socktype | SOCK_CLOEXEC, m->group->ai_protocol);
  if (m->fd < 0) return sDebug("socket", errno), false;
  // Has to come before bind. With reuse off, a second receiver on the port fails with EADDRINUSE,
  // and the search for a free offset depends on that.
  if (sSetReuse(m->fd, 0) != 0) return sDebug("address reuse", errno), false;
  // A sender is not bound here, so the system picks its local port at the first send. It can
  // therefore be made while a receiver holds the group's port.
  if (!m->sender && bind(m->fd, m->bindTo->ai_addr, m->bindTo->ai_addrlen) != 0) {
    // A port in use is the ordinary answer of a probe: no line for it.
    if (errno != EADDRINUSE) sDebug("bind", errno);
    return false;
  }
  if (sJoinMulticastGroup(m->fd, m->group, m->interface) != 0) return sDebug("join group", errno), false;
  if (sSetSendInterface(m->fd, m->interface) != 0) return sDebug("send interface", errno), false;
  if (sSetMulticastTtl(m->fd, m->group) != 0) return sDebug("time-to-live", errno), false;
  if (sSetReceiveTimeout(m->fd, m->group) != 0) return sDebug("receive time-out", errno), false;
  if (sSetMulticastLoopBack(m->fd, m->group) != 0) return sDebug("loopback", errno), false;
  if (qDebugging_On(kDebugMulticast)) sPrintAddress(m->group->ai_addr, m->group->ai_addrlen);
  return true;
}

}  // namespace

qMulticast* qMulticast_Create(uint32 interface, uint32 group, uint16 port, bool sender) {
  // Zeroed memory makes the three list pointers NULL, so the destroy function can tell at any
  // stage which of them were filled.
  auto* m = static_cast<qMulticast*>(std::calloc(1, sizeof(qMulticast)));
  if (m == nullptr) return nullptr;
  m->check = kCheck;
  m->fd = -1;
  m->sender = sender ? 1 : 0;
  if (interface == 0) interface = htonl(kLoopback);
  char groupText[INET_ADDRSTRLEN];
  char interfaceText[INET_ADDRSTRLEN];
  char portText[8];
  std::snprintf(portText, sizeof portText, "%u", static_cast<unsigned>(port));
  bool ok = inet_ntop(AF_INET, &group, groupText, sizeof groupText) != nullptr &&
            inet_ntop(AF_INET, &interface, interfaceText, sizeof interfaceText) != nullptr;
  if (ok) m->group = sResolveAddress(groupText, portText, AF_UNSPEC, false);
  if (m->group != nullptr) {
    // The interface and bind addresses are resolved in the family the group came back with, so all
    // three suit the one socket.
    int family = m->group->ai_family;
    m->bindTo = sender ? sResolveAddress(interfaceText, "0", family, false)
                       : sResolveAddress(nullptr, portText, family, true);
    m->interface = sResolveAddress(interfaceText, "0", family, false);
  }
  if (m->group == nullptr || m->bindTo == nullptr || m->interface == nullptr || !sSetUp(m)) {
    // Also sets m to NULL after releasing whatever was made so far.
    qMulticast_Destroy(&m);
    return nullptr;
  }
  return m;
}

int32 qMulticast_Send(qMulticast* m, const void* data, uint32 length) {
  if (sValid(m) == nullptr) return kNoRecord;
  if (!m->sender) return kWrongKind;
  ssize_t sent = sendto(m->fd, data, length, 0, m->group->ai_addr, m->group->ai_addrlen);
  if (sent < 0) {
    sDebug("send", errno);
    return kFailed;
  }
  return static_cast<int32>(sent);
}

int32 qMulticast_Receive(qMulticast* m, void* buffer, uint32 size) {
  if (sValid(m) == nullptr) return kNoRecord;
  if (m->sender) return kWrongKind;
  // The length of a cut datagram equals size, so a caller that must detect a longer one passes a
  // buffer one byte larger than it expects.
  ssize_t got = recv(m->fd, buffer, size, 0);
  if (got < 0) {
    // A time-out is the normal result of waiting for a silent peer and prints nothing, though it
    // returns -1 like a real error.
    if (errno != EAGAIN && errno != EWOULDBLOCK) sDebug("receive", errno);
    return kFailed;
  }
  return static_cast<int32>(got);
}

int32 qMulticast_Destroy(qMulticast** m) {
  if (m == nullptr || sValid(*m) == nullptr) return kNoRecord;
  qMulticast* record = *m;
  if (record->group != nullptr) freeaddrinfo(record->group);
  if (record->bindTo != nullptr) freeaddrinfo(record->bindTo);
  if (record->interface != nullptr) freeaddrinfo(record->interface);
  if (record->fd >= 0) close(record->fd);
  // Cleared while the memory is still owned; the caller's pointer is set to NULL afterwards, so a
  // second call with the same variable returns -2.
  record->check = 0;
  std::free(record);
  *m = nullptr;
  return 0;
}
