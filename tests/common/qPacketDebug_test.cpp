// The packet log ring as a pure data structure: size rules, dropping the oldest entries,
// wrapping, short reads that keep the entry, and bad arguments that touch nothing.
#include "qPacketDebug.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8>;

// qPacketLog_Destroy wants the address of a pointer so that it can clear it. Here it clears the
// by-value parameter, which is enough because unique_ptr drops its own pointer.
struct RingFree {
  void operator()(qPacketLog* log) const { qPacketLog_Destroy(&log); }
};
using Ring = std::unique_ptr<qPacketLog, RingFree>;

Ring makeRing(uint32 size) { return Ring(qPacketLog_Create(size)); }

// n data bytes starting at first, counting up.
Bytes counting(uint32 n, uint8 first) {
  // The cast lets the values wrap, so counting(3, 254) gives 254, 255, 0.
  Bytes b(n);
  for (uint32 i = 0; i < n; ++i) b[i] = static_cast<uint8>(first + i);
  return b;
}

struct Entry {
  // The defaulted comparison covers type and data, so comparing two vectors of entries also checks
  // their order and number.
  int32 type;
  Bytes data;
  bool operator==(const Entry&) const = default;
};

// Takes every entry out (each with room for any entry).
std::vector<Entry> drain(qPacketLog* log) {
  std::vector<Entry> out;
  // The bound turns a ring that never reports itself empty into a failed comparison instead of a
  // test that hangs.
  for (int guard = 0; guard < 100000; ++guard) {
    Bytes data(qPACKETLOG_MAX_DATA);
    int32 type = 0;
    // The length goes in as the capacity of the buffer and comes back as the size of the entry, so
    // it is set anew for each read.
    uint32 length = static_cast<uint32>(data.size());
    if (qPacketLog_Get(log, &type, &length, data.data()) != qErrNone) break;
    data.resize(length);
    out.push_back({type, data});
  }
  return out;
}

// The rows follow from two rules: an entry costs its data plus 2 bytes, and one byte of the ring
// stays free. In 16 bytes, lengths 0, 0 and 9 cost 2 + 2 + 11 = 15 and all fit. With 10 instead of
// 9 the sum is 16, so the oldest entry goes.
TEST(qPacketLog, PutSizeRulesAndDropping) {
  struct Put {
    uint32 length;
    qErr result;
  };
  struct Case {
    const char* name;
    uint32 size;
    std::vector<Put> puts;          // entries of type 1 + index, data counting(length, 10 * index)
    std::vector<size_t> survivors;  // indexes of the puts left, oldest first
  } const cases[] = {
      {"8 bytes: 6 data bytes need all 8", 8, {{6, qErrOverrun}}, {}},
      {"8 bytes: 5 data bytes fit, one byte stays free", 8, {{5, qErrNone}}, {0}},
      {"8 bytes: a second entry drops the first", 8, {{5, qErrNone}, {1, qErrNone}}, {1}},
      {"16 bytes: the third of 4 drops the oldest",
       16,
       {{4, qErrNone}, {4, qErrNone}, {4, qErrNone}},
       {1, 2}},
      {"16 bytes: entries wrap around the end",
       16,
       {{4, qErrNone}, {4, qErrNone}, {4, qErrNone}, {4, qErrNone}, {2, qErrNone}},
       {3, 4}},
      {"16 bytes: an empty entry takes 2 bytes",
       16,
       {{0, qErrNone}, {0, qErrNone}, {9, qErrNone}},
       {0, 1, 2}},
      {"16 bytes: one more byte drops an empty entry",
       16,
       {{0, qErrNone}, {0, qErrNone}, {10, qErrNone}},
       {1, 2}},
      {"16 bytes: a refused entry leaves the ring alone", 16, {{3, qErrNone}, {14, qErrOverrun}}, {0}},
      {"2 bytes hold nothing", 2, {{0, qErrOverrun}}, {}},
      {"0 bytes hold nothing", 0, {{0, qErrOverrun}}, {}},
      {"256 data bytes do not fit a length byte", 1024, {{256, qErrSize}, {255, qErrNone}}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ring ring = makeRing(c.size);
    ASSERT_TRUE(ring);
    // A new ring starts with the flag off, yet the puts below are stored all the same:
    // qPacketLog_Put does not depend on it.
    EXPECT_EQ(ring->enabled, 0);
    std::vector<Entry> all;
    for (size_t i = 0; i < c.puts.size(); ++i) {
      // Starting each entry at another value makes bytes that end up in the wrong entry visible.
      Bytes data = counting(c.puts[i].length, static_cast<uint8>(10 * i));
      // Refused entries are kept here too, so that the survivor indexes match the put indexes.
      all.push_back({static_cast<int32>(1 + i), data});
      EXPECT_EQ(qPacketLog_Put(ring.get(), static_cast<int32>(1 + i), c.puts[i].length, data.data()),
                c.puts[i].result)
          << "put " << i;
    }
    std::vector<Entry> want;
    for (size_t i : c.survivors) want.push_back(all[i]);
    EXPECT_EQ(drain(ring.get()), want);
  }
}

TEST(qPacketLog, ShortReadKeepsTheEntry) {
  Ring ring = makeRing(16);
  const Bytes data{1, 2, 3, 4};
  ASSERT_EQ(qPacketLog_Put(ring.get(), 2, 4, data.data()), qErrNone);
  // Capacity 2: type and length told, nothing written past the two bytes.
  uint8 out[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  int32 type = 0;
  // Too small on purpose: the entry holds 4 bytes.
  uint32 length = 2;
  EXPECT_EQ(qPacketLog_Get(ring.get(), &type, &length, out), qErrOverrun);
  EXPECT_EQ(type, 2);
  // The length now tells the size needed, so a caller can retry with a larger buffer.
  EXPECT_EQ(length, 4u);
  // Not even the two bytes that would have fitted are written.
  for (uint8 b : out) EXPECT_EQ(b, 0xEE);
  length = 4;
  EXPECT_EQ(qPacketLog_Get(ring.get(), &type, &length, out), qErrNone);
  EXPECT_EQ(Bytes(out, out + 4), data);
  EXPECT_EQ(out[4], 0xEE);
  // The successful read took the entry out, so the ring is empty now.
  length = 4;
  EXPECT_EQ(qPacketLog_Get(ring.get(), &type, &length, out), qErrNotFound);
}

TEST(qPacketLog, EmptyRingAndBadArguments) {
  Ring ring = makeRing(16);
  int32 type = 7;
  uint32 length = 4;
  uint8 out[4] = {};
  EXPECT_EQ(qPacketLog_Get(ring.get(), &type, &length, out), qErrNotFound);
  // An empty ring leaves the outputs as they were, unlike a short read, which fills in type and
  // length.
  EXPECT_EQ(type, 7);
  EXPECT_EQ(length, 4u);

  const uint8 one = 9;
  EXPECT_EQ(qPacketLog_Put(nullptr, 1, 1, &one), qErrParam);
  EXPECT_EQ(qPacketLog_Put(ring.get(), 1, 1, nullptr), qErrParam);
  // A null data pointer is fine when the length is 0. This entry also stays queued through the
  // refused reads below, and 0x1FF comes back as 0xFF.
  EXPECT_EQ(qPacketLog_Put(ring.get(), 0x1FF, 0, nullptr), qErrNone);  // type: its low 8 bits
  EXPECT_EQ(qPacketLog_Get(nullptr, &type, &length, out), qErrParam);
  EXPECT_EQ(qPacketLog_Get(ring.get(), nullptr, &length, out), qErrParam);
  EXPECT_EQ(qPacketLog_Get(ring.get(), &type, nullptr, out), qErrParam);
  EXPECT_EQ(qPacketLog_Get(ring.get(), &type, &length, nullptr), qErrParam);
  // With a capacity of 0 the null buffer is accepted, because the entry has no data to copy.
  length = 0;
  EXPECT_EQ(qPacketLog_Get(ring.get(), &type, &length, nullptr), qErrNone);
  EXPECT_EQ(type, 0xFF);
  EXPECT_EQ(length, 0u);

  qPacketLog* gone = nullptr;
  EXPECT_EQ(qPacketLog_Destroy(&gone), qErrNone);
  EXPECT_EQ(qPacketLog_Destroy(nullptr), qErrNone);
  qPacketLog* log = qPacketLog_Create(8);
  EXPECT_EQ(qPacketLog_Destroy(&log), qErrNone);
  EXPECT_EQ(log, nullptr);
}

TEST(qPacketLog, LongRunsKeepTheNewestInOrder) {
  // 1000 packets of every wire length through a ring of 100 bytes: what is left is
  // the newest, contiguous and in order.
  Ring ring = makeRing(100);
  for (uint32 i = 0; i < 1000; ++i) {
    // Lengths run from 2 to 30, so there is room for the two bytes of the running number written
    // next.
    Bytes data = counting(2 + i % 29, static_cast<uint8>(i));
    // The number is stored low byte first: 999 is 0x3E7 and becomes 0xE7, 0x03.
    data[0] = static_cast<uint8>(i);
    data[1] = static_cast<uint8>(i >> 8);
    ASSERT_EQ(qPacketLog_Put(ring.get(), 1, static_cast<uint32>(data.size()), data.data()), qErrNone);
  }
  std::vector<Entry> left = drain(ring.get());
  ASSERT_FALSE(left.empty());
  uint32 used = 0;
  for (size_t k = 0; k < left.size(); ++k) {
    // The last entry must be number 999, and the first follows from how many are left. Entries 993
    // to 999 cost 11 to 17 bytes, 98 in all, so 7 remain and k = 0 stands for 993.
    uint32 i = 1000 - static_cast<uint32>(left.size()) + static_cast<uint32>(k);
    EXPECT_EQ(left[k].data[0] | (left[k].data[1] << 8), static_cast<int>(i));
    EXPECT_EQ(left[k].data.size(), 2 + i % 29);
    used += static_cast<uint32>(left[k].data.size()) + 2;
  }
  // Strictly less, because one byte of the ring stays free.
  EXPECT_LT(used, 100u);
  // One more of the oldest's size would not have fit beside them.
  EXPECT_GE(used + left.front().data.size() + 2 + 2 + 29, 100u);
}

}  // namespace
