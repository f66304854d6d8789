/*
 * Checks the helpers that read and classify packet payloads: big-endian integer access, the
 * trailer byte of a bytes packet, and the predicates that sort packets by their leading bytes and
 * length. Packet cases are built through Owned and compared with fixed expectations. For a null
 * pointer the querying helpers answer zero or false, and the storing ones simply return.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "OwnedPacket.h"
#include "qUEI.h"

namespace {

struct Owned : OwnedPacket {
  // The length is narrowed to uint8, so data has to stay below 256 bytes.
  explicit Owned(const std::vector<uint8>& data)
      : OwnedPacket(qPacket_CreateWithData(2, static_cast<uint8>(data.size()), data.data())) {}
};

TEST(qUEI, BigEndianValues) {
  const uint8 bytes[] = {0x12, 0x34, 0x56, 0x78};
  EXPECT_EQ(qUEI_RetrieveInt(bytes), 0x12345678u);
  EXPECT_EQ(qUEI_RetrieveShort(bytes), 0x1234);
  EXPECT_EQ(qUEI_RetrieveInt(nullptr), 0u);
  EXPECT_EQ(qUEI_RetrieveShort(nullptr), 0);

  // The fifth byte is a guard: storing a four-byte value must leave 0x77 in place.
  uint8 out[5] = {0, 0, 0, 0, 0x77};
  qUEI_StoreShort(out, 0xBEEF);
  EXPECT_EQ(out[0], 0xBE);
  EXPECT_EQ(out[1], 0xEF);
  EXPECT_EQ(out[2], 0);
  qUEI_StoreInt(out, 0xCAFEF00D);
  EXPECT_EQ(qUEI_RetrieveInt(out), 0xCAFEF00Du);
  EXPECT_EQ(out[0], 0xCA);
  EXPECT_EQ(out[3], 0x0D);
  EXPECT_EQ(out[4], 0x77);
  qUEI_StoreInt(nullptr, 1);
  qUEI_StoreShort(nullptr, 1);
}

TEST(qUEI, ModifyIntBufferReversesEachValue) {
  uint32 values[3] = {0x11223344, 0xA0B0C0D0, 0};
  qUEI_ModifyIntBuffer(values, 2);
  EXPECT_EQ(values[0], 0x44332211u);
  EXPECT_EQ(values[1], 0xD0C0B0A0u);
  qUEI_ModifyIntBuffer(values, 0);
  EXPECT_EQ(values[0], 0x44332211u);
  qUEI_ModifyIntBuffer(nullptr, 4);
}

TEST(qUEI, BytesTrailer) {
  // The trailer is the last data byte. 0x85 splits into the top bit, giving continue 1, and the
  // low seven bits, giving sequence 5; 0x7F has the top bit clear.
  Owned last({3, 0x05, 0x01, 0xAA, 0x85});
  EXPECT_EQ(qUEI_getBytesSequence(last.p), 5);
  EXPECT_EQ(qUEI_getBytesContinue(last.p), 1);
  Owned final({3, 0x05, 0x01, 0xAA, 0x7F});
  EXPECT_EQ(qUEI_getBytesSequence(final.p), 0x7F);
  EXPECT_EQ(qUEI_getBytesContinue(final.p), 0);
  Owned empty({});
  EXPECT_EQ(qUEI_getBytesSequence(empty.p), 0);
  EXPECT_EQ(qUEI_getBytesContinue(empty.p), 0);
  EXPECT_EQ(qUEI_getBytesSequence(nullptr), 0);
  EXPECT_EQ(qUEI_getBytesContinue(nullptr), 0);
}

TEST(qUEI, FullBytesPacket) {
  for (size_t length : {0u, 26u, 27u, 28u}) {
    Owned packet(std::vector<uint8>(length, 1));
    EXPECT_EQ(qUEI_getBytesFullPacket(packet.p), length >= 27) << length;
  }
  EXPECT_FALSE(qUEI_getBytesFullPacket(nullptr));
}

TEST(qUEI, NonUEICommands) {
  // All 256 command values are tried, and for a real packet the two predicates must be opposites.
  // For null both are false.
  const std::set<int> nonUEI = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
  for (int command = 0; command < 256; ++command) {
    Owned packet({static_cast<uint8>(command), 0, 0});
    const bool expected = nonUEI.count(command) != 0;
    EXPECT_EQ(qUEI_isNotUEIPayload(packet.p), expected) << command;
    EXPECT_EQ(qUEI_isUEIPayload(packet.p), !expected) << command;
  }
  EXPECT_FALSE(qUEI_isNotUEIPayload(nullptr));
  EXPECT_FALSE(qUEI_isUEIPayload(nullptr));
}

TEST(qUEI, StreamPackets) {
  struct Row {
    std::vector<uint8> data;
    bool stream;
  };
  // In the second byte neither 0x40 nor 0x80 may be set, so 0x3F still passes; in the third, 0x40
  // must be set, as in 0x41 and 0x5F. Five data bytes are enough, four are not.
  const Row rows[] = {
      {{3, 0x07, 0x41, 0, 1}, true},   {{3, 0x3F, 0x5F, 0, 1, 2}, true},
      {{3, 0x47, 0x41, 0, 1}, false},   // get request flag
      {{3, 0x87, 0x41, 0, 1}, false},   // set request flag
      {{3, 0x07, 0x01, 0, 1}, false},   // not streamed
      {{3, 0x07, 0x41, 0}, false},      // too short
      {{95, 0x07, 0x41, 0, 1}, false},  // firmware loader is no UEI command
  };
  for (const Row& row : rows) {
    Owned packet(row.data);
    EXPECT_EQ(qUEI_isStreamPacket(packet.p), row.stream) << int(row.data[0]) << " " << int(row.data[1]);
  }
  EXPECT_FALSE(qUEI_isStreamPacket(nullptr));
}

}  // namespace
