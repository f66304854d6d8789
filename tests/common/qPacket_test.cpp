/*
 * Checks how a packet is put together from single bytes and how finished packets are made, copied,
 * read and freed. The grammar tests feed bytes to qPacket_AddByte and compare the result, the
 * completeness and the fields after each step, first from a table and then with endless and random
 * input. After a refused byte or a complete packet, a reset is needed before the next packet can
 * be assembled. The remaining tests cover the calls that work on whole records, including null
 * pointers and a record with a wrong check word.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "OwnedPacket.h"
#include "qPacket.h"

namespace {

using Owned = OwnedPacket;

// One row: the bytes fed to a fresh packet, the result after each byte, and after which
// byte (1-based, 0 for never) the packet is complete.
struct GrammarCase {
  std::string name;
  std::vector<uint8> bytes;
  std::vector<qErr> results;
  size_t completeAfter;
};

// The data counts up from 0xA0, so a misplaced byte shows. The length is not checked, so callers
// have to stay within 28 for a valid packet.
std::vector<uint8> WholePacket(uint8 address, uint8 length) {
  std::vector<uint8> bytes = {address, length};
  for (uint8 i = 0; i < length; ++i) bytes.push_back(static_cast<uint8>(0xA0 + i));
  return bytes;
}

std::vector<GrammarCase> GrammarTable() {
  std::vector<GrammarCase> table = {
      {"empty packet", {0x02, 0x00}, {qErrNone, qErrNone}, 2},
      {"three data bytes",
       {0x04, 0x03, 0x0A, 0x0B, 0x0C},
       {qErrNone, qErrNone, qErrNone, qErrNone, qErrNone},
       5},
      {"highest even address", {0xFE, 0x01, 0x55}, {qErrNone, qErrNone, qErrNone}, 3},
      {"zero address", {0x00}, {qErrPacket}, 0},
      {"odd address 3", {0x03}, {qErrPacket}, 0},
      {"odd address 1", {0x01}, {qErrPacket}, 0},
      {"link request address", {0xAD}, {qErrPacket}, 0},
      {"odd address 0xFF", {0xFF}, {qErrPacket}, 0},
      {"length 29", {0x02, 0x1D}, {qErrNone, qErrPacket}, 0},
      {"length 255", {0x02, 0xFF}, {qErrNone, qErrPacket}, 0},
      {"byte after a complete packet",
       {0x02, 0x01, 0x07, 0x08},
       {qErrNone, qErrNone, qErrNone, qErrPacket},
       3},
      {"byte after a complete empty packet", {0x02, 0x00, 0x05}, {qErrNone, qErrNone, qErrPacket}, 2},
  };
  // Adds a row for each valid length from 0 to 28. A packet is complete after its address, its
  // length byte and its data, which makes length + 2 bytes.
  for (uint8 length = 0; length <= 28; ++length) {
    GrammarCase row{"complete, length " + std::to_string(length), WholePacket(0x10, length), {}, length + 2u};
    row.results.assign(row.bytes.size(), qErrNone);
    table.push_back(row);
  }
  // A packet with 28 data bytes fills all 30 places, so one more byte is an overrun. After a
  // shorter complete packet the extra byte gives qErrPacket instead, as in the rows above.
  GrammarCase overrun{"31st byte", WholePacket(0x02, 28), {}, 30};
  overrun.results.assign(30, qErrNone);
  overrun.bytes.push_back(0x99);
  overrun.results.push_back(qErrOverrun);
  table.push_back(overrun);
  return table;
}

TEST(qPacketGrammar, ResultAfterEveryByte) {
  for (const GrammarCase& row : GrammarTable()) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.bytes.size(), row.results.size());
    Owned packet(qPacket_Create());
    ASSERT_NE(packet.p, nullptr);
    for (size_t i = 0; i < row.bytes.size(); ++i) {
      EXPECT_EQ(qPacket_AddByte(packet.p, row.bytes[i]), row.results[i]) << "byte " << i + 1;
      // Completeness is compared only after accepted bytes; the table says nothing about it for a
      // refused one.
      if (row.results[i] == qErrNone) {
        EXPECT_EQ(qPacket_IsComplete(packet.p), i + 1 == row.completeAfter) << "byte " << i + 1;
      }
    }
    // Rows that never complete have no finished fields to compare.
    if (row.completeAfter == 0) continue;
    EXPECT_EQ(packet.p->address, row.bytes[0]);
    EXPECT_EQ(packet.p->length, row.bytes[1]);
    // Data starts at the third byte, hence the offset of 2.
    for (size_t i = 2; i < row.completeAfter; ++i) EXPECT_EQ(packet.p->data[i - 2], row.bytes[i]);
  }
}

TEST(qPacketGrammar, RefusedAddressStaysUnsetRefusedLengthStaysStored) {
  Owned packet(qPacket_Create());
  EXPECT_EQ(qPacket_AddByte(packet.p, 0x05), qErrPacket);
  EXPECT_EQ(packet.p->address, 0);
  // The refused byte still counts, so the next one would not be taken as an address. That is why
  // the reset follows.
  EXPECT_EQ(packet.p->fill, 1);
  ASSERT_EQ(qPacket_Reset(packet.p), qErrNone);
  EXPECT_EQ(qPacket_AddByte(packet.p, 0x02), qErrNone);
  EXPECT_EQ(qPacket_AddByte(packet.p, 0x40), qErrPacket);
  // The length is stored before it is judged, so code that reads this field must not take it as
  // valid without checking for completeness.
  EXPECT_EQ(packet.p->length, 0x40);
}

TEST(qPacketGrammar, ResetPacketAssemblesTheNextOne) {
  Owned packet(qPacket_Create());
  for (uint8 b : WholePacket(0x06, 4)) ASSERT_EQ(qPacket_AddByte(packet.p, b), qErrNone);
  ASSERT_TRUE(qPacket_IsComplete(packet.p));
  ASSERT_EQ(qPacket_Reset(packet.p), qErrNone);
  EXPECT_FALSE(qPacket_IsComplete(packet.p));
  // This packet is shorter than the first, so leftovers of the old data would show in data[1],
  // which held 0xA1 before the reset.
  for (uint8 b : {0x08, 0x01, 0x33}) ASSERT_EQ(qPacket_AddByte(packet.p, b), qErrNone);
  EXPECT_TRUE(qPacket_IsComplete(packet.p));
  EXPECT_EQ(packet.p->address, 0x08);
  EXPECT_EQ(packet.p->data[0], 0x33);
  EXPECT_EQ(packet.p->data[1], 0);  // cleared by the reset
}

// Endless input without a reset: every byte past the 30th is an overrun, the fill
// count never wraps around and a bad length never reads as complete.
TEST(qPacketGrammar, EndlessInputWithoutReset) {
  // The largest valid length, the first refused one and the largest value a byte can hold.
  for (uint8 length : {uint8{28}, uint8{29}, uint8{0xFF}}) {
    SCOPED_TRACE(int(length));
    Owned packet(qPacket_Create());
    qPacket_AddByte(packet.p, 0x02);
    qPacket_AddByte(packet.p, length);
    for (int i = 0; i < 1000; ++i) {
      const qErr result = qPacket_AddByte(packet.p, static_cast<uint8>(i));
      // Two bytes went in before the loop, so i = 28 is the 31st byte and the first one past the
      // record.
      if (i >= 28) {
        ASSERT_EQ(result, qErrOverrun) << i;
      }
      // The count stops at 31, one more than the 30 places, which keeps an overfull packet
      // distinct from a full one.
      ASSERT_LE(packet.p->fill, 31);
      if (length > 28) {
        ASSERT_FALSE(qPacket_IsComplete(packet.p));
      }
    }
  }
}

// Random device input, fed the way the receiver does (reset after an error or a complete
// packet) and also without any reset. ASan watches the heap record; the check word and
// the fields must stay sane.
TEST(qPacketGrammar, RandomInputStaysInsideTheRecord) {
  // The fixed seed gives the same bytes each time, so a failure can be repeated.
  std::mt19937 random(12345);
  for (int run = 0; run < 400; ++run) {
    // Even runs reset like the receiver does; odd runs keep feeding the same record whatever it
    // answers.
    const bool resetting = run % 2 == 0;
    Owned packet(qPacket_Create());
    const int count = 1 + static_cast<int>(random() % 600);
    for (int i = 0; i < count; ++i) {
      const qErr result = qPacket_AddByte(packet.p, static_cast<uint8>(random()));
      ASSERT_EQ(packet.p->check, qPACKET_CHECK);
      ASSERT_LE(packet.p->fill, 31);
      // Whenever random input happens to make a complete packet, its address must be even and not
      // zero, and its length at most 28.
      if (result == qErrNone && qPacket_IsComplete(packet.p)) {
        ASSERT_EQ(packet.p->address % 2, 0);
        ASSERT_NE(packet.p->address, 0);
        ASSERT_LE(packet.p->length, 28);
      }
      if (resetting && (result != qErrNone || qPacket_IsComplete(packet.p))) qPacket_Reset(packet.p);
    }
  }
}

TEST(qPacket, InvalidRecordIsRefusedAndUntouched) {
  qPacket bad = PACK;
  // Only the check word is spoiled in a copy of a valid record, so each refusal below is due to
  // that word.
  bad.check = 0xBEEE;
  EXPECT_EQ(qPacket_AddByte(&bad, 0x02), qErrParam);
  EXPECT_EQ(bad.fill, 0);
  EXPECT_EQ(bad.address, 0);
  EXPECT_EQ(qPacket_AddByte(nullptr, 0x02), qErrParam);
  EXPECT_EQ(qPacket_Reset(&bad), qErrParam);
  EXPECT_EQ(qPacket_Reset(nullptr), qErrParam);
  EXPECT_FALSE(qPacket_IsComplete(&bad));
  EXPECT_FALSE(qPacket_IsComplete(nullptr));
  EXPECT_EQ(qPacket_Copy(&bad), nullptr);
  EXPECT_EQ(qPacket_Copy(nullptr), nullptr);
  EXPECT_FALSE(qVALIDPACKET(&bad));
  EXPECT_TRUE(qVALIDPACKET(&PACK));
}

TEST(qPacket, CreateWithData) {
  const uint8 data[29] = {1, 2, 3};
  // 0xAD is odd and would be refused byte by byte, but a packet to send may carry it. With no
  // data, the fill is 2 for address and length.
  Owned request(qPacket_CreateWithData(0xAD, 0, data));
  ASSERT_NE(request.p, nullptr);
  EXPECT_TRUE(qPacket_IsComplete(request.p));
  EXPECT_EQ(request.p->address, 0xAD);
  EXPECT_EQ(request.p->fill, 2);
  EXPECT_EQ(qPacket_CreateWithData(2, 29, data), nullptr);
  // The data pointer must not be null even when the length is 0.
  EXPECT_EQ(qPacket_CreateWithData(2, 0, nullptr), nullptr);
  EXPECT_EQ(qPacket_CreateWithData(2, 3, nullptr), nullptr);

  uint8 full[28];
  for (int i = 0; i < 28; ++i) full[i] = static_cast<uint8>(i + 1);
  Owned packet(qPacket_CreateWithData(4, 28, full));
  ASSERT_NE(packet.p, nullptr);
  full[0] = 0xEE;  // the packet holds its own copy
  EXPECT_EQ(packet.p->data[0], 1);
  EXPECT_EQ(packet.p->data[27], 28);
  // 2 header bytes and 28 data bytes, so the packet counts as fully assembled.
  EXPECT_EQ(packet.p->fill, 30);
  EXPECT_TRUE(qPacket_IsComplete(packet.p));
}

TEST(qPacket, CopyOfAPacketUnderAssemblyIsComplete) {
  Owned source(qPacket_Create());
  for (uint8 b : {0x02, 0x04, 0x11, 0x22}) ASSERT_EQ(qPacket_AddByte(source.p, b), qErrNone);
  ASSERT_FALSE(qPacket_IsComplete(source.p));
  // The source has 4 of its 6 bytes. The copy takes over the length and counts as complete, and
  // the data that had not arrived reads as 0.
  Owned copy(qPacket_Copy(source.p));
  ASSERT_NE(copy.p, nullptr);
  ASSERT_NE(copy.p, source.p);
  EXPECT_TRUE(qPacket_IsComplete(copy.p));
  EXPECT_EQ(copy.p->address, 0x02);
  EXPECT_EQ(copy.p->length, 4);
  EXPECT_EQ(copy.p->data[0], 0x11);
  EXPECT_EQ(copy.p->data[1], 0x22);
  EXPECT_EQ(copy.p->data[2], 0);
}

TEST(qPacket, FieldGetters) {
  struct Row {
    const char* name;
    qErr (*get)(const qPacket*, uint8*);
    uint8 length;
    qErr result;
    uint8 value;
  };
  const Row rows[] = {
      {"command", qPacket_GetCmd, 1, qErrNone, 0x5F},
      {"command of empty packet", qPacket_GetCmd, 0, qErrPacket, 0},
      {"option", qPacket_GetOption, 2, qErrNone, 7},
      {"option of 1 byte", qPacket_GetOption, 1, qErrPacket, 0},
      {"index", qPacket_GetIndex, 3, qErrNone, 5},
      {"index of 2 bytes", qPacket_GetIndex, 2, qErrPacket, 0},
  };
  // One set of bytes serves all rows, cut to the row's length. The getters drop upper bits: option
  // 0xC7 reads as 7 and index 0xA5 as 5, while the command 0x5F comes back whole.
  const uint8 data[] = {0x5F, 0xC7, 0xA5};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Owned packet(qPacket_CreateWithData(2, row.length, data));
    uint8 out = 0xEE;
    EXPECT_EQ(row.get(packet.p, &out), row.result);
    if (row.result == qErrNone) {
      EXPECT_EQ(out, row.value);
    }
    // A null output is reported before the length is looked at, so even the rows with too short a
    // packet give qErrParam.
    EXPECT_EQ(row.get(packet.p, nullptr), qErrParam);
    EXPECT_EQ(row.get(nullptr, &out), qErrPacket);
  }
}

TEST(qPacket, DestroyClearsTheHolder) {
  qPacket* packet = qPacket_Create();
  ASSERT_NE(packet, nullptr);
  EXPECT_EQ(qPacket_Destroy(&packet), qErrNone);
  EXPECT_EQ(packet, nullptr);
  // The holder is null after the first call, so destroying twice is an error that can be noticed
  // and not a double free.
  EXPECT_EQ(qPacket_Destroy(&packet), qErrParam);
  EXPECT_EQ(qPacket_Destroy(nullptr), qErrParam);
}

}  // namespace
