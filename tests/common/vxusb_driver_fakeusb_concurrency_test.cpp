// The receive and send threads share a device record's failure count and state.
#include <gtest/gtest.h>

#include <libusb.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Vexilonix-C.h"
#include "fake_libusb.h"
#include "vxusb_driver.h"

namespace {

const int kRounds = 300;

struct Tally {
  int tolerated = 0;
  int failed = 0;
  bool toleratedAfterFailure = false;
};

void Note(Tally* t, qErr result, qErr tolerated) {
  if (result == tolerated) {
    ++t->tolerated;
    if (t->failed > 0) t->toleratedAfterFailure = true;
  } else if (result == qErrIO) {
    ++t->failed;
  } else {
    ADD_FAILURE() << qError_GetErrorText(result);
  }
}

// A reader and a writer on the device at the same time, kRounds calls each. With
// stallEachWrite every write meets a stalled endpoint first and then gets its bytes out.
void RunReaderAndWriter(vxusb_device* device, bool stallEachWrite, Tally* reads, Tally* writes) {
  std::thread reader([&] {
    uint8 byte = 0;
    for (int i = 0; i < kRounds; ++i) Note(reads, vxusb_get_from_device(device, &byte), qErrNotReady);
  });
  std::thread writer([&] {
    uint8 data[3] = {1, 2, 3};
    for (int i = 0; i < kRounds; ++i) {
      if (stallEachWrite) {
        fakeusb::QueueOut({LIBUSB_ERROR_PIPE, 0, {}});
        fakeusb::QueueOut({0, -1, {}});
      }
      Note(writes, vxusb_write_to_device(device, data, sizeof data), qErrNone);
    }
  });
  reader.join();
  writer.join();
}

// A fresh bus with one device whose IN transfers all fail, opened.
vxusb_device* OpenFailingReader() {
  Vexilonix_libusb_exit();
  fakeusb::Reset();
  fakeusb::AddDevice(fakeusb::FamilyDevice("0000ABCD"));
  fakeusb::SetDefaultIn({LIBUSB_ERROR_IO, 0, {}});
  vxusb_device* device = vxusb_create_usb(VXUSB_MODE_LIBUSB);
  EXPECT_EQ(vxusb_open_vexilonix_device(device, "0000ABCD"), qErrNone);
  return device;
}

void Close(vxusb_device* device) {
  EXPECT_EQ(vxusb_destroy(&device), qErrNone);
  Vexilonix_libusb_exit();
  EXPECT_EQ(fakeusb::GetCounters().openDevices, 0);
}

TEST(VxusbDriverConcurrency, FailuresOfBothThreadsCountTogetherOnce) {
  vxusb_device* device = OpenFailingReader();
  fakeusb::SetDefaultOut({LIBUSB_ERROR_PIPE, 0, {}});
  fakeusb::SetClearHaltResult(LIBUSB_ERROR_IO);  // every write is damaged: a device failure
  Tally reads, writes;
  RunReaderAndWriter(device, true, &reads, &writes);
  EXPECT_EQ(reads.tolerated + writes.tolerated, 4);
  EXPECT_FALSE(reads.toleratedAfterFailure);
  EXPECT_FALSE(writes.toleratedAfterFailure);
  uint8 byte = 0;
  EXPECT_EQ(vxusb_get_from_device(device, &byte), qErrIO);
  Close(device);
}

TEST(VxusbDriverConcurrency, SuccessfulWritesKeepResettingTheReadersCount) {
  vxusb_device* device = OpenFailingReader();
  Tally reads, writes;
  RunReaderAndWriter(device, false, &reads, &writes);
  EXPECT_FALSE(reads.toleratedAfterFailure);
  EXPECT_FALSE(writes.toleratedAfterFailure);
  // Without further writes the reader gives the device up within five reads.
  uint8 byte = 0;
  qErr last = qErrNone;
  for (int i = 0; i < 5 && last != qErrIO; ++i) last = vxusb_get_from_device(device, &byte);
  EXPECT_EQ(last, qErrIO);
  Close(device);
}

}  // namespace
