// The shared USB context against Vexilonix_libusb_exit from another thread, on the fake
// USB library, which counts every call given an ended context and every exit while
// device lists or handles are live.
#include <gtest/gtest.h>

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Vexilonix-C.h"
#include "fake_libusb.h"
#include "vxusb_driver.h"

namespace {

struct UsbContext : ::testing::Test {
  void SetUp() override {
    Vexilonix_libusb_exit();
    fakeusb::Reset();
    fakeusb::AddDevice(fakeusb::FamilyDevice("0000ABCD"));
    fakeusb::AddDevice(fakeusb::FamilyDevice("0000ABCE"));
  }
  void TearDown() override {
    Vexilonix_libusb_exit();
    fakeusb::Counters c = fakeusb::GetCounters();
    EXPECT_EQ(c.endedContextCalls, 0);
    EXPECT_EQ(c.exitsWhileInUse, 0);
    EXPECT_EQ(fakeusb::LeftOpen(true), "");
  }
};

}  // namespace

TEST_F(UsbContext, OpensRacingExitsNeverEnumerateAnEndedContext) {
  std::atomic<bool> done{false};
  std::thread renewer([&] {
    for (int i = 0; i < 100000 && !done; ++i) Vexilonix_libusb_exit();
  });
  // No device has this serial text: each open enumerates and opens both devices, reads
  // their serial strings and closes them again.
  for (int i = 0; i < 2000; ++i) {
    vxusb_device* device = vxusb_create_usb(VXUSB_MODE_LIBUSB);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(vxusb_open_vexilonix_device(device, "0000ABCF"), qErrNotFound);
    vxusb_destroy(&device);
  }
  done = true;
  renewer.join();
}

TEST_F(UsbContext, ExitWaitsForTheUseInProgressAndTheNextUseGetsAFreshContext) {
  std::atomic<bool> exited{false};
  std::thread exiter;
  libusb_context* first = nullptr;
  {
    VexilonixLibusbUse use;
    first = use.context();
    ASSERT_NE(first, nullptr);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(use.context(), &list), 2);
    exiter = std::thread([&] {
      Vexilonix_libusb_exit();
      exited = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(exited);  // the enumeration still runs
    libusb_free_device_list(list, 1);
  }
  exiter.join();
  EXPECT_EQ(fakeusb::GetCounters().liveContexts, 0);
  VexilonixLibusbUse next;
  EXPECT_NE(next.context(), nullptr);
  EXPECT_EQ(fakeusb::GetCounters().initCalls, 2);
}

TEST_F(UsbContext, UseWithoutALibraryHasNoContextAndHoldsNothing) {
  Vexilonix_libusb_exit();
  fakeusb::SetInitResult(LIBUSB_ERROR_OTHER);
  {
    VexilonixLibusbUse use;
    EXPECT_EQ(use.context(), nullptr);
    Vexilonix_libusb_exit();  // nothing held: returns at once
  }
  fakeusb::SetInitResult(0);
  VexilonixLibusbUse use;
  EXPECT_NE(use.context(), nullptr);
}

TEST_F(UsbContext, NestedUseDoesNotWaitForAnExitPendingOnTheOuterUse) {
  std::atomic<bool> exited{false};
  std::thread exiter;
  {
    VexilonixLibusbUse outer;
    ASSERT_NE(outer.context(), nullptr);
    exiter = std::thread([&] {
      Vexilonix_libusb_exit();
      exited = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the exit wait
    // A discovery callback opening the device it was offered: without the thread's own
    // count this waits for the exit, which waits for the outer use.
    vxusb_device* device = vxusb_create_usb(VXUSB_MODE_LIBUSB);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(vxusb_open_vexilonix_device(device, "0000ABCF"), qErrNotFound);
    vxusb_destroy(&device);
    EXPECT_FALSE(exited);
  }
  exiter.join();
  EXPECT_TRUE(exited);
}
