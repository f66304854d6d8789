/*
 * Plays two kinds of discovery peer. The responder owns two sockets and a thread: the constructor
 * prepares the sockets and starts the thread only if each step worked, and the thread answers
 * matching requests until the destructor stops it. The beacon hands its publishing to a CZMQ
 * actor, which is kept only when its configuration succeeded.
 */
#include "SharingPeers.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vxtest {
namespace {

constexpr uint32_t kGroup = 0xE0000007;  // 224.0.0.7
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint16_t kRequestBase = 9850;
constexpr uint16_t kReplyBase = 9950;
constexpr uint8_t kMagic[4] = {0xBA, 0xDC, 0xCD, 0xAB};
constexpr int kReceiveWaitMs = 100;
constexpr int kBeaconPort = 8585;
constexpr int kBeaconIntervalMs = 100;
constexpr int kConfigureWaitMs = 2000;

void sPutLittle(Bytes& image, size_t at, uint32_t value) {
  // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Reads errno, so it must run directly after the failing call.
std::string sFailure(const char* step) {
  return std::string("loopback responder: ") + step + ": " + std::strerror(errno);
}

}  // namespace

Bytes ServerRecord(uint32_t serial, uint32_t model, uint32_t ipAddress, uint16_t port) {
  Bytes image(128, 0);
  sPutLittle(image, 0, 4);
  sPutLittle(image, 4, serial);
  sPutLittle(image, 20, model);
  // The address is the one big-endian field: 0x0AD50001 becomes 0A D5 00 01, while port 9850
  // (0x267A) becomes 7A 26 00 00.
  for (int i = 0; i < 4; ++i)
    image[24 + i] = static_cast<uint8_t>(ipAddress >> (8 * (3 - i)));  // first octet first
  sPutLittle(image, 28, port);
  return image;
}

LoopbackResponder::LoopbackResponder(uint32_t k, Bytes record, int repeats)
    : k_(k), record_(std::move(record)), repeats_(repeats) {
  listenFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sendFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(static_cast<uint16_t>(kRequestBase + k_));
  ip_mreq join{};
  join.imr_multiaddr.s_addr = htonl(kGroup);
  join.imr_interface.s_addr = htonl(kLoopback);
  in_addr loopback{htonl(kLoopback)};
  unsigned char one = 1;
  timeval wait{0, kReceiveWaitMs * 1000};
  // The chain stops at the first failure, so error_ names that step.
  if (listenFd_ < 0 || sendFd_ < 0)
    error_ = sFailure("socket");
  else if (bind(listenFd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    error_ = sFailure("bind");
  else if (setsockopt(listenFd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
    error_ = sFailure("join");
  else if (setsockopt(listenFd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0)
    error_ = sFailure("receive time-out");
  else if (setsockopt(sendFd_, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback) != 0 ||
           setsockopt(sendFd_, IPPROTO_IP, IP_MULTICAST_TTL, &one, sizeof one) != 0 ||
           setsockopt(sendFd_, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) != 0)
    error_ = sFailure("send options");
  // Started last, since run uses the sockets and members set up above.
  if (ok()) thread_ = std::thread([this] { run(); });
}

LoopbackResponder::~LoopbackResponder() {
  // The thread must end before the descriptors it uses are closed. The receive time-out lets it
  // notice stop_ within about 100 ms when idle.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
  if (sendFd_ >= 0) close(sendFd_);
}

void LoopbackResponder::run() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(kReplyBase + k_));
  to.sin_addr.s_addr = htonl(kGroup);
  while (!stop_) {
    uint8_t request[16];
    ssize_t got = recv(listenFd_, request, sizeof request, 0);
    // A time-out gives -1 and loops back to check stop_. The buffer is larger than a request so
    // that a 5-byte datagram shows its real length instead of being cut to a matching 4.
    if (got != sizeof kMagic || std::memcmp(request, kMagic, sizeof kMagic) != 0) continue;
    ++requests_;
    for (int i = 0; i < repeats_; ++i)
      if (sendto(sendFd_, record_.data(), record_.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        break;
  }
}

TestBeacon::TestBeacon(const std::string& interface, const Bytes& content) {
  // This setting is process-wide and must precede CONFIGURE, when the beacon picks its interface.
  zsys_set_interface(interface.c_str());
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  if (beacon == nullptr) return;
  // Bounds the wait for the host name; on a time-out zstr_recv returns null.
  zsock_set_rcvtimeo(beacon, kConfigureWaitMs);
  zsock_send(beacon, "si", "CONFIGURE", kBeaconPort);
  char* host = zstr_recv(beacon);
  if (host == nullptr || *host == '\0') {
    zstr_free(&host);
    zactor_destroy(&beacon);
    return;
  }
  host_ = host;
  zstr_free(&host);
  zsock_send(beacon, "sbi", "PUBLISH", content.data(), content.size(), kBeaconIntervalMs);
  // Set last, so ok() stays false on the early returns, which destroy the actor themselves.
  beacon_ = beacon;
}

TestBeacon::~TestBeacon() {
  auto* beacon = static_cast<zactor_t*>(beacon_);
  if (beacon == nullptr) return;
  zstr_sendx(beacon, "SILENCE", nullptr);
  zactor_destroy(&beacon);
}

}  // namespace vxtest
