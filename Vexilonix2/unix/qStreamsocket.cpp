#include "qStreamsocket.h"

#include "unix_poll.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <thread>

namespace {

constexpr uint32 kConnected = 0x1;
// One recv fills this much; the link engine then takes byte after byte from it.
constexpr size_t kReceiveBuffer = 4096;
constexpr int kWriteAttempts = 10;
constexpr auto kWriteRetryPause = std::chrono::milliseconds(60);
constexpr auto kClosePause = std::chrono::milliseconds(10);

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // SO_NOSIGPIPE is set on the socket instead
#endif

}  // namespace

struct qSocketStreamRecord {
  uint16 port = 0;
  sockaddr_in address{};
  int32 fd = -1;  // -1 while no socket is open
  uint32 flags = 0;
  uint16 check = 0;
  // Guards the descriptor, the flags, the counters below and the window's refill.
  // Never held across a connect, which may take as long as the kernel's connect
  // time-out: a reader must not wait for it.
  std::mutex lock;
  // A thread is making a new connection outside the lock: a reader finds no byte now,
  // a writer waits for the outcome.
  bool reconnecting = false;
  std::condition_variable reconnected;
  // Counts connections, so that a direction that lost an older one does not
  // replace the one the other direction has just made.
  uint32 generation = 0;
  // The current connection was closed by the peer: nothing more will come on it.
  std::atomic<bool> peerClosed{false};
  // Bytes received but not yet handed out; the stream reads from this cursor directly.
  uint8 rx[kReceiveBuffer];
  qStreamWindow rx_window{rx, rx};
};

namespace {

void sDiagnostic(int line, const char* message, int err) {
  std::printf("Error in File; %s on line; %d, %s: %d\n", __FILE__, line, message, err);
}
#define SOCKET_DIAGNOSTIC(message, err) sDiagnostic(__LINE__, (message), (err))

qSocketStreamRecord* sValid(void* ref) {
  auto* record = static_cast<qSocketStreamRecord*>(ref);
  return record != nullptr && record->check == qSOCKETSTREAM_CHECK ? record : nullptr;
}

bool sIsAgain(int err) { return err == EAGAIN || err == EWOULDBLOCK; }
bool sIsLostOnRecv(int err) { return err == ECONNRESET || err == ENOTCONN || err == ETIMEDOUT; }
bool sIsLostOnSend(int err) { return err == EPIPE || err == ECONNRESET || err == ENOTCONN; }
bool sIsConnected(const qSocketStreamRecord* record) { return (record->flags & kConnected) != 0; }

using Held = std::unique_lock<std::mutex>;

// Returns once no reconnect runs; the lock stays held.
void sAwaitReconnect(Held& held, qSocketStreamRecord* record) {
  record->reconnected.wait(held, [record] { return !record->reconnecting; });
}

// Clears the connected flag and closes the descriptor; the caller sleeps the close
// pause after letting the lock go.
qErr sCloseLocked(qSocketStreamRecord* record) {
  record->flags &= ~kConnected;
  qErr result = qErrNone;
  if (record->fd >= 0 && close(record->fd) != 0) {
    SOCKET_DIAGNOSTIC("close failed", errno);
    result = qErrIO;
  }
  record->fd = -1;
  return result;
}

// Options of a fresh connection, in this order; any failure is reported and ends it.
qErr sConfigure(int fd) {
  int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    const int err = errno;
    char text[100];
    std::snprintf(text, sizeof text, "setsockopt TCP_NODELAY failed: socket = %d, level = %d errno = %d", fd,
                  IPPROTO_TCP, err);
    SOCKET_DIAGNOSTIC(text, err);
    return qErrIO;
  }
  timeval noTimeout{};
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof noTimeout) != 0) {
    SOCKET_DIAGNOSTIC("setsockopt SO_RCVTIMEO failed", errno);
    return qErrIO;
  }
  linger resetOnClose{1, 0};
  if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose) != 0) {
    SOCKET_DIAGNOSTIC("setsockopt SO_LINGER failed", errno);
    return qErrIO;
  }
#ifdef SO_NOSIGPIPE
  setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  if (ioctl(fd, FIONBIO, &on) != 0) {
    SOCKET_DIAGNOSTIC("unable to ioctl socket for non-blocking", errno);
    return qErrIO;
  }
  return qErrNone;
}

struct Connection {
  int fd;  // -1 unless result is qErrNone
  qErr result;
};

// A new, configured connection to address; blocks until the connect is decided.
Connection sConnect(const sockaddr_in& address) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    SOCKET_DIAGNOSTIC("creating socket", errno);
    return {-1, qErrIO};
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int err = errno;
    close(fd);
    if (err == EAGAIN || err == ECONNRESET || err == ETIMEDOUT || err == ECONNREFUSED) {
      return {-1, qErrConnection};
    }
    SOCKET_DIAGNOSTIC("Unhandled socket connect error", err);
    return {-1, qErrIO};
  }
  if (sConfigure(fd) != qErrNone) {
    // A half-configured socket would block its reader: drop it.
    close(fd);
    return {-1, qErrIO};
  }
  return {fd, qErrNone};
}

// Replaces the connection; entered with the lock held and no reconnect running. The
// lock is let go across the close pause and the connect. Bytes of the old connection
// still in the window are dropped: they must not come ahead of the new one's.
qErr sRemake(Held& held, qSocketStreamRecord* record) {
  record->reconnecting = true;
  record->rx_window.end.store(record->rx, std::memory_order_relaxed);
  const bool wasOpen = record->fd >= 0;
  if (wasOpen) sCloseLocked(record);
  held.unlock();
  if (wasOpen) std::this_thread::sleep_for(kClosePause);
  const Connection made = sConnect(record->address);
  held.lock();
  if (made.result == qErrNone) {
    record->fd = made.fd;
    record->flags |= kConnected;
    ++record->generation;
    record->peerClosed = false;
  }
  record->reconnecting = false;
  record->reconnected.notify_all();
  return made.result;
}

enum class Side { kReader, kWriter };

// The connection of generation lost was found lost: reconnects, unless the other
// direction has replaced it already. A reader never waits for the other direction's
// reconnect (no byte now); a writer waits for its outcome.
qErr sReconnect(qSocketStreamRecord* record, uint32 lost, Side side) {
  Held held(record->lock);
  if (record->reconnecting && side == Side::kReader) return qErrNotReady;
  sAwaitReconnect(held, record);
  if (sIsConnected(record) && record->generation != lost) return qErrNone;
  return sRemake(held, record);
}

enum class Outcome { kBytes, kPeerClosed, kFailed, kNotConnected, kReconnecting };

struct Receipt {
  Outcome outcome;
  int err;  // errno of a failed recv
  uint32 generation;
};

// One recv into the window. Under the lock, so that a reconnect cannot replace the
// connection or drop the window between the recv and the refill.
Receipt sReceive(qSocketStreamRecord* record) {
  std::lock_guard<std::mutex> guard(record->lock);
  const uint32 generation = record->generation;
  if (!sIsConnected(record)) {
    return {record->reconnecting ? Outcome::kReconnecting : Outcome::kNotConnected, 0, generation};
  }
  const ssize_t received = recv(record->fd, record->rx, sizeof record->rx, 0);
  if (received < 0) return {Outcome::kFailed, errno, generation};
  if (received == 0) {
    // Marked under the lock: set after it, the mark could land on a connection the
    // writing thread has made in the meantime, and its reader would stop waiting on it.
    record->peerClosed = true;
    return {Outcome::kPeerClosed, 0, generation};
  }
  record->rx_window.next = record->rx;
  record->rx_window.end.store(record->rx + received, std::memory_order_relaxed);
  return {Outcome::kBytes, 0, generation};
}

// What a recv that did not fail gives the reader.
qErr sTake(qSocketStreamRecord* record, const Receipt& got, uint8* byte) {
  switch (got.outcome) {
    case Outcome::kBytes: return qStreamWindow_Take(&record->rx_window, byte) ? qErrNone : qErrNotReady;
    case Outcome::kNotConnected: return qErrConnection;
    case Outcome::kPeerClosed:    // nothing more will come on this connection
    case Outcome::kReconnecting:  // no byte now
    case Outcome::kFailed:        // the callers read a failed recv's errno first
      return qErrNotReady;
  }
  return qErrNotReady;
}

// The last recv, after a reconnect whose first recv failed.
qErr sReceiveLastTry(qSocketStreamRecord* record, uint8* byte) {
  const Receipt got = sReceive(record);
  if (got.outcome != Outcome::kFailed) return sTake(record, got, byte);
  if (sIsAgain(got.err)) return qErrEOF;
  if (sIsLostOnRecv(got.err)) return qErrNotReady;
  SOCKET_DIAGNOSTIC("Unknown error on recv of 1 byte", got.err);
  return qErrIO;
}

// The window is empty: one recv refills it. A lost connection is remade and asked once
// more.
qErr sRefill(qSocketStreamRecord* record, uint8* byte) {
  Receipt got = sReceive(record);
  if (got.outcome == Outcome::kFailed && sIsLostOnRecv(got.err)) {
    const qErr reconnect = sReconnect(record, got.generation, Side::kReader);
    if (reconnect != qErrNone) return reconnect;
    got = sReceive(record);
    if (got.outcome == Outcome::kFailed && !sIsAgain(got.err)) {
      SOCKET_DIAGNOSTIC("recv peeking bytes available failed after reset", got.err);
      return sReceiveLastTry(record, byte);
    }
  }
  if (got.outcome != Outcome::kFailed) return sTake(record, got, byte);
  if (sIsAgain(got.err)) return qErrNotReady;
  SOCKET_DIAGNOSTIC("Unhandled socket err on recv peek", got.err);
  return qErrConnection;
}

struct Sending {
  bool connected;
  ssize_t sent;
  int err;  // errno of a failed send
  uint32 generation;
};

// One send of the remaining bytes, after any reconnect that runs has ended.
Sending sSend(qSocketStreamRecord* record, const uint8* data, size_t length) {
  Held held(record->lock);
  sAwaitReconnect(held, record);
  if (!sIsConnected(record)) return {false, 0, 0, record->generation};
  const ssize_t sent = send(record->fd, data, length, kSendFlags);
  return {true, sent, sent < 0 ? errno : 0, record->generation};
}

bool sConnected(qSocketStreamRecord* record) {
  Held held(record->lock);
  sAwaitReconnect(held, record);
  return sIsConnected(record);
}

}  // namespace

qErr sSocketStreamReset(qSocketStreamRecord* record) {
  if (record == nullptr || record->check != qSOCKETSTREAM_CHECK) return qErrInitialization;
  Held held(record->lock);
  sAwaitReconnect(held, record);
  return sRemake(held, record);
}

qErr sSocketStreamClose(qSocketStreamRecord* record) {
  if (sValid(record) == nullptr) return qErrParam;
  qErr result = qErrNone;
  {
    Held held(record->lock);
    sAwaitReconnect(held, record);
    result = sCloseLocked(record);
  }
  std::this_thread::sleep_for(kClosePause);
  return result;
}

qErr qStream_CreateSocket(uint32 address, uint16 port, qStream** stream) {
  if (stream == nullptr) return qErrResource;
  *stream = nullptr;
  auto* record = new (std::nothrow) qSocketStreamRecord;
  if (record == nullptr) return qErrResource;
  record->port = port;
  record->address.sin_family = AF_INET;
  record->address.sin_port = htons(port);
  record->address.sin_addr.s_addr = address;
  record->check = qSOCKETSTREAM_CHECK;
  if (sSocketStreamReset(record) != qErrNone) {
    sSocketStreamAcceptDelete(record);
    return qErrResource;
  }
  qStream* created =
      qStream_Create(sSocketStreamGet, sSocketStreamPut, sSocketStreamWrite, sSocketStreamDelete, record);
  if (created == nullptr) {
    sSocketStreamDelete(record);
    return qErrResource;
  }
  created->waitReadable = sSocketStreamWaitReadable;
  created->window = &record->rx_window;
  created->quickWrite = 1;  // a send rarely waits: the kernel buffers it
  *stream = created;
  return qErrNone;
}

qErr sSocketStreamGet(uint8* byte, void* ref) {
  qSocketStreamRecord* record = sValid(ref);
  if (record == nullptr || byte == nullptr) return qErrParam;
  if (qStreamWindow_Take(&record->rx_window, byte)) return qErrNone;
  return sRefill(record, byte);
}

qErr sSocketStreamPut(const uint8* byte, void* ref) { return sSocketStreamWrite(byte, 1, ref); }

qErr sSocketStreamWrite(const uint8* data, size_t length, void* ref) {
  qSocketStreamRecord* record = sValid(ref);
  if (record == nullptr || (data == nullptr && length != 0)) return qErrParam;
  if (!sConnected(record)) return qErrConnection;
  int attempts = 0;
  while (length != 0) {
    const Sending sending = sSend(record, data, length);
    if (!sending.connected) return qErrConnection;
    if (sending.sent >= 0 && static_cast<size_t>(sending.sent) == length) return qErrNone;
    if (sending.sent > 0) {
      data += sending.sent;
      length -= static_cast<size_t>(sending.sent);
      attempts = 1;
    } else if (sIsAgain(sending.err)) {
      ++attempts;
    } else if (sIsLostOnSend(sending.err)) {
      const qErr reconnect = sReconnect(record, sending.generation, Side::kWriter);
      if (reconnect != qErrNone) return reconnect;
      ++attempts;
    } else {
      SOCKET_DIAGNOSTIC("Unhandled error occured on socket send", sending.err);
      ++attempts;
    }
    if (attempts >= kWriteAttempts) return qErrIO;
    std::this_thread::sleep_for(kWriteRetryPause);
  }
  return qErrNone;
}

qErr sSocketStreamDelete(void* ref) {
  // A record without the check word may not be ours: it is left alone.
  qSocketStreamRecord* record = sValid(ref);
  if (record == nullptr) return qErrIO;
  bool wasOpen = false;
  {
    std::lock_guard<std::mutex> guard(record->lock);
    wasOpen = record->fd >= 0;
    if (wasOpen) sCloseLocked(record);
  }
  if (wasOpen) std::this_thread::sleep_for(kClosePause);
  record->check = 0;
  delete record;
  return qErrNone;
}

qErr sSocketStreamAcceptDelete(void* ref) {
  qSocketStreamRecord* record = sValid(ref);
  if (record == nullptr) return qErrIO;
  record->check = 0;
  delete record;
  return qErrNone;
}

qErr sSocketStreamWaitReadable(void* ref, uint32 timeoutMs) {
  qSocketStreamRecord* record = sValid(ref);
  if (record == nullptr) return qErrParam;
  if (qStreamWindow_Holds(&record->rx_window)) return qErrNone;
  int fd = -1;
  {
    Held held(record->lock);
    if (record->reconnecting) {
      // The reconnect decides what the next read finds; wait for it as for a byte.
      const bool ended = record->reconnected.wait_for(held, std::chrono::milliseconds(timeoutMs),
                                                      [record] { return !record->reconnecting; });
      return ended ? qErrNone : qErrTimeout;
    }
    if (!sIsConnected(record)) return qErrNone;  // the read reports it
    fd = record->fd;
  }
  if (record->peerClosed) {
    // The closed connection stays readable for ever; waiting on it would spin.
    poll(nullptr, 0, unix_PollTimeout(timeoutMs));
    return qErrTimeout;
  }
  pollfd entry{fd, POLLIN, 0};
  const int ready = poll(&entry, 1, unix_PollTimeout(timeoutMs));
  if (ready > 0) return qErrNone;
  return qErrTimeout;
}
