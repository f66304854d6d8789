// A Module connected with qEtherConfig.enabled 1 to a device on USB (the simulator behind
// the kernel-driver node): the USB link is shared through a local sharing server and the
// Module talks through a client link to it. The system entity's UEI traffic, typed
// values and byte arrays over several packets included, passes unchanged; a second
// Module reaches the same device as a QETHER client of that server. The server's
// loopback responder binds fixed ports, so the process runs in a network of its own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "DeviceSimulator.h"
#include "Module.h"
#include "OwnNetwork.h"
#include "SimSystem.h"
#include "SystemClass.h"
#include "TsanMessaging.h"

using namespace vxsim;
using namespace Quendrix::Vexilonix;

namespace {

std::string& ownNetworkError() {
  static std::string error;
  return error;
}

struct OwnNetwork : ::testing::Environment {
  void SetUp() override { ownNetworkError() = vxtest::EnterOwnNetworkNamespace(); }
};
const auto* const kOwnNetwork = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

constexpr uint8_t kAddress = 2;
constexpr uint8_t kModel = 17;

struct SharedModule : ::testing::Test {
  const uint32_t serial = 0x5C000000u | (static_cast<uint32_t>(getpid()) & 0xFFFFFF);
  std::unique_ptr<DeviceSimulator> sim;
  std::unique_ptr<SimModule> device;

  void SetUp() override {
    if (!ownNetworkError().empty()) GTEST_SKIP() << ownNetworkError();
    sim = std::make_unique<DeviceSimulator>(
        DeviceSimulator::Identity{.address = kAddress, .serial = serial, .model = kModel});
    if (sim->attachUsbNode().empty()) GTEST_SKIP() << "needs root to publish /dev/vexilonix.*";
    device = std::make_unique<SimModule>(*sim, kAddress);
    device->declareStandardOptions(serial, kModel);
  }
  void TearDown() override {
    device.reset();
    sim.reset();
  }
  static qEtherConfig sharing() {
    qEtherConfig c;
    c.enabled = 1;
    c.fallback = 0;
    return c;
  }
};

// Typed gets and sets, a call, and byte arrays that need several packets each way.
void exerciseSystem(Module& module, SimModule& device, uint32_t serial, const char* who) {
  SystemClass sys;
  sys.init(&module, 0);
  uint32 got = 0;
  EXPECT_EQ(sys.getSerialNumber(&got), qErrNone) << who;
  EXPECT_EQ(got, serial) << who;
  uint8 model = 0;
  EXPECT_EQ(sys.getModel(&model), qErrNone) << who;
  EXPECT_EQ(model, kModel) << who;
  uint32 version = 0;
  EXPECT_EQ(sys.getVersion(&version), qErrNone) << who;
  EXPECT_EQ(version, 0x2F010203u) << who;
  EXPECT_EQ(sys.setHBInterval(25), qErrNone) << who;
  EXPECT_EQ(device.value(3), 25u) << who;
  EXPECT_EQ(sys.save(), qErrNone) << who;
  int32 temperature = 0;
  EXPECT_EQ(sys.getMaximumTemperature(&temperature), qErrNone) << who;
  EXPECT_EQ(temperature, -10) << who;
  uint8 name[70];
  for (size_t i = 0; i < sizeof name; ++i) name[i] = static_cast<uint8>('a' + i % 26);
  ASSERT_EQ(sys.setName(name, sizeof name), qErrNone) << who;  // three packets, pooled by the server
  EXPECT_EQ(device.bytes(32), Bytes(name, name + sizeof name)) << who;
  uint8 back[128];
  size_t received = 0;
  ASSERT_EQ(sys.getName(back, sizeof back, &received), qErrNone) << who;  // three reply frames
  EXPECT_EQ(Bytes(back, back + received), Bytes(name, name + sizeof name)) << who;
  // A device's refusal comes back as its own number.
  EXPECT_EQ(sys.getTemperature(&temperature), qErrNone) << who;
  device.refuse(27, kErrInvalidOption);
  EXPECT_EQ(sys.getTemperature(&temperature), static_cast<qErr>(kErrInvalidOption)) << who;
}

TEST_F(SharedModule, UEITrafficPassesUnchangedThroughTheServer) {
  Module module(kAddress, kModel);
  ASSERT_EQ(module.setConfig(sharing()), qErrNone);
  linkSpec spec{};
  spec.type = USB;
  spec.serialNumber = serial;
  ASSERT_EQ(module.connectFromSpec(spec), qErrNone);
  ASSERT_TRUE(module.isConnected());
  qEtherConfig written;
  ASSERT_EQ(module.getConfig(&written), qErrNone);
  EXPECT_NE(written.port, 0);  // the server's
  EXPECT_EQ(written.networkInterface, htonl(0x7F000001));
  exerciseSystem(module, *device, serial, "shared USB");

  // Another Module reaches the same device as a client of that server.
  Module other(kAddress, kModel);
  ASSERT_EQ(other.setConfig(sharing()), qErrNone);
  linkSpec client{};
  client.type = QETHER;
  client.serialNumber = serial;
  client.ipAddress = written.networkInterface;
  client.port = written.port;
  ASSERT_EQ(other.connectFromSpec(client), qErrNone);
  ASSERT_TRUE(other.isConnected());
  device->refuse(27, 0);
  exerciseSystem(other, *device, serial, "QETHER client");
  EXPECT_EQ(other.disconnect(), qErrNone);
  EXPECT_EQ(module.disconnect(), qErrNone);
}

TEST_F(SharedModule, WithoutSharingAQEtherSpecIsRefused) {
  Module module(kAddress, kModel);
  qEtherConfig plain = sharing();
  plain.enabled = 0;
  ASSERT_EQ(module.setConfig(plain), qErrNone);
  linkSpec client{};
  client.type = QETHER;
  client.serialNumber = serial;
  client.ipAddress = htonl(0x7F000001);
  client.port = 5555;
  EXPECT_EQ(module.connectFromSpec(client), qErrConfiguration);
  EXPECT_FALSE(module.isConnected());
}

}  // namespace
