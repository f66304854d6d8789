// The USB driver on the real libusb. This machine has no USB bus, so no device can be
// found; the driver must say so cleanly, and the shared context must survive renewals.
#include <gtest/gtest.h>

#include "Vexilonix-C.h"
#include "vxusb_driver.h"

namespace {

TEST(VxusbRealLibusb, OpeningAnySerialFindsNothing) {
  for (const char* serial : {"0000ABCD", "DEADDEAD", "", "0000abcd"}) {
    vxusb_device* device = vxusb_create_usb(VXUSB_MODE_LIBUSB);
    ASSERT_NE(device, nullptr);
    qErr result = vxusb_open_vexilonix_device(device, serial);
    EXPECT_TRUE(result == qErrNotFound || result == qErrInitialization)
        << serial << ": " << qError_GetErrorText(result);
    uint8 byte = 0;
    EXPECT_EQ(vxusb_get_from_device(device, &byte), qErrConnection);
    EXPECT_EQ(vxusb_destroy(&device), qErrNone);
  }
  Vexilonix_libusb_exit();
}

TEST(VxusbRealLibusb, ContextIsMadeEndedAndMadeAgain) {
  libusb_context* first = Vexilonix_libusb_context();
  EXPECT_EQ(Vexilonix_libusb_init(), first);
  Vexilonix_libusb_exit();
  libusb_context* second = Vexilonix_libusb_context();
  EXPECT_EQ(second == nullptr, first == nullptr);  // the same machine, the same answer
  Vexilonix_libusb_exit();
  Vexilonix_libusb_exit();
  vxusb_device* device = vxusb_create_usb(VXUSB_MODE_LIBUSB);
  ASSERT_NE(device, nullptr);
  qErr result = vxusb_open_vexilonix_device(device, "0000ABCD");
  EXPECT_TRUE(result == qErrNotFound || result == qErrInitialization) << qError_GetErrorText(result);
  EXPECT_EQ(vxusb_destroy(&device), qErrNone);
  Vexilonix_libusb_exit();
}

}  // namespace
