// The -D command as a user meets it: the built Updater lists the devices on the tests'
// virtual USB bus, on a TCP/IP test host and behind a router, each with what it runs,
// and the table's exact forms.
#include "UpdaterDiscovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DeviceSimulator.h"
#include "NetHosts.h"
#include "ScratchDir.h"
#include "SimSystem.h"
#include "SimulatorDiscovery.h"
#include "UpdaterProcess.h"
#include "UsbBus.h"
#include "qError.h"
#include "qVersion.h"

namespace {

using vxsim::DeviceSimulator;
using vxsim::DiscoveryResponder;
using vxsim::SimModule;
using vxtest::NetHosts;
using vxtest::UsbBus;

const std::string kVersionLine = "Updater (Version: 2.11.5 Oct 13 2025)\n";
const std::string kUsbHeader =
    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name\n";
const std::string kNetHeader =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device "
    "Name\n";
const uint32_t kRouterSerial = 0xD272031D;

// A module on sim with the options the tool reads; version as major.minor.patch.
void Declare(SimModule& module, uint32_t serial, uint8_t model, uint8_t major, uint8_t minor, uint8_t patch,
             const std::string& name = "", uint32_t build = 0) {
  module.declareStandardOptions(serial, model);
  module.declare(7, SimModule::Kind::U32, qVersion_Pack(major, minor, patch), false);
  module.declareBytes(32, vxsim::Bytes(name.begin(), name.end()));
  module.setBuild(build);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The table's lines after the header (the rows), sorted: TCP/IP replies come in any order.
std::vector<std::string> SortedRows(const std::string& out, const std::string& header) {
  const size_t at = out.find(header);
  if (at == std::string::npos) return {};
  std::vector<std::string> rows = Lines(out.substr(at + header.size()));
  std::sort(rows.begin(), rows.end());
  return rows;
}

DeviceInfo Info(linkType type, uint32 serial, uint32 module, uint32 router, uint32 model, uint8 major,
                uint8 minor, uint32 patch, uint32 build, const char* name, qErr error = qErrNone) {
  DeviceInfo d;
  d.spec.type = type;
  d.spec.serialNumber = serial;
  d.spec.module = module;
  d.spec.router = router;
  d.spec.model = model;
  d.major = major;
  d.minor = minor;
  d.patch = patch;
  d.build = build;
  d.deviceName = name;
  d.error = error;
  return d;
}

uint32 Ipv4(uint8 a, uint8 b, uint8 c, uint8 d) {
  const uint8 octets[4] = {a, b, c, d};
  uint32 address = 0;
  std::memcpy(&address, octets, sizeof address);
  return address;
}

std::string Table(std::vector<DeviceInfo> devices, linkType type) {
  return runWithOutputToFiles([&] {
           CLI_Display display;
           _display_device_list(display, devices, type);
         })
      .out;
}

TEST(DeviceTable, TitleHeaderAndRowFormsFollowTheTypes) {
  EXPECT_EQ(Table({}, USB), "Discovered Devices: (USB)\n    No devices found.\n");
  EXPECT_EQ(Table({}, static_cast<linkType>(0)), "Discovered Devices: (Unknown)\n    No devices found.\n");

  DeviceInfo net = Info(TCPIP, 0x01020304, 0x10, 0x12, 99, 3, 1, 7, 99, "x", qErrTimeout);
  net.spec.ipAddress = Ipv4(192, 168, 1, 20);
  const std::vector<DeviceInfo> mixed = {
      Info(USB, 0xAB, 2, 4, 4, 1, 2, 3, 5, "n"),
      Info(USB, 0xCD, 2, 0, 19, 2, 10, 4, 0, "never shown", qErrBusy),
      net,
  };
  // The rows take the form of each device's own type; a TCP/IP device shows what was
  // read whatever its error.
  const std::string rows =
      "    000000AB  02       04      Pivora         1.2.3 (         5)         n\n"
      "    000000CD  [Error (5): Is someone else connected to this device?]\n"
      "    01020304  10       12      Unknown        3.1.7 (        99)        [192.168.1.20]     x\n";
  EXPECT_EQ(Table(mixed, USB), "Discovered Devices: (USB)\n" + kUsbHeader + rows);
  EXPECT_EQ(Table(mixed, TCPIP), "Discovered Devices: (TCPIP)\n" + kNetHeader + rows);
  EXPECT_EQ(Table(mixed, static_cast<linkType>(7)), "Discovered Devices: (Unknown)\n" + kNetHeader + rows);
}

TEST(DeviceInfoRecord, DefaultIsZeroAndCopiesTakeEveryMember) {
  DeviceInfo d;
  const linkSpec zero{};
  EXPECT_EQ(std::memcmp(&d.spec, &zero, sizeof zero), 0);
  EXPECT_EQ(d.networkAddress + d.build + d.major + d.minor + d.patch, 0u);
  EXPECT_EQ(d.error, qErrNone);
  EXPECT_TRUE(d.modelName.empty() && d.deviceName.empty());
  DeviceInfo full = Info(TCPIP, 7, 2, 4, 13, 2, 10, 4, 9, "name", qErrTimeout);
  full.networkAddress = 8;
  full.modelName = "Tessic";
  const DeviceInfo copy = full;
  EXPECT_EQ(std::memcmp(&copy.spec, &full.spec, sizeof full.spec), 0);
  EXPECT_EQ(copy.networkAddress, 8);
  EXPECT_EQ(copy.deviceName, "name");
  EXPECT_EQ(copy.modelName, "Tessic");
  EXPECT_EQ(copy.error, qErrTimeout);
}

// The router's packets the test looks at, in order: "R<v>" for a routeToMe(v), "W<a>"
// for an I2C write to bus address a.
std::string RouterTrace(const DeviceSimulator& sim, uint8_t routerAddress) {
  std::string trace;
  for (const vxsim::SimPacket& p : sim.received()) {
    if (p.address != routerAddress || p.data.size() < 4) continue;
    if (p.data[0] == vxsim::kSystemCommand && p.data[1] == (20 | 0x80))
      trace += "R" + std::to_string(p.data[3]) + " ";
    else if (p.data[0] == vxsim::kI2CCommand && p.data.size() >= 5 && !(p.data[2] & 1))
      trace += "W" + std::to_string(p.data[2]) + " ";
  }
  return trace;
}

// The expected trace: routing on, a write to every even address but the router's, off.
std::string ProbeTrace(uint8_t routerAddress) {
  std::string trace = "R1 ";
  for (int a = 2; a <= 252; a += 2)
    if (a != routerAddress) trace.append("W").append(std::to_string(a)).append(" ");
  return trace + "R0 ";
}

// ---- USB, on the virtual bus ----------------------------------------------------------

struct UsbDevice {
  UsbDevice(uint32_t serial, uint8_t address)
      : sim({.address = address, .serial = serial, .model = 19}), module(sim, address) {}
  DeviceSimulator sim;
  SimModule module;
};

TEST(DiscoverUsb, ListsTheBusDevicesWithWhatEachRuns) {
  UsbDevice current(0x1234ABCD, 4), old(0x0000BEEF, 2), held(0x00C0FFEE, 2);
  Declare(current.module, 0x1234ABCD, 19, 2, 10, 4, "bench", 12345);
  Declare(old.module, 0x0000BEEF, 19, 2, 10, 3, "stored");  // too old to show its name
  UsbBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  bus.Add(UsbBus::FamilyDevice(0x1234ABCD), current.sim);
  const int oldId = bus.Add(UsbBus::FamilyDevice(0x0000BEEF), old.sim);
  UsbBus::Device busy = UsbBus::FamilyDevice(0x00C0FFEE);
  busy.busy = true;  // someone else holds it
  bus.Add(busy, held.sim);
  UsbBus::Device foreign = UsbBus::FamilyDevice(0x00000001);
  foreign.vendorId = 0x1234;  // not of the family: not listed
  bus.Add(foreign, [](int) {});

  ScratchDir dir;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-D"}, {"-D", "-t", "USB"}, {"-D", "-t", "RECOVER"}}) {
    std::vector<std::string> withStore = args;
    withStore.insert(withStore.end(), {"-i", dir.path()});
    const ProcessResult r = bus.RunUpdater(withStore);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kVersionLine + "Searching for Vexilonix devices\nDiscovered Devices: (USB)\n" +
                         kUsbHeader +
                         "    1234ABCD  04       00      Veltra         2.10.4 (     12345)         bench\n"
                         "    0000BEEF  02       00      Veltra         2.10.3 (         0)         \n"
                         "    00C0FFEE  [Error (25): Is someone else connected to this device?]\n")
        << args[args.size() - 1];
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(bus.Claims(oldId), 3);  // one connection a run, closed again
  // The simulator sees the end of the last run's channel a moment after the run ends.
  for (int i = 0; i < 1000 && old.sim.connected(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(old.sim.connected());
}

TEST(DiscoverUsb, EmptyBus) {
  UsbBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  ScratchDir dir;
  const ProcessResult r = bus.RunUpdater({"-D", "-i", dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersionLine +
                       "Searching for Vexilonix devices\nDiscovered Devices: (USB)\n    No devices found.\n");
}

// Whatever a device answers, or fails to, the run ends with a row for it and status 0.
TEST(DiscoverUsb, WrongOrMissingAnswersEndInARowAndStatusZero) {
  UsbDevice silent(0x00000A01, 2), refusing(0x00000A02, 2), odd(0x00000A03, 2), overlong(0x00000A04, 2);
  silent.sim.setAnswerMagic(false);  // never syncs
  Declare(refusing.module, 0x00000A02, 19, 2, 10, 4, "x");
  refusing.module.refuse(7, vxsim::kErrPermission);  // the version
  const std::string fullName(32, 'n');
  Declare(odd.module, 0x00000A03, 19, 3, 0, 0, fullName);
  Declare(overlong.module, 0x00000A04, 19, 3, 0, 0, std::string(33, 'o'));
  odd.module.replaceNextReply(vxsim::kQueryCommand, {{0x49, 0xFF, 1, 2, 3}});  // a short build reply
  UsbBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  bus.Add(UsbBus::FamilyDevice(0x00000A01), silent.sim);
  bus.Add(UsbBus::FamilyDevice(0x00000A02), refusing.sim);
  bus.Add(UsbBus::FamilyDevice(0x00000A03), odd.sim);
  bus.Add(UsbBus::FamilyDevice(0x00000A04), overlong.sim);
  ScratchDir dir;
  const ProcessResult r = bus.RunUpdater({"-D", "-i", dir.path()});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines[4].substr(0, 21), "    00000A01  [Error ") << lines[4];
  EXPECT_EQ(lines[5], "    00000A02  [Error (12): Is someone else connected to this device?]");
  // Build 0 for the short reply; a name of the full 32 bytes; one longer is a failed read.
  EXPECT_EQ(lines[6], "    00000A03  02       00      Veltra         3.0.0 (         0)         " + fullName);
  EXPECT_EQ(lines[7], "    00000A04  [Error (1): Is someone else connected to this device?]");
}

// The built Updater with args (and a store of its own) on a bus holding the router alone.
ProcessResult RunWithRouterOnBus(DeviceSimulator& router, std::vector<std::string> args) {
  UsbBus bus;
  EXPECT_TRUE(bus.ok()) << bus.error();
  bus.Add(UsbBus::FamilyDevice(kRouterSerial), router);
  ScratchDir dir;
  args.insert(args.end(), {"-i", dir.path()});
  ProcessResult r = bus.RunUpdater(args);
  EXPECT_FALSE(r.timedOut);
  return r;
}

// Without -t the router is looked for on USB first; the table then names no type, and
// the rows of a USB router's devices carry no address.
TEST(DiscoverRouter, UsbRouterWithoutTransport) {
  DeviceSimulator sim({.address = 6, .serial = kRouterSerial, .model = 19});
  SimModule self(sim, 6), behind(sim, 4);
  Declare(self, kRouterSerial, 19, 2, 10, 4, "router");
  self.enableI2C();
  self.addI2CDevice(4, {});
  Declare(behind, 0xB0000004, 21, 2, 10, 4, "not read", 777);
  behind.declare(2, SimModule::Kind::U8, 6);
  const ProcessResult r = RunWithRouterOnBus(sim, {"-D", "-r", "D272031D", "-X", "0x100"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersionLine +
                       "Searching for Vexilonix Network devices connected to D272031D\n"
                       "Discovered Devices: (Unknown)\n" +
                       kNetHeader +
                       "    B0000004  04       06      Brannic        2.10.4 (       777)         \n");
  EXPECT_NE(r.err.find("NETWORK: Found device [D272031D] via link type [1]\n"), std::string::npos) << r.err;
  EXPECT_EQ(RouterTrace(sim, 6), ProbeTrace(6));
}

// Behind a USB router: a short I2C reply and a failing bus status skip their address; a
// device refusing its version or model shows the error row.
TEST(DiscoverRouter, WrongAnswersBehindTheRouterEndInRowsOrSkips) {
  DeviceSimulator sim({.address = 6, .serial = kRouterSerial, .model = 19});
  SimModule self(sim, 6), behind4(sim, 4), behind8(sim, 8);
  Declare(self, kRouterSerial, 19, 2, 10, 4, "router");
  self.enableI2C();
  for (uint8_t a : {2, 4, 8, 10}) self.addI2CDevice(a, {});
  self.replaceNextReply(vxsim::kI2CCommand, {{vxsim::kI2CCommand, 0}});  // address 2: too short
  self.setI2CStatus(10, 0x80 | 6);                                       // the bus fails there
  Declare(behind4, 0xB0000004, 21, 2, 10, 4);
  behind4.refuse(7, vxsim::kErrPermission);
  Declare(behind8, 0xB0000008, 21, 2, 10, 4);
  behind8.refuse(8, vxsim::kErrInvalidOption);
  const ProcessResult r = RunWithRouterOnBus(sim, {"-D", "-r", "D272031D", "-t", "USB"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersionLine +
                       "Searching for Vexilonix Network devices connected to D272031D\n"
                       "Discovered Devices: (USB)\n" +
                       kUsbHeader +
                       "    B0000004  [Error (12): Is someone else connected to this device?]\n"
                       "    B0000008  [Error (29): Is someone else connected to this device?]\n");
  EXPECT_EQ(RouterTrace(sim, 6), ProbeTrace(6));
}

// ---- TCP/IP, on the test hosts --------------------------------------------------------

// Tests on the two test hosts; skipped where they cannot be made.
class OnTestHosts : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = NetHosts::Unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    hosts.emplace();
    ASSERT_TRUE(hosts->ok()) << hosts->error();
  }
  std::optional<NetHosts> hosts;
};
using DiscoverTcpip = OnTestHosts;
using DiscoverRouterNet = OnTestHosts;

// Runs the built Updater with args on the tool host.
vxtest::SideResult RunOnTool(NetHosts& hosts, std::vector<std::string> args, const ScratchDir& store) {
  args.insert(args.begin(), VX_UPDATER_BINARY);
  args.insert(args.end(), {"-i", store.path()});
  vxtest::SideProcess tool = hosts.Spawn(NetHosts::kTool, args);
  return tool.Wait(60000);
}

TEST_F(DiscoverTcpip, ListsEverySimulatedDeviceWithAddressAndName) {
  vxtest::SideProcess devices = hosts->Start(NetHosts::kDevice, [] {
    const uint32_t here = NetHosts::Address(NetHosts::kDevice);
    DeviceSimulator current({.address = 4, .serial = 0x5EED0001, .model = 13});
    DeviceSimulator old({.address = 6, .serial = 0x5EED0002, .model = 17});
    DeviceSimulator gone({.address = 8, .serial = 0x5EED0003, .model = 13});
    SimModule m1(current, 4), m2(old, 6);
    Declare(m1, 0x5EED0001, 13, 2, 10, 4, "lab", 4242);
    Declare(m2, 0x5EED0002, 17, 2, 10, 3, "hidden");
    current.listenTcp(here);
    old.listenTcp(here);
    gone.listenTcp(here);
    gone.closeConnection();  // its port now refuses connections
    DiscoveryResponder r1(current), r2(old), r3(gone);
    if (!r1.ok() || !r2.ok() || !r3.ok()) return std::string("responder failed");
    r1.setFlood(5, 200);  // the same reply again and again: still one row
    NetHosts::Ready();
    NetHosts::AwaitStop();
    return std::string("served");
  });
  ASSERT_TRUE(devices.WaitReady()) << devices.Stop().out;
  ScratchDir store;
  const vxtest::SideResult r = RunOnTool(*hosts, {"-D", "-t", "TCPIP"}, store);
  EXPECT_EQ(devices.Stop().out, "served");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find(kNetHeader) + kNetHeader.size()),
            kVersionLine + "Searching for Vexilonix devices\nDiscovered Devices: (TCPIP)\n" + kNetHeader);
  // The device that cannot be connected shows what discovery told.
  EXPECT_EQ(
      SortedRows(r.out, kNetHeader),
      (std::vector<std::string>{
          "    5EED0001  04       00      Tessic         2.10.4 (      4242)        [10.213.0.2]       lab",
          "    5EED0002  06       00      Mardek         2.10.3 (         0)        [10.213.0.2]       ",
          "    5EED0003  08       08      Tessic         0.0.0 (         0)        [10.213.0.2]       ",
      }));
}

using Modules = std::vector<std::unique_ptr<SimModule>>;

// The router's own module (address 6) with its I2C bus, kept in modules.
SimModule& RouterModule(DeviceSimulator& sim, Modules& modules) {
  SimModule& self = *modules.emplace_back(std::make_unique<SimModule>(sim, 6));
  Declare(self, kRouterSerial, 13, 2, 10, 4, "router");
  self.enableI2C();
  return self;
}

// A router at address 6 on the device host, answering discovery, with the modules setup
// puts on it; its text at the end is its RouterTrace.
vxtest::SideProcess StartRouter(NetHosts& hosts, std::function<Modules(DeviceSimulator&)> setup) {
  return hosts.Start(NetHosts::kDevice, [setup] {
    DeviceSimulator sim({.address = 6, .serial = kRouterSerial, .model = 13});
    const Modules modules = setup(sim);
    sim.listenTcp(NetHosts::Address(NetHosts::kDevice));
    DiscoveryResponder responder(sim);
    if (!responder.ok()) return "responder: " + responder.error();
    NetHosts::Ready();
    NetHosts::AwaitStop();
    return RouterTrace(sim, 6);
  });
}

TEST_F(DiscoverRouterNet, ProbesTheRoutersBusAndListsTheDevicesBehindIt) {
  vxtest::SideProcess router = StartRouter(*hosts, [](DeviceSimulator& sim) {
    Modules m;
    SimModule& self = RouterModule(sim, m);
    for (uint8_t a : {4, 6, 8, 10}) self.addI2CDevice(a, {});  // 10 answers on the bus, not as a module
    SimModule& behind4 = *m.emplace_back(std::make_unique<SimModule>(sim, 4));
    Declare(behind4, 0xB0000004, 21, 2, 10, 4, "not read", 777);
    behind4.declare(2, SimModule::Kind::U8, 6);
    SimModule& behind8 = *m.emplace_back(std::make_unique<SimModule>(sim, 8));
    Declare(behind8, 0xB0000008, 26, 1, 2, 3);
    behind8.declare(2, SimModule::Kind::U8, 6);
    return m;
  });
  ASSERT_TRUE(router.WaitReady()) << router.Stop().out;
  ScratchDir store;
  const vxtest::SideResult r = RunOnTool(*hosts, {"-D", "-r", "D272031D", "-t", "TCPIP"}, store);
  EXPECT_EQ(router.Stop().out, ProbeTrace(6));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(
      r.out,
      kVersionLine +
          "Searching for Vexilonix Network devices connected to D272031D\n"
          "Discovered Devices: (TCPIP)\n" +
          kNetHeader +
          "    B0000004  04       06      Brannic        2.10.4 (       777)        [10.213.0.2]       \n"
          "    B0000008  08       06      Zelt           1.2.3 (         0)        [10.213.0.2]       \n");
}

TEST_F(DiscoverRouterNet, RouterNotFoundOrRefusingToRouteGivesAnEmptyList) {
  vxtest::SideProcess router = StartRouter(*hosts, [](DeviceSimulator& sim) {
    Modules m;
    SimModule& self = RouterModule(sim, m);
    self.refuse(20, vxsim::kErrPermission);
    self.addI2CDevice(4, {});
    return m;
  });
  ASSERT_TRUE(router.WaitReady()) << router.Stop().out;
  ScratchDir store;
  const std::string empty = "Discovered Devices: (TCPIP)\n    No devices found.\n";
  vxtest::SideResult r = RunOnTool(*hosts, {"-D", "-r", "D272031D", "-t", "TCPIP"}, store);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersionLine + "Searching for Vexilonix Network devices connected to D272031D\n" + empty);
  EXPECT_EQ(r.err, "Error 12 on route to me\n");
  r = RunOnTool(*hosts, {"-D", "-r", "0BADF00D", "-t", "TCPIP"}, store);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersionLine + "Searching for Vexilonix Network devices connected to 0BADF00D\n" + empty);
  EXPECT_EQ(r.err, "");
  // A refused routeToMe(1) is not followed by routeToMe(0), and nothing is probed.
  EXPECT_EQ(router.Stop().out, "R1 ");
}

}  // namespace
