// The client stream to a sharing server: a qStream whose bytes travel as ZeroMQ frames.
// A relay actor owns the one socket to the server; two loopback pairs carry the bytes
// between it and the link's threads, so that no socket is used by two threads.
#include <czmq.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>

#include "qDebugging.h"
#include "qDiscovery.h"
#include "qServer.h"
#include "qStream.h"
#include "qTime.h"

namespace {

constexpr uint32 kDebugClient = 0x20;
constexpr int kPollMs = 1000;
constexpr int kSendAttempts = 100;
constexpr uint64 kSendPauseMs = 1;
// How long the relay waits for the server socket to take a frame: a burst beyond its
// queue waits for the messaging library to move it on instead of losing frames. It
// waits in slices, so that a signal does not cut the wait short.
constexpr uint64 kServerSendWaitMs = 2000;
constexpr int kServerSendSliceMs = 100;

struct ClientStream {
  zsock_t* server = nullptr;             // the relay's only
  zsock_t* outgoingBound = nullptr;      // the write callback sends into it
  zsock_t* outgoingConnected = nullptr;  // the relay reads it
  zsock_t* incomingBound = nullptr;      // the get callback reads it
  zsock_t* incomingConnected = nullptr;  // the relay sends into it
  zactor_t* relay = nullptr;
  zpoller_t* poller = nullptr;  // over incomingBound
  zframe_t* pending = nullptr;  // handed out through window
  qStreamWindow window{nullptr, {nullptr}};
};

// Sends the frame without waiting, retrying 1 ms apart; the frame is gone either way.
bool sSendRetrying(zsock_t* socket, zframe_t** frame, const char* failure) {
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    if (zframe_send(frame, socket, ZFRAME_DONTWAIT) == 0) return true;
    if (qDebugging_On(kDebugClient) && failure != nullptr) std::printf(failure, attempt);
    qTime_MSSleep(kSendPauseMs);
  }
  zframe_destroy(frame);
  return false;
}

// Sends the frame, waiting for the socket to take it; the frame is gone either way.
bool sSendWaiting(zsock_t* socket, zframe_t** frame) {
  const uint64 until = qTime_GetMSTicks() + kServerSendWaitMs;
  do {
    if (zframe_send(frame, socket, 0) == 0) return true;
  } while ((errno == EAGAIN || errno == EINTR) && qTime_GetMSTicks() < until);
  zframe_destroy(frame);
  return false;
}

// Ctrl+C caught by the messaging library goes on to the process, as if it had never
// been caught.
void sHandOverInterrupt() {
  if (!zsys_interrupted) return;
  zsys_handler_set(nullptr);
  int sent = kill(getpid(), SIGINT);
  if (qDebugging_On(kDebugClient))
    std::printf("Ctrl+C signal for pid: %d Success: %d\n", getpid(), sent == 0);
  zsys_handler_reset();
}

void _broker_task(zsock_t* pipe, void* args) {
  auto* r = static_cast<ClientStream*>(args);
  zpoller_t* poller = zpoller_new(pipe, r->server, r->outgoingConnected, nullptr);
  zsock_signal(pipe, 0);
  if (poller == nullptr) return;
  while (true) {
    void* which = zpoller_wait(poller, kPollMs);
    const int waitError = errno;  // the hand-over below makes system calls of its own
    sHandOverInterrupt();
    if (which == pipe) break;
    if (which == r->server) {
      zframe_t* frame = zframe_recv(r->server);
      if (frame != nullptr) sSendRetrying(r->incomingConnected, &frame, nullptr);
    } else if (which == r->outgoingConnected) {
      zframe_t* frame = zframe_recv(r->outgoingConnected);
      if (frame != nullptr && !sSendWaiting(r->server, &frame) && qDebugging_On(kDebugClient))
        std::printf("Client send error Frontend->client: %d\n", errno);
    } else if (which == nullptr && zpoller_terminated(poller) && (zsys_interrupted || waitError != EINTR)) {
      break;  // Ctrl+C or the messaging library going; any other signal only interrupted the wait
    }
  }
  zpoller_destroy(&poller);
}

void sReleasePending(ClientStream* r) {
  zframe_destroy(&r->pending);
  r->window.next = nullptr;
  r->window.end.store(nullptr, std::memory_order_relaxed);
}

qErr _sZeroMQStreamGet(uint8* byte, void* ref) {
  auto* r = static_cast<ClientStream*>(ref);
  if (r == nullptr) return qErrParam;
  // The window hands out every byte of a frame but the first in place (the stream's
  // reads take them without calling get); the frame goes once the window has run dry.
  if (r->pending != nullptr && qStreamWindow_Take(&r->window, byte)) return qErrNone;
  if (r->pending != nullptr) sReleasePending(r);
  if (r->pending == nullptr) {
    void* which = zpoller_wait(r->poller, kPollMs);
    if (which == nullptr) return qErrNotReady;
    if (which != r->incomingBound) return qErrUnknown;
    r->pending = zframe_recv(r->incomingBound);
    if (r->pending == nullptr) return qErrIO;
  }
  if (r->server == nullptr) return qErrParam;
  size_t size = zframe_size(r->pending);
  if (size == 0) {
    sReleasePending(r);
    return qErrIndexRange;
  }
  const uint8* data = zframe_data(r->pending);
  *byte = data[0];
  r->window.next = data + 1;
  r->window.end.store(data + size, std::memory_order_relaxed);
  return qErrNone;
}

qErr _sZeroMQStreamPut(const uint8*, void*) { return qErrUnimplemented; }

// One frame per packet, so a pooled block reaches the server as the packets it holds;
// bytes that do not form a packet go as one frame of their own.
qErr _sZeroMQStreamWrite(const uint8* data, size_t length, void* ref) {
  auto* r = static_cast<ClientStream*>(ref);
  if (r == nullptr || r->server == nullptr) return qErrParam;
  qErr result = qErrNone;
  size_t offset = 0;
  while (offset < length) {
    size_t n = qServer_LeadingPacketSize(data + offset, length - offset);
    if (n == 0) n = length - offset;
    zframe_t* frame = zframe_new(data + offset, n);
    if (frame == nullptr) {
      result = qErrMemory;
    } else if (!sSendRetrying(r->outgoingBound, &frame, "--Client send error outgoing->frontend: %d\n")) {
      result = qErrIO;
    }
    offset += n;
  }
  return result;
}

qErr _sZeroMQStreamDelete(void* ref) {
  auto* r = static_cast<ClientStream*>(ref);
  if (r == nullptr) return qErrIO;
  zactor_destroy(&r->relay);
  zpoller_destroy(&r->poller);
  zsock_destroy(&r->server);
  zsock_destroy(&r->incomingBound);
  zsock_destroy(&r->outgoingBound);
  zsock_destroy(&r->incomingConnected);
  zsock_destroy(&r->outgoingConnected);
  sReleasePending(r);
  delete r;
  return qErrNone;
}

// A DEALER pair inside the process: it never leaves it, so it skips the network stack
// and the messaging library's I/O thread (names are never reused).
qErr sMakePair(zsock_t** bound, zsock_t** connected, const char* role) {
  static std::atomic<uint64> pairs{0};
  *bound = zsock_new(ZMQ_DEALER);
  *connected = zsock_new(ZMQ_DEALER);
  if (*bound == nullptr || *connected == nullptr) return qErrMemory;
  char endpoint[64];
  std::snprintf(endpoint, sizeof endpoint, "inproc://vx-client-%llu-%s",
                static_cast<unsigned long long>(pairs++), role);
  if (zsock_bind(*bound, "%s", endpoint) != 0 || zsock_connect(*connected, "%s", endpoint) != 0) {
    if (qDebugging_On(kDebugClient)) std::printf("client: %s connecting fail\n", role);
    return qErrConnection;
  }
  return qErrNone;
}

std::atomic<uint64> sNextIdentity{0};

qErr sBuild(ClientStream* r, uint32 ipAddress, uint16 port) {
  qErr err = sMakePair(&r->outgoingBound, &r->outgoingConnected, "outgoing");
  if (err != qErrNone) return err;
  err = sMakePair(&r->incomingBound, &r->incomingConnected, "incoming");
  if (err != qErrNone) return err;
  r->server = zsock_new(ZMQ_DEALER);
  if (r->server == nullptr) return qErrMemory;
  // An identity of its own, kept when the connection drops and is made again, so that
  // the server still knows the stream's subscriptions afterwards.
  char identity[64];
  std::snprintf(identity, sizeof identity, "vx-client-%d-%llu-%llu", static_cast<int>(getpid()),
                static_cast<unsigned long long>(sNextIdentity++),
                static_cast<unsigned long long>(qTime_GetMSTicks()));
  zsock_set_identity(r->server, identity);
  zsock_set_sndtimeo(r->server, kServerSendSliceMs);
  char text[16];
  // No server listens on port 0 or at 0.0.0.0: refused here rather than tried for ever.
  if (ipAddress == 0 || port == 0 || qDiscovery_ConvertIPv4Interface(ipAddress, text, sizeof text) == 0)
    return qErrConnection;
  // A server of this process is reached in-process.
  qServerLocalEndpoint local = qServer_LocalEndpoint(ipAddress, port);
  int connected = local.found ? zsock_connect(r->server, "%s", local.endpoint)
                              : zsock_connect(r->server, "tcp://%s:%d", text, port);
  if (connected != 0) return qErrConnection;
  r->poller = zpoller_new(r->incomingBound, nullptr);
  if (r->poller == nullptr) return qErrMemory;
  // Reads wait for frames whatever the messaging library's interrupt flag says; the
  // relay hands a Ctrl+C on to the process.
  zpoller_set_nonstop(r->poller, true);
  r->relay = zactor_new(_broker_task, r);
  return r->relay != nullptr ? qErrNone : qErrMemory;
}

}  // namespace

qErr qStream_CreateClient(uint32 ipAddress, uint16 port, qStream** stream) {
  if (stream == nullptr) return qErrParam;
  *stream = nullptr;
  auto* r = new (std::nothrow) ClientStream;
  if (r == nullptr) return qErrMemory;
  qErr err = sBuild(r, ipAddress, port);
  if (err != qErrNone) {
    _sZeroMQStreamDelete(r);
    return err;
  }
  qStream* made =
      qStream_Create(_sZeroMQStreamGet, _sZeroMQStreamPut, _sZeroMQStreamWrite, _sZeroMQStreamDelete, r);
  if (made == nullptr) {
    _sZeroMQStreamDelete(r);
    return qErrResource;
  }
  made->window = &r->window;
  // A write hands its frames to the in-process pair without waiting (retrying only while
  // the pair is full), so a caller may write on its own thread.
  made->quickWrite = 1;
  *stream = made;
  return qErrNone;
}
