// The SDP transport over USB HID against the hidapi stand-in and its simulated ROM.
#include "HID_SDPLoader.h"

#include <gtest/gtest.h>

#include <vector>

#include "ImxSdpRom.h"
#include "SDPLoader.h"
#include "fake_hidapi.h"

namespace {

using Bytes = std::vector<uint8>;
using vxsim::ImxSdpRom;

// The simulated device and its counters live behind fakehid, outside the fixture, so SetUp resets
// them before each test. Without that, opens or faults left by one test would show up in the next.
class HidTransport : public ::testing::Test {
 protected:
  void SetUp() override { fakehid::Reset(); }
  ImxSdpRom& rom() { return fakehid::Rom(); }
};

TEST_F(HidTransport, OpensTheRomDeviceAndClosesItWhenDestroyed) {
  {
    HID_SDPLoader hid(0x1FC9, 0x0130);
    ASSERT_TRUE(hid.init());
    EXPECT_EQ(fakehid::GetCounters().openHandles, 1);
  }
  // Read after the inner scope has ended, so the counters include what the destructor did: the one
  // handle opened is closed again and the library exit matches its init.
  fakehid::Counters c = fakehid::GetCounters();
  EXPECT_EQ(c.inits, 1);
  EXPECT_EQ(c.opens, 1);
  EXPECT_EQ(c.closes, 1);
  EXPECT_EQ(c.openHandles, 0);
  EXPECT_EQ(c.exits, 1);
}

TEST_F(HidTransport, MissingDeviceDoesNotOpen) {
  // Each case changes one field and leaves the others at their defaults: no device, another
  // product id, another vendor id.
  struct Case {
    fakehid::Device device;
  } cases[] = {{{.present = false}}, {{.productId = 0x0135}}, {{.vendorId = 0x15A2}}};
  for (const Case& c : cases) {
    fakehid::Reset();
    fakehid::SetDevice(c.device);
    HID_SDPLoader hid(0x1FC9, 0x0130);
    EXPECT_FALSE(hid.init());
    EXPECT_EQ(hid.writeData(SDPLoader::_createStatusPacket()).err, qErrNotReady);
    Bytes reply;
    EXPECT_EQ(hid.readData(reply, 0).err, qErrNotReady);
    // The same failure one level up: SDPLoader turns the transport's failed init into
    // qErrInitialization.
    SDPLoader loader;
    ASSERT_TRUE(loader.setLoader(new HID_SDPLoader(0x1FC9, 0x0130)));
    EXPECT_EQ(loader.init(), qErrInitialization);
  }
  EXPECT_EQ(fakehid::GetCounters().openHandles, 0);
}

TEST_F(HidTransport, ReportsGoOutWholeWithTheirId) {
  HID_SDPLoader hid(0x1FC9, 0x0130);
  ASSERT_TRUE(hid.init());
  Bytes status = SDPLoader::_createStatusPacket();
  EXPECT_EQ(hid.writeData(status).count, 17u);
  ASSERT_EQ(rom().hidReports().size(), 1u);
  EXPECT_EQ(rom().hidReports()[0], status);
}

TEST_F(HidTransport, AnswerIsReportThreeAsFiveBytesAndReportFour) {
  for (bool padded : {false, true}) {
    SCOPED_TRACE(padded ? "report 3 arrives as 65 bytes" : "report 3 arrives as 5 bytes");
    fakehid::Reset();
    rom().setFaults({.hidPadReports = padded});
    HID_SDPLoader hid(0x1FC9, 0x0130);
    ASSERT_TRUE(hid.init());
    ASSERT_EQ(hid.writeData(SDPLoader::_createStatusPacket()).count, 17u);
    Bytes reply{0xAA};  // appended to, not replaced
    // 70 is 5 bytes of report 3 plus 65 of report 4, also when report 3 arrives padded to 65. With
    // the 0xAA in front, report 4 starts at index 1 + 5 = 6.
    EXPECT_EQ(hid.readData(reply, 100).count, 70u);
    ASSERT_EQ(reply.size(), 71u);
    EXPECT_EQ(Bytes(reply.begin() + 1, reply.begin() + 6), (Bytes{0x03, 0x56, 0x78, 0x78, 0x56}));
    EXPECT_EQ(reply[6], 0x04);
    uint32 word = 0;
    // The leading 0xAA is left out because getDataFromBuffer takes a reply of exactly 70 bytes.
    EXPECT_TRUE(hid.getDataFromBuffer(Bytes(reply.begin() + 1, reply.end()), 0, word));
    EXPECT_EQ(word, ImxSdpRom::kNoError);
  }
}

TEST_F(HidTransport, WordIsReadOnlyFromSeventyByteReplies) {
  Bytes reply(75);
  // Each byte holds its own index, so the word shows where it was read. Offset 0 takes bytes 6 to
  // 9, low byte first: 0x09080706, ORed into 0x80000000 gives 0x89080706. Offset 15 takes bytes 21
  // to 24, and 16 is refused.
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = uint8(i);
  struct Case {
    size_t size;
    unsigned offset;
    bool found;
    uint32 word;  // ORed into 0x80000000
  } cases[] = {
      {70, 0, true, 0x89080706},  {70, 15, true, 0x98171615}, {70, 16, false, 0x80000000},
      {65, 0, false, 0x80000000}, {69, 0, false, 0x80000000}, {71, 0, false, 0x80000000},
      {75, 0, false, 0x80000000}, {0, 0, false, 0x80000000},
  };
  HID_SDPLoader hid(0x1FC9, 0x0130);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, offset " << c.offset);
    uint32 word = 0x80000000;
    EXPECT_EQ(hid.getDataFromBuffer(Bytes(reply.begin(), reply.begin() + c.size), c.offset, word), c.found);
    EXPECT_EQ(word, c.word);
  }
}

TEST_F(HidTransport, FloodIsCutOff) {
  rom().setFaults({.flood = true});
  HID_SDPLoader hid(0x1FC9, 0x0130);
  ASSERT_TRUE(hid.init());
  Bytes reply;
  size_t got = hid.readData(reply, 100).count;
  EXPECT_GT(got, 0u);
  // The bound leaves room for one 65-byte report beyond 4096.
  EXPECT_LE(got, 4096u + 65);
  EXPECT_EQ(got, reply.size());
  uint32 word = 0;
  EXPECT_FALSE(hid.getDataFromBuffer(reply, 0, word));
}

TEST_F(HidTransport, SilenceReadsNothing) {
  rom().setFaults({.silent = true});
  HID_SDPLoader hid(0x1FC9, 0x0130);
  ASSERT_TRUE(hid.init());
  ASSERT_EQ(hid.writeData(SDPLoader::_createStatusPacket()).count, 17u);
  Bytes reply;
  EXPECT_EQ(hid.readData(reply, 0).count, 0u);
  // A wait of 50 ends like a wait of 0: nothing counted and nothing appended.
  EXPECT_EQ(hid.readData(reply, 50).count, 0u);
  EXPECT_TRUE(reply.empty());
}

}  // namespace
