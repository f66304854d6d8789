// USB enumeration against the fake libusb: which devices are reported, what their
// records hold, and that every handle and list is given back.
#include <gtest/gtest.h>

#include <libusb.h>

#include <string>
#include <vector>

#include "fake_libusb.h"
#include "qDiscovery.h"
#include "vxusb_driver.h"

namespace {

// What the collect callback gathers in one enumeration. A test sets the other fields before the
// call to steer the callback and reads the records afterwards.
struct Seen {
  std::vector<linkSpec> specs;
  size_t stopAfter = 0;  // 0: never stop
  bool count = true;
};

// The size is compared after the push: with stopAfter 2 the first call returns true (1 < 2) and
// the second returns false, leaving two records in the list.
bool collect(const linkSpec* candidate, bool* counted, void* ref) {
  auto* seen = static_cast<Seen*>(ref);
  seen->specs.push_back(*candidate);
  *counted = seen->count;
  return seen->stopAfter == 0 || seen->specs.size() < seen->stopAfter;
}

std::vector<uint32> serials(const Seen& seen) {
  std::vector<uint32> out;
  for (const linkSpec& s : seen.specs) out.push_back(s.serialNumber);
  return out;
}

fakeusb::Device device(const std::string& serial, uint16_t productId = 0x0013,
                       uint16_t vendorId = VXUSB_VENDOR_ID) {
  fakeusb::Device d = fakeusb::FamilyDevice(serial);
  d.productId = productId;
  d.vendorId = vendorId;
  return d;
}

// TearDown runs after each test body, so a handle or list not given back fails that test even when
// its own expectations hold.
class UsbDiscovery : public ::testing::Test {
 protected:
  void SetUp() override { fakeusb::Reset(); }
  void TearDown() override { EXPECT_EQ(fakeusb::LeftOpen(false), ""); }
};

TEST_F(UsbDiscovery, OnlyTheFamilysDevicesWithAnEightCharacterSerial) {
  struct Row {
    fakeusb::Device device;
    bool reported;
  };
  // These four start as good devices and differ in one point each. The distinct serials show in
  // the result which rows came through.
  fakeusb::Device noSerial = device("00000009");
  noSerial.hasSerial = false;
  fakeusb::Device closed = device("0000000A");
  closed.openResult = LIBUSB_ERROR_ACCESS;
  fakeusb::Device noDescriptor = device("0000000B");
  noDescriptor.descriptorFails = true;
  fakeusb::Device noInterface = device("0000000C");
  noInterface.interfaces.clear();  // discovery does not look at interfaces
  const Row rows[] = {
      {device("00000001"), true},
      {device("00000002", 0x0013, VXUSB_VENDOR_ID ^ 0x0100), false},  // another vendor
      {device("00000003", 0x8001), false},                            // product ID bit 15
      {device("00000004", 0x8000), false},
      {device("00000005", 0x7FFF), true},
      {device("0000006"), false},    // 7 characters
      {device("000000007"), false},  // 9 characters
      {device(""), false},
      {noSerial, false},
      {closed, false},
      {noDescriptor, false},
      {noInterface, true},
      {device("12ZZZZZZ"), false},  // not hexadecimal
      {device("00000000"), false},  // serial 0
      {device("0000abcd"), true},
  };
  for (const Row& r : rows) fakeusb::AddDevice(r.device);
  Seen seen;
  EXPECT_EQ(qDiscovery_EnumerateModules(USB, collect, &seen, 0), 4);
  EXPECT_EQ(serials(seen), (std::vector<uint32>{0x1, 0x5, 0xC, 0xABCD}));
  // Of the 15 rows, three fail on vendor or product ID and one has no descriptor, so none of these
  // is opened; one more refuses to open. That leaves 10, including those turned down for their
  // serial afterwards.
  EXPECT_EQ(fakeusb::GetCounters().opens, 10);  // every family device that opens, then closed
}

TEST_F(UsbDiscovery, RecordHoldsSerialTwiceAndTheModelFromTheProductID) {
  fakeusb::AddDevice(device("40F5849A", 0x0113));
  fakeusb::AddDevice(device("0000ABCD", 0x00FF));
  Seen seen;
  EXPECT_EQ(qDiscovery_EnumerateModules(USB, collect, &seen, 0x0A000001), 2);  // the interface is ignored
  ASSERT_EQ(seen.specs.size(), 2u);
  const linkSpec& first = seen.specs[0];
  EXPECT_EQ(first.type, static_cast<uint32>(USB));
  EXPECT_EQ(first.serialNumber, 0x40F5849Au);
  EXPECT_EQ(first.usbId, 0x40F5849Au);
  EXPECT_EQ(first.module, 0u);
  EXPECT_EQ(first.router, 0u);
  EXPECT_EQ(first.routerSerialNumber, 0u);
  // Only the low byte of the product ID becomes the model: 0x0113 gives 0x13 and 0x00FF gives
  // 0xFF.
  EXPECT_EQ(first.model, 0x13u);
  EXPECT_EQ(first.port, 0u);
  EXPECT_EQ(seen.specs[1].model, 0xFFu);
}

TEST_F(UsbDiscovery, CallbackStopsAndCountsWhatItCounts) {
  for (const char* s : {"00000001", "00000002", "00000003"}) fakeusb::AddDevice(device(s));
  Seen stop;
  stop.stopAfter = 2;
  EXPECT_EQ(qDiscovery_EnumerateModules(USB, collect, &stop, 0), 2);
  EXPECT_EQ(serials(stop), (std::vector<uint32>{1, 2}));

  // The return value follows the flag the callback sets, not the number of calls: three records
  // are passed and none is counted.
  Seen uncounted;
  uncounted.count = false;
  EXPECT_EQ(qDiscovery_EnumerateModules(USB, collect, &uncounted, 0), 0);
  EXPECT_EQ(uncounted.specs.size(), 3u);
}

TEST_F(UsbDiscovery, CountWrapsAt256) {
  char text[16];
  for (int i = 1; i <= 257; ++i) {
    std::snprintf(text, sizeof text, "%08X", i);
    fakeusb::AddDevice(device(text));
  }
  Seen all;
  // The count keeps only its low eight bits: 257 devices give 1, and stopping at 256 gives 0, the
  // same as finding nothing. The list shows the real number.
  EXPECT_EQ(qDiscovery_EnumerateModules(USB, collect, &all, 0), 1);
  EXPECT_EQ(all.specs.size(), 257u);
  Seen first256;
  first256.stopAfter = 256;
  EXPECT_EQ(qDiscovery_EnumerateModules(USB, collect, &first256, 0), 0);
}

TEST_F(UsbDiscovery, NoDevicesWithoutAListOrAContext) {
  fakeusb::AddDevice(device("00000001"));
  fakeusb::SetListResult(LIBUSB_ERROR_NO_MEM);
  Seen seen;
  // A failed device list counts as no devices and does not reach the callback: seen holds just one
  // record after the second, working enumeration.
  EXPECT_EQ(qDiscovery_EnumerateModules(USB, collect, &seen, 0), 0);
  fakeusb::SetListResult(0);
  EXPECT_EQ(qDiscovery_EnumerateModules(USB, collect, &seen, 0), 1);
  EXPECT_EQ(seen.specs.size(), 1u);
}

TEST_F(UsbDiscovery, FindModuleBySerialAndTheFirstNonZero) {
  // The zero serial stands first, so the search for the first module has to pass over it and
  // settle on 7.
  for (const char* s : {"00000000", "00000007", "0000ABCD", "00000007"})
    fakeusb::AddDevice(device(s, 0x0014));
  linkSpec* found = qDiscovery_FindModule(USB, 0xABCD, 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->type, static_cast<uint32>(USB));
  EXPECT_EQ(found->serialNumber, 0xABCDu);
  EXPECT_EQ(found->usbId, 0xABCDu);
  EXPECT_EQ(found->model, 0x14u);
  EXPECT_EQ(qLinkSpec_Destroy(&found), qErrNone);

  EXPECT_EQ(qDiscovery_FindModule(USB, 0x1234, 0), nullptr);
  EXPECT_EQ(qDiscovery_FindModule(USB, 0, 0), nullptr);  // serial 0 is never a device

  linkSpec* first = qDiscovery_FindFirstModule(USB, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->serialNumber, 7u);
  EXPECT_EQ(qLinkSpec_Destroy(&first), qErrNone);
}

}  // namespace
