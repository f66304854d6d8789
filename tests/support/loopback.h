// TCP peers on 127.0.0.1 for tests and benchmarks: a listener on an ephemeral port
// and small helpers around its accepted sockets, and the bind to an ephemeral port they
// share with the test hosts (NetHosts). Every wait is bounded.
#ifndef VX_TEST_LOOPBACK_H
#define VX_TEST_LOOPBACK_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "StreamTest.h"

namespace vxtest {

// The loopback address in network byte order.
uint32_t LoopbackAddress();

// An IPv4 socket bound to an address on a port the kernel picks.
struct BoundSocket {
  int fd = -1;        // -1 when the socket could not be made or bound
  uint16_t port = 0;  // host order; 0 unless fd is open
};

// Makes a socket of type (SOCK_STREAM or SOCK_DGRAM, with flags such as SOCK_CLOEXEC)
// and binds it to hostOrderAddress, port 0, in the caller's network namespace.
BoundSocket BindEphemeral(int type, uint32_t hostOrderAddress);

class Listener {
 public:
  // Binds 127.0.0.1 on an ephemeral port and listens. With backlog 0 the accept queue
  // holds one connection; while it waits there the kernel drops further SYNs, so a
  // connect blocks until the queue has room again.
  explicit Listener(int backlog = 8);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }  // host order
  // Accepted socket, or -1 when no connection came within timeoutMs.
  int Accept(int timeoutMs);
  void Close();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// An ephemeral port on 127.0.0.1 on which nothing listens. It stays bound while the
// object lives, so connects to it are refused and no other process can take it.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  uint16_t port() const { return port_; }  // host order, 0 when none could be bound

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A blocking TCP socket connected to 127.0.0.1:port, or -1. A connect that meets
// itself (nothing listening, the same source port picked) counts as refused.
int ConnectLoopback(uint16_t port);

// Sends all bytes (blocking socket); false on failure.
bool SendAll(int fd, const void* data, size_t length);
// Receives exactly length bytes within timeoutMs; returns what came.
std::vector<uint8_t> ReceiveExactly(int fd, size_t length, int timeoutMs);
// Closes a socket so that the peer sees a reset instead of an orderly end.
void CloseWithReset(int fd);

// A socket stream connected to a fresh listener, with the accepted peer socket
// (closed at the end unless the test has set it to -1).
struct StreamConnection {
  StreamConnection();
  ~StreamConnection();
  StreamConnection(const StreamConnection&) = delete;
  StreamConnection& operator=(const StreamConnection&) = delete;
  bool ok() const { return stream != nullptr && peer >= 0; }

  Listener listener;
  StreamPtr stream;
  int peer = -1;
};

}  // namespace vxtest

#endif
