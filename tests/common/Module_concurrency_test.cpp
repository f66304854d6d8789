// Entities of a router and of the modules behind it, on their own threads, waiting
// on the one shared link at the same time: each reply reaches the waiter it answers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "I2CClass.h"
#include "ModuleFixtures.h"
#include "SystemClass.h"

using namespace vxsim;
using namespace Quendrix::Vexilonix;

namespace {

TEST(SharedRouterLink, ConcurrentWaitersEachGetTheirOwnReplies) {
  SimDevice dev(Transport::Tcp, {.address = 2, .serial = 0x2222, .model = 13});
  dev.module.addI2CDevice(0x50, {1, 2, 3, 4});
  // Both modules sit behind the router at 2, and each serial number differs from the others, so a
  // reply handed to the wrong waiter shows up as a wrong value.
  SimModule behind4(dev.sim, 4), behind6(dev.sim, 6);
  behind4.declareStandardOptions(0x4444, 21);
  behind6.declareStandardOptions(0x6666, 22);
  qErr e = qErrUnknown;
  auto router = connectedModule(dev.spec(), 2, &e);
  ASSERT_EQ(e, qErrNone);
  Module m4(4, static_cast<uint8>(0)), m6(6, static_cast<uint8>(0));
  ASSERT_EQ(m4.connectThroughLinkModule(router.get()), qErrNone);
  ASSERT_EQ(m6.connectThroughLinkModule(router.get()), qErrNone);

  constexpr int kRounds = 40;
  std::atomic<int> wrong{0};
  // Each thread has its own SystemClass, so only the modules and the link beneath them are shared.
  // Failures are counted in an atomic and checked once after the joins.
  auto serials = [&](Module* m, uint32 expected) {
    SystemClass sys;
    sys.init(m, 0);
    for (int i = 0; i < kRounds; ++i) {
      uint32 v = 0;
      if (sys.getSerialNumber(&v) != qErrNone || v != expected) ++wrong;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(serials, router.get(), 0x2222u);
  threads.emplace_back(serials, &m4, 0x4444u);
  threads.emplace_back(serials, &m6, 0x6666u);
  // This thread waits on the same router Module as the first one, but for I2C data. buf is cleared
  // each round, so buf[3] is 4 only if this round's read delivered the device's last byte.
  threads.emplace_back([&] {
    I2CClass bus;
    bus.init(router.get(), 0);
    for (int i = 0; i < kRounds; ++i) {
      uint8_t buf[4] = {0};
      if (bus.read(0x50, 4, buf) != qErrNone || buf[3] != 4) ++wrong;
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
