// The USB stream against the fake libusb, and on the kernel-driver node when one exists.
#include <gtest/gtest.h>

#include <libusb.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "Vexilonix-C.h"
#include "fake_kernel_node.h"
#include "fake_libusb.h"
#include "qStream.h"
#include "qStreamUSB.h"

namespace {

// Runs the USB stream against a fake bus whose devices, results and counters the tests set and
// read. The fake and the library context are global, so the fixture clears both before each test
// and checks afterwards that nothing stayed open. A test puts its devices on the bus, creates the
// stream through the fixture, then compares results and recorded transfers. The last test talks to
// a kernel-driver node instead and is skipped where none can be made.
qStream* const kSentinel = reinterpret_cast<qStream*>(0x1);

class USBStream : public ::testing::Test {
 protected:
  void SetUp() override {
    Vexilonix_libusb_exit();
    fakeusb::Reset();
  }
  void TearDown() override {
    // The sentinel is no object; it remains only if a create call never wrote its result, and
    // destroying it would read address 1.
    if (stream_ != nullptr && stream_ != kSentinel) {
      EXPECT_EQ(qStream_Destroy(&stream_), qErrNone);
    }
    // The stream goes before the context it uses, and the check for leftovers comes after both.
    Vexilonix_libusb_exit();
    EXPECT_EQ(fakeusb::LeftOpen(true), "");
  }

  qErr Create(uint32 serial) {
    // Starting from a non-null value, a null stream_ afterwards proves that the call cleared it.
    stream_ = kSentinel;
    return qStream_CreateUSB(serial, &stream_);
  }

  qStream* stream_ = nullptr;
};

std::vector<int> ChunkSizes() {
  std::vector<int> sizes;
  for (const fakeusb::TransferRecord& r : fakeusb::OutTransfers()) sizes.push_back(r.requested);
  return sizes;
}

TEST_F(USBStream, RefusesSerialZeroAndAMissingPointer) {
  EXPECT_EQ(Create(0), qErrParam);
  EXPECT_EQ(stream_, nullptr);
  EXPECT_EQ(qStream_CreateUSB(0xABCD, nullptr), qErrParam);
}

TEST_F(USBStream, FailedOpensLeaveNoStreamAndNothingOpen) {
  EXPECT_EQ(Create(0xABCD), qErrNotFound);
  EXPECT_EQ(stream_, nullptr);

  fakeusb::Device noInterface = fakeusb::FamilyDevice("0000ABCD");
  noInterface.interfaces.clear();
  fakeusb::AddDevice(noInterface);
  EXPECT_EQ(Create(0xABCD), qErrConfiguration);
  EXPECT_EQ(stream_, nullptr);

  // Removes the device without interfaces, which has the same serial number and could be found
  // first.
  fakeusb::Reset();
  fakeusb::Device busy = fakeusb::FamilyDevice("0000ABCD");
  busy.claimResult = LIBUSB_ERROR_BUSY;
  fakeusb::AddDevice(busy);
  EXPECT_EQ(Create(0xABCD), qErrBusy);
  EXPECT_EQ(stream_, nullptr);

  // The context from the earlier tries has to end, or no new initialization would meet the failure
  // set next.
  Vexilonix_libusb_exit();
  fakeusb::SetInitResult(LIBUSB_ERROR_OTHER);
  EXPECT_EQ(Create(0xABCD), qErrInitialization);
  EXPECT_EQ(stream_, nullptr);
}

TEST_F(USBStream, OpensTheDeviceOfTheSerialNumber) {
  fakeusb::AddDevice(fakeusb::FamilyDevice("0000ABCE"));
  fakeusb::AddDevice(fakeusb::FamilyDevice("0000ABCD", 64));
  ASSERT_EQ(Create(0xABCD), qErrNone);
  ASSERT_NE(stream_, nullptr);
  EXPECT_TRUE(qVALIDSTREAM(stream_));
  EXPECT_EQ(stream_->quickWrite, 1);  // a bulk write is bounded by its time-out
  EXPECT_NE(stream_->wakeReader, nullptr);
  uint8 one = 0x42;
  EXPECT_EQ(qStream_Write(stream_, &one, 1), qErrNone);
  EXPECT_EQ(ChunkSizes(), (std::vector<int>{1}));
  EXPECT_EQ(fakeusb::OutTransfers()[0].bytes, (std::vector<uint8>{0x42}));
}

TEST_F(USBStream, BlocksGoOutInOneWriteAndBytesComeInPerTransfer) {
  fakeusb::AddDevice(fakeusb::FamilyDevice("0000ABCD"));
  ASSERT_EQ(Create(0xABCD), qErrNone);
  std::vector<uint8> block(1000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8>(i);
  EXPECT_EQ(qStream_Write(stream_, block.data(), block.size()), qErrNone);
  // 1000 bytes leave as 511 + 489: full chunks first, then the remainder.
  EXPECT_EQ(ChunkSizes(), (std::vector<int>{511, 489}));

  std::vector<uint8> incoming(100);
  for (size_t i = 0; i < incoming.size(); ++i) incoming[i] = static_cast<uint8>(0xFF - i);
  fakeusb::QueueIn({0, -1, incoming});
  std::vector<uint8> got(100);
  EXPECT_EQ(qStream_Read(stream_, got.data(), got.size()), qErrNone);
  EXPECT_EQ(got, incoming);
  // One transfer served all 100 bytes, so the next read finds nothing buffered or queued and
  // reports qErrNotReady.
  EXPECT_EQ(fakeusb::InTransfers().size(), 1u);
  uint8 byte = 0;
  EXPECT_EQ(qStream_Read(stream_, &byte, 1), qErrNotReady);
}

TEST_F(USBStream, DestroyClosesTheDevice) {
  fakeusb::AddDevice(fakeusb::FamilyDevice("0000ABCD"));
  ASSERT_EQ(Create(0xABCD), qErrNone);
  EXPECT_EQ(fakeusb::GetCounters().claimed, 1);
  // Destroy also nulls the pointer, which keeps TearDown from destroying the stream again.
  EXPECT_EQ(qStream_Destroy(&stream_), qErrNone);
  EXPECT_EQ(stream_, nullptr);
  EXPECT_EQ(fakeusb::GetCounters().openDevices, 0);
  EXPECT_EQ(fakeusb::GetCounters().claimed, 0);
}

TEST_F(USBStream, CallbacksRefuseRecordsWithoutTheCheckWord) {
  alignas(16) unsigned char zeros[64] = {0};
  uint8 byte = 0;
  for (void* ref : {static_cast<void*>(nullptr), static_cast<void*>(zeros)}) {
    EXPECT_EQ(sUSBStreamGet(&byte, ref), qErrParam);
    EXPECT_EQ(sUSBStreamPut(&byte, ref), qErrParam);
    EXPECT_EQ(sUSBStreamWrite(&byte, 1, ref), qErrParam);
    EXPECT_EQ(sUSBStreamDelete(ref), qErrParam);
  }
}

TEST_F(USBStream, PrefersTheKernelNodeAndNeverTouchesTheUSBLibrary) {
  uint32 serial = fakeusb::UniqueSerial(2);
  fakeusb::FakeKernelNode node(serial);
  if (!node.error().empty()) GTEST_SKIP() << "kernel-driver node not available: " << node.error();
  char text[16];
  std::snprintf(text, sizeof text, "%08X", serial);
  // With this device present a stream over USB could open too, so the count of library calls at
  // the end tells the two routes apart.
  fakeusb::AddDevice(fakeusb::FamilyDevice(text));  // the same device on the bus
  ASSERT_EQ(Create(serial), qErrNone);
  EXPECT_EQ(stream_->quickWrite, 0);  // a write to the node may block

  ASSERT_TRUE(node.SendToHost({1, 2, 3, 4}));
  std::vector<uint8> got(4);
  qErr read = qErrNotReady;
  // qErrNotReady only means no data yet, so it is retried, up to 20 times; any other result ends
  // the loop.
  for (int i = 0; i < 20 && read == qErrNotReady; ++i) read = qStream_Read(stream_, got.data(), got.size());
  EXPECT_EQ(read, qErrNone);
  EXPECT_EQ(got, (std::vector<uint8>{1, 2, 3, 4}));

  std::vector<uint8> block = {9, 8, 7, 6, 5};
  std::vector<uint8> received;
  // The node is drained on another thread because a write may block until someone reads. It
  // expects 6 bytes: the block of 5 and the single byte after it.
  std::thread device([&] { received = node.ReceiveFromHost(block.size() + 1, 2000); });
  EXPECT_EQ(qStream_Write(stream_, block.data(), block.size()), qErrNone);
  EXPECT_EQ(qStream_Write(stream_, block.data(), 1), qErrNone);
  // received may be read only after the join, as the thread assigns it.
  device.join();
  EXPECT_EQ(received, (std::vector<uint8>{9, 8, 7, 6, 5, 9}));

  EXPECT_EQ(qStream_Destroy(&stream_), qErrNone);
  EXPECT_EQ(fakeusb::GetCounters().libraryCalls, 0);
}

}  // namespace
