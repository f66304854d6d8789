// Device bytes as a link reads them: each byte fed to the packet grammar, the record
// reset after a broken packet and after each complete one, and every complete packet
// offered to the reply filters and stream decoders that take packets from the link.
#include <cstring>

#include "EntityClass.h"
#include "FuzzInput.h"
#include "Link.h"
#include "qPacket.h"
#include "qUEI.h"

using namespace Quendrix::Vexilonix;

namespace {

// The readings of one complete packet.
void _read_packet(const qPacket* packet, const uei& expected, uei& run) {
  FUZZ_CHECK(packet->length <= qPACKET_MAX_DATA);
  qPacket* copy = qPacket_Copy(packet);
  FUZZ_CHECK(copy != nullptr && qPacket_IsComplete(copy));
  FUZZ_CHECK(std::memcmp(copy->data, packet->data, packet->length) == 0);
  qPacket_Destroy(&copy);

  uint8_t field = 0;
  qPacket_GetCmd(packet, &field);
  qPacket_GetOption(packet, &field);
  qPacket_GetIndex(packet, &field);
  qUEI_getBytesSequence(packet);
  qUEI_getBytesContinue(packet);
  qUEI_getBytesFullPacket(packet);
  FUZZ_CHECK(qUEI_isUEIPayload(packet) != qUEI_isNotUEIPayload(packet));

  // A one-value reply, then the next packet of a bytes value.
  uei reply = expected;
  if (Link::sUEIFilter(packet, &reply) != 0) FUZZ_CHECK(ueiReplyMatches(packet, expected));
  const uint64_t before = *run.received;
  if (EntityClass::sUEIBytesFilter(packet, &run) != 0)
    FUZZ_CHECK(*run.received <= run.size && *run.received >= before);

  Link::STREAM_PACKET type;
  Link::getStreamPacketType(packet, &type);
  Link::isStreamPacket(packet);
  uint64_t timestamp = 0;
  uint32_t value = 0;
  uint8_t subindex = 0;
  Link::getStreamSample(packet, &timestamp, &value, &subindex);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Six bytes name the reply a caller waits for and the room of its bytes buffer; the
  // rest arrives from the device.
  FuzzInput in(data, size);
  uei expected{};
  expected.module = in.Byte();
  expected.command = in.Byte();
  expected.option = in.Byte();
  expected.index = in.Byte() & qUEI_INDEX_MASK;
  expected.sequence = in.Byte() & 0x7F;
  const uint64_t capacity = in.Byte();
  const std::vector<uint8_t> wire = in.Rest();
  // Exactly the announced room, so that a write past it is seen.
  std::vector<uint8_t> room(capacity);
  uint64_t received = 0;
  // The run of a bytes value goes on across packets, as a caller's record does.
  uei run = expected;
  run.value.bytes = room.data();
  run.size = capacity;
  run.received = &received;

  qPacket* packet = qPacket_Create();
  FUZZ_CHECK(packet != nullptr);
  for (uint8_t byte : wire) {
    if (qPacket_AddByte(packet, byte) != qErrNone) {
      qPacket_Reset(packet);
      continue;
    }
    FUZZ_CHECK(packet->fill <= qPACKET_MAX_WIRE);
    if (qPacket_IsComplete(packet)) {
      _read_packet(packet, expected, run);
      qPacket_Reset(packet);
    }
  }
  qPacket_Destroy(&packet);
  FUZZ_CHECK(packet == nullptr);
  return 0;
}
