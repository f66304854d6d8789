// The client stream of a sharing-server link as the link's threads use it, against a
// real ZeroMQ ROUTER on 127.0.0.1 standing in for the server: the server's frames of
// any length and content (empty ones included) must come out of the stream as their
// bytes in order, each empty frame as one qErrIndexRange and nothing else; and what the
// link writes must reach the server as one frame per whole packet, the bytes that form
// none as one frame of their own.
#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "qServer.h"
#include "qStream.h"

namespace {

// The relay forwards at once; never wait for ever. The budget is wall time: libFuzzer's
// own timer interrupts waits with a signal every few seconds.
constexpr int64_t kReceiveMs = 3000;

struct Rig {
  zsock_t* router = nullptr;
  qStream* stream = nullptr;
  std::string identity;

  Rig() {
    router = zsock_new(ZMQ_ROUTER);
    if (router == nullptr) std::abort();
    const int port = zsock_bind(router, "tcp://127.0.0.1:*");
    if (port <= 0) std::abort();
    if (qStream_CreateClient(htonl(0x7F000001), static_cast<uint16>(port), &stream) != qErrNone) std::abort();
    // The server learns the client's identity from its first frame.
    const uint8 hello[] = {2, 1, 0x49};
    if (qStream_Write(stream, hello, sizeof hello) != qErrNone) std::abort();
    std::vector<std::string> got = Receive();
    if (got.size() != 1) std::abort();
  }

  // One message from the client: its frames after the identity (none after a time-out).
  std::vector<std::string> Receive() {
    std::vector<std::string> frames;
    const int64_t until = zclock_mono() + kReceiveMs;
    zmsg_t* message = nullptr;
    for (int64_t left = kReceiveMs; message == nullptr && left > 0; left = until - zclock_mono()) {
      zsock_set_rcvtimeo(router, static_cast<int>(left));
      message = zmsg_recv(router);
    }
    if (message == nullptr) return frames;
    zframe_t* id = zmsg_first(message);
    identity.assign(reinterpret_cast<const char*>(zframe_data(id)), zframe_size(id));
    for (zframe_t* f = zmsg_next(message); f != nullptr; f = zmsg_next(message))
      frames.emplace_back(reinterpret_cast<const char*>(zframe_data(f)), zframe_size(f));
    zmsg_destroy(&message);
    return frames;
  }

  void Send(const std::vector<uint8_t>& frame) {
    zmsg_t* message = zmsg_new();
    zmsg_addmem(message, identity.data(), identity.size());
    zmsg_addmem(message, frame.data(), frame.size());
    if (zmsg_send(&message, router) != 0) std::abort();
  }
};

Rig* sRig = nullptr;

// Before the messaging library's own exit handler (registered earlier, so run later).
void _release() {
  qStream_Destroy(&sRig->stream);
  zsock_destroy(&sRig->router);
}

Rig& _rig() {
  if (sRig == nullptr) {
    sRig = new Rig;  // one stream for the whole run, as a link keeps its stream
    std::atexit(_release);
  }
  return *sRig;
}

constexpr int kEmptyFrame = -1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig& rig = _rig();
  FuzzInput in(data, size);

  // The server's frames, and what the reader must see of them.
  std::vector<int> expected;
  const uint8_t frames = in.Byte() % 8;
  for (uint8_t i = 0; i < frames; i++) {
    const std::vector<uint8_t> frame = in.Bytes(in.Byte() % 64 == 63 ? 4095 : in.Byte() % 64);
    rig.Send(frame);
    if (frame.empty()) expected.push_back(kEmptyFrame);
    for (uint8_t b : frame) expected.push_back(b);
  }
  // Read as the link's receive thread reads: one byte at a time.
  for (size_t i = 0; i < expected.size(); i++) {
    uint8 byte = 0;
    // A get waits up to 1 s for a frame (less when a signal cuts the wait short); the
    // link's receive thread then simply asks again.
    const int64_t until = zclock_mono() + kReceiveMs;
    qErr got = qStream_Read(rig.stream, &byte, 1);
    while (got == qErrNotReady && zclock_mono() < until) got = qStream_Read(rig.stream, &byte, 1);
    if (expected[i] == kEmptyFrame) {
      FUZZ_CHECK(got == qErrIndexRange);
    } else {
      FUZZ_CHECK(got == qErrNone);
      FUZZ_CHECK(byte == expected[i]);
    }
  }

  // The link's send thread writes whole packets, pooled ones as one block; none may be
  // lost, however busy the server socket is.
  const std::vector<uint8_t> block = in.Bytes(512);
  if (block.empty()) return 0;
  if (block.size() == 1) {
    // Single bytes never go on their own: nothing reaches the server.
    FUZZ_CHECK(qStream_Write(rig.stream, block.data(), 1) == qErrUnimplemented);
    return 0;
  }
  FUZZ_CHECK(qStream_Write(rig.stream, block.data(), block.size()) == qErrNone);
  std::vector<std::string> wanted;
  for (size_t at = 0; at < block.size();) {
    size_t n = qServer_LeadingPacketSize(block.data() + at, block.size() - at);
    if (n == 0) n = block.size() - at;
    wanted.emplace_back(reinterpret_cast<const char*>(block.data() + at), n);
    at += n;
  }
  for (const std::string& frame : wanted) {
    const std::vector<std::string> got = rig.Receive();
    FUZZ_CHECK(got.size() == 1);
    FUZZ_CHECK(got[0] == frame);
  }
  return 0;
}
