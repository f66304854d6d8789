// Every option of the system entity against the simulated device over TCP: the
// option number and value type each operation uses, and what it hands back.
#include "SystemClass.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include "ModuleFixtures.h"

using namespace vxsim;
using namespace Quendrix::Vexilonix;

namespace {

// Connects a SystemClass to a simulated module at address 2 and checks what a call hands back and,
// for the table cases, the raw request bytes the simulator recorded. SetUp has to succeed before a
// test body runs, and lastRequest is read right after the call it belongs to. The last test covers
// options that carry byte arrays. The device is built anew for each test, so values declared or
// refused in one do not reach the next.
struct System : ::testing::Test {
  SimDevice dev{Transport::Tcp, {.address = 2, .serial = 0x00C0FFEE, .model = 17}};
  // Stands between dev and sys because members are destroyed in reverse order: sys, which was
  // handed this raw pointer, goes first, then the module, then the device.
  std::unique_ptr<Module> module;
  SystemClass sys;

  void SetUp() override {
    // Starts as an error, so the assertion passes only if connectedModule reports success through
    // the pointer.
    qErr e = qErrUnknown;
    module = connectedModule(dev.spec(), 2, &e);
    ASSERT_EQ(e, qErrNone);
    sys.init(module.get(), 0);
  }
  // With no request recorded this returns empty bytes, so a comparison fails instead of calling
  // back() on an empty list.
  Bytes lastRequest() const {
    auto all = requestsTo(dev.sim, 2, kSystemCommand);
    return all.empty() ? Bytes{} : all.back();
  }
};

// Gives getters of different value types one signature so they fit one table. T is deduced from
// the member pointer, so the getter writes to a variable of its own type before the value is
// widened; a signed -10 becomes 0xFFFFFFF6, which is what uint32_t(-10) in the table stands for.
template <typename T>
std::function<qErr(SystemClass&, uint32_t&)> getter(qErr (SystemClass::*get)(T*)) {
  return [get](SystemClass& s, uint32_t& out) {
    T v{};
    qErr e = (s.*get)(&v);
    out = static_cast<uint32_t>(v);
    return e;
  };
}

TEST_F(System, GettersReadTheirOptionWithTheirWidth) {
  struct Case {
    const char* name;
    uint8_t option;
    std::function<qErr(SystemClass&, uint32_t&)> get;
    uint32_t expected;
  } cases[] = {
      {"getModule", 1, getter(&SystemClass::getModule), 2},
      {"getRouter", 2, getter(&SystemClass::getRouter), 0},
      {"getHBInterval", 3, getter(&SystemClass::getHBInterval), 10},
      {"getLED", 4, getter(&SystemClass::getLED), 0},
      {"getBootSlot", 6, getter(&SystemClass::getBootSlot), 0},
      {"getVersion", 7, getter(&SystemClass::getVersion), 0x2F010203},
      {"getModel", 8, getter(&SystemClass::getModel), 17},
      {"getSerialNumber", 9, getter(&SystemClass::getSerialNumber), 0x00C0FFEE},
      {"getInputVoltage", 12, getter(&SystemClass::getInputVoltage), 5000},
      {"getModuleHardwareOffset", 13, getter(&SystemClass::getModuleHardwareOffset), 1},
      {"getModuleBaseAddress", 14, getter(&SystemClass::getModuleBaseAddress), 2},
      {"getModuleSoftwareOffset", 15, getter(&SystemClass::getModuleSoftwareOffset), 0},
      {"getRouterAddressSetting", 16, getter(&SystemClass::getRouterAddressSetting), 0},
      {"getInputCurrent", 21, getter(&SystemClass::getInputCurrent), 300},
      {"getUptime", 22, getter(&SystemClass::getUptime), 123456},
      {"getMaximumTemperature", 23, getter(&SystemClass::getMaximumTemperature), uint32_t(-10)},
      {"getUnregulatedVoltage", 25, getter(&SystemClass::getUnregulatedVoltage), 12000},
      {"getUnregulatedCurrent", 26, getter(&SystemClass::getUnregulatedCurrent), uint32_t(-100)},
      {"getTemperature", 27, getter(&SystemClass::getTemperature), 35},
      {"getMinimumTemperature", 28, getter(&SystemClass::getMinimumTemperature), uint32_t(-20)},
      {"getInputPowerSource", 29, getter(&SystemClass::getInputPowerSource), 1},
      {"getInputPowerBehavior", 30, getter(&SystemClass::getInputPowerBehavior), 0},
      {"getPowerLimit", 33, getter(&SystemClass::getPowerLimit), 100},
      {"getPowerLimitMax", 34, getter(&SystemClass::getPowerLimitMax), 200},
      {"getPowerLimitState", 35, getter(&SystemClass::getPowerLimitState), 0},
      {"getLinkInterface", 38, getter(&SystemClass::getLinkInterface), 0},
      {"getHardwareVersion", 40, getter(&SystemClass::getHardwareVersion), 3},
      {"getErrors", 41, getter(&SystemClass::getErrors), 0},
      {"getLEDMaxBrightness", 42, getter(&SystemClass::getLEDMaxBrightness), 255},
      {"getBuild", 43, getter(&SystemClass::getBuild), 4242},
      {"getProtocolFeatures", 45, getter(&SystemClass::getProtocolFeatures), 0x80000000},
  };
  // This pass needs the device's starting values, so it must run before the next one, which
  // replaces many of them.
  for (const auto& c : cases) {
    uint32_t v = 0;
    EXPECT_EQ(c.get(sys, v), qErrNone) << c.name;
    EXPECT_EQ(v, c.expected) << c.name;
    // A get is the option with 0x40 set and no value bytes: option 27 is 0x1B, so the second byte
    // is 0x5B.
    EXPECT_EQ(lastRequest(), (Bytes{3, static_cast<uint8_t>(0x40 | c.option), 0x20})) << c.name;
  }
  // Four-byte options with values no narrower read would keep whole.
  const std::set<uint8_t> fourBytes = {7, 9, 12, 21, 22, 23, 25, 26, 27, 28, 33, 34, 35, 40, 41, 43, 45};
  for (const auto& c : cases) {
    if (!fourBytes.count(c.option)) continue;
    // The option number in the middle makes each value distinct, and the filled top byte exposes a
    // truncated read: option 27 gives 0xA5001B5A. Signed getters return it as a negative number,
    // which the cast in getter turns back into the same bits.
    const uint32_t wide = 0xA5000000u | (uint32_t{c.option} << 8) | 0x5A;
    dev.module.declare(c.option, SimModule::Kind::U32, wide);
    uint32_t v = 0;
    EXPECT_EQ(c.get(sys, v), qErrNone) << c.name;
    EXPECT_EQ(v, wide) << c.name;
  }
  int32 t = 0;
  EXPECT_EQ(sys.getTemperature(nullptr), qErrParam);
  dev.module.refuse(27, kErrInvalidOption);
  // A marker that has to survive the refused read: on this error the caller's variable stays
  // untouched.
  t = 77;
  EXPECT_EQ(sys.getTemperature(&t), qErrInvalidOption);
  EXPECT_EQ(t, 77);
}

TEST_F(System, SettersAndCallsSendTheirOption) {
  struct Case {
    const char* name;
    std::function<qErr(SystemClass&)> run;
    // Sets and calls have 0x80 in the second byte, with value bytes last if there are any: option
    // 2 set to 6 gives 0x82, 0x20, 6. Four-byte values go highest byte first, and setLED sends 1
    // for the argument 7.
    Bytes request;
  } cases[] = {
      {"setRouter", [](SystemClass& s) { return s.setRouter(6); }, {3, 0x82, 0x20, 6}},
      {"setHBInterval", [](SystemClass& s) { return s.setHBInterval(20); }, {3, 0x83, 0x20, 20}},
      {"setLED(7)", [](SystemClass& s) { return s.setLED(7); }, {3, 0x84, 0x20, 1}},
      {"setLED(0)", [](SystemClass& s) { return s.setLED(0); }, {3, 0x84, 0x20, 0}},
      {"setBootSlot", [](SystemClass& s) { return s.setBootSlot(1); }, {3, 0x86, 0x20, 1}},
      {"save", [](SystemClass& s) { return s.save(); }, {3, 0x8A, 0x20}},
      {"reset", [](SystemClass& s) { return s.reset(); }, {3, 0x8B, 0x20}},
      {"setModuleSoftwareOffset",
       [](SystemClass& s) { return s.setModuleSoftwareOffset(2); },
       {3, 0x8F, 0x20, 2}},
      {"routeToMe", [](SystemClass& s) { return s.routeToMe(1); }, {3, 0x94, 0x20, 1}},
      {"logEvents", [](SystemClass& s) { return s.logEvents(); }, {3, 0x98, 0x20}},
      {"setInputPowerBehavior",
       [](SystemClass& s) { return s.setInputPowerBehavior(3); },
       {3, 0x9E, 0x20, 3}},
      {"setPowerLimitMax",
       [](SystemClass& s) { return s.setPowerLimitMax(0x01020304); },
       {3, 0xA2, 0x20, 1, 2, 3, 4}},
      {"resetEntityToFactoryDefaults",
       [](SystemClass& s) { return s.resetEntityToFactoryDefaults(); },
       {3, 0xA4, 0x20}},
      {"resetDeviceToFactoryDefaults",
       [](SystemClass& s) { return s.resetDeviceToFactoryDefaults(); },
       {3, 0xA5, 0x20}},
      {"setLinkInterface", [](SystemClass& s) { return s.setLinkInterface(1); }, {3, 0xA6, 0x20, 1}},
      {"setLEDMaxBrightness", [](SystemClass& s) { return s.setLEDMaxBrightness(9); }, {3, 0xAA, 0x20, 9}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.run(sys), qErrNone) << c.name;
    EXPECT_EQ(lastRequest(), c.request) << c.name;
  }
  // The cases ran in table order on one device, so setLED(0) came after setLED(7) and its 0
  // remains.
  EXPECT_EQ(dev.module.value(4), 0u);
  EXPECT_EQ(dev.module.value(34), 0x01020304u);
  // Requests without a value are logged as calls in the order sent: 0x8A without 0x80 is 10.
  // routeToMe, option 20, carries a value and so is absent.
  EXPECT_EQ(dev.module.calls(), (std::vector<uint8_t>{10, 11, 24, 36, 37}));
}

TEST_F(System, NameAndPowerConfigTravelAsByteArrays) {
  const uint8 name[] = {'r', 'o', 'u', 't', 'e', 'r', '-', '1', '2', '3', '4', '5'};
  ASSERT_EQ(sys.setName(name, sizeof name), qErrNone);
  uint8 back[32];
  size_t received = 0;
  ASSERT_EQ(sys.getName(back, sizeof back, &received), qErrNone);
  ASSERT_EQ(received, sizeof name);
  EXPECT_TRUE(std::equal(name, name + sizeof name, back));
  // A 12-byte name in one packet does not fit 10 bytes: nothing is stored.
  EXPECT_EQ(sys.getName(back, 10, &received), qErrMemory);
  EXPECT_EQ(received, 0u);

  // The values travel as they lie in memory, and the count comes back in values.
  const uint32 config[] = {0x11223344, 0xAABBCCDD, 7};
  ASSERT_EQ(sys.setInputPowerBehaviorConfig(config, 3), qErrNone);
  const Bytes stored = dev.module.bytes(31);
  ASSERT_EQ(stored.size(), 12u);
  // Compares raw memory, so bytes within a value keep the host's order, unlike the
  // highest-byte-first value of setPowerLimitMax.
  EXPECT_EQ(memcmp(stored.data(), config, 12), 0);
  uint32 read[8] = {0};
  size_t count = 0;
  // The room is given in values too; the 12 stored bytes come back as 12 / 4 = 3.
  ASSERT_EQ(sys.getInputPowerBehaviorConfig(read, 8, &count), qErrNone);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(memcmp(read, config, 12), 0);
  // Room for two values only.
  EXPECT_EQ(sys.getInputPowerBehaviorConfig(read, 2, &count), qErrMemory);
  // Six bytes are no whole number of values: refused, the count left in bytes.
  dev.module.declareBytes(31, Bytes(6, 1));
  EXPECT_EQ(sys.getInputPowerBehaviorConfig(read, 8, &count), qErrMemory);
  EXPECT_EQ(count, 6u);
}

}  // namespace
