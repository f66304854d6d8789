// Multicast sockets on the loopback interface of a test host of their own.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "NetHosts.h"
#include "qMulticast.h"

namespace {

using vxtest::NetHosts;

// Checks the multicast calls by running each scenario as a lambda on the tool host and comparing
// the text it returns. Each step adds one name=value line, so a single string comparison covers
// both the results and their order. Steps share sockets and queued datagrams, so moving one
// changes what later receives find. The expected text fixes the result codes: a byte count on
// success, -1 for a failed send or an empty wait, -2 for a null handle and -3 for the wrong
// direction.
const uint32 kGroup = htonl(0xE0000007);  // 224.0.0.7
const uint32 kLoopback = htonl(0x7F000001);
constexpr uint16 kPort = 9850;

std::string line(const char* what, long value) {
  return std::string(what) + "=" + std::to_string(value) + "\n";
}

TEST(qMulticast, SendReceiveAndTheirResults) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  vxtest::SideResult result = hosts.Run(NetHosts::kTool, [] {
    std::string text;
    size_t fds = vxtest::OpenDescriptorCount();
    qMulticast* receiver = qMulticast_Create(0, kGroup, kPort, false);
    qMulticast* sender = qMulticast_Create(kLoopback, kGroup, kPort, true);
    if (receiver == nullptr || sender == nullptr) return std::string("create failed");
    const char hello[] = "0123456789";
    text += line("send", qMulticast_Send(sender, hello, 10));
    // The ten bytes go out without a terminator; the zeroed buffer supplies it when the text is
    // built from it.
    char buffer[64] = {};
    text += line("receive", qMulticast_Receive(receiver, buffer, sizeof buffer));
    text += std::string(buffer) + "\n";
    qMulticast_Send(sender, hello, 10);
    char small[4] = {};
    // A datagram is consumed whole: four of its ten bytes are returned and the other six are
    // dropped, so the next receive finds nothing.
    text += line("receive cut", qMulticast_Receive(receiver, small, sizeof small));
    text += line("receive nothing", qMulticast_Receive(receiver, buffer, sizeof buffer));  // after 1 s
    text += line("send empty", qMulticast_Send(sender, hello, 0));
    // Zero means that an empty datagram arrived, as distinct from -1 when none came.
    text += line("receive empty", qMulticast_Receive(receiver, buffer, sizeof buffer));
    // An IPv4 packet's length field ends at 65535, so 70000 bytes cannot go out as one datagram.
    std::vector<char> huge(70000, 'x');
    text += line("send too large", qMulticast_Send(sender, huge.data(), static_cast<uint32>(huge.size())));
    text += line("send on receiver", qMulticast_Send(receiver, hello, 4));
    text += line("receive on sender", qMulticast_Receive(sender, buffer, sizeof buffer));
    text += line("send NULL", qMulticast_Send(nullptr, hello, 4));
    text += line("receive NULL", qMulticast_Receive(nullptr, buffer, sizeof buffer));
    text += line("destroy", qMulticast_Destroy(&receiver));
    text += line("cleared", receiver == nullptr);
    text += line("destroy again", qMulticast_Destroy(&receiver));
    text += line("destroy NULL", qMulticast_Destroy(nullptr));
    qMulticast_Destroy(&sender);
    // The subtraction is unsigned; the cast turns a wrapped difference, such as 5 - 6, back into
    // -1.
    text += line("descriptors left", static_cast<long>(vxtest::OpenDescriptorCount() - fds));
    return text;
  });
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(
      result.out,
      "send=10\nreceive=10\n0123456789\nreceive cut=4\nreceive nothing=-1\nsend empty=0\nreceive empty=0\n"
      "send too large=-1\nsend on receiver=-3\nreceive on sender=-3\nsend NULL=-2\nreceive NULL=-2\n"
      "destroy=0\ncleared=1\ndestroy again=-2\ndestroy NULL=-2\ndescriptors left=0\n");
}

TEST(qMulticast, AReceiverOwnsItsPort) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  vxtest::SideResult result = hosts.Run(NetHosts::kTool, [] {
    std::string text;
    qMulticast* first = qMulticast_Create(0, kGroup, kPort, false);
    // Naming another interface does not help: the port is already taken by the first receiver.
    qMulticast* second = qMulticast_Create(kLoopback, kGroup, kPort, false);
    qMulticast* other = qMulticast_Create(0, kGroup, kPort + 1, false);
    qMulticast* sender = qMulticast_Create(0, kGroup, kPort, true);  // senders do not bind
    text += line("first", first != nullptr);
    text += line("second", second != nullptr);
    text += line("other port", other != nullptr);
    text += line("sender", sender != nullptr);
    qMulticast_Destroy(&first);
    qMulticast* again = qMulticast_Create(0, kGroup, kPort, false);
    text += line("after destroy", again != nullptr);
    // The refused second is still null here, which destroy answers with -2, so it can stay in the
    // list.
    for (qMulticast** m : {&second, &other, &sender, &again}) qMulticast_Destroy(m);
    return text;
  });
  EXPECT_EQ(result.out, "first=1\nsecond=0\nother port=1\nsender=1\nafter destroy=1\n");
}

TEST(qMulticast, CreateFailsForNoGroupOrNoInterface) {
  NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  vxtest::SideResult result = hosts.Run(NetHosts::kTool, [] {
    std::string text;
    size_t fds = vxtest::OpenDescriptorCount();
    qMulticast* notAGroup = qMulticast_Create(0, htonl(0x0A000001), kPort, false);
    qMulticast* foreignInterface = qMulticast_Create(htonl(0x0A090909), kGroup, kPort, true);
    text += line("not a group", notAGroup != nullptr);
    text += line("foreign interface", foreignInterface != nullptr);
    // Zero shows that a failed create also closes any socket it had opened.
    text += line("descriptors left", static_cast<long>(vxtest::OpenDescriptorCount() - fds));
    return text;
  });
  EXPECT_EQ(result.out, "not a group=0\nforeign interface=0\ndescriptors left=0\n");
}

}  // namespace
