#include "qStreamsocket.h"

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
#include <climits>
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
  // Reconnecting and closing replace the descriptor that both directions use.
  std::mutex lock;
  // Counts connections, so that a direction that lost an older one does not
  // replace the one the other direction has just made.
  uint32 generation = 0;
  // The current connection was closed by the peer: nothing more will come on it.
  std::atomic<bool> peerClosed{false};
  // Bytes received but not yet handed out; touched by the reading thread only.
  // The stream reads from this cursor directly.
  qStreamWindow rx_window{nullptr, nullptr};
  uint8 rx[kReceiveBuffer];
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

qErr sCloseLocked(qSocketStreamRecord* record) {
  record->flags &= ~kConnected;
  qErr result = qErrNone;
  if (record->fd >= 0 && close(record->fd) != 0) {
    SOCKET_DIAGNOSTIC("close failed", errno);
    result = qErrIO;
  }
  record->fd = -1;
  std::this_thread::sleep_for(kClosePause);
  return result;
}

// Options of a fresh connection, in this order; any failure is reported and ends it.
qErr sConfigure(int fd) {
  int on = 1;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    const int err = errno;
    char text[100];
    std::snprintf(text, sizeof text,
                  "setsockopt TCP_NODELAY failed: socket = %d, level = %d errno = %d", fd,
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

qErr sResetLocked(qSocketStreamRecord* record) {
  if (record->fd >= 0) sCloseLocked(record);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    SOCKET_DIAGNOSTIC("creating socket", errno);
    return qErrIO;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&record->address), sizeof record->address) !=
      0) {
    const int err = errno;
    close(fd);
    if (err == EAGAIN || err == ECONNRESET || err == ETIMEDOUT || err == ECONNREFUSED) {
      return qErrConnection;
    }
    SOCKET_DIAGNOSTIC("Unhandled socket connect error", err);
    return qErrIO;
  }
  record->fd = fd;
  record->flags |= kConnected;
  ++record->generation;
  record->peerClosed = false;
  if (sConfigure(fd) != qErrNone) {
    // A half-configured socket would block its reader: drop it.
    sCloseLocked(record);
    return qErrIO;
  }
  return qErrNone;
}

// The connection of generation was lost: clears the connected flag and reconnects,
// unless the other direction has already replaced it. One lock hold, so that the
// other direction waits for the outcome instead of finding no connection.
qErr sReconnect(qSocketStreamRecord* record, uint32 generation) {
  std::lock_guard<std::mutex> guard(record->lock);
  if ((record->flags & kConnected) != 0 && record->generation != generation) return qErrNone;
  record->flags &= ~kConnected;
  return sResetLocked(record);
}

// One recv into the record's buffer; false when the record is not connected.
bool sReceive(qSocketStreamRecord* record, ssize_t* received, int* err, uint32* generation) {
  std::lock_guard<std::mutex> guard(record->lock);
  if ((record->flags & kConnected) == 0) return false;
  *received = recv(record->fd, record->rx, sizeof record->rx, 0);
  *err = *received < 0 ? errno : 0;
  *generation = record->generation;
  // Marked under the lock: set after it, the mark could land on a connection the
  // writing thread has made in the meantime, and its reader would stop waiting on it.
  if (*received == 0) record->peerClosed = true;
  return true;
}

// One recv; true with *result set when it decides the get (a byte, a closed peer,
// no connection), else false with the recv's errno in *err.
bool sTryReceive(qSocketStreamRecord* record, uint8* byte, qErr* result, int* err,
                 uint32* generation) {
  ssize_t received = 0;
  *err = 0;
  if (!sReceive(record, &received, err, generation)) {
    *result = qErrConnection;
    return true;
  }
  if (received > 0) {
    record->rx_window.next = record->rx + 1;
    record->rx_window.end = record->rx + received;
    *byte = record->rx[0];
    *result = qErrNone;
    return true;
  }
  if (received == 0) {
    *result = qErrNotReady;
    return true;
  }
  return false;
}

// The last try after a reconnect whose first recv failed.
qErr sReceiveLastTry(qSocketStreamRecord* record, uint8* byte) {
  qErr result = qErrNone;
  int err = 0;
  uint32 generation = 0;
  if (sTryReceive(record, byte, &result, &err, &generation)) return result;
  if (sIsAgain(err)) return qErrEOF;
  if (sIsLostOnRecv(err)) return qErrNotReady;
  SOCKET_DIAGNOSTIC("Unknown error on recv of 1 byte", err);
  return qErrIO;
}

qErr sReceiveAfterReset(qSocketStreamRecord* record, uint8* byte, uint32 lost) {
  const qErr reset = sReconnect(record, lost);
  if (reset != qErrNone) return reset;
  qErr result = qErrNone;
  int err = 0;
  uint32 generation = 0;
  if (sTryReceive(record, byte, &result, &err, &generation)) return result;
  if (sIsAgain(err)) return qErrNotReady;
  SOCKET_DIAGNOSTIC("recv peeking bytes available failed after reset", err);
  return sReceiveLastTry(record, byte);
}

// The buffer is empty: one recv refills it.
qErr sFill(qSocketStreamRecord* record, uint8* byte) {
  qErr result = qErrNone;
  int err = 0;
  uint32 generation = 0;
  if (sTryReceive(record, byte, &result, &err, &generation)) return result;
  if (sIsAgain(err)) return qErrNotReady;
  if (sIsLostOnRecv(err)) return sReceiveAfterReset(record, byte, generation);
  SOCKET_DIAGNOSTIC("Unhandled socket err on recv peek", err);
  return qErrConnection;
}

__attribute__((noinline)) qErr sGetRefilling(qSocketStreamRecord* record, uint8* byte) {
  if (record == nullptr || byte == nullptr) return qErrParam;
  if (record->rx_window.next < record->rx_window.end) {
    *byte = *record->rx_window.next++;
    return qErrNone;
  }
  return sFill(record, byte);
}

// One send of the remaining bytes; false when the record is not connected.
bool sSend(qSocketStreamRecord* record, const uint8* data, size_t length, ssize_t* sent,
           int* err, uint32* generation) {
  std::lock_guard<std::mutex> guard(record->lock);
  if ((record->flags & kConnected) == 0) return false;
  *sent = send(record->fd, data, length, kSendFlags);
  *err = *sent < 0 ? errno : 0;
  *generation = record->generation;
  return true;
}

bool sConnected(qSocketStreamRecord* record) {
  std::lock_guard<std::mutex> guard(record->lock);
  return (record->flags & kConnected) != 0;
}

int sPollTimeout(uint32 timeoutMs) {
  return timeoutMs > static_cast<uint32>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs);
}

}  // namespace

qErr sSocketStreamReset(qSocketStreamRecord* record) {
  if (record == nullptr || record->check != qSOCKETSTREAM_CHECK) return qErrInitialization;
  std::lock_guard<std::mutex> guard(record->lock);
  return sResetLocked(record);
}

qErr sSocketStreamClose(qSocketStreamRecord* record) {
  if (sValid(record) == nullptr) return qErrParam;
  std::lock_guard<std::mutex> guard(record->lock);
  return sCloseLocked(record);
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
  qStream* created = qStream_Create(sSocketStreamGet, sSocketStreamPut, sSocketStreamWrite,
                                    sSocketStreamDelete, record);
  if (created == nullptr) {
    sSocketStreamDelete(record);
    return qErrResource;
  }
  created->waitReadable = sSocketStreamWaitReadable;
  created->window = &record->rx_window;
  *stream = created;
  return qErrNone;
}

qErr sSocketStreamGet(uint8* byte, void* ref) {
  // Kept small so that a byte from the buffer costs no more than a few instructions.
  qSocketStreamRecord* record = sValid(ref);
  if (record != nullptr && byte != nullptr && record->rx_window.next < record->rx_window.end) {
    *byte = *record->rx_window.next++;
    return qErrNone;
  }
  return sGetRefilling(record, byte);
}

qErr sSocketStreamPut(const uint8* byte, void* ref) { return sSocketStreamWrite(byte, 1, ref); }

qErr sSocketStreamWrite(const uint8* data, size_t length, void* ref) {
  qSocketStreamRecord* record = sValid(ref);
  if (record == nullptr || (data == nullptr && length != 0)) return qErrParam;
  if (!sConnected(record)) return qErrConnection;
  int attempts = 0;
  while (length != 0) {
    ssize_t sent = 0;
    int err = 0;
    uint32 generation = 0;
    if (!sSend(record, data, length, &sent, &err, &generation)) return qErrConnection;
    if (sent >= 0 && static_cast<size_t>(sent) == length) return qErrNone;
    if (sent > 0) {
      data += sent;
      length -= static_cast<size_t>(sent);
      attempts = 1;
    } else if (sIsAgain(err)) {
      ++attempts;
    } else if (sIsLostOnSend(err)) {
      const qErr reset = sReconnect(record, generation);
      if (reset != qErrNone) return reset;
      ++attempts;
    } else {
      SOCKET_DIAGNOSTIC("Unhandled error occured on socket send", err);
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
  {
    std::lock_guard<std::mutex> guard(record->lock);
    if (record->fd >= 0) sCloseLocked(record);
  }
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
  if (record->rx_window.next < record->rx_window.end) return qErrNone;
  int fd = -1;
  {
    std::lock_guard<std::mutex> guard(record->lock);
    if ((record->flags & kConnected) == 0) return qErrNone;  // the read reports it
    fd = record->fd;
  }
  if (record->peerClosed) {
    // The closed connection stays readable for ever; waiting on it would spin.
    poll(nullptr, 0, sPollTimeout(timeoutMs));
    return qErrTimeout;
  }
  pollfd entry{fd, POLLIN, 0};
  const int ready = poll(&entry, 1, sPollTimeout(timeoutMs));
  if (ready > 0) return qErrNone;
  return qErrTimeout;
}
