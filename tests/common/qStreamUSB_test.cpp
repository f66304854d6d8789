// The USB stream on the real libusb of a machine without a USB bus.
#include <gtest/gtest.h>

#include "Vexilonix-C.h"
#include "qStream.h"
#include "qStreamUSB.h"

namespace {

TEST(USBStreamRealLibusb, NoDeviceNoStream) {
  for (uint32 serial : {0x0000ABCDu, 0xDEADDEADu, 0xFFFFFFFFu}) {
    qStream* stream = reinterpret_cast<qStream*>(0x1);
    qErr result = qStream_CreateUSB(serial, &stream);
    EXPECT_TRUE(result == qErrNotFound || result == qErrInitialization) << qError_GetErrorText(result);
    EXPECT_EQ(stream, nullptr);
    Vexilonix_libusb_exit();  // a renewal between tries, as the firmware tool does
  }
  qStream* stream = nullptr;
  EXPECT_EQ(qStream_CreateUSB(0, &stream), qErrParam);
}

}  // namespace
