// A USB link over the fake libusb, whose reads wait out their time-out as a silent device
// makes them: the handshake does not wait for a read to time out, and a close does not
// wait for the read in progress.
#include <gtest/gtest.h>

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Vexilonix-C.h"
#include "fake_libusb.h"
#include "qLink.h"
#include "qLinkManagerInternal.h"

namespace {

constexpr uint32 kSerial = 0xABCD;
constexpr uint8 kAddress = 2;
constexpr size_t kRequests = 6;  // cmdMAGIC requests of one handshake

size_t sSyncRequests() {
  size_t n = 0;
  for (const fakeusb::TransferRecord& r : fakeusb::OutTransfers())
    for (size_t i = 0; i + 1 < r.bytes.size(); i += 2)
      if (r.bytes[i] == kLinkRequestMagic && r.bytes[i + 1] == 0) ++n;
  return n;
}

// The sequence number of the first OUT transfer carrying a sync request (0: none).
uint64_t sFirstSyncRequest() {
  for (const fakeusb::TransferRecord& r : fakeusb::OutTransfers())
    if (r.bytes.size() >= 2 && r.bytes[0] == kLinkRequestMagic) return r.sequence;
  return 0;
}

class UsbLink : public ::testing::Test {
 protected:
  void SetUp() override {
    Vexilonix_libusb_exit();
    fakeusb::Reset();
    fakeusb::SetInWaits(true);
    fakeusb::AddDevice(fakeusb::FamilyDevice("0000ABCD"));
  }
  void TearDown() override {
    if (id_ != 0) qLink_Destroy(&id_);
    stop_ = true;
    if (device_.joinable()) device_.join();
    Vexilonix_libusb_exit();
    EXPECT_EQ(fakeusb::LeftOpen(true), "");
  }
  // The device answers the six requests of a handshake once they have all gone out.
  void answerHandshake() {
    device_ = std::thread([this] {
      for (int i = 0; i < 10000 && !stop_ && sSyncRequests() < kRequests; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::vector<uint8_t> answers(2 * kRequests, 0);  // each an empty packet from kAddress
      for (size_t i = 0; i < kRequests; ++i) answers[2 * i] = kAddress;
      fakeusb::QueueIn({LIBUSB_SUCCESS, -1, answers});
    });
  }

  qLinkRef id_ = 0;
  std::thread device_;
  std::atomic<bool> stop_{false};
};

TEST_F(UsbLink, SendsItsSyncRequestsBeforeAnyReadTimesOut) {
  answerHandshake();
  id_ = qLink_CreateUSB(kSerial);
  ASSERT_NE(id_, 0u);
  EXPECT_EQ(qLink_GetStatus(id_), kLinkStatusRunning);
  uint64_t request = sFirstSyncRequest();
  ASSERT_NE(request, 0u);
  for (const fakeusb::TransferRecord& r : fakeusb::InTransfers()) {
    if (r.result == LIBUSB_ERROR_TIMEOUT) {
      EXPECT_GT(r.sequence, request);
    }
  }
  EXPECT_EQ(sSyncRequests(), kRequests);     // the answered handshake needs no more
  EXPECT_EQ(qLink_GetPacket(id_), nullptr);  // the surplus answers were drained
}

TEST_F(UsbLink, CloseEndsTheReadInProgress) {
  answerHandshake();
  id_ = qLink_CreateUSB(kSerial);
  ASSERT_NE(id_, 0u);
  // The receive thread waits in its next read, which nothing will answer.
  for (int i = 0; i < 5000 && fakeusb::GetCounters().waitingIn == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(fakeusb::GetCounters().waitingIn, 1);
  size_t before = fakeusb::InTransfers().size();
  EXPECT_EQ(qLink_Destroy(&id_), qErrNone);
  std::vector<fakeusb::TransferRecord> reads = fakeusb::InTransfers();
  ASSERT_GT(reads.size(), before);
  EXPECT_EQ(reads.back().result, LIBUSB_ERROR_INTERRUPTED);  // cancelled, not timed out
  EXPECT_EQ(fakeusb::GetCounters().claimed, 0);
}

TEST_F(UsbLink, ADeviceThatNeverAnswersIsAskedAgainAndLeavesNoEntry) {
  EXPECT_EQ(qLink_CreateUSB(kSerial), 0u);
  // The first six at once, six more after each silent read, within the sync wait.
  EXPECT_GE(sSyncRequests(), 2 * kRequests);
  EXPECT_EQ(sSyncRequests() % kRequests, 0u);
  EXPECT_EQ(sLookupEntryByIdentifier(kSerial), nullptr);
}

}  // namespace
