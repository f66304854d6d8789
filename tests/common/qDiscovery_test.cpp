#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "qDiscovery.h"
#include "qDiscoveryInternal.h"

namespace {

using Image = std::array<uint8, 128>;

// The array starts uninitialised and takes exactly sizeof spec bytes, so the comparisons rely on
// the record filling all 128 of them.
Image imageOf(const linkSpec& spec) {
  Image image;
  std::memcpy(image.data(), &spec, sizeof spec);
  return image;
}

// Expected image: the listed bytes, zero elsewhere.
Image expectedImage(const std::vector<std::pair<size_t, std::vector<uint8>>>& rows) {
  // The braces zero the array, which makes every offset without a row an expectation of zero.
  // Offset plus row length must stay within 128, as the loop has no bounds check.
  Image image{};
  for (const auto& [offset, bytes] : rows)
    for (size_t i = 0; i < bytes.size(); ++i) image[offset + i] = bytes[i];
  return image;
}

void expectImage(const Image& actual, const Image& expected) {
  for (size_t i = 0; i < 128; ++i) EXPECT_EQ(actual[i], expected[i]) << "offset " << i;
}

// Lays the octets down in memory order whatever the host's byte order: 10, 1, 2, 3 reads back as
// 0x0302010A on a little-endian machine, yet its bytes stay 10, 1, 2, 3.
uint32 networkOrder(uint8 a, uint8 b, uint8 c, uint8 d) {
  uint32 address;
  const uint8 octets[4] = {a, b, c, d};
  std::memcpy(&address, octets, 4);
  return address;
}

TEST(LinkSpec, WireImageOfANetworkRecord) {
  linkSpec spec{};
  spec.type = TCPIP;
  spec.serialNumber = 0x44332211;
  spec.module = 0x08;
  spec.router = 0x0A;
  spec.routerSerialNumber = 0x88776655;
  spec.model = 0x13;
  spec.ipAddress = networkOrder(10, 1, 2, 3);
  spec.port = 0x2A26;
  // Numbers are expected low byte first, so port 0x2A26 becomes 26 2A 00 00 at offset 28. The
  // address is the exception: it keeps its network order at offset 24.
  expectImage(imageOf(spec), expectedImage({{0, {2, 0, 0, 0}},
                                            {4, {0x11, 0x22, 0x33, 0x44}},
                                            {8, {0x08, 0, 0, 0}},
                                            {12, {0x0A, 0, 0, 0}},
                                            {16, {0x55, 0x66, 0x77, 0x88}},
                                            {20, {0x13, 0, 0, 0}},
                                            {24, {10, 1, 2, 3}},
                                            {28, {0x26, 0x2A, 0, 0}}}));
}

TEST(LinkSpec, WireImageOfASerialRecord) {
  linkSpec spec{};
  spec.type = SERIAL;
  spec.serialNumber = 0xDEADBEEF;
  spec.baudRate = 115200;  // 0x0001C200
  std::strcpy(spec.portName, "/dev/ttyUSB0");
  std::vector<uint8> text = {'/', 'd', 'e', 'v', '/', 't', 't', 'y', 'U', 'S', 'B', '0'};
  // A serial record reuses the offsets of the network fields: the baud rate sits at 24, where the
  // address was, and the path starts at 28, where the port was.
  expectImage(
      imageOf(spec),
      expectedImage(
          {{0, {3, 0, 0, 0}}, {4, {0xEF, 0xBE, 0xAD, 0xDE}}, {24, {0x00, 0xC2, 0x01, 0x00}}, {28, text}}));
  // The longest path fills the record up to its last byte, the terminator.
  std::memset(spec.portName, 'p', sizeof spec.portName - 1);
  spec.portName[sizeof spec.portName - 1] = '\0';
  Image full = imageOf(spec);
  // Byte 27 is the top byte of baud rate 0x0001C200, so filling the path must not have spilled
  // backwards into it.
  EXPECT_EQ(full[27], 0x00);
  EXPECT_EQ(full[28], 'p');
  EXPECT_EQ(full[126], 'p');
  EXPECT_EQ(full[127], 0);
}

TEST(LinkSpec, CreateCopyDestroy) {
  linkSpec* spec = qLinkSpec_Create(QETHER);
  ASSERT_NE(spec, nullptr);
  // A new record carries its type and is zero everywhere else.
  expectImage(imageOf(*spec), expectedImage({{0, {4, 0, 0, 0}}}));

  spec->serialNumber = 0xABCD;
  spec->port = 9001;
  linkSpec* copy = qLinkSpec_Copy(*spec);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, spec);
  expectImage(imageOf(*copy), imageOf(*spec));

  // Destroy takes the address of the pointer so that it can null it, which turns a second destroy
  // into a parameter error instead of a double free. The copy is separate memory and needs its own
  // destroy.
  EXPECT_EQ(qLinkSpec_Destroy(&spec), qErrNone);
  EXPECT_EQ(spec, nullptr);
  EXPECT_EQ(qLinkSpec_Destroy(&spec), qErrParam);
  EXPECT_EQ(qLinkSpec_Destroy(nullptr), qErrParam);
  EXPECT_EQ(qLinkSpec_Destroy(&copy), qErrNone);
}

// One reply and the fields it must decode to; module and serial are each expected twice, the
// second time in the router fields.
struct ReplyCase {
  const char* name;
  std::vector<uint8> reply;
  uint32 module;
  uint32 port;
  uint32 serial;
  uint32 model;
};

TEST(TCPIPReply, DecodedByTheTable) {
  // Byte 1 is the module, bytes 2-3 the port (0x26 + 0x2A * 256 = 10790), bytes 4-7 the serial
  // number and byte 12 the model.
  const std::vector<uint8> full = {0, 0x08, 0x26, 0x2A, 0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0, 0x13, 0, 0, 0};
  std::vector<uint8> unreadSet = full;  // bytes 0, 8-11 and 13-15 are not read
  for (size_t i : {0, 8, 9, 10, 11, 13, 14, 15}) unreadSet[i] = 0xEE;
  std::vector<uint8> longer = full;
  longer.resize(40, 0x77);
  // A short reply is decoded as far as it goes: missing bytes count as zero, so 11 22 alone gives
  // serial 0x2211. The model is different, reading 0xFF when byte 12 is absent, since 0 could be a
  // real value there.
  const ReplyCase cases[] = {
      {"full reply", full, 0x08, 10790, 0x44332211, 0x13},
      {"unread bytes set", unreadSet, 0x08, 10790, 0x44332211, 0x13},
      {"longer than 16", longer, 0x08, 10790, 0x44332211, 0x13},
      {"13 bytes carry the model", std::vector<uint8>(full.begin(), full.begin() + 13), 0x08, 10790,
       0x44332211, 0x13},
      {"12 bytes: no model", std::vector<uint8>(full.begin(), full.begin() + 12), 0x08, 10790, 0x44332211,
       0xFF},
      {"6 bytes: half a serial", std::vector<uint8>(full.begin(), full.begin() + 6), 0x08, 10790, 0x2211,
       0xFF},
      {"3 bytes: half a port", {0, 0x08, 0x26}, 0x08, 0x26, 0, 0xFF},
      {"empty", {}, 0, 0, 0, 0xFF},
  };
  const uint32 source = networkOrder(10, 213, 0, 2);
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    linkSpec spec = qDiscovery_TCPIPCandidate(c.reply.data(), c.reply.size(), source);
    EXPECT_EQ(spec.type, static_cast<uint32>(TCPIP));
    EXPECT_EQ(spec.module, c.module);
    EXPECT_EQ(spec.router, c.module);
    EXPECT_EQ(spec.port, c.port);
    EXPECT_EQ(spec.serialNumber, c.serial);
    EXPECT_EQ(spec.routerSerialNumber, c.serial);
    EXPECT_EQ(spec.model, c.model);
    EXPECT_EQ(spec.ipAddress, source);
    // Nothing may be left behind the port, which ends at byte 31, even when the reply was 40 bytes
    // long.
    Image image = imageOf(spec);
    for (size_t i = 32; i < 128; ++i) ASSERT_EQ(image[i], 0) << "offset " << i;
  }
}

TEST(TCPIPRequest, SixteenBytesWithOneFirst) {
  std::array<uint8, 16> expected{};
  expected[0] = 1;
  EXPECT_EQ(qDiscovery_TCPIPRequest(), expected);
}

TEST(USBSerial, OnlyEightHexDigitsOfANonZeroNumber) {
  struct Case {
    const char* text;
    int length;  // what the USB library returned
    bool valid;
    uint32 serial;
  };
  const Case cases[] = {
      {"0000ABCD", 8, true, 0xABCD}, {"40F5849A", 8, true, 0x40F5849A}, {"FFFFFFFF", 8, true, 0xFFFFFFFF},
      {"0000abcd", 8, true, 0xABCD},  // read as hexadecimal, as the device's text
      {"000ABCD", 7, false, 0},      {"0000ABCD0", 9, false, 0},        {"", 0, false, 0},
      {"0000ABCD", -1, false, 0},  // the string could not be read
      {"12ZZZZZZ", 8, false, 0},   // a leading hexadecimal part is no serial number
      {"ZZZZZZZZ", 8, false, 0},     {" 000ABCD", 8, false, 0},         {"0x00ABCD", 8, false, 0},
      {"00000000", 8, false, 0},  // serial 0 names no device
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The length decides along with the text: "0000ABCD" is good with 8 but refused with -1. Each
    // refusal must also leave the serial at 0.
    qUSBSerial parsed = qDiscovery_ParseUSBSerial(c.text, c.length);
    EXPECT_EQ(parsed.valid, c.valid);
    EXPECT_EQ(parsed.serial, c.serial);
  }
  EXPECT_FALSE(qDiscovery_ParseUSBSerial(nullptr, 8).valid);
}

TEST(USBCandidate, SerialTwiceAndTheProductsLowByte) {
  // Product 0x0113 keeps only 0x13 as the model, and the serial number appears both at offset 4
  // and at offset 24.
  linkSpec spec = qDiscovery_USBCandidate(0x40F5849A, 0x0113);
  expectImage(imageOf(spec), expectedImage({{0, {1, 0, 0, 0}},
                                            {4, {0x9A, 0x84, 0xF5, 0x40}},
                                            {20, {0x13, 0, 0, 0}},
                                            {24, {0x9A, 0x84, 0xF5, 0x40}}}));
}

// Holds what the callback saw together with the answers it is to give.
struct Recorder {
  std::vector<uint32> seen;
  std::vector<bool> countedOnEntry;
  bool count = true;
  size_t stopAfter = 0;  // 0: never stop
};

// The candidate is stored before the limit is tested, so stopAfter = 4 returns false on the fourth
// call, not after it.
bool record(const linkSpec* candidate, bool* counted, void* ref) {
  auto* r = static_cast<Recorder*>(ref);
  r->seen.push_back(candidate->serialNumber);
  r->countedOnEntry.push_back(*counted);
  *counted = r->count;
  return r->stopAfter == 0 || r->seen.size() < r->stopAfter;
}

TEST(DiscoveryOffer, CountsWhatTheCallbackCountsAndStopsWhenItSays) {
  Recorder r;
  uint8 tally = 0;
  linkSpec spec = qDiscovery_USBCandidate(0x1234, 0x13);
  EXPECT_TRUE(qDiscovery_Offer(record, spec, &r, tally));
  EXPECT_TRUE(qDiscovery_Offer(record, spec, &r, tally));
  EXPECT_EQ(tally, 2);
  EXPECT_EQ(r.countedOnEntry, (std::vector<bool>{false, false}));  // cleared before every call

  r.count = false;
  EXPECT_TRUE(qDiscovery_Offer(record, spec, &r, tally));
  EXPECT_EQ(tally, 2);

  // Three candidates have been seen by now, the third uncounted, so this fourth one reaches the
  // limit and brings the tally from 2 to 3.
  r.stopAfter = 4;
  r.count = true;
  EXPECT_FALSE(qDiscovery_Offer(record, spec, &r, tally));
  EXPECT_EQ(tally, 3);  // the last candidate is counted although it stops the run
}

TEST(DiscoveryOffer, SerialZeroIsNoDeviceAndTheTallyWraps) {
  Recorder r;
  uint8 tally = 255;
  // An empty reply decodes to serial 0, so the callback is skipped, but the result is still true
  // and the run goes on.
  EXPECT_TRUE(qDiscovery_Offer(record, qDiscovery_TCPIPCandidate(nullptr, 0, 0), &r, tally));
  EXPECT_TRUE(r.seen.empty());
  EXPECT_EQ(tally, 255);
  EXPECT_TRUE(qDiscovery_Offer(record, qDiscovery_USBCandidate(1, 0), &r, tally));
  EXPECT_EQ(tally, 0);
}

TEST(DiscoveryEnumerate, OtherTypesAndNoCallbackReturnAtOnce) {
  Recorder r;
  // None of these is USB (1), TCPIP (2) or QETHER (4), so the callback must not run and the count
  // is 0.
  for (uint32 type : {0u, static_cast<uint32>(SERIAL), 5u, 255u})
    EXPECT_EQ(qDiscovery_EnumerateModules(static_cast<linkType>(type), record, &r, 0), 0) << type;
  EXPECT_TRUE(r.seen.empty());
  for (linkType type : {USB, TCPIP, QETHER}) EXPECT_EQ(qDiscovery_EnumerateModules(type, nullptr, &r, 0), 0);
  EXPECT_EQ(qDiscovery_FindModule(SERIAL, 0x1234, 0), nullptr);
  EXPECT_EQ(qDiscovery_FindFirstModule(SERIAL, 0), nullptr);
}

TEST(ServerAnswer, OneNewRecordAndInLocalModeALocalAddress) {
  auto answer = [](uint32 serial, std::array<uint8, 4> ip) {
    linkSpec spec{};
    spec.type = QETHER;
    spec.serialNumber = serial;
    std::memcpy(&spec.ipAddress, ip.data(), 4);
    spec.port = 5555;
    std::vector<uint8> bytes(sizeof spec);
    std::memcpy(bytes.data(), &spec, sizeof spec);
    return bytes;
  };
  uint32 own = 0;
  const uint8 ownBytes[4] = {10, 0, 0, 5};
  std::memcpy(&own, ownBytes, sizeof own);
  qDiscoveryTaken taken;
  const std::vector<uint8> loopback = answer(0x11, {127, 0, 0, 1});
  const std::vector<uint8> mine = answer(0x22, {10, 0, 0, 5});
  const std::vector<uint8> other = answer(0x33, {192, 168, 0, 1});

  qServerAnswer j = qDiscovery_JudgeServerAnswer(loopback.data(), loopback.size(), true, own, taken);
  ASSERT_TRUE(j.taken);
  EXPECT_EQ(std::memcmp(&j.spec, loopback.data(), sizeof(linkSpec)), 0);
  taken.remember(j.spec);
  // The same server again, however it answers: refused.
  EXPECT_FALSE(qDiscovery_JudgeServerAnswer(loopback.data(), loopback.size(), false, own, taken).taken);
  EXPECT_TRUE(qDiscovery_JudgeServerAnswer(mine.data(), mine.size(), true, own, taken).taken);
  EXPECT_FALSE(qDiscovery_JudgeServerAnswer(other.data(), other.size(), true, own, taken).taken);
  EXPECT_TRUE(qDiscovery_JudgeServerAnswer(other.data(), other.size(), false, own, taken).taken);

  // Only a whole record: the beacon word, a byte short, a byte over, nothing.
  std::vector<uint8> longer = other;
  longer.push_back(0);
  for (size_t size : {size_t(0), size_t(20), sizeof(linkSpec) - 1})
    EXPECT_FALSE(qDiscovery_JudgeServerAnswer(other.data(), size, false, own, taken).taken) << size;
  EXPECT_FALSE(qDiscovery_JudgeServerAnswer(longer.data(), longer.size(), false, own, taken).taken);
  j = qDiscovery_JudgeServerAnswer(nullptr, sizeof(linkSpec), false, own, taken);
  EXPECT_FALSE(j.taken);
  EXPECT_EQ(j.spec.serialNumber, 0u);
}

}  // namespace
