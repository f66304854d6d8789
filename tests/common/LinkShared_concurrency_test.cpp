// Several Modules behind one simulated router share one engine link, over TCP on
// loopback and over a pseudo-terminal: each receives exactly its own stream samples,
// samples nobody takes never crowd out replies, subscriptions from callbacks and
// callers do not lose each other, packet logs do not steal from each other, a Module
// may go from its own callback, and replies that come after their request gave up are
// never taken for a later request's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LinkFixtures.h"
#include "Module.h"
#include "ModuleFixtures.h"
#include "ScratchDir.h"
#include "SimStore.h"
#include "SimUEI.h"
#include "SystemClass.h"
#include "qLinkManagerInternal.h"
#include "qMutex.h"

using namespace Quendrix::Vexilonix;
using namespace vxsim;

namespace {

constexpr uint8_t kSystem = 3;
constexpr uint8_t kRouter = 2, kFirst = 4, kSecond = 6;
constexpr uint8_t kSerialOption = 9;
constexpr uint8_t kNameOption = 32;
constexpr uint8_t kStreamed = 18;

// How long a test waits for a step another thread takes. kWindowMs bounds the wait for
// a caller to get in while a callback is held: a mended library keeps it out, so the
// wait ends by this bound, and the verdict never hangs on it.
constexpr auto kStepWait = std::chrono::seconds(10);
constexpr int kWindowMs = 1000;

// Stream samples that reached one callback: their source addresses.
struct Seen {
  std::mutex m;
  std::vector<uint8_t> from;
  size_t size() {
    std::lock_guard l(m);
    return from.size();
  }
  size_t fromOthers(uint8_t own) {
    std::lock_guard l(m);
    size_t n = 0;
    for (uint8_t a : from) n += a != own;
    return n;
  }
};

Link::StreamCallback recorder(Seen* seen) {
  return [seen](const qPacket* p, void*) -> uint8 {
    std::lock_guard l(seen->m);
    seen->from.push_back(p->address);
    return 0;
  };
}

// A simulated router at address 2 serving the system entity and streams for every
// address behind it, with a Module for the router and two behind it.
struct SharedRouter : ::testing::TestWithParam<Transport> {
  DeviceSimulator sim;
  SimUEI dev{sim};
  std::unique_ptr<Module> router, first, second;
  uint32 identifier = 0;  // the engine link's, in the link table

  void SetUp() override {
    dev.serveCommand(kSystem);
    dev.serveStreams();
    dev.serveBehind(kFirst);
    dev.serveBehind(kSecond);
    dev.setValue(kSystem, kSerialOption, 0, 0x51E7A1u, 4);
    // Every test its own identifier: a link a failed test leaves behind is not reused.
    static uint8_t next = 10;
    const uint8_t octet = next++;
    linkSpec spec = GetParam() == Transport::Tcp ? tcpSpec(sim.listenTcp(0x7F000000u | octet), octet)
                                                 : serialSpec(sim.openPty(), 0x5EA20000u | octet);
    identifier = GetParam() == Transport::Tcp ? spec.ipAddress : spec.serialNumber;
    router = std::make_unique<Module>(kRouter, false, 0);
    ASSERT_EQ(router->setConfig(plainConfig()), qErrNone);
    ASSERT_EQ(router->connectFromSpec(spec), qErrNone);
    ASSERT_TRUE(sim.waitConnected(3000));
    first = behind(kFirst);
    second = behind(kSecond);
  }
  void TearDown() override {
    second.reset();
    first.reset();
    router.reset();
  }

  std::unique_ptr<Module> behind(uint8_t address) {
    auto m = std::make_unique<Module>(address, false, 0);
    EXPECT_EQ(m->setConfig(plainConfig()), qErrNone);
    EXPECT_EQ(m->connectThroughLinkModule(router.get()), qErrNone);
    return m;
  }

  static qErr subscribe(Module& m, bool on, Seen* seen) {
    return m.getLink()->registerStreamCallback(m.getModuleAddress(), kStreamed, 0xFF, 0, on,
                                               on ? recorder(seen) : Link::StreamCallback(), nullptr);
  }
  void stream(uint8_t address, size_t count) {
    dev.flood(SimUEI::sample(address, kStreamed, 5, 0, 1, address), count);
  }
  // A get of the router's serial number option.
  qErr routerGet(uint32* out) {
    SystemClass sys;
    sys.init(router.get(), 0);
    return sys.getSerialNumber(out);
  }
  // The lock the engine link holds around its packet filters.
  qMutex* filterLock() {
    qLinkEntry* entry = sLookupEntryByIdentifier(identifier);
    return entry != nullptr && entry->link != nullptr ? entry->link->userFilterSema : nullptr;
  }

  // Deletes a Link or a Module behind the router from its own stream callback, while a
  // sibling streams too. 0 when that went through and the sibling's samples and the
  // router's replies carry on; else the number of the step that failed.
  int deleteFromCallback(bool module) {
    Seen b;
    if (subscribe(*second, true, &b) != qErrNone) return 1;
    Link* link = nullptr;
    std::function<void()> drop;
    if (module) {
      Module* doomed = first.release();
      link = doomed->getLink();
      drop = [doomed] { delete doomed; };
    } else {
      linkSpec spec{};
      if (router->getLink()->getLinkSpecifier(&spec) != qErrNone) return 2;
      auto* doomed = new Link(spec, "doomed");
      if (doomed->setConfig(plainConfig()) != qErrNone) return 2;
      if (doomed->connectThroughLinkModule(*router->getLink()) != qErrNone) return 2;
      link = doomed;
      drop = [doomed] { delete doomed; };
    }
    std::atomic<int> stage{0};  // 1: deleting, 2: deleted and back in the callback
    qErr err = link->registerStreamCallback(
        kFirst, kStreamed, 0xFF, 0, true,
        [&](const qPacket*, void*) -> uint8 {
          int idle = 0;
          if (stage.compare_exchange_strong(idle, 1)) {
            drop();
            stage = 2;
          }
          return 0;
        },
        nullptr);
    if (err != qErrNone) return 3;
    stream(kFirst, 5);
    if (!eventually([&] { return stage.load() == 2; })) return 4;
    stream(kSecond, 3);
    if (!eventually([&] { return b.size() == 3; }) || b.fromOthers(kSecond) != 0) return 5;
    uint32 serial = 0;
    if (routerGet(&serial) != qErrNone || serial != 0x51E7A1u) return 6;
    return 0;
  }
};

INSTANTIATE_TEST_SUITE_P(Transports, SharedRouter, ::testing::Values(Transport::Tcp, Transport::Pty),
                         [](const auto& info) { return std::string(transportName(info.param)); });

}  // namespace

TEST_P(SharedRouter, EachModuleReceivesExactlyItsOwnSamples) {
  Seen a, b;
  ASSERT_EQ(subscribe(*first, true, &a), qErrNone);
  ASSERT_EQ(subscribe(*second, true, &b), qErrNone);
  stream(kFirst, 20);
  stream(kSecond, 30);
  EXPECT_TRUE(eventually([&] { return a.size() == 20 && b.size() == 30; }));

  // One unsubscribes: the other keeps its own.
  ASSERT_EQ(subscribe(*first, false, nullptr), qErrNone);
  stream(kFirst, 10);
  stream(kSecond, 10);
  EXPECT_TRUE(eventually([&] { return b.size() == 40; }));

  // One disconnects: the other keeps its own.
  Seen again;
  ASSERT_EQ(subscribe(*first, true, &again), qErrNone);
  second->disconnect();
  stream(kSecond, 10);
  stream(kFirst, 15);
  EXPECT_TRUE(eventually([&] { return again.size() == 15; }));
  uint32 serial = 0;
  EXPECT_EQ(routerGet(&serial), qErrNone);  // every sample went past before the reply
  EXPECT_EQ(a.size(), 20u);
  EXPECT_EQ(b.size(), 40u);
  EXPECT_EQ(again.size(), 15u);
  EXPECT_EQ(a.fromOthers(kFirst) + b.fromOthers(kSecond) + again.fromOthers(kFirst), 0u);
}

TEST_P(SharedRouter, AGetOnTheRouterSucceedsAfterUnwantedSamples) {
  struct Row {
    const char* how;
    bool disconnect;
  } rows[] = {{"unsubscribed", false}, {"disconnected", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    Seen a, b;
    ASSERT_EQ(subscribe(*first, true, &a), qErrNone);
    ASSERT_EQ(subscribe(*second, true, &b), qErrNone);
    if (row.disconnect)
      first->disconnect();
    else
      ASSERT_EQ(subscribe(*first, false, nullptr), qErrNone);
    // The reply comes after 1000 and after 1500 samples that only the first wanted.
    stream(kFirst, 1000);
    uint32 serial = 0;
    EXPECT_EQ(routerGet(&serial), qErrNone);
    EXPECT_EQ(serial, 0x51E7A1u);
    stream(kFirst, 500);
    serial = 0;
    EXPECT_EQ(routerGet(&serial), qErrNone);
    EXPECT_EQ(serial, 0x51E7A1u);
    EXPECT_EQ(a.size(), 0u);
    ASSERT_EQ(subscribe(*second, false, nullptr), qErrNone);
    if (row.disconnect) first = behind(kFirst);
  }
}

// A callback that unsubscribes its own last key while a caller subscribes another:
// the caller's subscription stands and its samples arrive.
TEST_P(SharedRouter, ACallbackUnsubscribingItsLastKeyLeavesACallersSubscription) {
  Link* link = first->getLink();
  constexpr int kRounds = 40;
  int lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> left{false};
    ASSERT_EQ(link->registerStreamCallback(
                  kFirst, 19, 0xFF, 0, true,
                  [&](const qPacket*, void*) -> uint8 {
                    if (!left.exchange(true))
                      link->registerStreamCallback(kFirst, 19, 0xFF, 0, false, nullptr, nullptr);
                    return 0;
                  },
                  nullptr),
              qErrNone);
    sim.send(SimUEI::sample(kFirst, 19, 1, 0, 1, 1));
    Seen seen;
    ASSERT_EQ(link->registerStreamCallback(kFirst, 20, 0xFF, 0, true, recorder(&seen), nullptr), qErrNone);
    ASSERT_TRUE(eventually([&] { return left.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));
    sim.send(SimUEI::sample(kFirst, 20, 1, 0, 1, 2));
    if (!eventually([&] { return seen.size() == 1; }, 2000)) ++lost;
    ASSERT_EQ(link->registerStreamCallback(kFirst, 20, 0xFF, 0, false, nullptr, nullptr), qErrNone);
  }
  EXPECT_EQ(lost, 0);
}

// The same race held open: the callback has taken its last key out and waits for the
// engine link's filter lock, which the test holds, while a caller subscribes another.
// Once both went through, the caller's subscription stands.
TEST_P(SharedRouter, ACallerSubscribingWhileACallbackDropsItsLastKeyKeepsItsSubscription) {
  Link* link = first->getLink();
  qMutex* filters = filterLock();
  ASSERT_NE(filters, nullptr);
  auto subscribed = [&](uint8 command) {
    uint32 value = 0;
    return link->getStreamValue(kFirst, command, 0xFF, 0, 0xFF, &value) != qErrNotFound;
  };
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> called{false};
  std::atomic<qErr> dropped{qErrUnknown};
  ASSERT_EQ(link->registerStreamCallback(
                kFirst, 19, 0xFF, 0, true,
                [&, released](const qPacket*, void*) -> uint8 {
                  if (called.exchange(true)) return 0;
                  entered.set_value();
                  released.wait_for(kStepWait);
                  dropped = link->registerStreamCallback(kFirst, 19, 0xFF, 0, false, nullptr, nullptr);
                  return 0;
                },
                nullptr),
            qErrNone);
  sim.send(SimUEI::sample(kFirst, 19, 1, 0, 1, 1));
  ASSERT_EQ(entered.get_future().wait_for(kStepWait), std::future_status::ready);

  Seen seen;
  std::atomic<qErr> added{qErrUnknown};
  ASSERT_EQ(qMutex_Lock(filters), qErrNone);
  release.set_value();
  const bool taken = eventually([&] { return !subscribed(19); });
  std::thread caller(
      [&] { added = link->registerStreamCallback(kFirst, 20, 0xFF, 0, true, recorder(&seen), nullptr); });
  eventually([&] { return subscribed(20); }, kWindowMs);
  qMutex_Unlock(filters);
  caller.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(added.load(), qErrNone);
  EXPECT_TRUE(eventually([&] { return dropped.load() != qErrUnknown; }));
  EXPECT_EQ(dropped.load(), qErrNone);

  sim.send(SimUEI::sample(kFirst, 20, 1, 0, 1, 2));
  EXPECT_TRUE(eventually([&] { return seen.size() == 1; }));
  EXPECT_EQ(link->registerStreamCallback(kFirst, 20, 0xFF, 0, false, nullptr, nullptr), qErrNone);
}

TEST_P(SharedRouter, OnePacketLogPerLinkAndAnotherModulesDisableLeavesItRunning) {
  ScratchDir dir;
  std::string logA = dir.path() + "/a.log", logB = dir.path() + "/b.log";
  ASSERT_EQ(first->enablePacketLog(logA.c_str()), qErrNone);
  EXPECT_EQ(second->enablePacketLog(logB.c_str()), qErrBusy);  // one log per engine link
  EXPECT_EQ(second->disablePacketLog(), qErrParam);            // it never logged
  auto size = [&] {
    std::error_code ec;
    auto n = std::filesystem::file_size(logA, ec);
    return ec ? 0 : n;
  };
  ASSERT_TRUE(eventually([&] { return size() > 0; }));  // the START line
  auto before = size();
  uint32 serial = 0;
  EXPECT_EQ(routerGet(&serial), qErrNone);
  EXPECT_TRUE(eventually([&] { return size() > before; }));
  EXPECT_EQ(first->disablePacketLog(), qErrNone);
  // Once the first lets go, the second may log.
  EXPECT_EQ(second->enablePacketLog(logB.c_str()), qErrNone);
  EXPECT_EQ(second->disablePacketLog(), qErrNone);
}

TEST_P(SharedRouter, AModuleMayBeDeletedFromItsOwnStreamCallback) {
  std::atomic<bool> deleted{false};
  Module* doomed = first.release();
  ASSERT_EQ(doomed->getLink()->registerStreamCallback(
                kFirst, kStreamed, 0xFF, 0, true,
                [&](const qPacket*, void*) -> uint8 {
                  if (!deleted.exchange(true)) delete doomed;
                  return 0;
                },
                nullptr),
            qErrNone);
  Seen b;
  ASSERT_EQ(subscribe(*second, true, &b), qErrNone);
  stream(kFirst, 5);
  stream(kSecond, 3);
  EXPECT_TRUE(eventually([&] { return deleted.load() && b.size() == 3; }));
  uint32 serial = 0;
  EXPECT_EQ(routerGet(&serial), qErrNone);
}

// Each in a child process, so that an abort is seen as a failure of its row.
TEST_P(SharedRouter, ALinkOrAModuleMayBeDeletedFromItsOwnStreamCallbackWhileASiblingStreams) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (bool module : {false, true}) {
    SCOPED_TRACE(module ? "Module" : "Link");
    // Quitting at once skips the sanitizers' reports at exit: a race they saw shows here.
    EXPECT_EXIT(std::_Exit(deleteFromCallback(module)), ::testing::ExitedWithCode(0),
                ::testing::Not(::testing::HasSubstr("Sanitizer")));
  }
}

TEST_P(SharedRouter, ALateByteArrayReplyIsNotTakenForTheNextGet) {
  Bytes old(40, 'o'), fresh(30, 'f');
  dev.setBytes(kSystem, kNameOption, 0, fresh);
  SystemClass sys;
  sys.init(router.get(), 0);
  // The first get goes unanswered; its reply, the old contents, comes after it gave up.
  dev.scriptReply(kSystem, kNameOption, {SimPacket{0x7E, {0x55}}});
  uint8 buffer[64];
  size_t received = 0;
  EXPECT_EQ(sys.getName(buffer, sizeof buffer, &received), qErrTimeout);
  dev.scriptReply(kSystem, kNameOption, {});
  for (const Bytes& part : byteArrayRun(kSystem, kNameOption, 0, old)) sim.send(SimPacket{kRouter, part});
  uint32 serial = 0;
  ASSERT_EQ(routerGet(&serial), qErrNone);  // its reply comes after the late one
  ASSERT_EQ(sys.getName(buffer, sizeof buffer, &received), qErrNone);
  EXPECT_EQ(Bytes(buffer, buffer + received), fresh);
}

// A store-slot open answered after its wait: the handle it hands out is closed, and
// the next load writes with its own handle.
TEST_P(SharedRouter, ALateSlotOpenIsClosedAndNotUsedByTheNextLoad) {
  SimStore store(sim);
  store.addSlot(1, 2, 100);
  store.script(kStoreCommand, 4, {{}});  // the first open goes unanswered
  Link* link = first->getLink();         // the slots are the router's, over the shared link
  Bytes data = ramp(60);
  EXPECT_EQ(link->loadStoreSlot(kRouter, 1, 2, data.data(), data.size()), qErrMedia);
  constexpr uint8_t kStale = 0x33;
  sim.send(SimPacket{kRouter, {kStoreCommand, 4, 1, 2, kStale}});
  uint32 serial = 0;
  ASSERT_EQ(routerGet(&serial), qErrNone);  // its reply comes after the late one
  ASSERT_EQ(link->loadStoreSlot(kRouter, 1, 2, data.data(), data.size()), qErrNone);
  EXPECT_EQ(store.contents(1, 2), data);
  bool closed = false, wroteStale = false;
  for (const Bytes& r : store.requests(kStoreCommand)) {
    closed = closed || (r.size() >= 3 && r[1] == 8 && r[2] == kStale);
    wroteStale = wroteStale || (r.size() >= 3 && r[1] == 7 && r[2] == kStale);
  }
  EXPECT_TRUE(closed);
  EXPECT_FALSE(wroteStale);
}
