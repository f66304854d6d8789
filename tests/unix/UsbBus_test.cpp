// The virtual USB bus seen by a program on the real libusb: the fake libusb preloaded
// into it lists the bus's devices and carries bulk transfers to their simulators.
#include "UsbBus.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "DeviceSimulator.h"
#include "UpdaterProcess.h"

namespace {

ProcessResult RunProbe(const vxtest::UsbBus& bus, const std::vector<std::string>& args) {
  std::vector<std::string> command = bus.Command({VX_USBBUS_PROBE});
  command.erase(command.begin());
  command.insert(command.end(), args.begin(), args.end());
  return RunProcess("/usr/bin/env", command, 30);
}

// The libusb symbols nm lists for a binary: those it imports, or those it defines.
std::set<std::string> LibusbSymbols(const std::string& binary, bool defined) {
  std::set<std::string> names;
  const std::string command =
      std::string("nm -D ") + (defined ? "--defined-only " : "--undefined-only ") + binary;
  FILE* nm = popen(command.c_str(), "r");
  if (nm == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, nm) != nullptr) {
    std::istringstream words(line);
    std::string word, last;
    while (words >> word) last = word;
    if (last.rfind("libusb_", 0) == 0) names.insert(last.substr(0, last.find('@')));
  }
  pclose(nm);
  return names;
}

// The preload has to stand in for every libusb call, or that call would reach the real
// libusb on a machine without USB.
TEST(UsbBus, PreloadDefinesEveryLibusbSymbolTheProgramsImport) {
  const std::set<std::string> defined = LibusbSymbols(VX_FAKE_LIBUSB_PRELOAD, true);
  ASSERT_FALSE(defined.empty());
  for (const char* program : {VX_UPDATER_BINARY, VX_USBBUS_PROBE})
    for (const std::string& name : LibusbSymbols(program, false))
      EXPECT_TRUE(defined.count(name)) << program << " imports " << name;
  EXPECT_FALSE(LibusbSymbols(VX_USBBUS_PROBE, false).empty());
}

TEST(UsbBus, ProgramOnRealLibusbListsTheBusAndTalksToTheSimulator) {
  vxsim::DeviceSimulator sim({.address = 4, .serial = 0x1234ABCD, .model = 13});
  vxsim::DeviceSimulator other({.address = 2, .serial = 0x0000BEEF, .model = 13});
  vxtest::UsbBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  const int id = bus.Add(vxtest::UsbBus::FamilyDevice(0x1234ABCD), sim);
  const int otherId = bus.Add(vxtest::UsbBus::FamilyDevice(0x0000BEEF), other);
  vxtest::UsbBus::Device foreign = vxtest::UsbBus::FamilyDevice(0x00C0FFEE);
  foreign.productId = 0x8001;  // never one of the family's
  bus.Add(foreign, [](int) {});

  ProcessResult r = RunProbe(bus, {"1234ABCD"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "device 1234ABCD\ndevice 0000BEEF\nopen 0\nwrite 0\nanswer 0 04 00\n") << r.err;
  EXPECT_EQ(sim.magicCount(), 1u);
  EXPECT_EQ(bus.Claims(id), 1);
  EXPECT_EQ(bus.Claims(otherId), 0);  // listing and matching open devices without claiming them
}

TEST(UsbBus, UnpluggedDeviceIsNotListedAndCannotBeOpened) {
  vxsim::DeviceSimulator sim({.address = 2, .serial = 0xABCD, .model = 13});
  vxtest::UsbBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  const int id = bus.Add(vxtest::UsbBus::FamilyDevice(0xABCD), sim);
  bus.Unplug(id);
  ProcessResult r = RunProbe(bus, {"0000ABCD"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out.find("device"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("open "), std::string::npos) << r.out;
  bus.Plug(id);
  r = RunProbe(bus, {"0000ABCD"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// A device unplugged while the program holds it: its channel ends, the reads fail, and
// the driver gives the device up.
TEST(UsbBus, UnpluggingAHeldDeviceEndsItsChannel) {
  vxsim::DeviceSimulator sim({.address = 2, .serial = 0xABCD, .model = 13});
  vxtest::UsbBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  const int id = bus.Add(vxtest::UsbBus::FamilyDevice(0xABCD), sim);
  ProcessResult r;
  std::thread program([&] { r = RunProbe(bus, {"0000ABCD", "hold"}); });
  const bool synced = sim.waitForMagic(2, 20000);  // the second: the first answer arrived
  bus.Unplug(id);
  program.join();
  ASSERT_TRUE(synced) << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "device 0000ABCD\nopen 0\nwrite 0\nanswer 0 02 00\nended 6\n");  // qErrIO
}

}  // namespace
