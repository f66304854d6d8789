// A sharing server's broker as it judges its clients' frames: frames are cut into
// packets and each judged; every judgement reads only the frame's own bytes.
#include <cstring>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "qPacket.h"
#include "qServer.h"

namespace {

// The frames a client sends: each one a length byte and that many bytes, in a buffer
// of exactly its size.
std::vector<std::vector<uint8_t>> _frames(FuzzInput& in) {
  std::vector<std::vector<uint8_t>> frames;
  const uint8_t n = in.Byte() % 6;
  for (uint8_t i = 0; i < n; i++) frames.push_back(in.Bytes(in.Byte() % 96));
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  while (in.Left() > 0) {
    // A client's message: every whole packet at the frame's front, in order.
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
        bytes += n;
        left -= n;
      }
      if (left > 0)
        FUZZ_CHECK(left < 2 || size_t(bytes[1]) > qPACKET_MAX_DATA || size_t(bytes[1]) + 2 > left);
    }
  }
  return 0;
}
