// Link without a device: the UEI wire encodings and decodings, the stream key and
// sample functions, the settings rules and the checks that come before any traffic.
#include "Link.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "LinkFixtures.h"
#include "LinkInternal.h"
#include "LocklessQueue.h"

using namespace Quendrix::Vexilonix;
using vxsim::libPacket;
using Bytes = std::vector<uint8_t>;

namespace {

// Copies only the first length bytes, so the rest of the buffer never affects a comparison. A
// packet of length 0 becomes an empty vector, which is how the tables below express a request that
// cannot be encoded.
Bytes wire(const UEIWirePacket& p) { return Bytes(p.data, p.data + p.length); }

// Fills only the value member that matches the type. For other types the value stays zero from the
// initializer, so a row with an unsupported type still passes a well-defined request.
uei request(uint8_t command, uint8_t option, uint8_t index, uint32_t type, uint32_t value) {
  uei r{};
  r.module = 2;
  r.command = command;
  r.option = option;
  r.index = index;
  r.valueType = type;
  if (type == ueiValue8) r.value.u8 = static_cast<uint8>(value);
  if (type == ueiValue16) r.value.u16 = static_cast<uint16>(value);
  if (type == ueiValue32) r.value.u32 = value;
  return r;
}

// The request points into the caller's vector and copies nothing, so data must outlive it. The
// const_cast is there because value.bytes is a pointer to non-const.
uei bytesRequest(const Bytes& data) {
  uei r = request(3, 0x85, 0x20, ueiValueBytes, 0);
  r.value.bytes = const_cast<uint8_t*>(data.data());
  r.size = data.size();
  return r;
}

}  // namespace

TEST(LinkEtherConfig, DefaultsAreTheSharedLoopbackServer) {
  qEtherConfig c;
  EXPECT_EQ(c.enabled, 1);
  EXPECT_EQ(c.fallback, 1);
  EXPECT_EQ(c.localOnly, 1);
  EXPECT_EQ(c.port, 0);
  // Read byte by byte, so the check gives the same answer on little-endian and big-endian hosts.
  const auto* b = reinterpret_cast<const uint8_t*>(&c.networkInterface);
  EXPECT_EQ(Bytes(b, b + 4), (Bytes{127, 0, 0, 1}));  // network byte order
}

// A request becomes command, option, index and then the value with its high byte first: 0xBEEF
// ends in BE EF. The module, 2 in each row, does not appear among the data bytes.
TEST(UEIWire, SinglePacketRequestsByValueType) {
  struct Row {
    uei r;
    Bytes want;
  } rows[] = {
      {request(3, 0x48, 0x20, ueiValueNone, 0), {3, 0x48, 0x20}},
      {request(3, 0x48, 0x20, ueiValue8, 7), {3, 0x48, 0x20, 7}},  // subindexed get
      {request(3, 0x88, 0x21, ueiValue16, 0xBEEF), {3, 0x88, 0x21, 0xBE, 0xEF}},
      {request(3, 0x88, 0x20, ueiValue32, 0x12345678), {3, 0x88, 0x20, 0x12, 0x34, 0x56, 0x78}},
      {request(3, 0x88, 0x20, 3, 1), {}},  // no such form: no data bytes
      {request(3, 0x88, 0x20, 6, 1), {}},
      {request(3, 0x88, 0x20, ueiValueBytes, 1), {}},  // bytes travel as a run
  };
  for (const auto& row : rows)
    EXPECT_EQ(wire(ueiEncodeRequest(row.r)), row.want) << "type " << row.r.valueType;
}

// The subindex, 5 here, always takes the fourth byte, so a 32-bit value fills eight bytes in all.
// Types without a single-packet form give an empty packet, not a header alone.
TEST(UEIWire, SubindexedSetsCarryTheSubindexBeforeTheValue) {
  struct Row {
    uint32_t type;
    uint32_t value;
    Bytes want;
  } rows[] = {
      {ueiValueNone, 0, {3, 0x8A, 0x20, 5}},
      {ueiValue8, 0x11, {3, 0x8A, 0x20, 5, 0x11}},
      {ueiValue16, 0x1122, {3, 0x8A, 0x20, 5, 0x11, 0x22}},
      {ueiValue32, 0x11223344, {3, 0x8A, 0x20, 5, 0x11, 0x22, 0x33, 0x44}},
      {3, 1, {}},
      {ueiValueBytes, 1, {}},
      {9, 1, {}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(wire(ueiEncodeSubindexSet(request(3, 0x8A, 0x20, row.type, row.value), 5)), row.want)
        << "type " << row.type;
}

// A chunk holds at most 24 bytes. The trailer's low seven bits count packets from 0 and its top
// bit says more follow. So 49 bytes split into 24, 24 and 1 with trailers 0x80, 0x81 and 0x02,
// while a single packet ends in 0x00.
TEST(UEIWire, ByteArraysSplitIntoChunksWithTrailers) {
  struct Row {
    size_t size;
    std::vector<std::pair<size_t, uint8_t>> packets;  // chunk length, trailer
  } rows[] = {
      {0, {{0, 0x00}}},
      {1, {{1, 0x00}}},
      {24, {{24, 0x00}}},
      {25, {{24, 0x80}, {1, 0x01}}},
      {48, {{24, 0x80}, {24, 0x01}}},
      {49, {{24, 0x80}, {24, 0x81}, {1, 0x02}}},
  };
  for (const auto& row : rows) {
    Bytes data(row.size);
    // Bytes count up from 1, so a chunk taken from the wrong offset cannot compare equal.
    for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(k + 1);
    uei r = bytesRequest(data);
    // Size 0 still needs one packet, made of the header and a 0x00 trailer. The count is asserted
    // because the loop below trusts the row's list to cover every packet.
    ASSERT_EQ(ueiBytesPacketCount(row.size), row.packets.size()) << row.size;
    size_t offset = 0;
    for (size_t n = 0; n < row.packets.size(); ++n) {
      Bytes got = wire(ueiEncodeBytesPacket(r, n));
      auto [chunk, trailer] = row.packets[n];
      Bytes want{3, 0x85, 0x20};
      want.insert(want.end(), data.begin() + offset, data.begin() + offset + chunk);
      want.push_back(trailer);
      EXPECT_EQ(got, want) << "size " << row.size << " packet " << n;
      offset += chunk;
    }
    // Asking for a packet past the last one gives an empty packet, not a repeated or partial
    // chunk.
    EXPECT_TRUE(wire(ueiEncodeBytesPacket(r, row.packets.size())).empty());
  }
}

TEST(UEIWire, SequenceWrapsPast127AndMissingBytesGiveNothing) {
  Bytes data(24 * 130, 0x5A);
  uei r = bytesRequest(data);
  ASSERT_EQ(ueiBytesPacketCount(data.size()), 130u);
  // The trailer is the last byte of the packet, so it is found through length and not at a fixed
  // position.
  auto trailer = [&](uint64_t n) {
    UEIWirePacket p = ueiEncodeBytesPacket(r, n);
    return p.data[p.length - 1];
  };
  // Packet 126 is 0x7E with the top bit set, giving 0xFE. At 128 the seven-bit count returns to 0,
  // giving 0x80. Packet 129 is the last of 130, so its top bit is clear and only the count 1
  // remains.
  EXPECT_EQ(trailer(126), 0xFE);
  EXPECT_EQ(trailer(127), 0xFF);
  EXPECT_EQ(trailer(128), 0x80);
  EXPECT_EQ(trailer(129), 0x01);
  // The size is still 3120 here, so it is the null pointer alone that yields the empty packet.
  r.value.bytes = nullptr;
  EXPECT_EQ(ueiEncodeBytesPacket(r, 0).length, 0);
  EXPECT_EQ(ueiBytesTrailer(true, 0x85), 0x85);  // the sequence keeps seven bits
}

// Address, command and option must be equal, and at least three data bytes are needed. For the
// index, 0x80 and 0x20 both reduce to 0 under the 0x1F mask and match, while 1 does not.
TEST(UEIWire, RepliesMatchOnAddressCommandOptionAndLowIndexBits) {
  uei want = request(3, 8, 0, ueiValueNone, 0);
  struct Row {
    uint8_t address;
    Bytes data;
    bool match;
  } rows[] = {
      {2, {3, 8, 0}, true},     {2, {3, 8, 0x80, 29}, true},  // error reply: low five bits still 0
      {2, {3, 8, 0x20}, true},                                // only the low five bits count
      {4, {3, 8, 0}, false},    {2, {3, 8}, false},          {2, {4, 8, 0}, false},
      {2, {3, 0x48, 0}, false}, {2, {3, 8, 1}, false},
  };
  for (const auto& row : rows) {
    auto p = vxsim::PacketPtr(
        qPacket_CreateWithData(row.address, static_cast<uint8>(row.data.size()), row.data.data()));
    EXPECT_EQ(ueiReplyMatches(p.get(), want), row.match) << testing::PrintToString(row.data);
  }
  EXPECT_FALSE(ueiReplyMatches(nullptr, want));
}

// The data length picks the value type: 3 bytes give none, 4 give 8 bits, 5 give 16 and 7 give 32.
// An error reply keeps the type it started with and stores only its code, so 29 turns the low byte
// into 0x1D.
TEST(UEIWire, RepliesDecodeByLength) {
  struct Row {
    Bytes data;
    uint32_t type;  // after decoding, starting from 9
    uint32_t value;
    uint8_t index;
  } rows[] = {
      {{3, 8, 0}, ueiValueNone, 0xAAAAAAAA, 0},
      {{3, 8, 0, 0x0D}, ueiValue8, 0x0D, 0},
      {{3, 8, 0, 0x12, 0x34}, ueiValue16, 0x1234, 0},
      {{3, 8, 0, 1, 2, 3, 4}, ueiValue32, 0x01020304, 0},
      {{3, 8, 0, 1, 2, 3}, 9, 0xAAAAAAAA, 0},        // 6: taken, untouched
      {{3, 8, 0, 1, 2, 3, 4, 5}, 9, 0xAAAAAAAA, 0},  // above 7: the same
      {{3, 8, 0x80, 29}, 9, 0xAAAAAA1D, 0x80},       // error: code in the first byte
      {{3, 8, 0x80}, 9, 0xAAAAAA00, 0x80},           // error without a code byte
  };
  for (const auto& row : rows) {
    auto p =
        vxsim::PacketPtr(qPacket_CreateWithData(2, static_cast<uint8>(row.data.size()), row.data.data()));
    uei rec = request(3, 8, 0, 9, 0);
    // Together with the starting type 9, this pattern makes it visible when the decoder leaves a
    // field alone.
    rec.value.u32 = 0xAAAAAAAA;
    ueiDecodeReply(p.get(), &rec);
    EXPECT_EQ(rec.valueType, row.type) << testing::PrintToString(row.data);
    uint32_t v;
    // The raw copy serves the rows where nothing is decoded. Decoded rows are read through the
    // member of their own width, since a narrow value need not change the remaining bytes.
    std::memcpy(&v, rec.value.raw, 4);
    if (row.type == ueiValue8) v = rec.value.u8;
    if (row.type == ueiValue16) v = rec.value.u16;
    if (row.type == ueiValue32) v = rec.value.u32;
    // Only the first raw byte holds the error code. Joining it to the fixed upper bytes keeps the
    // expected number independent of the host's byte order.
    if (row.index & 0x80) v = (0xAAAAAA00u) | rec.value.raw[0];
    EXPECT_EQ(v, row.value) << testing::PrintToString(row.data);
    EXPECT_EQ(rec.index, row.index);
  }
}

// The longer wait begins above 1000 bytes: 1000 still gets 1000 ms and 1001 gets 4000 ms.
TEST(UEIWire, OnlyLargeByteArraysWaitLongerForTheirAcknowledgement) {
  uei r = request(3, 0xC5, 0, ueiValueBytes, 0);
  r.size = 1000;
  EXPECT_EQ(ueiReplyTimeoutMs(r), 1000u);
  r.size = 1001;
  EXPECT_EQ(ueiReplyTimeoutMs(r), 4000u);
  // Size is still 1001, which shows that it counts only for byte-array requests.
  r.valueType = ueiValue32;
  EXPECT_EQ(ueiReplyTimeoutMs(r), 1000u);
}

// From the top down, the key holds subindex, module, command, option and index, one byte each. The
// arguments 2, 3, 4, 5, 6 therefore pack to 0x0602030405, with the last argument highest.
TEST(LinkStreamKeys, PackAndUnpack) {
  uint64 key = Link::createStreamKey(2, 3, 4, 5, 6);
  EXPECT_EQ(key, 0x0602030405ull);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE), 2);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_COMMAND), 3);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION), 4);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_INDEX), 5);
  EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX), 6);
  // A selector that names none of the five elements gives 0.
  EXPECT_EQ(Link::getStreamKeyElement(key, static_cast<Link::STREAM_KEY>(5)), 0);
  // A module of 0xFF shifted by 24 as a signed int would turn negative and spread ones over the
  // upper half when widened, so this checks that the bytes above the fifth stay zero.
  EXPECT_EQ(Link::createStreamKey(0xFF, 0xFF, 0xFF, 0xFF, 0xFF), 0xFFFFFFFFFFull);  // no sign
  uint32 high = 0, low = 0;
  Link::getTimestampParts(0x1122334455667788ull, &high, &low);
  EXPECT_EQ(high, 0x11223344u);
  EXPECT_EQ(low, 0x55667788u);
  // Both outputs are optional; the call only has to return without writing through null.
  Link::getTimestampParts(1, nullptr, nullptr);
}

TEST(LinkStreamSamples, TypesLengthsAndValues) {
  const Bytes ts{1, 2, 3, 4, 5, 6, 7, 8};
  // Lays out three header bytes, the type, an optional subindex of 9, eight timestamp bytes, the
  // value and the trailer. Type 1 comes to 3+1+8+1+1 = 14 bytes, and type 7 to 3+1+1+8+4+1 = 18.
  auto make = [&](uint8_t type, Bytes value, bool sub, uint8_t trailer = 0) {
    Bytes d{18, 5, 0x40, type};
    if (sub) d.push_back(9);
    d.insert(d.end(), ts.begin(), ts.end());
    d.insert(d.end(), value.begin(), value.end());
    d.push_back(trailer);
    return vxsim::PacketPtr(qPacket_CreateWithData(2, static_cast<uint8>(d.size()), d.data()));
  };
  struct Row {
    uint8_t type;
    Bytes value;
    bool sub;
    uint32_t want;
  } rows[] = {
      {1, {7}, false, 7}, {2, {0x12, 0x34}, false, 0x1234}, {3, {0xFF, 0xFE, 0xFD, 0xFC}, false, 0xFFFEFDFC},
      {5, {7}, true, 7},  {6, {0x80, 0x01}, true, 0x8001},  {7, {1, 2, 3, 4}, true, 0x01020304},
  };
  for (const auto& row : rows) {
    auto p = make(row.type, row.value, row.sub);
    Link::STREAM_PACKET type;
    ASSERT_TRUE(Link::getStreamPacketType(p.get(), &type));
    EXPECT_EQ(type, row.type);
    EXPECT_TRUE(Link::isStreamSample(p.get())) << int(row.type);
    EXPECT_EQ(Link::isSubindexType(type), row.sub);
    uint64 t = 0;
    uint32 v = 0;
    // Starts at a value no row uses, so the 0 expected for samples without a subindex must really
    // have been written.
    uint8 s = 0xEE;
    ASSERT_EQ(Link::getStreamSample(p.get(), &t, &v, &s), qErrNone);
    EXPECT_EQ(t, 0x0102030405060708ull);
    EXPECT_EQ(v, row.want);
    EXPECT_EQ(s, row.sub ? 9 : 0);
    EXPECT_EQ(Link::getStreamSample(p.get(), nullptr, nullptr, nullptr), qErrNone);
  }
  // A two-byte value in 14 bytes is no sample; a non-zero trailer is a part.
  auto shortOne = make(2, {0x12}, false);
  // Type 2 needs 3+1+8+2+1 = 15 bytes, so the type byte alone does not make a packet a sample.
  EXPECT_FALSE(Link::isStreamSample(shortOne.get()));
  EXPECT_EQ(Link::getStreamSample(shortOne.get(), nullptr, nullptr, nullptr), qErrPacket);
  // The type byte still says 1, but the non-zero trailer takes precedence: the type is reported as
  // MULTI and reading a sample gives qErrSize instead of qErrPacket.
  auto part = make(1, {7}, false, 0x81);
  Link::STREAM_PACKET type;
  EXPECT_TRUE(Link::getStreamPacketType(part.get(), &type));
  EXPECT_EQ(type, Link::STREAM_PACKET_MULTI);
  EXPECT_EQ(Link::getStreamSample(part.get(), nullptr, nullptr, nullptr), qErrSize);
  // Unknown type with trailer 0, and packets that are not streamed at all.
  auto unknown = make(9, {7}, false);
  EXPECT_FALSE(Link::getStreamPacketType(unknown.get(), &type));
  // The variable held MULTI from the check above, so a failed lookup does overwrite its output
  // with NONE.
  EXPECT_EQ(type, Link::STREAM_PACKET_NONE);
  auto plain = libPacket(2, {18, 5, 0x20, 1, 0});
  EXPECT_FALSE(Link::isStreamPacket(plain.get()));
  EXPECT_EQ(Link::getStreamSample(plain.get(), nullptr, nullptr, nullptr), qErrPacket);
  EXPECT_FALSE(Link::getStreamPacketType(nullptr, nullptr));
  EXPECT_FALSE(Link::isStreamSample(nullptr));
}

TEST(LinkSettings, NameSpecAndConfigWithoutALink) {
  Link unnamed(nullptr);
  EXPECT_STREQ(unnamed.getName(), "");
  // A name longer than 1024 characters is cut to that length without an error.
  std::string longName(2000, 'n');
  Link named(longName.c_str());
  EXPECT_EQ(std::strlen(named.getName()), 1024u);

  linkSpec got{};
  EXPECT_EQ(named.getLinkSpecifier(&got), qErrNotFound);
  // This link has no specifier either, so getting qErrParam shows that the null pointer is checked
  // before the missing specifier.
  EXPECT_EQ(named.getLinkSpecifier(nullptr), qErrParam);
  linkSpec spec{};
  spec.type = TCPIP;
  spec.serialNumber = 0x1234;
  Link withSpec(spec, "L");
  ASSERT_EQ(withSpec.getLinkSpecifier(&got), qErrNone);
  // Comparing whole structures covers the fields the test never set as well as the two it did.
  EXPECT_EQ(std::memcmp(&got, &spec, sizeof spec), 0);
  spec.serialNumber = 0x5678;
  EXPECT_EQ(withSpec.setLinkSpecifier(spec), qErrNone);
  withSpec.getLinkSpecifier(&got);
  EXPECT_EQ(got.serialNumber, 0x5678u);

  qEtherConfig c;
  c.enabled = 0;
  c.port = 77;
  // A configuration is only stored here: disabling sharing or naming port 77 needs no server and
  // no connection.
  EXPECT_EQ(named.setConfig(c), qErrNone);
  qEtherConfig back;
  EXPECT_EQ(named.getConfig(&back), qErrNone);
  EXPECT_EQ(back.enabled, 0);
  EXPECT_EQ(back.port, 77);
  EXPECT_EQ(named.getConfig(nullptr), qErrParam);
}

TEST(LinkSettings, ConnectionRulesWithoutADevice) {
  Link link("L");
  // A failed connect leaves the link in the error state, yet disconnect and reset below still
  // succeed, so cleanup code may call them without checking first.
  EXPECT_EQ(link.connect(), qErrConfiguration);  // no spec
  EXPECT_EQ(link.getStatus(), kLinkStatusError);
  EXPECT_FALSE(link.isConnected());
  EXPECT_EQ(link.disconnect(), qErrNone);
  EXPECT_EQ(link.reset(), qErrNone);
  EXPECT_EQ(link.enablePooledPackets(true), qErrParam);
  Link router("R");
  // The router was never connected either, so it cannot carry another link.
  EXPECT_EQ(link.connectThroughLinkModule(router), qErrInitialization);

  qEtherConfig noServer;
  noServer.enabled = 0;
  struct Row {
    uint32_t type;
    uint8_t enabled;
    qErr want;
  } rows[] = {
      {QETHER, 0, qErrConfiguration},
      {QETHER, 1, qErrConnection},  // no server at address 0, port 0
      {USB, 1, qErrConnection},     // no device with serial number 0 to share
      {0, 0, qErrMode},
      {77, 1, qErrMode},
  };
  // Each row gets a fresh Link, so no state carries over from an earlier failure. The specifier's
  // type decides first: 0 and 77 give qErrMode whatever enabled says, while QETHER with enabled 0
  // stops at the configuration.
  for (const auto& row : rows) {
    linkSpec spec{};
    spec.type = row.type;
    Link l(spec, "L");
    qEtherConfig c;
    c.enabled = row.enabled;
    l.setConfig(c);
    EXPECT_EQ(l.connect(), row.want) << "type " << row.type;
    EXPECT_EQ(l.getStatus(), kLinkStatusError);  // no link id taken
  }
}

TEST(LinkSettings, TrafficNeedsARunningLink) {
  Link link("L");
  uint8 out[28], len = 0, addr = 9;
  uei r{};
  // A null data pointer goes with length 0 here; the missing connection is what gets reported.
  EXPECT_EQ(link.sendPacket(2, 1, 0, nullptr), qErrConnection);
  EXPECT_EQ(link.receivePacket(2, nullptr, &len, out), qErrConnection);
  EXPECT_EQ(link.sendUEI(r), qErrConnection);
  EXPECT_EQ(link.sendUEI(r, 1), qErrConnection);
  EXPECT_EQ(link.receiveUEI(2, 3, 8, 0, &r), qErrConnection);
  EXPECT_EQ(link.dropMatchingUEIPackets(2, 3, 8, 0), qErrConnection);
  EXPECT_EQ(link.getModuleAddress(&addr), qErrNotReady);
  // The address started at 9, so a failed query clears its output instead of leaving the old value
  // there.
  EXPECT_EQ(addr, 0);
  // Registering without a callback is a parameter error, reported even though the link is not
  // running.
  EXPECT_EQ(link.registerStreamCallback(3, 1, 2, 3, true, nullptr, nullptr), qErrParam);
  EXPECT_EQ(link.enableStream(2, 1, 2, 3, true), qErrConnection);
  uint32 v;
  // Uses the same key as the failed enableStream above; an entry left over from it would no longer
  // give qErrNotFound.
  EXPECT_EQ(link.getStreamValue(2, 1, 2, 3, 0, &v), qErrNotFound);  // nothing left behind
  Link::StreamStatusEntry e[2];
  size_t n;
  EXPECT_EQ(link.getStreamStatus(2, 1, 2, 3, 0, e, 2, &n), qErrConnection);
}

// Five slots hold four values. The loop pops one and pushes one per round, so the queue stays
// full, and 20 rounds go around the slots four times. Round 0 pops 0 and pushes 4, which comes out
// again in round 4.
TEST(LocklessQueue, HoldsOneLessThanItsSlotsInOrder) {
  Quendrix::LocklessQueue_SPSC<int> q(5);
  int v = 0;
  EXPECT_FALSE(q.pop(&v));
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(q.push(int{k}));
  // The refused 99 must leave no trace: the rounds below would pop it after 3 if it had been
  // stored.
  EXPECT_FALSE(q.push(99));
  for (int round = 0; round < 20; ++round) {  // wraps many times
    ASSERT_TRUE(q.pop(&v));
    EXPECT_EQ(v, round);
    EXPECT_TRUE(q.push(round + 4));
  }
  // A requested size of 0 still gives a queue with room for one value.
  Quendrix::LocklessQueue_SPSC<int> tiny(0);
  EXPECT_TRUE(tiny.push(1));
  EXPECT_FALSE(tiny.push(2));
}
