// Link against the device simulator over TCP on loopback and over a pseudo-terminal:
// connection rules, raw packets, UEI gets and sets with their replies, byte arrays,
// the wait for a running link, and stream subscriptions with the async callback thread.
#include "Link.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "LinkFixtures.h"
#include "LinkInternal.h"
#include "SimUEI.h"
#include "qLinkManagerInternal.h"

using namespace Quendrix::Vexilonix;
using namespace vxsim;

namespace {

constexpr uint8_t kSystem = 3;

// Linux lists one entry under /proc/self/task for each thread of the process, the test's main
// thread and the simulator's included. The number means little by itself, so callers take it
// before a subscription and compare later readings with it. An entry whose thread has ended by the
// time it is visited adds 0.
size_t threadCount() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.exists();
  return n;
}

qEtherConfig plainConfig() {
  qEtherConfig c;
  c.enabled = 0;
  c.fallback = 0;
  return c;
}

enum class Transport { kTcp, kPty };

// A connected Link to a simulator at address 2 that serves UEI command 3 and streams.
struct LinkToSim : ::testing::TestWithParam<Transport> {
  // Members are destroyed in reverse order: the Link goes first, then the UEI device, then the
  // simulator both depend on. Keep the simulator declared first.
  DeviceSimulator sim;
  SimUEI dev{sim};
  Link link{"Link"};

  // The simulator's services are set up before the link exists, so the first request already finds
  // them. Config and spec must precede connect(), because a held link refuses both.
  void SetUp() override {
    dev.serveCommand(kSystem);
    dev.serveStreams();
    linkSpec spec{};
    if (GetParam() == Transport::kTcp) {
      spec.type = TCPIP;
      spec.ipAddress = loopbackAddress(1);
      spec.port = sim.listenTcp();
    } else {
      std::string path = sim.openPty();
      spec.type = SERIAL;
      spec.serialNumber = 0x5EA1;
      spec.baudRate = 115200;
      // snprintf cuts a path that is too long for portName and still terminates it.
      std::snprintf(spec.portName, sizeof spec.portName, "%s", path.c_str());
    }
    ASSERT_EQ(link.setConfig(plainConfig()), qErrNone);
    ASSERT_EQ(link.setLinkSpecifier(spec), qErrNone);
    ASSERT_EQ(link.connect(), qErrNone);
    ASSERT_TRUE(link.isConnected());
    ASSERT_TRUE(sim.waitConnected(3000));
  }

  // The reply the entity layer waits for: plain option for a get, option | 0xC0 for a
  // set, plain index.
  qErr exchange(uei request, uei* reply, int subindex = -1) {
    // A negative subindex picks the overload without one, which leaves 0 usable as a real
    // subindex.
    qErr err = subindex < 0 ? link.sendUEI(request) : link.sendUEI(request, uint8(subindex));
    if (err != qErrNone) return err;
    *reply = request;
    // The reply's option differs from the request's. A get of option 8 goes out as 0x48 and is
    // awaited as 0x08; a set of option 10 goes out as 0x8A and is awaited as 0xCA.
    reply->option = (request.option & 0x80) ? (request.option | 0xC0) : (request.option & 0x3F);
    // Strips the 0x20 flag: request index 0x21 is awaited as index 1.
    reply->index = request.index & 0x1F;
    // The record goes in with the expected fields and comes back with the answer. An error reply
    // from the device also ends in qErrNone here, so a caller that cares has to look at
    // reply->index.
    return link.receiveUEI(request.module, reply->command, reply->option, reply->index, reply);
  }

  // get(10, 1) yields option 0x4A and index 0x21. Options have to stay below 0x40, since
  // exchange() masks the reply's option with 0x3F.
  static uei get(uint8_t option, uint8_t index = 0) {
    uei r{};
    r.module = 2;
    r.command = kSystem;
    r.option = option | 0x40;
    r.index = index | 0x20;
    return r;
  }
  // A byte-array set of data, sent; the acknowledgement record to wait with.
  qErr sendBytes(uint8_t option, Bytes& data, uei* ack) {
    // The record borrows the buffer behind data, so the caller keeps it alive through the send.
    // The acknowledgement record starts as a copy of the request and so keeps its type and size;
    // the length of the later wait depends on that size.
    uei r = set(option, ueiValueBytes, 0);
    r.value.bytes = data.data();
    r.size = data.size();
    *ack = r;
    // For option 20 the request carries 0x94 and the acknowledgement 0xD4.
    ack->option = option | 0xC0;
    ack->index = 0;
    return link.sendUEI(r);
  }
  // The index is fixed at 0 plus the 0x20 flag. The narrow members are written separately, so an
  // 8- or 16-bit value is right whatever way the bytes of u32 are laid out; higher bits are cut
  // off. For ueiValueBytes the value is a placeholder that the caller replaces with a pointer and
  // a size.
  static uei set(uint8_t option, uint32_t type, uint32_t value) {
    uei r{};
    r.module = 2;
    r.command = kSystem;
    r.option = option | 0x80;
    r.index = 0x20;
    r.valueType = type;
    r.value.u32 = value;
    if (type == ueiValue8) r.value.u8 = uint8(value);
    if (type == ueiValue16) r.value.u16 = uint16(value);
    return r;
  }
};

// The last argument turns the parameter into the suffix of the test name, so a failure shows which
// transport it happened on.
INSTANTIATE_TEST_SUITE_P(Transports, LinkToSim, ::testing::Values(Transport::kTcp, Transport::kPty),
                         [](const auto& info) { return info.param == Transport::kTcp ? "Tcp" : "Pty"; });

// Looks through everything received, whatever the order and however often the packet came, so
// other traffic does not disturb the check.
bool hasPacket(const std::vector<SimPacket>& got, const SimPacket& want) {
  for (const auto& p : got)
    if (p == want) return true;
  return false;
}

}  // namespace

TEST_P(LinkToSim, AHeldLinkRefusesConnectAndSettingsUntilDisconnect) {
  EXPECT_EQ(link.connect(), qErrConnection);
  EXPECT_EQ(link.setConfig(plainConfig()), qErrMode);
  // Even an empty spec is answered with qErrBusy: that the link is held decides before the
  // contents do.
  linkSpec spec{};
  EXPECT_EQ(link.setLinkSpecifier(spec), qErrBusy);
  EXPECT_EQ(link.getStatus(), kLinkStatusRunning);
  EXPECT_EQ(link.enablePooledPackets(true), qErrNone);
  EXPECT_EQ(link.disconnect(), qErrNone);
  // With no link held the status reads as an error, not as stopped.
  EXPECT_EQ(link.getStatus(), kLinkStatusError);
  EXPECT_EQ(link.setConfig(plainConfig()), qErrNone);
  // The spec outlives the disconnect. It is read back and stored again unchanged, so the connect()
  // below reaches the same simulator.
  linkSpec kept{};
  ASSERT_EQ(link.getLinkSpecifier(&kept), qErrNone);
  EXPECT_EQ(link.setLinkSpecifier(kept), qErrNone);
  EXPECT_EQ(link.connect(), qErrNone);  // again from the stored spec
  EXPECT_TRUE(link.isConnected());
}

TEST_P(LinkToSim, SendPacketLengthAndAddressRules) {
  // The command byte counts towards the packet's 28 bytes, so 27 data bytes are the most that fit.
  // The buffer holds 28 so that the refused length still points at real memory.
  uint8_t data[28];
  for (int k = 0; k < 28; ++k) data[k] = uint8_t(k + 1);
  EXPECT_EQ(link.sendPacket(2, 0x17, 27, data), qErrNone);
  EXPECT_EQ(link.sendPacket(2, 0x17, 28, data), qErrParam);
  EXPECT_EQ(link.sendPacket(2, 0x17, 1, nullptr), qErrParam);
  // Addresses 0 and 0x11 lie just outside the accepted range, 0x10 is its upper end.
  EXPECT_EQ(link.sendPacket(0x11, 0x17, 1, data), qErrPacket);
  EXPECT_EQ(link.sendPacket(0, 0x17, 1, data), qErrPacket);
  EXPECT_EQ(link.sendPacket(0x10, 0x17, 1, data), qErrNone);
  SimPacket full{2, {0x17}};
  full.data.insert(full.data.end(), data, data + 27);
  // A send that returned qErrNone may not have reached the simulator yet, hence the wait instead
  // of a direct look.
  EXPECT_TRUE(sim.waitFor([&](const auto& got) { return hasPacket(got, full); }, 3000));
  EXPECT_TRUE(sim.waitFor([&](const auto& got) { return hasPacket(got, {0x10, {0x17, 1}}); }, 3000));
}

TEST_P(LinkToSim, ReceivePacketMatchesLeadingBytesAndLeavesTheRest) {
  // len works both ways: on entry the number of leading bytes to match, on return the length of
  // the packet. It has to be set again before every call.
  uint8_t out[28], len = 2;
  const uint8_t match[] = {0x49, 0xFF};
  sim.send({2, {0x17, 1}});
  sim.send({2, {0x49, 0xFF, 3}});
  ASSERT_EQ(link.receivePacket(2, match, &len, out), qErrNone);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(out[2], 3);
  // A match length of 0 takes the next packet from the address, whatever it holds.
  len = 0;
  ASSERT_EQ(link.receivePacket(2, nullptr, &len, out), qErrNone);  // the skipped one
  EXPECT_EQ(len, 2);
  EXPECT_EQ(out[0], 0x17);
  // Both packets are taken by now, so the same match that succeeded above runs into its time-out.
  len = 2;
  EXPECT_EQ(link.receivePacket(2, match, &len, out), qErrTimeout);
  // 29 match bytes are more than a packet can hold, so the length is refused before match is of
  // any use.
  len = 29;
  EXPECT_EQ(link.receivePacket(2, match, &len, out), qErrParam);
  len = 0;
  EXPECT_EQ(link.receivePacket(3, match, &len, out), qErrPacket);
}

TEST_P(LinkToSim, ModuleAddressIsTheEmptyAnswer) {
  uint8 address = 0;
  EXPECT_EQ(link.getModuleAddress(&address), qErrNone);
  EXPECT_EQ(address, 2);
  // Without an answer the output is set to 0 as well, so a caller does not keep the earlier 2.
  sim.setAnswerMagic(false);
  EXPECT_EQ(link.getModuleAddress(&address), qErrNotReady);
  EXPECT_EQ(address, 0);
}

TEST_P(LinkToSim, GetsAndSetsOfEveryWidthAndSubindex) {
  dev.setValue(kSystem, 8, 0, 0x0D, 1);
  dev.setValue(kSystem, 9, 0, 0xBEEF, 2);
  dev.setValue(kSystem, 10, 1, 0x12345678, 4);
  dev.setSubValue(kSystem, 11, 0, 5, 0x77, 1);
  uei reply{};
  ASSERT_EQ(exchange(get(8), &reply), qErrNone);
  EXPECT_EQ(reply.valueType, ueiValue8);
  EXPECT_EQ(reply.value.u8, 0x0D);
  ASSERT_EQ(exchange(get(9), &reply), qErrNone);
  EXPECT_EQ(reply.valueType, ueiValue16);
  EXPECT_EQ(reply.value.u16, 0xBEEF);
  ASSERT_EQ(exchange(get(10, 1), &reply), qErrNone);
  EXPECT_EQ(reply.valueType, ueiValue32);
  EXPECT_EQ(reply.value.u32, 0x12345678u);
  uei subGet = get(11);
  subGet.valueType = ueiValue8;  // a get with a subindex carries it as a one-byte value
  subGet.value.u8 = 5;
  // The subindex already travels as the value, so exchange() is called without one.
  ASSERT_EQ(exchange(subGet, &reply), qErrNone);
  EXPECT_EQ(reply.value.u8, 0x77);

  // The acknowledgement of a set carries no value. What was stored has to be read from the
  // simulator.
  ASSERT_EQ(exchange(set(10, ueiValue32, 0xCAFEF00D), &reply), qErrNone);
  EXPECT_EQ(reply.valueType, ueiValueNone);
  EXPECT_EQ(dev.value(kSystem, 10, 0), 0xCAFEF00Du);
  ASSERT_EQ(exchange(set(11, ueiValue16, 0x4242), &reply, 7), qErrNone);
  EXPECT_EQ(dev.subValue(kSystem, 11, 0, 7), 0x4242u);
  EXPECT_TRUE(sim.waitFor(
      [](const auto& got) {
        // 0x8B is option 11 with the set flag 0x80, 0x20 is index 0 with its flag, and the
        // subindex 7 comes ahead of the value. Both bytes of 0x4242 are equal, so this check does
        // not depend on byte order.
        return hasPacket(got, {2, {kSystem, 0x8B, 0x20, 7, 0x42, 0x42}});
      },
      3000));
}

TEST_P(LinkToSim, ErrorRepliesAndRepliesOfOddLengths) {
  dev.failOption(kSystem, 8, 29);
  uei reply{};
  // A refusal by the device counts as a reply received: the call succeeds, index 0x80 marks the
  // error and the first value byte holds the code.
  ASSERT_EQ(exchange(get(8), &reply), qErrNone);
  EXPECT_EQ(reply.index, 0x80);
  EXPECT_EQ(reply.value.raw[0], 29);

  dev.scriptReply(kSystem, 12, {{2, {kSystem, 12, 0, 1, 2, 3}}});  // six data bytes
  // Sent and received separately, because exchange() would overwrite the marker values put into
  // the record below.
  ASSERT_EQ(link.sendUEI(get(12)), qErrNone);
  reply = uei{};
  reply.module = 2;
  reply.command = kSystem;
  reply.option = 12;
  // Type 9 and value 0x55 are markers. Three value bytes fit none of the 1-, 2- and 4-byte widths,
  // so the packet is accepted as the answer while type and value stay as the caller left them.
  reply.valueType = 9;
  reply.value.u32 = 0x55;
  ASSERT_EQ(link.receiveUEI(2, kSystem, 12, 0, &reply), qErrNone);
  EXPECT_EQ(reply.valueType, 9u);
  EXPECT_EQ(reply.value.u32, 0x55u);

  // A reply for another address or option is no answer: the wait ends at its time-out.
  dev.scriptReply(kSystem, 13, {{4, {kSystem, 13, 0, 1}}, {2, {kSystem, 14, 0, 1}}});
  // One scripted reply comes from address 4, the other carries option 14; either would end the
  // wait early if address or option were not compared.
  EXPECT_EQ(exchange(get(13), &reply), qErrTimeout);
  EXPECT_EQ(link.receiveUEI(2, kSystem, 13, 0, nullptr), qErrParam);
  EXPECT_EQ(link.receiveUEI(5, kSystem, 13, 0, &reply), qErrPacket);
}

TEST_P(LinkToSim, DroppingMatchingRepliesLeavesOthers) {
  // Three replies with the same key, so that a drop which removes just the first is noticed by the
  // receive that must time out.
  for (int k = 0; k < 3; ++k) sim.send({2, {kSystem, 8, 0, uint8_t(k)}});
  sim.send({2, {kSystem, 9, 0, 9}});
  sim.send({2, {0x17, 1}});
  // The marker was sent last, so once it is here the other four packets are queued. Dropping
  // earlier could miss replies still on their way.
  uint8_t out[28], len = 1;
  const uint8_t marker[] = {0x17};
  ASSERT_EQ(link.receivePacket(2, marker, &len, out), qErrNone);  // the rest came before
  EXPECT_EQ(link.dropMatchingUEIPackets(2, kSystem, 8, 0), qErrNone);
  uei eight{};
  eight.module = 2;
  eight.command = kSystem;
  eight.option = 8;
  EXPECT_EQ(link.receiveUEI(2, kSystem, 8, 0, &eight), qErrTimeout);
  uei nine = eight;
  nine.option = 9;
  EXPECT_EQ(link.receiveUEI(2, kSystem, 9, 0, &nine), qErrNone);
  EXPECT_EQ(nine.value.u8, 9);
  EXPECT_EQ(link.dropMatchingUEIPackets(0, kSystem, 8, 0), qErrPacket);
}

TEST_P(LinkToSim, ByteArraysTravelInChunksAndWrapTheirSequence) {
  // A packet has room for 24 bytes beside command, option, index and sequence. The sizes give an
  // empty array, one full chunk and a single byte, exactly two full chunks, and 3125 bytes in 131
  // chunks for the sequence wrap.
  for (size_t size : {size_t{0}, size_t{25}, size_t{48}, size_t{24 * 130 + 5}}) {
    dev.setBytes(kSystem, 20, 0, {});
    Bytes data(size);
    // Neighbouring chunks differ under this pattern, since 24 * 7 is 168 modulo 256, so a swapped
    // or repeated chunk changes the stored array.
    for (size_t k = 0; k < size; ++k) data[k] = uint8_t(k * 7 + 1);
    uei r = set(20, ueiValueBytes, 0);
    r.value.bytes = data.data();
    r.size = data.size();
    uei reply{};
    ASSERT_EQ(exchange(r, &reply), qErrNone) << size;
    EXPECT_EQ(dev.bytes(kSystem, 20, 0), data) << size;
  }
  EXPECT_EQ(dev.sequenceErrors(), 0u);
  auto got = sim.received();
  // An empty array still takes one packet, with 0x94 for a set of option 20 and a sequence byte
  // but no data. Without it the device would not learn of the change.
  EXPECT_TRUE(hasPacket(got, {2, {kSystem, 0x94, 0x20, 0x00}}));  // the empty array
  uei none = set(20, ueiValueBytes, 0);
  none.size = 3;
  EXPECT_EQ(link.sendUEI(none), qErrParam);  // no bytes behind the size
}

TEST_P(LinkToSim, ARunLongerThanTheSendQueueArrivesWhole) {
  dev.setBytes(kSystem, 23, 0, {});
  Bytes data(24 * 3000);
  // With k * 13 alone, chunks 32 apart would be equal, as 768 is a multiple of 256. Adding k / 256
  // makes them differ by 3.
  for (size_t k = 0; k < data.size(); ++k) data[k] = uint8_t(k * 13 + k / 256);
  uei reply;
  ASSERT_EQ(sendBytes(23, data, &reply), qErrNone);
  qErr err = qErrTimeout;
  // The acknowledgement of 3000 chunks may take longer than one wait. A time-out is tried again,
  // up to ten times; any other result ends the loop.
  for (int tries = 0; tries < 10 && err == qErrTimeout; ++tries)
    err = link.receiveUEI(2, kSystem, reply.option, 0, &reply);
  ASSERT_EQ(err, qErrNone);
  EXPECT_EQ(dev.bytes(kSystem, 23, 0), data);
  EXPECT_EQ(dev.sequenceErrors(), 0u);
}

TEST_P(LinkToSim, LargeArraysWaitLongerForTheirAcknowledgement) {
  dev.setBytes(kSystem, 21, 0, {});
  sim.answerLate(2000);  // longer than the plain wait, shorter than the long one
  // The limit lies between these two sizes: 1000 bytes get the plain wait and time out, 1001 get
  // the long one and see the acknowledgement.
  for (size_t size : {size_t{1000}, size_t{1001}}) {
    Bytes data(size, 0x3C);
    uei reply;
    ASSERT_EQ(sendBytes(21, data, &reply), qErrNone);
    EXPECT_EQ(link.receiveUEI(2, kSystem, reply.option, 0, &reply), size > 1000 ? qErrNone : qErrTimeout)
        << size;
    // Both rounds wait for the same command, option and index, so an acknowledgement left over
    // from the first could pass for the second's. Type and size are set to claim 5000 bytes, which
    // gives this receive the long wait.
    if (size == 1000) {  // take the late acknowledgement out of the way
      uei late = reply;
      late.valueType = ueiValueBytes;
      late.size = 5000;
      EXPECT_EQ(link.receiveUEI(2, kSystem, reply.option, 0, &late), qErrNone);
    }
  }
}

namespace {

// A caller's filter: bytes-value packets of option 22 with the sequence the record
// expects next.
uint8 sequenceFilter(const qPacket* packet, const void* ref) {
  // ref is the record handed to receiveUEI, so the caller chooses the sequence through it. The
  // length is checked first, so a shorter packet is rejected before its bytes are read.
  const auto* want = static_cast<const uei*>(ref);
  return packet->length >= 4 && packet->data[0] == kSystem && packet->data[1] == 22 &&
         qUEI_getBytesSequence(packet) == want->sequence;
}

}  // namespace

TEST_P(LinkToSim, CallerFiltersLeaveWrongSequencesQueued) {
  // One packet serves both receives. The first rejects it and times out, the second finds it still
  // queued; had the filter's refusal removed it, the second would time out too.
  sim.send({2, {kSystem, 22, 0, 0xAB, 0x01}});  // sequence 1 where 0 is wanted
  uei want{};
  want.sequence = 0;
  EXPECT_EQ(link.receiveUEI(2, kSystem, 22, 0, &want, sequenceFilter), qErrTimeout);
  want.sequence = 1;
  EXPECT_EQ(link.receiveUEI(2, kSystem, 22, 0, &want, sequenceFilter), qErrNone);
}

// ---- wait for a running link --------------------------------------------------------

TEST(LinkWait, AnswersByStatus) {
  DeviceSimulator sim;
  sim.setAnswerMagic(false);
  ChannelLink channel = createChannelLink(sim);
  ASSERT_NE(channel.id, 0u);
  // The test writes the state straight into the engine's own record, which lets it go through
  // statuses a real connection would not offer on demand.
  qLink* record = sGetLink(channel.id);
  ASSERT_NE(record, nullptr);
  // A bare impl without an owning Link, pointed at the channel by its id. That is enough for
  // waitForLink() and needs no connect().
  Link::impl rec(nullptr, "wait");
  rec.linkId = channel.id;
  struct Row {
    qLinkStatus status;
    qErr want;
  } rows[] = {
      {kLinkStatusRunning, qErrNone},        {kLinkStatusStopping, qErrBusy},
      {kLinkStatusNoStream, qErrConnection}, {kLinkStatusIOError, qErrConnection},
      {kLinkStatusError, qErrConnection},    {static_cast<qLinkStatus>(7), qErrDuplicate},
      {kLinkStatusStopped, qErrConnection},  {kLinkStatusStarting, qErrConnection},
  };
  // No tries: no wait. Bounded by the default wait, which a status read meets on any machine
  // and a wait of every try cannot.
  const auto defaultWait = std::chrono::milliseconds(kLinkConnectWaitTries * kLinkConnectWaitStepMs);
  // With 0 tries the status is read and answered at once, so even a link that is still starting
  // gives qErrConnection.
  for (const auto& row : rows) {
    record->state.store(row.status);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rec.waitForLink(0), row.want) << row.status;
    EXPECT_LT(std::chrono::steady_clock::now() - start, defaultWait) << row.status;
  }
  // Starting: polled until running.
  record->state.store(kLinkStatusStarting);
  // The change to running comes from another thread after 50 ms, while the wait below is already
  // polling. The thread is joined before the link is destroyed, because it writes through the
  // record.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    record->state.store(kLinkStatusRunning);
  });
  EXPECT_EQ(rec.waitForLink(200), qErrNone);
  later.join();
  // rec gives up the id before the test destroys the link, so that a single owner is left to let
  // go of it.
  rec.linkId = 0;
  qLink_Destroy(&channel.id);
}

// ---- a module behind a router shares the router's link ------------------------------------

TEST(LinkRouter, SharesTheRoutersLinkUntilBothLetGo) {
  DeviceSimulator sim;
  linkSpec spec{};
  spec.type = TCPIP;
  spec.ipAddress = loopbackAddress(7);
  spec.port = sim.listenTcp(0x7F000007);
  Link router(spec, "router");
  router.setConfig(plainConfig());
  ASSERT_EQ(router.connect(), qErrNone);
  ASSERT_TRUE(sim.waitConnected(3000));  // the link may run before the simulator accepts
  // The module behind uses the router's own spec. One that differs, as with the changed type
  // further down, is refused with qErrConfiguration.
  Link behind(spec, "behind");
  behind.setConfig(plainConfig());
  ASSERT_EQ(behind.connectThroughLinkModule(router), qErrNone);
  EXPECT_TRUE(behind.isConnected());
  EXPECT_EQ(behind.connectThroughLinkModule(router), qErrConnection);
  // Both hold a use of one engine link. The router gives up its own here and the connection stays;
  // it closes when the second use goes.
  router.disconnect();
  EXPECT_TRUE(behind.isConnected());
  EXPECT_TRUE(sim.connected());
  behind.disconnect();
  EXPECT_TRUE(eventually([&] { return !sim.connected(); }));

  // A refused spec leaves the module without a use of the router's link.
  sim.comeBack();
  ASSERT_EQ(router.connect(), qErrNone);
  linkSpec other = spec;
  other.type = QETHER;
  Link refused(other, "refused");
  refused.setConfig(plainConfig());
  EXPECT_EQ(refused.connectThroughLinkModule(router), qErrConfiguration);
  EXPECT_EQ(refused.getStatus(), kLinkStatusError);
  // The refused Link holds no use, so its disconnect must not take one away from the router, which
  // the last check would show.
  refused.disconnect();
  EXPECT_TRUE(router.isConnected());
}

// ---- streams ----------------------------------------------------------------------------

namespace {

// Filled on the async thread and read by the test, so both vectors are touched under the mutex
// alone. The packets are copies and stay valid after the callback has returned.
struct Calls {
  std::mutex m;
  std::vector<Bytes> packets;
  std::vector<std::thread::id> threads;
  size_t size() {
    std::lock_guard l(m);
    return packets.size();
  }
};

// Declared after the locals that callbacks use: the async thread has ended before they go.
struct StopStreamsAtExit {
  Link& link;
  // Also runs when a failed ASSERT leaves the test early. Some tests have disconnected by then, so
  // the Link has to accept a second disconnect.
  ~StopStreamsAtExit() { link.disconnect(); }
};

Link::StreamCallback recorder(Calls* calls) {
  return [calls](const qPacket* p, void*) -> uint8 {
    std::lock_guard l(calls->m);
    calls->packets.emplace_back(p->data, p->data + p->length);
    calls->threads.push_back(std::this_thread::get_id());
    return 0;
  };
}

}  // namespace

TEST_P(LinkToSim, SamplesReachCallbacksOnTheAsyncThreadAndTheCache) {
  Calls calls;
  StopStreamsAtExit stop{link};
  // Taken before the first subscription, because that is what starts the async thread.
  size_t before = threadCount();
  ASSERT_EQ(link.registerStreamCallback(2, 18, 0xFF, 0, true, recorder(&calls), &calls), qErrNone);
  // The key is packed as address, command, option, index: 2, 18 (0x12), 0xFF for any option, and 0
  // give 0x0212FF00.
  EXPECT_EQ(dev.subscriptions(), (std::vector<uint32_t>{0x0212FF00}));
  EXPECT_TRUE(eventually([&] { return threadCount() == before + 1; }));

  sim.send(SimUEI::sample(2, 18, 5, 0, 1, 7));
  // The cache is read below without polling, so this test also depends on a sample being cached by
  // the time its callback runs.
  ASSERT_TRUE(eventually([&] { return calls.size() == 1; }));
  {
    std::lock_guard l(calls.m);
    EXPECT_NE(calls.threads[0], std::this_thread::get_id());
    EXPECT_EQ(calls.packets[0].size(), 14u);
  }
  uint32 value = 0;
  EXPECT_EQ(link.getStreamValue(2, 18, 5, 0, 0, &value), qErrNone);
  EXPECT_EQ(value, 7u);
  value = 0;
  // A value that was already read is reported as stale but still delivered, as value goes from 0
  // back to 7.
  EXPECT_EQ(link.getStreamValue(2, 18, 5, 0, 0, &value), qErrStreamStale);
  EXPECT_EQ(value, 7u);
  EXPECT_EQ(link.getStreamValue(2, 18, 6, 0, 0, &value), qErrNotFound);

  Link::StreamStatusEntry entries[4];
  // Starts at an impossible count, so the 1 below must have been written by the call.
  size_t count = 9;
  ASSERT_EQ(link.getStreamStatus(2, 18, 0xFF, 0, 0xFF, entries, 4, &count), qErrNone);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(entries[0].key, Link::createStreamKey(2, 18, 5, 0, 0));
  EXPECT_EQ(entries[0].value, 7u);
  EXPECT_EQ(link.getStreamStatus(2, 18, 0xFF, 0, 0xFF, entries, 0, &count), qErrParam);

  // Not subscribed: consumed all the same. Not a stream packet: passes through.
  sim.send(SimUEI::sample(2, 19, 5, 0, 1, 8));
  sim.send({2, {18, 5, 0x20, 1, 0}});
  // The unsubscribed sample was sent first and this receive takes whatever is queued next. Had the
  // sample been queued, it would come out here in place of the raw packet.
  uint8_t out[28], len = 0;
  ASSERT_EQ(link.receivePacket(2, nullptr, &len, out), qErrNone);
  EXPECT_EQ(Bytes(out, out + len), (Bytes{18, 5, 0x20, 1, 0}));

  // A part of a multi-packet value, or a sample of the wrong length, reaches the
  // callback but not the cache.
  sim.send(SimUEI::samplePart(2, 18, 6, 0, 0x81));
  SimPacket tooLong = SimUEI::sample(2, 18, 7, 0, 1, 3);
  // The extra byte goes in before the last one, so the trailer stays at the end and the packet
  // still counts as a stream sample, just one byte too long.
  tooLong.data.insert(tooLong.data.end() - 1, 0x00);
  sim.send(tooLong);
  // Three calls: the first sample, the part and the long one. The sample of command 19 does not
  // count, since 0xFF stands for any option, not for any command.
  ASSERT_TRUE(eventually([&] { return calls.size() == 3; }));
  EXPECT_EQ(link.getStreamValue(2, 18, 6, 0, 0, &value), qErrNotFound);
  EXPECT_EQ(link.getStreamValue(2, 18, 7, 0, 0, &value), qErrNotFound);
  // A stream packet of no known type with trailer 0 is left to the receive queue.
  sim.send({2, {18, 5, 0x40, 9, 1, 0}});
  len = 0;
  ASSERT_EQ(link.receivePacket(2, nullptr, &len, out), qErrNone);
  EXPECT_EQ(Bytes(out, out + len), (Bytes{18, 5, 0x40, 9, 1, 0}));

  ASSERT_EQ(link.registerStreamCallback(2, 18, 0xFF, 0, false, nullptr, nullptr), qErrNone);
  EXPECT_EQ(dev.unsubscriptions(), (std::vector<uint32_t>{0x0212FF00}));
  // Unsubscribing also clears what was cached under the key: the same lookup succeeded earlier.
  EXPECT_EQ(link.getStreamValue(2, 18, 5, 0, 0, &value), qErrNotFound);
  EXPECT_TRUE(eventually([&] { return threadCount() == before; }));
  // With the filter gone a sample nobody takes is dropped, never queued for requests.
  sim.send(SimUEI::sample(2, 18, 5, 0, 1, 9));
  sim.send({2, {18, 5, 0x20, 2, 0}});
  len = 0;
  ASSERT_EQ(link.receivePacket(2, nullptr, &len, out), qErrNone);
  EXPECT_EQ(Bytes(out, out + len), (Bytes{18, 5, 0x20, 2, 0}));
  EXPECT_EQ(calls.size(), 3u);
}

TEST_P(LinkToSim, EverySampleTypeIsCachedUnderItsSubindex) {
  // A stream enabled without a callback still fills the cache, and getStreamValue() is the way to
  // its samples.
  ASSERT_EQ(link.enableStream(2, 30, 0xFF, 0xFF, true), qErrNone);
  struct Row {
    uint8_t type, option, subindex;
    uint32_t value;
  } rows[] = {
      {1, 1, 0, 0xAB}, {2, 2, 0, 0xABCD}, {3, 3, 0, 0xDEADBEEF},
      {5, 4, 3, 0x12}, {6, 5, 3, 0x1234}, {7, 6, 4, 0x12345678},
  };
  // Each row has an option of its own, so no row overwrites another's entry, and all six can be
  // sent before the first is checked.
  for (const auto& row : rows)
    sim.send(SimUEI::sample(2, 30, row.option, 1, row.type, row.value, row.subindex));
  for (const auto& row : rows) {
    uint32 value = 0;
    ASSERT_TRUE(eventually([&] {
      return link.getStreamValue(2, 30, row.option, 1, row.subindex, &value) == qErrNone;
    })) << int(row.type);
    EXPECT_EQ(value, row.value);
  }
  Link::StreamStatusEntry entries[8];
  size_t count = 0;
  // Subindex 3 matches the rows of types 5 and 6, hence 2.
  ASSERT_EQ(link.getStreamStatus(2, 30, 0xFF, 0xFF, 3, entries, 8, &count), qErrNone);
  EXPECT_EQ(count, 2u);
  // Six entries match and there is room for four: the call reports qErrSize, and count tells how
  // many were filled in.
  ASSERT_EQ(link.getStreamStatus(2, 30, 0xFF, 0xFF, 0xFF, entries, 4, &count), qErrSize);
  EXPECT_EQ(count, 4u);
  uint8 streaming = 9;
  dev.setStreaming(1);
  EXPECT_EQ(link.isLinkStreaming(2, &streaming), qErrNone);
  EXPECT_EQ(streaming, 1);
}

TEST_P(LinkToSim, RefusedOrUnansweredSubscriptionsLeaveNothing) {
  size_t before = threadCount();
  dev.failSubscriptions(29);
  // The device's own error code comes back unchanged, not mapped to a library error.
  EXPECT_EQ(link.enableStream(2, 18, 5, 0, true), 29);
  // With every field a wildcard, this lists all active keys. Empty means the failed subscription
  // was taken back completely.
  EXPECT_TRUE(link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
  dev.failSubscriptions(0);
  dev.silenceSubscriptions(true);
  EXPECT_EQ(link.enableStream(2, 18, 5, 0, true), qErrTimeout);
  EXPECT_TRUE(link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
  EXPECT_TRUE(eventually([&] { return threadCount() == before; }));
}

TEST_P(LinkToSim, AFloodFillsTheQueueAndTheCacheOnlySoFar) {
  std::atomic<bool> released{false};
  std::atomic<size_t> calls{0};
  auto slow = [&](const qPacket*, void*) -> uint8 {
    // Bounded at 20000 sleeps of 1 ms, so a test that fails to release the callback still ends.
    for (int k = 0; k < 20000 && !released; ++k)  // the first call waits for the test
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++calls;
    return 0;
  };
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  };
  StopStreamsAtExit stop{link};
  // Declared after stop and so destroyed before it: the callback is released first, then the
  // disconnect ends the thread. The other way round, the disconnect would wait on a callback that
  // is still held.
  Release release{released};
  ASSERT_EQ(link.registerStreamCallback(2, 40, 0xFF, 0xFF, true, slow, nullptr), qErrNone);
  // 2000 samples of one key while the callback is held: 499 wait, the rest are dropped.
  dev.flood(SimUEI::sample(2, 40, 1, 1, 1, 5), 2000);
  // The last sample carries 6 instead of 5. Seeing it in the cache shows that the whole flood has
  // passed the filter, and that caching goes on while the callback queue is full.
  sim.send(SimUEI::sample(2, 40, 1, 1, 1, 6));
  uint32 value = 0;
  ASSERT_TRUE(eventually(
      [&] { return link.getStreamValue(2, 40, 1, 1, 0, &value) == qErrNone && value == 6; }, 20000));
  released = true;
  ASSERT_TRUE(eventually([&] { return calls.load() >= 400; }, 20000));
  // Leaves time for surplus calls to show up before the upper bound is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(calls.load(), 501u);  // one running, 499 queued, a little slack for timing

  // Samples for ever new keys stop growing the cache at its limit.
  for (int batch = 0; batch < 32; ++batch) {
    // Batch is the option and k the subindex, so 32 batches of 256 make 8192 different keys. Each
    // batch goes out in one write.
    Bytes all;
    for (int k = 0; k < 256; ++k) {
      Bytes one = SimUEI::sample(2, 40, uint8_t(batch), 2, 5, 1, uint8_t(k)).wire();
      all.insert(all.end(), one.begin(), one.end());
    }
    sim.sendRaw(all);
  }
  sim.send({2, {0x17, 0x01}});
  uint8_t out[28], len = 1;
  const uint8_t marker[] = {0x17};
  qErr err = qErrTimeout;
  for (int tries = 0; tries < 30 && err == qErrTimeout; ++tries) {
    // Reset on each try, because receivePacket uses len for its result too.
    len = 1;
    err = link.receivePacket(2, marker, &len, out);  // once it is in, every sample is
  }
  ASSERT_EQ(err, qErrNone);
  EXPECT_LE(link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).size(), kLinkStreamMapLimit);
  EXPECT_TRUE(link.isConnected());
}

TEST_P(LinkToSim, ACallbackMayUnsubscribeAndTheThreadEnds) {
  size_t before = threadCount();
  std::atomic<int> calls{0};
  StopStreamsAtExit stop{link};
  Link* self = &link;
  auto unsubscribing = [&, self](const qPacket*, void*) -> uint8 {
    ++calls;
    // This runs on the async thread itself and removes its last subscription, so the call must not
    // wait for that thread to end.
    self->registerStreamCallback(2, 50, 1, 0, false, nullptr, nullptr);
    return 0;
  };
  ASSERT_EQ(link.registerStreamCallback(2, 50, 1, 0, true, unsubscribing, nullptr), qErrNone);
  sim.send(SimUEI::sample(2, 50, 1, 0, 1, 1));
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  // The counter goes up before the callback unsubscribes, so one call seen does not yet mean the
  // device got the request.
  EXPECT_TRUE(eventually([&] { return dev.unsubscriptions().size() == 1; }));
  EXPECT_TRUE(eventually([&] { return threadCount() == before; }));
  // Subscribing again starts a new thread.
  ASSERT_EQ(link.registerStreamCallback(2, 50, 1, 0, true, unsubscribing, nullptr), qErrNone);
  sim.send(SimUEI::sample(2, 50, 1, 0, 1, 1));
  EXPECT_TRUE(eventually([&] { return calls.load() == 2; }));
}

TEST_P(LinkToSim, DisconnectTakesTheStreamFilterAlong) {
  Calls calls;
  StopStreamsAtExit stop{link};
  ASSERT_EQ(link.registerStreamCallback(2, 18, 0xFF, 0, true, recorder(&calls), &calls), qErrNone);
  // A second holder of the same engine link keeps it open after this Link lets go.
  Link other("other");
  other.setConfig(plainConfig());
  linkSpec spec{};
  ASSERT_EQ(link.getLinkSpecifier(&spec), qErrNone);
  other.setLinkSpecifier(spec);
  // Goes through with the spec read from the first Link, so both share one engine link.
  ASSERT_EQ(other.connectThroughLinkModule(link), qErrNone);
  link.disconnect();
  EXPECT_TRUE(link.filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
  // Samples nobody takes are dropped: the other holder's subscription shows that the
  // filter that went no longer takes them.
  Calls theirs;
  ASSERT_EQ(other.registerStreamCallback(2, 18, 0xFF, 0, true, recorder(&theirs), &theirs), qErrNone);
  sim.send(SimUEI::sample(2, 18, 5, 0, 1, 7));
  EXPECT_TRUE(eventually([&] { return theirs.size() == 1; }));
  EXPECT_EQ(calls.size(), 0u);
  // theirs was declared after other and is destroyed before it. The explicit disconnect ends the
  // callbacks while their target still exists.
  other.disconnect();
}

TEST_P(LinkToSim, CallersShareTheStreamMapWithTheFilterSafely) {
  std::atomic<size_t> calls{0};
  StopStreamsAtExit stop{link};
  auto count = [&](const qPacket*, void*) -> uint8 {
    ++calls;
    return 0;
  };
  ASSERT_EQ(link.registerStreamCallback(2, 60, 0xFF, 0xFF, true, count, nullptr), qErrNone);
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  // Up to 50 rounds of 40 samples over eight options keep the filter writing to the stream map
  // while the main thread reads and changes it. done ends the flood early once the callers are
  // through.
  std::thread flood([&] {
    for (int round = 0; round < 50 && !done; ++round) {
      Bytes all;
      for (int k = 0; k < 40; ++k) {
        Bytes one = SimUEI::sample(2, 60, uint8_t(k % 8), 1, 1, uint32_t(round)).wire();
        all.insert(all.end(), one.begin(), one.end());
      }
      sim.sendRaw(all);
      ++rounds;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // The callers below race the filter only once samples flow; on a busy machine the
  // flood may otherwise not start before they are done.
  EXPECT_TRUE(eventually([&] { return rounds.load() > 0; }, 20000));
  Link::StreamStatusEntry entries[16];
  for (int k = 0; k < 20; ++k) {
    uint32 value;
    link.getStreamValue(2, 60, uint8_t(k % 8), 1, 0, &value);
    size_t n = 0;
    link.getStreamStatus(2, 60, 0xFF, 0xFF, 0xFF, entries, 16, &n);
    // Samples come for options 0 to 7 of command 60, so more than eight entries would mean a
    // damaged or mixed-up map.
    EXPECT_LE(n, 8u);
    // Even k adds a subscription for option k. Odd k removes one that was never made, which is
    // answered with qErrNone as well.
    ASSERT_EQ(link.registerStreamCallback(2, 61, uint8_t(k), 0, k % 2 == 0, count, nullptr), qErrNone);
  }
  done = true;
  flood.join();
  EXPECT_TRUE(eventually([&] { return calls.load() > 0; }));
}

// A callback that subscribes again while its Link lets go of the link: the Link still
// leaves no filter on the shared engine link and no thread behind.
TEST_P(LinkToSim, ACallbackSubscribingDuringTheLetGoLeavesNothingBehind) {
  // The Link lets go in two ways: by disconnect() and by its destructor.
  for (bool destroy : {false, true}) {
    auto other = std::make_unique<Link>("other");
    other->setConfig(plainConfig());
    linkSpec spec{};
    ASSERT_EQ(link.getLinkSpecifier(&spec), qErrNone);
    other->setLinkSpecifier(spec);
    ASSERT_EQ(other->connectThroughLinkModule(link), qErrNone);
    std::atomic<bool> lettingGo{false}, inCallback{false};
    Link* self = other.get();
    auto resubscribe = [&, self](const qPacket*, void*) -> uint8 {
      // Just the first call takes part in the race; a later one returns at once.
      if (inCallback.exchange(true)) return 0;
      for (int k = 0; k < 5000 && !lettingGo; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The caller is now waiting for this thread to end.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      self->registerStreamCallback(
          2, 71, 1, 0, true, [](const qPacket*, void*) -> uint8 { return 0; }, nullptr);
      return 0;
    };
    ASSERT_EQ(other->registerStreamCallback(2, 70, 1, 0, true, resubscribe, nullptr), qErrNone);
    sim.send(SimUEI::sample(2, 70, 1, 0, 1, 1));
    ASSERT_TRUE(eventually([&] { return inCallback.load(); }));
    // Set before letting go, because the call below blocks until the callback has finished. Set
    // afterwards, the callback would sit out its 5000 sleeps first.
    lettingGo = true;
    if (destroy)
      other.reset();
    else
      other->disconnect();
    // No filter of the other Link left on the engine link: a sample reaches ours.
    Calls ours;
    // Uses the key the callback subscribed during the let-go. A filter left behind by the other
    // Link would take the sample, and ours would stay empty.
    ASSERT_EQ(link.registerStreamCallback(2, 71, 1, 0, true, recorder(&ours), &ours), qErrNone);
    sim.send(SimUEI::sample(2, 71, 1, 0, 1, 2));
    EXPECT_TRUE(eventually([&] { return ours.size() == 1; })) << destroy;
    ASSERT_EQ(link.registerStreamCallback(2, 71, 1, 0, false, nullptr, nullptr), qErrNone);
    // After the destroying round there is no Link left to ask. After the disconnecting one its
    // list of keys must be empty, the late subscription included.
    if (other) {
      EXPECT_TRUE(other->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF, true).empty());
    }
  }
}
