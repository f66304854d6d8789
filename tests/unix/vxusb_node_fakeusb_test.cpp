// The driver's kernel-node mode on a pseudo-terminal that plays the node. Linked with the
// fake libusb, which shows that node mode never touches the USB library.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "fake_kernel_node.h"
#include "fake_libusb.h"
#include "vxusb_driver.h"

namespace {

// Gives each test a fresh serial and destroys whatever device the test left in device_, so a test
// that stops early still cleans up.
class VxusbNode : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeusb::Reset();
    serial_ = fakeusb::UniqueSerial(1);
    // Eight upper-case hex digits with leading zeros; the same text names the node under /dev and
    // is what the driver is asked to open.
    std::snprintf(serialText_, sizeof serialText_, "%08X", serial_);
  }
  void TearDown() override {
    if (device_ != nullptr) {
      EXPECT_EQ(vxusb_destroy(&device_), qErrNone);
    }
    // Checked after the destroy, so library calls made while tearing down would count too.
    EXPECT_EQ(fakeusb::GetCounters().libraryCalls, 0);
  }

  uint32 serial_ = 0;
  char serialText_[16] = {0};
  vxusb_device* device_ = nullptr;
};

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, which has
// to be the test itself.
#define SKIP_UNLESS_NODE(node) \
  if (!(node).error().empty()) GTEST_SKIP() << "kernel-driver node not available: " << (node).error()

TEST_F(VxusbNode, InstalledOnlyWhileTheNodeExists) {
  EXPECT_FALSE(vxusb_is_kernel_driver_installed(serial_));
  {
    fakeusb::FakeKernelNode node(serial_);
    SKIP_UNLESS_NODE(node);
    EXPECT_TRUE(vxusb_is_kernel_driver_installed(serial_));
    // Flipping the lowest bit gives a neighbouring serial, which shows that the whole number is
    // matched.
    EXPECT_FALSE(vxusb_is_kernel_driver_installed(serial_ ^ 1));
  }
  EXPECT_FALSE(vxusb_is_kernel_driver_installed(serial_));
  std::string directory = "/dev/vexilonix." + std::string(serialText_);
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  EXPECT_FALSE(vxusb_is_kernel_driver_installed(serial_));  // a directory is no node
  rmdir(directory.c_str());
}

TEST_F(VxusbNode, ReadsWritesAndCloses) {
  fakeusb::FakeKernelNode node(serial_);
  SKIP_UNLESS_NODE(node);
  device_ = vxusb_create_usb(VXUSB_MODE_KERNEL);
  ASSERT_EQ(vxusb_open_vexilonix_device(device_, serialText_), qErrNone);

  ASSERT_TRUE(node.SendToHost({0x10, 0x00, 0xFF}));
  std::vector<uint8> got;
  uint8 byte = 0;
  // A read may report not ready before the bytes have come through, so up to 50 tries are made for
  // the three bytes.
  for (int i = 0; i < 50 && got.size() < 3; ++i)
    if (vxusb_get_from_device(device_, &byte) == qErrNone) got.push_back(byte);
  EXPECT_EQ(got, (std::vector<uint8>{0x10, 0x00, 0xFF}));
  EXPECT_EQ(vxusb_get_from_device(device_, &byte), qErrNotReady);  // idle

  std::vector<uint8> data(3000);
  // The values repeat only after 256 bytes (i = 20 gives 260, stored as 4), so lost or swapped
  // bytes show up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8>(i * 13);
  std::vector<uint8> received;
  // The other end is drained on its own thread, so the write does not depend on the terminal
  // buffering all 3000 bytes at once.
  std::thread device([&] { received = node.ReceiveFromHost(data.size(), 2000); });
  EXPECT_EQ(vxusb_write_to_device(device_, data.data(), data.size()), qErrNone);
  // The vector belongs to the reading thread until this join.
  device.join();
  EXPECT_EQ(received, data);

  EXPECT_EQ(vxusb_close_vexilonix_device(device_), qErrNone);
  EXPECT_EQ(vxusb_close_vexilonix_device(device_), qErrNone);  // nothing left to close
  EXPECT_EQ(vxusb_get_from_device(device_, &byte), qErrMode);
  EXPECT_EQ(vxusb_write_to_device(device_, data.data(), 1), qErrMode);
  EXPECT_EQ(vxusb_write_to_kernel_device(device_, data.data(), 1), qErrMode);
  // The record can be opened again.
  EXPECT_EQ(vxusb_open_vexilonix_device(device_, serialText_), qErrNone);
}

TEST_F(VxusbNode, MissingNodeIsAnIOError) {
  device_ = vxusb_create_usb(VXUSB_MODE_KERNEL);
  // A failed open leaves the record unopened: reads then give the mode error, and closing still
  // succeeds.
  EXPECT_EQ(vxusb_open_vexilonix_device(device_, serialText_), qErrIO);
  uint8 byte = 0;
  EXPECT_EQ(vxusb_get_from_device(device_, &byte), qErrMode);
  EXPECT_EQ(vxusb_close_vexilonix_device(device_), qErrNone);
}

TEST_F(VxusbNode, KernelWritesNeedANodeRecord) {
  device_ = vxusb_create_usb(VXUSB_MODE_KERNEL);
  uint8 byte = 1;
  EXPECT_EQ(vxusb_write_to_kernel_device(device_, &byte, 1), qErrMode);  // not opened
  EXPECT_EQ(vxusb_write_to_kernel_device(nullptr, &byte, 1), qErrParam);
}

}  // namespace
