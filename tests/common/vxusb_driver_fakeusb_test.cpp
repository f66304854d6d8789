// The USB driver against the fake libusb: matching, opening, chunked writes, buffered
// reads and the consecutive-failure rule.
#include <gtest/gtest.h>

#include <libusb.h>

#include <numeric>
#include <string>
#include <vector>

#include "Vexilonix-C.h"
#include "fake_libusb.h"
#include "qDebugging.h"
#include "vxusb_driver.h"

namespace {

using fakeusb::Device;
using fakeusb::Endpoint;
using fakeusb::Setting;
using fakeusb::Transfer;

// Each test gets an empty fake bus and no shared context, and keeps its one driver record in
// device_. Table tests run SetUp and TearDown by hand for every row, so both must bear being
// called again when nothing is open.
class VxusbDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old context ends before the fake is reset, so that this call does not show up in the
    // counters, which several tests compare with exact values.
    Vexilonix_libusb_exit();
    fakeusb::Reset();
  }

  void TearDown() override {
    // A record is destroyed before the context ends, since libusb wants its handles closed before
    // libusb_exit. vxusb_destroy sets device_ to null, so a second TearDown after a table's last
    // row skips this step.
    if (device_ != nullptr) {
      EXPECT_EQ(vxusb_destroy(&device_), qErrNone);
    }
    Vexilonix_libusb_exit();
    EXPECT_EQ(fakeusb::LeftOpen(true), "");
  }

  // Puts a new record into device_ without releasing an earlier one, so a test that opens twice
  // must destroy the first record in between. After a failed open the record stays in device_ for
  // further checks and for TearDown.
  qErr Open(const char* serialText) {
    device_ = vxusb_create_usb(VXUSB_MODE_LIBUSB);
    if (device_ == nullptr) return qErrMemory;
    return vxusb_open_vexilonix_device(device_, serialText);
  }

  // The arguments are the largest packets of the OUT and IN endpoints. With the default of 512,
  // full chunks carry 511 bytes, as the chunk test shows.
  void OpenFamilyDevice(int outMax = 512, int inMax = 512) {
    fakeusb::AddDevice(fakeusb::FamilyDevice("0000ABCD", outMax, inMax));
    ASSERT_EQ(Open("0000ABCD"), qErrNone);
  }

  qErr Read(uint8* byte) { return vxusb_get_from_device(device_, byte); }

  // One case of a table on a fresh bus holding only d; the caller ends it with TearDown.
  // A failed open leaves nothing open and the record closed.
  void OpenCase(const Device& d, const char* wanted, qErr expected) {
    // On the first row this repeats the SetUp that the test framework has already run; on later
    // rows it clears the bus of the previous device and sets the counters back.
    SetUp();
    fakeusb::AddDevice(d);
    EXPECT_EQ(Open(wanted), expected);
    EXPECT_EQ(fakeusb::GetCounters().openDevices, expected == qErrNone ? 1 : 0);
    uint8 byte = 0;
    if (expected != qErrNone) {
      // After a failed open a read gives qErrConnection, whereas a record on which no open was
      // tried gives qErrNotReady.
      EXPECT_EQ(Read(&byte), qErrConnection);
    }
  }

  vxusb_device* device_ = nullptr;
};

// Bytes run 3, 10, 17 and so on, modulo 256. As 7 is odd, a value comes back only after 256 bytes,
// so a lost, repeated or misplaced chunk changes the data.
std::vector<uint8> Pattern(size_t length) {
  std::vector<uint8> data(length);
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8>(i * 7 + 3);
  return data;
}

// Lists what the driver asked for in each OUT transfer, including those that failed or moved less.
std::vector<int> ChunkSizes() {
  std::vector<int> sizes;
  for (const fakeusb::TransferRecord& r : fakeusb::OutTransfers()) sizes.push_back(r.requested);
  return sizes;
}

// Joins only the bytes that the transfers really moved, so after retries it must equal the
// caller's data even when the requested sizes add up to more.
std::vector<uint8> BytesSent() {
  std::vector<uint8> bytes;
  for (const fakeusb::TransferRecord& r : fakeusb::OutTransfers())
    bytes.insert(bytes.end(), r.bytes.begin(), r.bytes.end());
  return bytes;
}

// A device belongs to the family when the vendor matches exactly and bit 15 of the product number
// is clear: 0x7FFF is accepted and 0x8000 is not.
TEST(VxusbMatching, VendorAndProductRule) {
  EXPECT_TRUE(is_vexilonix_device(VXUSB_VENDOR_ID, 0x0013));
  EXPECT_TRUE(is_vexilonix_device(VXUSB_VENDOR_ID, 0x7FFF));
  EXPECT_FALSE(is_vexilonix_device(VXUSB_VENDOR_ID, 0x8000));
  EXPECT_FALSE(is_vexilonix_device(VXUSB_VENDOR_ID, 0x8001));
  EXPECT_FALSE(is_vexilonix_device(VXUSB_VENDOR_ID ^ 1, 0x0013));
}

// opensExpected tells how far the search got: 0 when the vendor or product number already ruled
// the device out, 1 when it had to be opened to read its serial string.
struct MatchCase {
  const char* what;
  uint16 vendor;
  uint16 product;
  const char* serialString;
  const char* wanted;
  qErr expected;
  int opensExpected;
};

TEST_F(VxusbDriver, OpensOnlyTheMatchingDevice) {
  const MatchCase cases[] = {
      {"match", VXUSB_VENDOR_ID, 0x0013, "0000ABCD", "0000ABCD", qErrNone, 1},
      {"product bit 15", VXUSB_VENDOR_ID, 0x8001, "0000ABCD", "0000ABCD", qErrNotFound, 0},
      {"other vendor", VXUSB_VENDOR_ID ^ 0x0100, 0x0013, "0000ABCD", "0000ABCD", qErrNotFound, 0},
      {"lower-case string", VXUSB_VENDOR_ID, 0x0013, "0000abcd", "0000ABCD", qErrNotFound, 1},
      {"longer string", VXUSB_VENDOR_ID, 0x0013, "0000ABCD0", "0000ABCD", qErrNotFound, 1},
      {"shorter string", VXUSB_VENDOR_ID, 0x0013, "000ABCD", "0000ABCD", qErrNotFound, 1},
      {"empty string", VXUSB_VENDOR_ID, 0x0013, "", "0000ABCD", qErrNotFound, 1},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.what);
    Device d = fakeusb::FamilyDevice(c.serialString);
    d.vendorId = c.vendor;
    d.productId = c.product;
    OpenCase(d, c.wanted, c.expected);
    // OpenCase has already checked that no device stays open after a mismatch, so a count of 1
    // here means that the device was opened and closed again.
    EXPECT_EQ(fakeusb::GetCounters().opens, c.opensExpected);
    TearDown();
  }
}

// The first three devices carry the wanted serial but fail at different steps: reading the
// descriptor, opening, and reading the serial string. None of these may end the search.
TEST_F(VxusbDriver, SkipsDevicesThatCannotBeReadOrOpenedAndTakesTheFirstMatch) {
  Device unreadable = fakeusb::FamilyDevice("0000ABCD");
  unreadable.descriptorFails = true;
  Device refusing = fakeusb::FamilyDevice("0000ABCD");
  refusing.openResult = LIBUSB_ERROR_ACCESS;
  Device noSerial = fakeusb::FamilyDevice("0000ABCD");
  noSerial.hasSerial = false;
  fakeusb::AddDevice(unreadable);
  fakeusb::AddDevice(refusing);
  fakeusb::AddDevice(noSerial);
  fakeusb::AddDevice(fakeusb::FamilyDevice("0000ABCD", 64));
  fakeusb::AddDevice(fakeusb::FamilyDevice("0000ABCD", 512));
  ASSERT_EQ(Open("0000ABCD"), qErrNone);
  EXPECT_EQ(fakeusb::GetCounters().openDevices, 1);
  // The packet sizes tell the two good devices apart: 100 bytes leave as 64 and 36 on the first,
  // but would leave as a single chunk on the second.
  std::vector<uint8> data = Pattern(100);
  ASSERT_EQ(vxusb_write_to_device(device_, data.data(), data.size()), qErrNone);
  EXPECT_EQ(ChunkSizes(), (std::vector<int>{64, 36}));  // the first match, not the last
}

TEST_F(VxusbDriver, EmptyOrFailedDeviceListIsNotFound) {
  EXPECT_EQ(Open("0000ABCD"), qErrNotFound);
  // Open will overwrite device_, so the record of the first attempt has to go now.
  ASSERT_EQ(vxusb_destroy(&device_), qErrNone);
  fakeusb::AddDevice(fakeusb::FamilyDevice("0000ABCD"));
  fakeusb::SetListResult(LIBUSB_ERROR_NO_MEM);
  EXPECT_EQ(Open("0000ABCD"), qErrNotFound);
}

// The driver reads at most 255 characters of the serial. The full 300 therefore never match, while
// a wanted text of exactly those first 255 does.
TEST_F(VxusbDriver, SerialStringsOfAnyLengthStayInTheirBuffer) {
  std::string longSerial(300, 'A');
  fakeusb::AddDevice(fakeusb::FamilyDevice(longSerial));
  EXPECT_EQ(Open(longSerial.c_str()), qErrNotFound);  // only 255 characters are read
  ASSERT_EQ(vxusb_destroy(&device_), qErrNone);
  EXPECT_EQ(Open(longSerial.substr(0, 255).c_str()), qErrNone);
}

// The explicit length of 12 keeps the zero and the XYZ behind it in the string; without it
// std::string would stop after 0000ABCD and the device would match.
TEST_F(VxusbDriver, SerialStringIsComparedWhole) {
  // A zero character inside the device's string does not make it the shorter text.
  fakeusb::AddDevice(fakeusb::FamilyDevice(std::string("0000ABCD\0XYZ", 12)));
  EXPECT_EQ(Open("0000ABCD"), qErrNotFound);
  EXPECT_EQ(fakeusb::GetCounters().openDevices, 0);
}

// Class, subclass and protocol keep the defaults of Setting, which the driver accepts; tests
// change one of them to make a setting that must be passed over. Each endpoint is given as
// address, transfer type and largest packet, and bit 7 of the address marks IN.
Setting FamilySetting(uint8 number, std::vector<Endpoint> endpoints) {
  Setting s;
  s.interfaceNumber = number;
  s.endpoints = std::move(endpoints);
  return s;
}

struct LayoutCase {
  const char* what;
  std::vector<fakeusb::Interface> interfaces;
  qErr expected;
};

// An open succeeds only if some setting has the right class, subclass and protocol and offers both
// an IN and an OUT endpoint of bulk (2) or interrupt (3) type with a largest packet above zero.
// Each failing row breaks one of these conditions.
TEST_F(VxusbDriver, InterfaceLayouts) {
  Setting wrongClass = FamilySetting(0, {{0x81, 2, 512}, {0x02, 2, 512}});
  wrongClass.interfaceSubclass = 0x87;
  Setting wrongProtocol = FamilySetting(0, {{0x81, 2, 512}, {0x02, 2, 512}});
  wrongProtocol.interfaceProtocol = 0x11;
  std::vector<Endpoint> many;
  // Odd numbers become IN addresses and even ones OUT, so 1 gives 0x81 and 2 gives 0x02, fifteen
  // of each direction.
  for (int i = 0; i < 30; ++i) many.push_back({static_cast<uint8>(i % 2 ? 0x80 | i : i), 2, 64});
  // Two hundred interfaces with two unsuitable settings each come before the only good one, so the
  // search must neither stop early nor depend on a small fixed limit.
  std::vector<fakeusb::Interface> manyInterfaces(200, fakeusb::Interface{wrongProtocol, wrongClass});
  manyInterfaces.push_back({FamilySetting(7, {{0x81, 2, 64}, {0x02, 2, 64}})});
  const LayoutCase cases[] = {
      {"no interfaces", {}, qErrConfiguration},
      {"many interfaces", manyInterfaces, qErrNone},
      {"interface without settings", {fakeusb::Interface{}}, qErrConfiguration},
      {"no endpoints", {{FamilySetting(0, {})}}, qErrConfiguration},
      {"IN only", {{FamilySetting(0, {{0x81, 2, 512}, {0x82, 2, 512}})}}, qErrConfiguration},
      {"OUT only", {{FamilySetting(0, {{0x01, 2, 512}})}}, qErrConfiguration},
      {"control and isochronous", {{FamilySetting(0, {{0x81, 0, 64}, {0x02, 1, 64}})}}, qErrConfiguration},
      {"wrong subclass", {{wrongClass}}, qErrConfiguration},
      {"wrong protocol", {{wrongProtocol}}, qErrConfiguration},
      {"zero max packet", {{FamilySetting(0, {{0x81, 2, 512}, {0x02, 2, 0}})}}, qErrConfiguration},
      {"max packet unknown",
       {{FamilySetting(0, {{0x81, 2, 512}, {0x02, 2, LIBUSB_ERROR_IO}})}},
       qErrConfiguration},
      {"interrupt endpoints", {{FamilySetting(0, {{0x81, 3, 64}, {0x02, 3, 64}})}}, qErrNone},
      {"many endpoints", {{FamilySetting(0, many)}}, qErrNone},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    Device d = fakeusb::FamilyDevice("0000ABCD");
    d.interfaces = c.interfaces;
    OpenCase(d, "0000ABCD", c.expected);
    TearDown();
  }
}

// The configuration is read after the device has been opened, so this failure has a handle to give
// back; OpenCase checks that none is left.
TEST_F(VxusbDriver, UnreadableConfigurationClosesTheDevice) {
  Device d = fakeusb::FamilyDevice("0000ABCD");
  d.configFails = true;
  OpenCase(d, "0000ABCD", qErrConfiguration);
}

// Several choices qualify and the later one replaces the earlier at every level: interface 2 over
// 0, its second setting over its first, and in there 0x85 over 0x83 and 0x06 over 0x03. The final
// interface has another class and must not take part.
TEST_F(VxusbDriver, LastQualifyingInterfaceAndEndpointsWin) {
  Device d = fakeusb::FamilyDevice("0000ABCD");
  Setting other = FamilySetting(1, {{0x81, 2, 64}, {0x01, 2, 64}});
  other.interfaceClass = 0x08;
  d.interfaces = {
      {FamilySetting(0, {{0x81, 2, 64}, {0x01, 2, 64}})},
      {FamilySetting(2, {{0x82, 2, 512}, {0x02, 2, 512}}),
       FamilySetting(2, {{0x83, 2, 128}, {0x03, 2, 128}, {0x85, 2, 64}, {0x06, 2, 256}})},
      {other},
  };
  fakeusb::AddDevice(d);
  ASSERT_EQ(Open("0000ABCD"), qErrNone);
  EXPECT_EQ(fakeusb::GetCounters().lastClaimed, 2);
  std::vector<uint8> data = Pattern(300);
  ASSERT_EQ(vxusb_write_to_device(device_, data.data(), data.size()), qErrNone);
  // Only endpoint 0x06, with its packet size of 256, splits 300 bytes this way.
  EXPECT_EQ(ChunkSizes(), (std::vector<int>{256, 44}));
  EXPECT_EQ(fakeusb::OutTransfers()[0].endpoint, 0x06);
  // A count of -1 lets the transfer move everything it can; a count of zero or more sets how many
  // bytes move.
  fakeusb::QueueIn({0, -1, {9}});
  uint8 byte = 0;
  ASSERT_EQ(Read(&byte), qErrNone);
  EXPECT_EQ(fakeusb::InTransfers()[0].endpoint, 0x85);
}

// A device that has gone away is reported as busy, like one claimed elsewhere; codes without a
// mapping of their own become qErrUnknown.
TEST_F(VxusbDriver, ClaimFailuresAreMappedAndCloseTheDevice) {
  const struct {
    int code;
    qErr expected;
  } cases[] = {
      {LIBUSB_ERROR_BUSY, qErrBusy},         {LIBUSB_ERROR_NO_DEVICE, qErrBusy},
      {LIBUSB_ERROR_ACCESS, qErrPermission}, {LIBUSB_ERROR_IO, qErrUnknown},
      {LIBUSB_ERROR_NOT_FOUND, qErrUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Device d = fakeusb::FamilyDevice("0000ABCD");
    d.claimResult = c.code;
    OpenCase(d, "0000ABCD", c.expected);
    TearDown();
  }
}

TEST_F(VxusbDriver, NoContextIsAnInitializationErrorAndTheNextUseRetries) {
  fakeusb::AddDevice(fakeusb::FamilyDevice("0000ABCD"));
  fakeusb::SetInitResult(LIBUSB_ERROR_OTHER);
  EXPECT_EQ(Vexilonix_libusb_context(), nullptr);
  EXPECT_EQ(Open("0000ABCD"), qErrInitialization);
  // A failed start is not remembered: the direct call above and the open each try again, hence at
  // least two attempts.
  EXPECT_GE(fakeusb::GetCounters().initCalls, 2);
  fakeusb::SetInitResult(0);
  // The same record can be opened once a context is available; it need not be created again.
  EXPECT_EQ(vxusb_open_vexilonix_device(device_, "0000ABCD"), qErrNone);
}

TEST_F(VxusbDriver, SharedContextIsMadeOnceEndedAndMadeAgain) {
  libusb_context* first = Vexilonix_libusb_context();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Vexilonix_libusb_init(), first);
  // Creating a record uses the context that already exists, so the number of starts stays at one.
  device_ = vxusb_create_usb(VXUSB_MODE_LIBUSB);
  EXPECT_EQ(fakeusb::GetCounters().initCalls, 1);
  Vexilonix_libusb_exit();
  Vexilonix_libusb_exit();  // nothing left to end
  EXPECT_EQ(fakeusb::GetCounters().exitCalls, 1);
  EXPECT_EQ(fakeusb::GetCounters().liveContexts, 0);
  EXPECT_NE(Vexilonix_libusb_context(), nullptr);
  EXPECT_EQ(fakeusb::GetCounters().initCalls, 2);
}

// Records for kernel mode must work without libusb, so creating one may not make a single library
// call.
TEST_F(VxusbDriver, NodeModeRecordsDoNotMakeAContext) {
  device_ = vxusb_create_usb(VXUSB_MODE_KERNEL);
  ASSERT_NE(device_, nullptr);
  EXPECT_EQ(fakeusb::GetCounters().libraryCalls, 0);
}

struct ChunkCase {
  int maxPacket;
  size_t length;
  std::vector<int> chunks;
};

// Each chunk is the smaller of the bytes left and the largest packet, and a result of exactly 512
// is cut to 511. With a packet size of 512, 1024 bytes go as 511, then 511 of the remaining 513,
// then 2. With 1024, 1000 bytes go in one piece, but 512 bytes still split into 511 and 1.
TEST_F(VxusbDriver, WritesInChunksAndNeverExactly512) {
  std::vector<int> sixtyFours(15, 64);
  sixtyFours.push_back(40);
  const ChunkCase cases[] = {
      {512, 1000, {511, 489}}, {64, 1000, sixtyFours}, {512, 512, {511, 1}},       {1024, 512, {511, 1}},
      {1024, 1000, {1000}},    {512, 1, {1}},          {512, 1024, {511, 511, 2}},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.maxPacket << " " << c.length);
    SetUp();
    OpenFamilyDevice(c.maxPacket);
    std::vector<uint8> data = Pattern(c.length);
    EXPECT_EQ(vxusb_write_to_device(device_, data.data(), data.size()), qErrNone);
    EXPECT_EQ(ChunkSizes(), c.chunks);
    EXPECT_EQ(BytesSent(), data);
    for (const fakeusb::TransferRecord& r : fakeusb::OutTransfers()) {
      EXPECT_EQ(r.endpoint, 0x02);
      // The time-out is in milliseconds and applies to each chunk, not to the whole write.
      EXPECT_EQ(r.timeout, 50u);
    }
    TearDown();
  }
}

// Output needs both the enable flag and bit 0x400 of the level. The level 0x3FF sets every lower
// bit and still prints nothing, which shows that the bit is tested and not just a nonzero level.
TEST_F(VxusbDriver, PrintsDiagnosticsOnlyWithTheUSBDebugBit) {
  std::vector<uint8> data = Pattern(3);
  const struct {
    int32 enable;
    uint32 level;
    const char* expected;
  } cases[] = {
      {0, 0x400, ""},
      {1, 0x3FF, ""},
      {1, 0x400, "In Endpoint Max packet: 128\nOut Endpoint Max packet: 64\nlibusb lenSent: 3 - nSize: 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    SetUp();
    qVexilonixDebuggingEnable = c.enable;
    qVexilonixDebuggingLevel = c.level;
    testing::internal::CaptureStdout();
    fakeusb::AddDevice(fakeusb::FamilyDevice("0000ABCD", 64, 128));
    EXPECT_EQ(Open("0000ABCD"), qErrNone);
    EXPECT_EQ(vxusb_write_to_device(device_, data.data(), data.size()), qErrNone);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
    // These settings are globals that SetUp does not touch; left on, they would make later tests
    // print.
    qVexilonixDebuggingEnable = 0;
    qVexilonixDebuggingLevel = 0;
    TearDown();
  }
}

// A null pointer is accepted only together with length zero; with a length it is a parameter
// error, and neither call reaches the bus.
TEST_F(VxusbDriver, EmptyWriteSendsNothing) {
  OpenFamilyDevice();
  EXPECT_EQ(vxusb_write_to_device(device_, nullptr, 0), qErrNone);
  EXPECT_EQ(vxusb_write_to_device(device_, nullptr, 5), qErrParam);
  EXPECT_TRUE(fakeusb::OutTransfers().empty());
}

// One write may make ten failing transfers before it gives up. The second write again makes ten,
// bringing the total to 20, so the count starts anew with each call.
TEST_F(VxusbDriver, TenFailedTransfersGiveWriteErrorAndTheNextWriteHasAFreshBudget) {
  OpenFamilyDevice();
  fakeusb::SetDefaultOut({LIBUSB_ERROR_IO, 0, {}});
  std::vector<uint8> data = Pattern(100);
  EXPECT_EQ(vxusb_write_to_device(device_, data.data(), data.size()), qErrWrite);
  EXPECT_EQ(fakeusb::OutTransfers().size(), 10u);
  EXPECT_EQ(vxusb_write_to_device(device_, data.data(), data.size()), qErrWrite);
  EXPECT_EQ(fakeusb::OutTransfers().size(), 20u);
  // Write errors are not device failures: the device still works.
  fakeusb::SetDefaultOut({});
  EXPECT_EQ(vxusb_write_to_device(device_, data.data(), data.size()), qErrNone);
}

TEST_F(VxusbDriver, FailedTransfersWithinTheBudgetAreRetried) {
  OpenFamilyDevice();
  // Nine failures are the most that a write can survive: the tenth transfer uses the default
  // result and carries all 100 bytes.
  for (int i = 0; i < 9; ++i) fakeusb::QueueOut({LIBUSB_ERROR_TIMEOUT, 0, {}});
  std::vector<uint8> data = Pattern(100);
  EXPECT_EQ(vxusb_write_to_device(device_, data.data(), data.size()), qErrNone);
  EXPECT_EQ(fakeusb::OutTransfers().size(), 10u);
  EXPECT_EQ(BytesSent(), data);
}

TEST_F(VxusbDriver, BytesMovedByAFailedTransferAreNotSentAgain) {
  OpenFamilyDevice();
  fakeusb::QueueOut({0, 200, {}});
  fakeusb::QueueOut({LIBUSB_ERROR_TIMEOUT, 100, {}});
  fakeusb::QueueOut({0, 0, {}});  // a success that took nothing counts as a failure
  std::vector<uint8> data = Pattern(1000);
  EXPECT_EQ(vxusb_write_to_device(device_, data.data(), data.size()), qErrNone);
  EXPECT_EQ(BytesSent(), data);
  // Of 1000 bytes, 200 move first and leave 800, then the timed-out transfer still moves 100 and
  // leaves 700. The empty success changes nothing, so 511 are asked for again and sent, and the
  // last request is for 189.
  EXPECT_EQ(ChunkSizes(), (std::vector<int>{511, 511, 511, 511, 189}));
}

// A stalled endpoint refuses transfers until its halt is cleared, so the driver clears it on the
// OUT address and then repeats the chunk within the same call.
TEST_F(VxusbDriver, StalledOutEndpointHasItsHaltCleared) {
  OpenFamilyDevice();
  fakeusb::QueueOut({LIBUSB_ERROR_PIPE, 0, {}});
  std::vector<uint8> data = Pattern(10);
  EXPECT_EQ(vxusb_write_to_device(device_, data.data(), data.size()), qErrNone);
  EXPECT_EQ(fakeusb::ClearedHalts(), (std::vector<uint8>{0x02}));
  EXPECT_EQ(BytesSent(), data);
}

// When clearing the halt fails, the write ends at once and counts as a device failure. The first
// four return qErrNone and the fifth qErrIO; from then on reads fail too, because both directions
// share one state.
TEST_F(VxusbDriver, DamagedWritesCountAsDeviceFailures) {
  OpenFamilyDevice();
  fakeusb::SetClearHaltResult(LIBUSB_ERROR_IO);
  std::vector<uint8> data = Pattern(10);
  for (int i = 1; i <= 5; ++i) {
    // One stall per write is enough. If the driver tried again after the failed clearing, the
    // default transfer would succeed and restart the count.
    fakeusb::QueueOut({LIBUSB_ERROR_PIPE, 0, {}});
    EXPECT_EQ(vxusb_write_to_device(device_, data.data(), data.size()), i < 5 ? qErrNone : qErrIO) << i;
  }
  uint8 byte = 0;
  EXPECT_EQ(Read(&byte), qErrIO);
  EXPECT_EQ(vxusb_write_to_device(device_, data.data(), data.size()), qErrIO);
}

// A read asks for 1024 bytes, keeps what arrives and hands it out one byte per call. The bus is
// used again only when the buffer is empty, here on read 101.
TEST_F(VxusbDriver, ReadServesOneTransferByteByByte) {
  OpenFamilyDevice();
  std::vector<uint8> data = Pattern(100);
  fakeusb::QueueIn({0, -1, data});
  std::vector<uint8> got;
  uint8 byte = 0;
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(Read(&byte), qErrNone) << i;
    got.push_back(byte);
  }
  EXPECT_EQ(got, data);
  ASSERT_EQ(fakeusb::InTransfers().size(), 1u);
  EXPECT_EQ(fakeusb::InTransfers()[0].requested, 1024);
  EXPECT_EQ(fakeusb::InTransfers()[0].timeout, 1000u);
  EXPECT_EQ(fakeusb::InTransfers()[0].endpoint, 0x81);
  EXPECT_EQ(Read(&byte), qErrNotReady);  // nothing arrives: the default time-out
  EXPECT_EQ(fakeusb::InTransfers().size(), 2u);
}

TEST_F(VxusbDriver, FullReadBufferIsServedWithoutFurtherTransfers) {
  OpenFamilyDevice();
  std::vector<uint8> data = Pattern(1500);  // more than one transfer can carry
  fakeusb::QueueIn({0, -1, data});
  uint8 byte = 0;
  // Exactly 1024 bytes fit into the buffer, so this many reads must be served by the single
  // transfer.
  for (int i = 0; i < 1024; ++i) {
    ASSERT_EQ(Read(&byte), qErrNone);
    ASSERT_EQ(byte, data[i]);
  }
  EXPECT_EQ(fakeusb::InTransfers().size(), 1u);
}

// A time-out can end a transfer that has already received data. Those bytes count as a normal
// result; dropping them would leave a gap in the stream.
TEST_F(VxusbDriver, TimeOutWithBytesDeliversThem) {
  OpenFamilyDevice();
  fakeusb::QueueIn({LIBUSB_ERROR_TIMEOUT, -1, {5, 6}});
  uint8 byte = 0;
  ASSERT_EQ(Read(&byte), qErrNone);
  EXPECT_EQ(byte, 5);
  ASSERT_EQ(Read(&byte), qErrNone);
  EXPECT_EQ(byte, 6);
}

// Four failed reads look like missing data to the caller, and the fifth gives the device up. Later
// reads and writes return qErrIO without a transfer, which is why the bus sees five IN transfers
// and no OUT transfer.
TEST_F(VxusbDriver, FifthConsecutiveFailedReadGivesUpTheDevice) {
  OpenFamilyDevice();
  fakeusb::SetDefaultIn({LIBUSB_ERROR_IO, 0, {}});
  uint8 byte = 0;
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(Read(&byte), qErrNotReady) << i;
  EXPECT_EQ(Read(&byte), qErrIO);
  EXPECT_EQ(Read(&byte), qErrIO);
  std::vector<uint8> data = Pattern(4);
  EXPECT_EQ(vxusb_write_to_device(device_, data.data(), data.size()), qErrIO);
  EXPECT_EQ(fakeusb::InTransfers().size(), 5u);
  EXPECT_TRUE(fakeusb::OutTransfers().empty());
  // Closing and opening again gives a working device.
  EXPECT_EQ(vxusb_close_vexilonix_device(device_), qErrNone);
  // Opening again also clears the failure count and the given-up state, so the same record can be
  // used further.
  EXPECT_EQ(vxusb_open_vexilonix_device(device_, "0000ABCD"), qErrNone);
  fakeusb::SetDefaultIn({0, -1, {1}});
  EXPECT_EQ(Read(&byte), qErrNone);
}

// Each round fails four times, one short of the limit, and then has a different outcome. Without a
// restart of the count, that outcome or the first failure of the next round would return qErrIO.
TEST_F(VxusbDriver, SuccessesBetweenFailuresRestartTheCount) {
  OpenFamilyDevice();
  std::vector<uint8> one = {1};
  const Transfer fail{LIBUSB_ERROR_OVERFLOW, 0, {}};
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) fakeusb::QueueIn(fail);
    // Each kind of outcome that is not a device failure resets the count.
    switch (round) {
      // A single byte is queued so that the buffer is empty again after this read; with more, the
      // next round would be served from the buffer instead of meeting its failures.
      case 0: fakeusb::QueueIn({0, -1, {7}}); break;
      case 1: fakeusb::QueueIn({LIBUSB_ERROR_TIMEOUT, 0, {}}); break;
      case 2: fakeusb::QueueIn({LIBUSB_ERROR_PIPE, 0, {}}); break;
    }
    uint8 byte = 0;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Read(&byte), qErrNotReady) << round << " " << i;
    EXPECT_EQ(Read(&byte), round == 0 ? qErrNone : qErrNotReady) << round;
  }
  EXPECT_EQ(fakeusb::ClearedHalts(), (std::vector<uint8>{0x81}));
  // Eight failures are split into two groups of four by a write. Had the write not reset the
  // count, the first read of the second group would be the fifth failure.
  for (int i = 0; i < 8; ++i) fakeusb::QueueIn(fail);
  uint8 byte = 0;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Read(&byte), qErrNotReady);
  ASSERT_EQ(vxusb_write_to_device(device_, one.data(), 1), qErrNone);  // a good write resets too
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Read(&byte), qErrNotReady);
  // The queue is used up, so this read meets the default time-out, which is no device failure.
  EXPECT_EQ(Read(&byte), qErrNotReady);
}

// A record passes through three states: before the first open, reads and writes give qErrNotReady,
// while open they work, and after a close they give qErrConnection. Closing is valid only in the
// open state and gives qErrMode otherwise.
TEST_F(VxusbDriver, ResultsOutsideTheOpenState) {
  device_ = vxusb_create_usb(VXUSB_MODE_LIBUSB);
  uint8 byte = 0;
  std::vector<uint8> data = Pattern(3);
  EXPECT_EQ(Read(&byte), qErrNotReady);
  EXPECT_EQ(vxusb_write_to_device(device_, data.data(), data.size()), qErrNotReady);
  EXPECT_EQ(vxusb_close_vexilonix_device(device_), qErrMode);  // nothing open
  fakeusb::AddDevice(fakeusb::FamilyDevice("0000ABCD"));
  ASSERT_EQ(vxusb_open_vexilonix_device(device_, "0000ABCD"), qErrNone);
  fakeusb::QueueIn({0, -1, {1, 2, 3}});
  ASSERT_EQ(Read(&byte), qErrNone);
  EXPECT_EQ(vxusb_close_vexilonix_device(device_), qErrNone);
  EXPECT_EQ(fakeusb::GetCounters().claimed, 0);
  EXPECT_EQ(Read(&byte), qErrConnection);  // the buffered bytes went with the close
  EXPECT_EQ(vxusb_write_to_device(device_, data.data(), data.size()), qErrConnection);
  EXPECT_EQ(vxusb_close_vexilonix_device(device_), qErrMode);
}

// Both counts must stay at one: a second handle or claim would mean that the first open was never
// undone.
TEST_F(VxusbDriver, OpeningAnOpenRecordAgainClosesTheOldDevice) {
  OpenFamilyDevice();
  EXPECT_EQ(vxusb_open_vexilonix_device(device_, "0000ABCD"), qErrNone);
  EXPECT_EQ(fakeusb::GetCounters().openDevices, 1);
  EXPECT_EQ(fakeusb::GetCounters().claimed, 1);
}

// A record with an unknown mode can be created and destroyed, but every operation on it gives
// qErrMode. Null arguments are checked before the mode, so they give qErrParam even on this
// record.
TEST_F(VxusbDriver, UnknownModeAndMissingArguments) {
  device_ = vxusb_create_usb(7);
  ASSERT_NE(device_, nullptr);
  uint8 byte = 0;
  EXPECT_EQ(vxusb_open_vexilonix_device(device_, "0000ABCD"), qErrMode);
  EXPECT_EQ(vxusb_write_to_device(device_, &byte, 1), qErrMode);
  EXPECT_EQ(vxusb_write_to_kernel_device(device_, &byte, 1), qErrMode);
  EXPECT_EQ(Read(&byte), qErrMode);
  EXPECT_EQ(vxusb_close_vexilonix_device(device_), qErrMode);
  EXPECT_EQ(vxusb_open_vexilonix_device(device_, nullptr), qErrParam);
  EXPECT_EQ(vxusb_open_vexilonix_device(nullptr, "0000ABCD"), qErrParam);
  EXPECT_EQ(vxusb_get_from_device(nullptr, &byte), qErrParam);
  EXPECT_EQ(vxusb_get_from_device(device_, nullptr), qErrParam);
  EXPECT_EQ(vxusb_write_to_device(nullptr, &byte, 1), qErrParam);
  EXPECT_EQ(vxusb_close_vexilonix_device(nullptr), qErrParam);
}

TEST_F(VxusbDriver, DestroyClosesAnOpenDeviceAndClearsThePointer) {
  OpenFamilyDevice();
  EXPECT_EQ(vxusb_destroy(&device_), qErrNone);
  EXPECT_EQ(device_, nullptr);
  EXPECT_EQ(fakeusb::GetCounters().openDevices, 0);
  EXPECT_EQ(fakeusb::GetCounters().claimed, 0);
  // The pointer is already null here, so a repeated destroy is a parameter error and does not
  // touch freed memory.
  EXPECT_EQ(vxusb_destroy(&device_), qErrParam);
  EXPECT_EQ(vxusb_destroy(nullptr), qErrParam);
}

}  // namespace
