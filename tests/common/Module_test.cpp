// Modules against the simulated device over TCP and over a pty: connection from a
// spec, module-address adoption, modules behind a router sharing its link, and the raw
// queries on 0x49 and 0x17 with replies of the wrong shape.
#include "Module.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "LinkFixtures.h"
#include "ModuleFixtures.h"
#include "NetHosts.h"
#include "SimulatorDiscovery.h"
#include "SystemClass.h"
#include "loopback.h"

using namespace vxsim;
using namespace Quendrix::Vexilonix;

namespace {

// Runs each test once per transport with a fresh device and Module. module is declared after dev,
// so it is destroyed first, while the simulator it is connected to still exists.
struct Connected : ::testing::TestWithParam<Transport> {
  SimDevice dev{GetParam()};
  std::unique_ptr<Module> module;

  void SetUp() override {
    // Starts as an error so that a helper that never writes its result fails the assertion below.
    qErr e = qErrUnknown;
    module = connectedModule(dev.spec(), 2, &e);
    ASSERT_EQ(e, qErrNone);
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, Connected, ::testing::Values(Transport::Tcp, Transport::Pty),
                         [](const auto& info) { return transportName(info.param); });

TEST_P(Connected, AnotherSpecIsRefusedWhileConnected) {
  ASSERT_TRUE(module->isConnected());
  EXPECT_EQ(module->getStatus(), kLinkStatusRunning);
  // The refused spec must not replace the one in use: getLinkSpecifier still reports the type of
  // the original link afterwards.
  EXPECT_EQ(module->connectFromSpec(tcpSpec(1, 9)), qErrBusy);
  linkSpec kept{};
  ASSERT_EQ(module->getLinkSpecifier(&kept), qErrNone);
  EXPECT_EQ(kept.type, dev.spec().type);
  EXPECT_EQ(module->setConfig(plainConfig()), qErrMode);
  // reconnect works only after a disconnect.
  EXPECT_EQ(module->reconnect(), qErrConnection);
  EXPECT_EQ(module->disconnect(), qErrNone);
  EXPECT_FALSE(module->isConnected());
  // No spec is passed, so the Module has to remember the one it was connected with across the
  // disconnect.
  EXPECT_EQ(module->reconnect(), qErrNone);
  EXPECT_TRUE(module->isConnected());
}

TEST_P(Connected, TheAddressTheDeviceAnswersOnIsAdopted) {
  EXPECT_EQ(module->getModuleAddress(), 2);
  // The device now answers the address request from 6, once.
  dev.sim.scriptMagicAnswers({{6, 0}});
  // One scripted answer from 6 is enough to move the Module from 2 to 6.
  EXPECT_EQ(module->_autoNetwork(), qErrNone);
  EXPECT_EQ(module->getModuleAddress(), 6);
  // Without networking mode nothing is asked.
  module->setModuleAddress(2);
  module->setNetworkingMode(false);
  // The count is taken before the call, so an unchanged value proves that no request went out. The
  // scripted answer from 8 would otherwise have been adopted, and the address would read 8 instead
  // of 2.
  const size_t asked = dev.sim.magicCount();
  dev.sim.scriptMagicAnswers({{8, 0}});
  EXPECT_EQ(module->_autoNetwork(), qErrNone);
  EXPECT_EQ(module->getModuleAddress(), 2);
  EXPECT_EQ(dev.sim.magicCount(), asked);
}

TEST(ModuleAddress, ADirectConnectionAdoptsTheAddressTheDeviceAnswersOn) {
  for (Transport t : {Transport::Tcp, Transport::Pty}) {
    SimDevice dev(t, {.address = 6, .serial = 0x66, .model = 13});
    // The Module is built for address 2 but the device is at 6. The serial number read below
    // succeeds only because later requests go to the adopted address.
    auto adopting = connectedModule(dev.spec(), 2);
    EXPECT_EQ(adopting->getModuleAddress(), 6) << transportName(t);
    SystemClass sys;
    sys.init(adopting.get(), 0);
    uint32 serial = 0;
    EXPECT_EQ(sys.getSerialNumber(&serial), qErrNone) << transportName(t);
    EXPECT_EQ(serial, 0x66u);
    // Lets go of the device before the second Module connects to the same spec.
    adopting.reset();

    // With networking mode off the connection still succeeds, but the Module keeps the 2 it was
    // given although the device is at 6.
    Module plain(2, false, 0);
    ASSERT_EQ(plain.setConfig(plainConfig()), qErrNone);
    ASSERT_EQ(plain.connectFromSpec(dev.spec()), qErrNone) << transportName(t);
    EXPECT_EQ(plain.getModuleAddress(), 2) << transportName(t);
  }
}

TEST_P(Connected, AnAddressRequestNeverAnsweredLeavesTheModuleConnected) {
  dev.sim.setAnswerMagic(false);
  const size_t asked = dev.sim.magicCount();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(module->_autoNetwork(), qErrNotReady);
  auto took = std::chrono::steady_clock::now() - t0;
  // Four requests go out before the call gives up, so 3.9 s allows for just under a second of
  // waiting per request. The upper bound only catches a wait that runs far too long, with room for
  // a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(3900));
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_EQ(dev.sim.magicCount(), asked + 4);
  EXPECT_EQ(module->getModuleAddress(), 2);
  EXPECT_TRUE(module->isConnected());
}

TEST_P(Connected, BuildAndEntityQueries) {
  dev.module.setBuild(0x01020304);
  dev.module.setClassQuantity(3, 1);
  dev.module.setSubClassQuantity(8, 1, 2);
  dev.module.setEntityGroup(8, 1, 5);
  uint32 build = 0;
  ASSERT_EQ(module->getBuild(&build), qErrNone);
  EXPECT_EQ(build, 0x01020304u);
  // A value none of the queries returns, so a count that was never written cannot pass for an
  // answer.
  uint8 n = 9;
  EXPECT_EQ(module->classQuantity(3, &n), qErrNone);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(module->subClassQuantity(8, 1, &n), qErrNone);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(module->entityGroup(8, 1, &n), qErrNone);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(module->hasUEI(3, 9, 0, 0x40), qErrNone);  // served
  EXPECT_EQ(module->hasUEI(3, 9, 0, 0x80), 1);         // read-only: the device's answer
  // These two end in qErrParam, which keeps a rejected question apart from the device's own
  // refusal, the 1 above.
  EXPECT_EQ(module->hasUEI(95, 10, 0, 0xC0), qErrParam);
  EXPECT_EQ(module->hasUEI(3, 1, 0, 0x01), qErrParam);
  const uint8 hello[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(module->debug(hello, sizeof hello), qErrNone);
  EXPECT_EQ(module->debug(hello, 0), qErrNone);
  uint8 big[28] = {0};
  // 27 bytes is the longest payload accepted: 28 is refused and 27 goes through. An empty payload
  // is valid too.
  EXPECT_EQ(module->debug(big, 28), qErrParam);
  EXPECT_EQ(module->debug(big, 27), qErrNone);
}

// Each case replaces the reply to one request, runs the query and compares its result. All cases
// use the same connected Module, so a bad or absent reply must not spoil the queries after it.
TEST_P(Connected, QueryRepliesOfTheWrongShapeAreRefused) {
  struct Case {
    const char* name;
    Bytes reply;  // empty: no reply at all
    std::function<qErr(Module&)> run;
    qErr result;
  } cases[] = {
      {"build 5 bytes",
       {0x49, 0xFF, 1, 2, 3},
       [](Module& m) {
         // The error is passed on only if b still holds 77. A query that wrote part of the three
         // value bytes it received would yield qErrUnknown and fail the case.
         uint32 b = 77;
         qErr e = m.getBuild(&b);
         return b == 77 ? e : qErrUnknown;
       },
       qErrSize},
      {"build none",
       {},
       [](Module& m) {
         uint32 b;
         return m.getBuild(&b);
       },
       qErrTimeout},
      {"build 28 bytes", Bytes{0x49, 0xFF, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                               13,   14,   15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26},
       [](Module& m) {
         uint32 b;
         return m.getBuild(&b);
       },
       qErrSize},
      {"hasUEI other key",
       {0x49, 0x01, 3, 8, 1, 0},
       [](Module& m) { return m.hasUEI(3, 9, 0, 0); },
       qErrUnknown},
      {"hasUEI short", {0x49, 0x01, 3, 9, 0}, [](Module& m) { return m.hasUEI(3, 9, 0, 0); }, qErrUnknown},
      {"classQuantity long",
       {0x49, 0x04, 3, 1, 0},
       [](Module& m) {
         // Here the output must be cleared on failure. If n is anything but 0, the lambda returns
         // qErrNone, which does not match the expected qErrUnknown.
         uint8 n = 7;
         qErr e = m.classQuantity(3, &n);
         return n == 0 ? e : qErrNone;
       },
       qErrUnknown},
      {"subClassQuantity other class",
       {0x49, 0x05, 4, 1, 2},
       [](Module& m) {
         // The reply names class 4 while class 8 was asked for, so its count of 2 must not be
         // taken as the answer.
         uint8 n;
         return m.subClassQuantity(8, 1, &n);
       },
       qErrUnknown},
      {"entityGroup short",
       {0x49, 0x06, 8},
       [](Module& m) {
         uint8 n;
         return m.entityGroup(8, 1, &n);
       },
       qErrUnknown},
      {"debug differs",
       {0x17, 1, 2, 4},
       [](Module& m) {
         // The reply has the right length but ends in 4 instead of 3, so the echo has to be
         // compared byte by byte.
         const uint8 d[] = {1, 2, 3};
         return m.debug(d, 3);
       },
       qErrIO},
      {"debug longer",
       {0x17, 1, 2, 3, 4},
       [](Module& m) {
         // The first three bytes match and one more follows, so comparing only the bytes sent
         // would not be enough.
         const uint8 d[] = {1, 2, 3};
         return m.debug(d, 3);
       },
       qErrIO},
  };
  for (const auto& c : cases) {
    // The first byte of a reply is the command it answers. The case without a reply has no such
    // byte and is a getBuild, which uses the query command.
    uint8_t command = c.reply.empty() ? kQueryCommand : c.reply[0];
    // An empty list swallows the reply altogether, which leads to qErrTimeout. It differs from a
    // list holding one empty reply.
    dev.module.replaceNextReply(command,
                                c.reply.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.reply});
    EXPECT_EQ(c.run(*module), c.result) << c.name;
  }
}

TEST(ModuleUnconnected, ChecksComeBeforeAnythingIsSent) {
  Module m(2, static_cast<uint8>(0));
  uint32 b = 0;
  uint8 n = 5;
  EXPECT_EQ(m.connect(USB, 0), qErrParam);
  // The null pointer is reported even though there is no connection either, so arguments are
  // checked first.
  EXPECT_EQ(m.getBuild(nullptr), qErrParam);
  EXPECT_EQ(m.getBuild(&b), qErrConnection);
  EXPECT_EQ(m.hasUEI(3, 1, 0, 0x40), qErrConnection);
  EXPECT_EQ(m.classQuantity(3, &n), qErrConnection);
  // The count is cleared from 5 to 0 although the query failed, so a caller never reads a stale
  // number.
  EXPECT_EQ(n, 0);
  EXPECT_EQ(m.debug(nullptr, 0), qErrConnection);
  EXPECT_FALSE(m.isConnected());
  EXPECT_EQ(m.getStatus(), kLinkStatusError);
  linkSpec s;
  EXPECT_EQ(m.getLinkSpecifier(&s), qErrNotFound);
  EXPECT_EQ(m.getConfig(nullptr), qErrParam);
  // Nothing was ever connected, so there is no spec to return to. This differs from the
  // qErrConnection that reconnect gives while a connection is up.
  EXPECT_EQ(m.reconnect(), qErrConfiguration);
  Module other(4, false, 0);
  // A Module without a link of its own cannot serve as router, and this is told apart from passing
  // no router at all.
  EXPECT_EQ(other.connectThroughLinkModule(&m), qErrNotFound);
  EXPECT_EQ(other.connectThroughLinkModule(nullptr), qErrInitialization);
  EXPECT_NE(m.getLink(), nullptr);
}

TEST(ModuleUnconnected, ASpecWithNothingBehindItFailsCleanly) {
  vxtest::ClosedPort closed;
  Module m(2, static_cast<uint8>(0));
  ASSERT_EQ(m.setConfig(plainConfig()), qErrNone);
  // Which error comes back is left open; what counts is that the call fails and the Module does
  // not report itself connected.
  EXPECT_NE(m.connectFromSpec(tcpSpec(closed.port())), qErrNone);
  EXPECT_FALSE(m.isConnected());
}

// A router at address 2 with a device behind it at address 4 that answers on its own
// address over the router's link.
struct Router : ::testing::TestWithParam<Transport> {
  SimDevice dev{GetParam()};
  // Built on dev.sim, so it must be declared after dev. Destruction runs in reverse: the router
  // Module, this one, then the device.
  SimModule behind{dev.sim, 4};
  std::unique_ptr<Module> router;

  void SetUp() override {
    // Serial number and model show which device answered, the router or the one behind it.
    behind.declareStandardOptions(0x0B0B0B0B, 21);
    qErr e = qErrUnknown;
    router = connectedModule(dev.spec(), 2, &e);
    ASSERT_EQ(e, qErrNone);
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, Router, ::testing::Values(Transport::Tcp, Transport::Pty),
                         [](const auto& info) { return transportName(info.param); });

TEST_P(Router, ModulesBehindShareTheRoutersLinkUntilBothDisconnect) {
  Module device(4, static_cast<uint8>(0));
  ASSERT_EQ(device.connectThroughLinkModule(router.get()), qErrNone);
  EXPECT_TRUE(device.isConnected());
  EXPECT_EQ(device.getModuleAddress(), 4);
  EXPECT_EQ(device.connectThroughLinkModule(router.get()), qErrNone);  // already connected

  SystemClass sys;
  sys.init(&device, 0);
  uint32 serial = 0;
  ASSERT_EQ(sys.getSerialNumber(&serial), qErrNone);
  EXPECT_EQ(serial, 0x0B0B0B0Bu);
  SystemClass routerSys;
  routerSys.init(router.get(), 0);
  ASSERT_EQ(routerSys.getSerialNumber(&serial), qErrNone);
  EXPECT_EQ(serial, dev.sim.identity().serial);

  // The router lets go first: the device behind still talks over the shared link.
  ASSERT_EQ(router->disconnect(), qErrNone);
  EXPECT_FALSE(router->isConnected());
  uint8 model = 0;
  // Succeeds only if the link is kept open for its remaining user after the router has
  // disconnected.
  ASSERT_EQ(sys.getModel(&model), qErrNone);
  EXPECT_EQ(model, 21);

  // A reconnect of the device behind adopts nothing: the address request would reach
  // the router.
  ASSERT_EQ(device.disconnect(), qErrNone);
  if (GetParam() == Transport::Tcp) {
    // The simulator may notice the closed connection a little later, so this polls for up to five
    // seconds instead of checking once.
    EXPECT_TRUE(eventually([&] { return !dev.sim.connected(); }, 5000)) << "the last use closes the link";
  }
  // The router Module is already disconnected, so this has to open the link again by itself. Had
  // the address request been sent, the address would have become the router's 2 and getModel would
  // no longer return 21.
  ASSERT_EQ(device.reconnect(), qErrNone);
  EXPECT_EQ(device.getModuleAddress(), 4);
  ASSERT_EQ(sys.getModel(&model), qErrNone);
  EXPECT_EQ(model, 21);
}

TEST_P(Router, TwoModulesBehindEachGetTheirOwnReplies) {
  SimModule third(dev.sim, 6);
  third.declareStandardOptions(0x06060606, 22);
  Module a(4, static_cast<uint8>(0)), b(6, static_cast<uint8>(0));
  ASSERT_EQ(a.connectThroughLinkModule(router.get()), qErrNone);
  ASSERT_EQ(b.connectThroughLinkModule(router.get()), qErrNone);
  SystemClass sa, sb;
  sa.init(&a, 0);
  sb.init(&b, 0);
  uint32 va = 0, vb = 0;
  // Asked in the opposite order to the connects, so replies matched by order of connection would
  // give the wrong serial number.
  ASSERT_EQ(sb.getSerialNumber(&vb), qErrNone);
  ASSERT_EQ(sa.getSerialNumber(&va), qErrNone);
  EXPECT_EQ(va, 0x0B0B0B0Bu);
  EXPECT_EQ(vb, 0x06060606u);
  // An address behind the router that nobody answers on.
  Module ghost(8, static_cast<uint8>(0));
  // Joining the router's link does not check that anyone is at address 8. The absence shows only
  // when the first request times out.
  ASSERT_EQ(ghost.connectThroughLinkModule(router.get()), qErrNone);
  SystemClass sg;
  sg.init(&ghost, 0);
  EXPECT_EQ(sg.getSerialNumber(&va), qErrTimeout);
}

// A device on its own test host that answers TCP/IP discovery: the tool's host finds
// it by serial number (or, with serial 0, by model) and connects to it.
TEST(ModuleDiscovery, ConnectsBySerialNumberThroughTCPIPDiscovery) {
  vxtest::NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  // The device runs in a process of its own, so it builds its own simulator and can report back
  // only through the text it returns.
  vxtest::SideProcess device = hosts.Start(vxtest::NetHosts::kDevice, [] {
    DeviceSimulator sim({.address = 6, .serial = 0x5EED0001, .model = 17});
    SimModule module(sim, 6);
    module.declareStandardOptions(0x5EED0001, 17);
    sim.listenTcp(vxtest::NetHosts::Address(vxtest::NetHosts::kDevice));
    DiscoveryResponder responder(sim);
    if (!responder.ok()) return "responder: " + responder.error();
    // Signalled only once the device is listening and the responder is up. WaitReady below holds
    // the tool back until then, as an earlier search could find nobody.
    vxtest::NetHosts::Ready();
    vxtest::NetHosts::AwaitStop();
    return std::string("served");
  });
  ASSERT_TRUE(device.WaitReady()) << device.Stop().out;

  vxtest::SideResult tool = hosts.Run(vxtest::NetHosts::kTool, [] {
    // Each attempt uses a new Module that starts at address 2, so an address of 6 in the output
    // must come from adoption during that attempt.
    auto attempt = [](uint32 serial, uint8 model) {
      Module m(2, model);
      m.setConfig(plainConfig());
      qErr e = serial ? m.connect(TCPIP, serial) : m.discoverAndConnect(TCPIP, 0);
      uint32 got = 0;
      SystemClass sys;
      sys.init(&m, 0);
      // Without a connection the connect error is repeated and got stays 0. An unknown serial
      // therefore prints "3 3 2 00000000;", while a found device prints "0 0 6 5EED0001;".
      qErr g = e == qErrNone ? sys.getSerialNumber(&got) : e;
      char line[96];
      snprintf(line, sizeof line, "%d %d %u %08X;", e, g, m.getModuleAddress(), got);
      return std::string(line);
    };
    return attempt(0x5EED0001, 0) + attempt(0x5EED0002, 0) + attempt(0, 17) + attempt(0, 14);
  });
  // Stopping the device ends its AwaitStop. The text "served" shows that it got past the responder
  // check and finished normally.
  EXPECT_EQ(device.Stop().out, "served");
  ASSERT_EQ(tool.status, 0) << tool.out << tool.err;
  // Found and connected, the device's address adopted; an unknown serial and an
  // unknown model are not found.
  EXPECT_EQ(tool.out, "0 0 6 5EED0001;3 3 2 00000000;0 0 6 5EED0001;3 3 2 00000000;");
}

}  // namespace
