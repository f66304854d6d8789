// A link reset while another holder of the same link keeps using it from its own
// thread, as two objects that share one engine link do.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "LinkFixtures.h"
#include "qLink.h"
#include "qLinkManagerInternal.h"

using namespace vxsim;

namespace {

uint8 takeNothing(const qPacket*, void*) { return 0; }

}  // namespace

TEST(LinkReset, OtherHoldersKeepUsingTheLinkMeanwhile) {
  DeviceSimulator sim;
  uint16_t port = sim.listenTcp();
  qLinkRef id = qLink_CreateTCPIP(loopbackAddress(), port);
  ASSERT_NE(id, 0u);
  qLinkRef other = qLink_CreateTCPIP(loopbackAddress(), port);
  ASSERT_EQ(other, id);

  std::atomic<bool> done{false};
  std::thread user([&] {
    PacketPtr p = libPacket(2, {9, 1});
    for (int i = 0; i < 100000 && !done; ++i) {
      qLink_InstallUserPacketFilter(other, i % 2 ? takeNothing : nullptr, nullptr);
      qLink_PutPacket(other, p.get());
      qLink_EnablePooledPackets(other, static_cast<uint8>(i % 2));
      qLink_DrainPackets(other, takeEveryPacket, nullptr);
      PacketPtr got(qLink_AwaitPacket(other, 1));
      qLink_GetStatus(other);
    }
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(qLink_Reset(id), qErrNone);
  done = true;
  user.join();

  EXPECT_EQ(qLink_GetStatus(id), kLinkStatusRunning);
  EXPECT_EQ(qLink_InstallUserPacketFilter(id, nullptr, nullptr), qErrNone);
  sim.onCommand(5, [](DeviceSimulator& s, const SimPacket&) { s.send(makePacket(2, {5, 7})); });
  ASSERT_EQ(qLink_PutPacket(id, libPacket(2, {5}).get()), qErrNone);
  auto isReply = [](const qPacket* p, const void*) -> uint8 { return p->length == 2 && p->data[0] == 5; };
  PacketPtr reply(qLink_AwaitFirst(id, isReply, nullptr, 3000));
  EXPECT_NE(reply, nullptr);
  qLink_Destroy(&other);
  qLink_Destroy(&id);
}
