// USB and TCP/IP enumeration, and the dispatch of qDiscovery_EnumerateModules.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <libusb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "Vexilonix-C.h"
#include "qDebugging.h"
#include "qDiscovery.h"
#include "qDiscoveryInternal.h"
#include "vxusb_driver.h"

namespace {

constexpr uint32 kDebugDiscovery = 0x10;
constexpr auto kQuietTime = std::chrono::milliseconds(kTCPIPQuietMs);
// Caps the whole reply loop, while kQuietTime caps a single wait for the next reply. A steady
// stream of replies therefore cannot keep the enumeration running past this bound.
constexpr auto kEnumerationBound = std::chrono::milliseconds(qDISCOVERY_TCPIP_BOUND_MS);

using Clock = std::chrono::steady_clock;

// ---- USB ------------------------------------------------------------------------------

// Offers one device of the list; false when the callback stopped the enumeration.
bool sOfferUSBDevice(libusb_device* device, qDiscoveryCallback callback, void* ref, uint8& tally) {
  libusb_device_descriptor descriptor{};
  // A device that cannot be read or opened, or is of another make, is passed over with true,
  // because false is reserved for a callback that wants no more devices.
  if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return true;
  if (!is_vexilonix_device(descriptor.idVendor, descriptor.idProduct)) return true;
  libusb_device_handle* handle = nullptr;
  if (libusb_open(device, &handle) != LIBUSB_SUCCESS) return true;
  bool goOn = true;
  char text[kUSBSerialBuffer] = {};
  if (libusb_get_device_descriptor(device, &descriptor) == LIBUSB_SUCCESS) {
    // A failed read comes back as a negative libusb code. It goes to the parser as the length, and
    // serial.valid then decides whether the device is offered.
    int length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber,
                                                    reinterpret_cast<unsigned char*>(text), sizeof text);
    qUSBSerial serial = qDiscovery_ParseUSBSerial(text, length);
    if (serial.valid)
      goOn = qDiscovery_Offer(callback, qDiscovery_USBCandidate(serial.serial, descriptor.idProduct), ref,
                              tally);
    else if (qDebugging_On(kDebugDiscovery))
      std::printf("discovery: USB device %04X without a usable serial number\n", descriptor.idProduct);
  }
  // Reached on every path once the open succeeded, also when the callback stopped the enumeration,
  // so no handle stays open when the device list is freed.
  libusb_close(handle);
  return goOn;
}

// The shared context must outlive the device list, which is released before returning.
uint8 sEnumerateUSB(qDiscoveryCallback callback, void* ref) {
  // Held over the callbacks too: they run while the list holds the devices.
  VexilonixLibusbUse use;
  libusb_context* context = use.context();
  if (context == nullptr) return 0;
  libusb_device** list = nullptr;
  ssize_t count = libusb_get_device_list(context, &list);
  // A negative count is a libusb error code. No list was handed out then, so there is nothing to
  // free.
  if (count < 0) return 0;
  uint8 tally = 0;
  for (ssize_t i = 0; i < count; ++i)
    if (!sOfferUSBDevice(list[i], callback, ref, tally)) break;
  // The 1 also drops the reference the list holds on each device. Leaving the loop early still
  // comes through here.
  libusb_free_device_list(list, 1);
  return tally;
}

// ---- TCP/IP ---------------------------------------------------------------------------

sockaddr_in sIPv4Address(uint32 address, uint16 port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // The address is stored as given and must already be in network byte order, unlike the port,
  // which is converted above.
  a.sin_addr.s_addr = address;
  return a;
}

// Prints the step's failure, closes the socket; always -1.
int sFailListener(int fd, const char* message) {
  // Must come before close, which may overwrite the errno that perror reports.
  std::perror(message);
  if (fd >= 0) close(fd);
  return -1;
}

// The socket that collects replies on 9889, or -1.
int sOpenListener() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sFailListener(fd, "Failed to create listener socket");
  int on = 1;
  // Has to be set before bind, since it affects whether the bind is accepted.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return sFailListener(fd, "Failed to setup address for re-use");
  sockaddr_in any = sIPv4Address(htonl(INADDR_ANY), kTCPIPReplyPort);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    return sFailListener(fd, "Failed to bind to listener socket");
  // timeval wants whole seconds and the rest in microseconds: 1500 ms would become 1 s and 500000
  // us.
  timeval quiet{static_cast<time_t>(kTCPIPQuietMs / 1000),
                static_cast<suseconds_t>(kTCPIPQuietMs % 1000 * 1000)};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet) != 0)
    return sFailListener(fd, "Failed to set timeout");
  return fd;
}

void sCloseSocket(int fd) {
  if (close(fd) != 0) std::perror("Failed to close socket");
}

// One request out of the interface with that address (network byte order; 0: the
// default interface). True when it was sent.
bool sSendRequest(uint32 interfaceAddress) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("Failed to create listener socket");
    return false;
  }
  bool sent = false;
  int on = 1;
  in_addr interface { interfaceAddress };
  // The constants are in host order, so the group is converted here, while interfaceAddress
  // arrives in network order and is used as it is.
  sockaddr_in group = sIPv4Address(htonl(kTCPIPGroup), kTCPIPRequestPort);
  std::array<uint8, kTCPIPRequestSize> request = qDiscovery_TCPIPRequest();
  // Each step runs only when the one before it succeeded, and sent turns true only after the full
  // request was accepted. Every outcome falls through to the close below.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    std::perror("Failed to setup address for re-use");
  else if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &interface, sizeof interface) != 0)
    std::perror("Failed to set the local interface for multicast");
  else if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group) !=
           static_cast<ssize_t>(request.size()))
    std::perror("Failed to multicast discovery package");
  else
    sent = true;
  if (close(fd) != 0) {
    std::perror("Failed to close socket");
    sent = false;
  }
  return sent;
}

// A request on every IPv4 interface but the loopback; true when at least one went out.
bool sTCPIPMultiCast() {
  ifaddrs* interfaces = nullptr;
  // Without an interface list, one request still goes out through the default interface.
  if (getifaddrs(&interfaces) != 0) return sSendRequest(0);
  bool any = false;
  for (ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
    // ifa_addr is null for an interface without an address, so it is tested before the family is
    // read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    uint32 address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    // s_addr is in network order, hence htonl on the constants. The loopback test matches exactly
    // 127.0.0.1.
    if (address == htonl(INADDR_ANY) || address == htonl(INADDR_LOOPBACK)) continue;
    // A failure on one interface does not keep the others from being tried. The list has an entry
    // per address, so an interface with two IPv4 addresses sends two requests.
    if (sSendRequest(address)) any = true;
  }
  freeifaddrs(interfaces);
  return any;
}

// Waits for the next reply until the quiet time or the enumeration's bound runs out.
bool sAwaitReply(int fd, Clock::time_point deadline) {
  for (;;) {
    // Read again after each interrupted poll, so that signals cannot push the wait past the
    // deadline.
    auto now = Clock::now();
    if (now >= deadline) return false;
    // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and end the wait
    // before the deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    pollfd ready{fd, POLLIN, 0};
    // The shorter limit wins: with 30 ms left and a quiet time of 100 ms, poll waits 30 ms.
    int n = poll(&ready, 1, static_cast<int>(std::min(left, kQuietTime).count()));
    if (n > 0) return true;
    // Zero means nothing arrived in time. Of the failures, only an interrupting signal leads to
    // another round.
    if (n == 0 || errno != EINTR) return false;
  }
}

uint8 sEnumerateTCPIP(qDiscoveryCallback callback, void* ref) {
  // Opened before the requests go out, so that a quick reply is queued on the socket instead of
  // being lost.
  int listener = sOpenListener();
  bool sent = sTCPIPMultiCast();
  if (listener < 0) return 0;
  if (!sent) {
    sCloseSocket(listener);
    return 0;
  }
  // The bound starts once all requests are sent, so the time spent sending does not shorten the
  // collecting.
  auto deadline = Clock::now() + kEnumerationBound;
  uint8 tally = 0;
  uint8 reply[kTCPIPReplySize];
  while (sAwaitReply(listener, deadline)) {
    // A short reply must not carry bytes of the one before it.
    std::memset(reply, 0, sizeof reply);
    // Set after the clearing, so a reply of 12 bytes or fewer leaves 0xFF here rather than 0.
    reply[12] = 0xFF;
    sockaddr_in from;
    std::memset(&from, 0, sizeof from);
    socklen_t fromLength = sizeof from;
    // poll may announce a datagram that the kernel then drops, for example over a bad checksum.
    // MSG_DONTWAIT turns that into EAGAIN instead of a block beyond the deadline. A datagram
    // longer than the buffer is cut to its size.
    ssize_t got = recvfrom(listener, reply, sizeof reply, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &fromLength);
    if (got < 0) {
      // Nothing was received, so the loop waits again under the same deadline. Other errors end
      // the collecting but keep the tally so far.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    linkSpec candidate = qDiscovery_TCPIPCandidate(reply, static_cast<size_t>(got), from.sin_addr.s_addr);
    if (!qDiscovery_Offer(callback, candidate, ref, tally)) break;
  }
  sCloseSocket(listener);
  return tally;
}

}  // namespace

uint8 qDiscovery_EnumerateModules(linkType type, qDiscoveryCallback callback, void* ref,
                                  uint32 networkInterface) {
  // Checked before the dispatch, so no socket or USB context is opened without a receiver. Zero
  // also stands for an unknown link type and for a failed start. networkInterface matters to
  // QETHER alone.
  if (callback == nullptr) return 0;
  switch (type) {
    case USB: return sEnumerateUSB(callback, ref);
    case TCPIP: return sEnumerateTCPIP(callback, ref);
    case QETHER: return qDiscovery_Enumerate_qEtherModules(callback, ref, networkInterface);
    default: return 0;
  }
}
