#include "loopback.h"

#include "qStreamsocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace vxtest {

uint32_t LoopbackAddress() { return htonl(INADDR_LOOPBACK); }

BoundSocket BindEphemeral(int type, uint32_t hostOrderAddress) {
  BoundSocket bound;
  const int fd = socket(AF_INET, type, 0);
  if (fd < 0) return bound;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(hostOrderAddress);
  socklen_t size = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    return bound;
  }
  bound.fd = fd;
  bound.port = ntohs(address.sin_port);
  return bound;
}

int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in self{};
  socklen_t size = sizeof self;
  // Without a listener, the kernel may pick the target port as the source port and connect the
  // socket to itself. Equal ports reveal that, and it counts as a failure.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&self), &size) != 0 || self.sin_port == address.sin_port) {
    close(fd);
    return -1;
  }
  return fd;
}

Listener::Listener(int backlog) {
  const BoundSocket bound = BindEphemeral(SOCK_STREAM, INADDR_LOOPBACK);
  fd_ = bound.fd;
  port_ = bound.port;
  if (fd_ >= 0 && listen(fd_, backlog) != 0) Close();
}

Listener::~Listener() { Close(); }

// The caller owns the returned descriptor and must close it.
int Listener::Accept(int timeoutMs) {
  if (fd_ < 0) return -1;
  pollfd entry{fd_, POLLIN, 0};
  if (poll(&entry, 1, timeoutMs) != 1) return -1;
  return accept(fd_, nullptr, nullptr);
}

void Listener::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

ClosedPort::ClosedPort() {
  const BoundSocket bound = BindEphemeral(SOCK_STREAM, INADDR_LOOPBACK);
  fd_ = bound.fd;
  port_ = bound.port;
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) close(fd_);
}

bool SendAll(int fd, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (length != 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
    // false result instead of a fatal SIGPIPE.
    const ssize_t sent = send(fd, bytes, length, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

StreamConnection::StreamConnection() {
  qStream* s = nullptr;
  if (!listener.ok()) return;
  if (qStream_CreateSocket(LoopbackAddress(), listener.port(), &s) != qErrNone) return;
  stream.reset(s);
  // The kernel completes connections from the listen backlog, so one thread can connect first and
  // accept afterwards.
  peer = listener.Accept(2000);
}

StreamConnection::~StreamConnection() {
  if (peer >= 0) close(peer);
}

std::vector<uint8_t> ReceiveExactly(int fd, size_t length, int timeoutMs) {
  std::vector<uint8_t> out;
  // The time-out covers the whole call, not each chunk, so a slow trickle of bytes cannot extend
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  uint8_t chunk[4096];
  while (out.size() < length) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(left.count())) != 1) break;
    // Never asks for more than is missing, so bytes beyond length stay in the socket for the next
    // call.
    const size_t want = length - out.size() < sizeof chunk ? length - out.size() : sizeof chunk;
    const ssize_t got = recv(fd, chunk, want, 0);
    if (got <= 0) break;
    out.insert(out.end(), chunk, chunk + got);
  }
  return out;
}

void CloseWithReset(int fd) {
  // Lingering for zero seconds makes close discard unsent data and send a reset instead of an
  // orderly end.
  linger resetOnClose{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose);
  close(fd);
}

}  // namespace vxtest
