// A sharing server's broker as it judges its clients' frames and routes the sync
// worker's answers back: frames from three clients are cut into packets, the answered
// ones noted on the broker's routes, and the worker answers each request in turn with
// a drop, or a count and that many replies (each tagged with the client it answers),
// as the fuzzer picks. Every reply must reach the client whose request it answers,
// never another, and every judgement reads only the frame's own bytes.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "qPacket.h"
#include "qServer.h"

namespace {

// The ROUTER's identities: two set by their clients, one of its own making (5 bytes
// starting with a zero byte).
const std::string kClients[] = {"client-a", "client-b", std::string("\0\x6b\x8b\x45\x67", 5)};

// The frames a client sends: each one a length byte and that many bytes, in a buffer
// of exactly its size.
std::vector<std::vector<uint8_t>> _frames(FuzzInput& in) {
  std::vector<std::vector<uint8_t>> frames;
  const uint8_t n = in.Byte() % 6;
  for (uint8_t i = 0; i < n; i++) frames.push_back(in.Bytes(in.Byte() % 96));
  return frames;
}

struct Request {
  size_t client;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  qServerRoutes routes;
  std::deque<Request> answered;  // what the worker holds, oldest first
  std::vector<size_t> delivered(3, 0), owed(3, 0);

  while (in.Left() > 0) {
    const uint8_t step = in.Byte();
    if (step < 0x80) {
      // A client's message: every whole packet at the frame's front, in order.
      const size_t client = step % 3;
      for (const std::vector<uint8_t>& frame : _frames(in)) {
        const uint8_t* bytes = frame.data();
        size_t left = frame.size();
        while (size_t n = qServer_LeadingPacketSize(bytes, left)) {
          FUZZ_CHECK(n >= 2 && n <= qPACKET_MAX_WIRE && n <= left && n == size_t(bytes[1]) + 2);
          // The broker takes a frame holding exactly one packet.
          std::vector<uint8_t> wire(bytes, bytes + n);
          FUZZ_CHECK(qServer_LeadingPacketSize(wire.data(), wire.size()) == n);
          qPacket* packet = qPacket_CreateWithData(wire[0], wire[1], wire.data() + 2);
          FUZZ_CHECK(packet != nullptr);
          if (qServer_IsStreamEnable(packet)) FUZZ_CHECK(wire[1] == 7 && wire[2] == 0x5D && wire[3] == 0x81);
          const bool answer = qServer_IsResponseRequired(packet, true);
          if (wire[0] == 0xAF) FUZZ_CHECK(!answer);
          FUZZ_CHECK(answer == qServer_IsResponseRequired(packet, true));
          if (!qServer_IsResponseRequired(packet, false)) FUZZ_CHECK(!answer);
          qPacket_Destroy(&packet);
          if (answer) {
            routes.Expect(kClients[client]);
            // Now and then the worker's queue is full: the route is taken back.
            if ((wire[0] & 0x60) == 0x60 && in.Byte() == 0xEE) {
              routes.Withdraw();
            } else {
              answered.push_back({client});
            }
          }
          bytes += n;
          left -= n;
        }
        if (left > 0)
          FUZZ_CHECK(left < 2 || size_t(bytes[1]) > qPACKET_MAX_DATA || size_t(bytes[1]) + 2 > left);
      }
    } else if (!answered.empty()) {
      // The worker answers the oldest request.
      const Request request = answered.front();
      answered.pop_front();
      const uint8_t how = in.Byte();
      if (how < 0x20) {
        const uint8_t dropped[kServerCmdSize] = {SERVER_CMD_DROPPED_PACKET, 0, 0};
        const qServerRoutes::Delivery d = routes.Route(dropped, sizeof dropped);
        FUZZ_CHECK(!d.deliver && !d.announced);
        continue;
      }
      const uint16_t count = how % 8;
      const uint8_t incoming[kServerCmdSize] = {SERVER_CMD_INCOMING_PACKETS, 0, uint8_t(count)};
      const qServerRoutes::Delivery announced = routes.Route(incoming, sizeof incoming);
      FUZZ_CHECK(!announced.deliver && announced.announced && announced.count == count);
      for (uint16_t i = 0; i < count; i++) {
        // A reply from the device: an even, non-zero address, then its data, the
        // first byte naming the client it answers.
        const uint8_t length = in.Byte() % (qPACKET_MAX_DATA + 1);
        std::vector<uint8_t> reply(size_t(length) + 2, 0);
        const uint8_t address = in.Byte() & 0xFE;
        reply[0] = address != 0 ? address : 2;
        reply[1] = length;
        const std::vector<uint8_t> body = in.Bytes(length);
        std::copy(body.begin(), body.end(), reply.begin() + 2);
        owed[request.client]++;
        const qServerRoutes::Delivery d = routes.Route(reply.data(), reply.size());
        FUZZ_CHECK(d.deliver && !d.announced);
        FUZZ_CHECK(d.identity == kClients[request.client]);
        delivered[request.client]++;
      }
    } else {
      // A worker frame with no request waiting: nothing is delivered.
      const std::vector<uint8_t> stray = in.Bytes(in.Byte() % 8);
      const size_t pending = routes.Pending();
      const qServerRoutes::Delivery d = routes.Route(stray.data(), stray.size());
      FUZZ_CHECK(pending == 0 && !d.deliver && !d.announced && routes.Pending() == 0);
    }
    FUZZ_CHECK(routes.Pending() == answered.size());
  }
  for (size_t c = 0; c < 3; c++) FUZZ_CHECK(delivered[c] == owed[c]);
  // A flush forgets every route: a late reply reaches no one.
  routes.Clear();
  const uint8_t late[] = {2, 1, 9};
  FUZZ_CHECK(!routes.Route(late, sizeof late).deliver);
  return 0;
}
