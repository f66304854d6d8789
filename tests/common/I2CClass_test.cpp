// The I2C bus of a simulated router over TCP and over a pty: reads, writes and
// pull-ups with their requests, status codes and replies of the wrong shape.
#include "I2CClass.h"

#include <gtest/gtest.h>

#include <memory>

#include "ModuleFixtures.h"

using namespace vxsim;
using namespace Quendrix::Vexilonix;

namespace {

// The bus object holds a raw pointer to the module, so it is declared after it and destroyed
// before it. The device outlives both.
struct Bus : ::testing::TestWithParam<Transport> {
  SimDevice dev{GetParam()};
  std::unique_ptr<Module> module;
  I2CClass i2c;

  void SetUp() override {
    qErr e = qErrUnknown;
    module = connectedModule(dev.spec(), 2, &e);
    ASSERT_EQ(e, qErrNone);
    i2c.init(module.get(), 0);
    dev.module.addI2CDevice(0x50, {0xAB, 0xCD});
  }
  std::vector<Bytes> busRequests() const { return requestsTo(dev.sim, 2, kI2CCommand); }
};

INSTANTIATE_TEST_SUITE_P(Transports, Bus, ::testing::Values(Transport::Tcp, Transport::Pty),
                         [](const auto& info) { return transportName(info.param); });

TEST_P(Bus, ReadsSetTheReadBitAndCopyNoMoreThanAsked) {
  auto buf = std::make_unique<uint8_t[]>(2);
  ASSERT_EQ(i2c.read(0x50, 2, buf.get()), qErrNone);
  // The address byte has its lowest bit set for a read, 0x50 | 1 = 0x51, while a write sends 0x50.
  // The fourth byte is the number of bytes wanted.
  EXPECT_EQ(busRequests().back(), (Bytes{8, 0, 0x51, 2, 0}));
  EXPECT_EQ(buf[0], 0xAB);
  EXPECT_EQ(buf[1], 0xCD);

  // A reply that claims more than it holds and more than was asked: only what is
  // there and fits is copied.
  dev.module.replaceNextReply(kI2CCommand, {{8, 0, 0x51, 20, 0, 1, 2, 3}});
  uint8_t small[4] = {9, 9, 9, 9};
  ASSERT_EQ(i2c.read(0x50, 2, small), qErrNone);
  // The copy is limited by the smallest of three numbers: 20 claimed, 3 present, 2 asked for, so 2
  // bytes are written. In the next reply only one byte is present, and the 2 from this round stays
  // in place.
  EXPECT_EQ(Bytes(small, small + 4), (Bytes{1, 2, 9, 9}));
  dev.module.replaceNextReply(kI2CCommand, {{8, 0, 0x51, 20, 0, 7}});
  ASSERT_EQ(i2c.read(0x50, 3, small), qErrNone);
  EXPECT_EQ(Bytes(small, small + 4), (Bytes{7, 2, 9, 9}));
}

TEST_P(Bus, StatusCodesAndShortRepliesAreReported) {
  uint8_t buf[8];
  // The fifth byte is the status. Its top bit marks a failure and the rest is the code, as 0x80 |
  // qErrIO below comes back as qErrIO. A reply too short to hold a status gives qErrPacket.
  dev.module.replaceNextReply(kI2CCommand, {{8, 0, 0x51, 0, 0x92}});
  EXPECT_EQ(i2c.read(0x50, 2, buf), qErrTimeout);
  EXPECT_EQ(i2c.read(0x60, 2, buf), qErrTimeout);  // nobody at that address
  dev.module.replaceNextReply(kI2CCommand, {{8, 0, 0x51, 0}});
  EXPECT_EQ(i2c.read(0x50, 2, buf), qErrPacket);
  dev.module.setI2CStatus(0x50, 0x80 | qErrIO);
  EXPECT_EQ(i2c.write(0x50, 1, buf), qErrIO);
  EXPECT_EQ(i2c.read(0x50, 1, buf), qErrIO);
}

TEST_P(Bus, WritesCarryUpTo23Bytes) {
  Bytes data(24);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x30 + i);
  const size_t before = busRequests().size();
  EXPECT_EQ(i2c.write(0x50, 24, data.data()), qErrSize);
  EXPECT_EQ(i2c.read(0x50, 24, data.data()), qErrSize);
  // Both oversized transfers are refused before anything goes out on the link.
  EXPECT_EQ(busRequests().size(), before);

  ASSERT_EQ(i2c.write(0x50, 23, data.data()), qErrNone);
  Bytes request = busRequests().back();
  // Five header bytes and 23 data bytes fill the packet's 28, which is where the limit comes from.
  ASSERT_EQ(request.size(), 28u);
  EXPECT_EQ(Bytes(request.begin(), request.begin() + 5), (Bytes{8, 0, 0x50, 23, 0}));
  EXPECT_EQ(dev.module.i2cMemory(0x50), Bytes(data.begin(), data.begin() + 23));

  // The acknowledgement must carry 0 in its fourth byte.
  dev.module.replaceNextReply(kI2CCommand, {{8, 0, 0x50, 1, 0}});
  // A fourth byte of 1 does not count as a bad acknowledgement but as none at all, hence a
  // timeout.
  EXPECT_EQ(i2c.write(0x50, 1, data.data()), qErrTimeout);
  EXPECT_EQ(i2c.write(0x50, 1, nullptr), qErrParam);
}

TEST_P(Bus, SpeedCodeTravelsWithEachTransfer) {
  uint8 speed = 9;
  ASSERT_EQ(i2c.setSpeed(3), qErrNone);
  // Codes above 3 are refused and the stored one stays at 3, as the next get shows.
  EXPECT_EQ(i2c.setSpeed(4), qErrParam);
  ASSERT_EQ(i2c.getSpeed(&speed), qErrNone);
  EXPECT_EQ(speed, 3);
  uint8_t buf[1];
  ASSERT_EQ(i2c.read(0x50, 1, buf), qErrNone);
  EXPECT_EQ(dev.module.lastSpeed(), 3);
  // Binding again puts the speed back to 0, so a caller has to set it after init.
  i2c.init(module.get(), 0);
  ASSERT_EQ(i2c.getSpeed(&speed), qErrNone);
  EXPECT_EQ(speed, 0);
}

TEST_P(Bus, PullupsAreSwitched) {
  ASSERT_EQ(i2c.setPullup(true), qErrNone);
  EXPECT_EQ(busRequests().back(), (Bytes{8, 0, 1, 1}));
  EXPECT_EQ(dev.module.pullup(), true);
  ASSERT_EQ(i2c.setPullup(false), qErrNone);
  EXPECT_EQ(dev.module.pullup(), false);
  // The pull-up reply has its status in the fifth byte too, with the same failure bit.
  dev.module.replaceNextReply(kI2CCommand, {{8, 0, 1, 0, 0x80 | qErrBusy}});
  EXPECT_EQ(i2c.setPullup(true), qErrBusy);
}

}  // namespace
