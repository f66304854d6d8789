// The sharing server's protocol rules: which worker frames are commands, how packets are
// cut from a client frame, which requests are answered, the stream-enable request, and
// the broker's queueing, write assembly and reply matching.
#include "qServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "qServerBroker.h"

namespace {

using Bytes = std::vector<uint8>;

qPacket packet(uint8 address, Bytes data) {
  qPacket p = PACK;
  p.address = address;
  p.length = static_cast<uint8>(data.size());
  for (size_t i = 0; i < data.size(); ++i) p.data[i] = data[i];
  p.fill = static_cast<uint8>(data.size() + 2);
  return p;
}

Bytes uei(uint8 length, uint8 trailer) {
  Bytes data(length, 0x11);
  data[0] = 0x20;  // a UEI command
  data[length - 1] = trailer;
  return data;
}

TEST(ServerCommand, OnlyThreeBytesBeginningWithZeroOrOne) {
  struct Case {
    Bytes frame;
    bool command;
  } cases[] = {
      {{0, 0, 0}, true},     {{1, 0x01, 0x02}, true}, {{2, 1, 0x33}, false},  // a reply with one data byte
      {{0xFE, 1, 0}, false},  // likewise, from the highest address
      {{0, 0}, false},       {{1, 0, 0, 0}, false},   {{}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qServer_IsCommand(c.frame.data(), c.frame.size()), c.command)
        << ::testing::PrintToString(c.frame);
  EXPECT_FALSE(qServer_IsCommand(nullptr, 3));
}

TEST(ServerFrame, LeadingPacketSize) {
  struct Case {
    Bytes bytes;
    size_t size;
  } cases[] = {
      {{2, 0}, 2}, {{2, 1, 9}, 3}, {{2, 1, 9, 4, 0}, 3},  // the first of two
      {{2, 5}, 0},                                        // data missing
      {{2}, 0},    {{}, 0},        {{2, 29}, 0},          // longer than any packet
  };
  for (const Case& c : cases)
    EXPECT_EQ(qServer_LeadingPacketSize(c.bytes.data(), c.bytes.size()), c.size)
        << ::testing::PrintToString(c.bytes);
  Bytes full(30, 0);
  full[1] = 28;
  EXPECT_EQ(qServer_LeadingPacketSize(full.data(), full.size()), 30u);
  EXPECT_EQ(qServer_LeadingPacketSize(nullptr, 4), 0u);
}

TEST(ServerRequest, WhichAreAnswered) {
  struct Case {
    qPacket p;
    bool pooled;
    bool answered;
  } cases[] = {
      {packet(2, {0x20, 0x41, 0}), true, true},
      {packet(0xAF, {1}), false, false},  // force route
      {packet(0xAF, {5, 6}), false, false},
      {packet(0xAD, {}), true, true},           // cmdMAGIC
      {packet(2, uei(28, 0x80)), true, false},  // a full packet that announces more
      {packet(2, uei(27, 0x81)), true, false},
      {packet(2, uei(28, 0x80)), false, true},
      {packet(2, uei(28, 0x02)), true, true},  // the last one
      {packet(2, uei(26, 0x80)), true, true},  // not full
      {packet(2,
              [] {
                Bytes d(28, 0x80);
                d[0] = 9;
                return d;
              }()),
       true, true},  // not UEI
  };
  for (const Case& c : cases) EXPECT_EQ(qServer_IsResponseRequired(&c.p, c.pooled), c.answered);
  EXPECT_FALSE(qServer_IsResponseRequired(nullptr, false));
}

TEST(ServerRequest, StreamEnable) {
  qPacket enable = packet(2, {0x5D, 0x81, 0, 0, 0, 0, 1});
  EXPECT_TRUE(qServer_IsStreamEnable(&enable));
  qPacket get = packet(2, {0x5D, 0x41, 0, 0, 0, 0, 1});
  qPacket shortSet = packet(2, {0x5D, 0x81, 0, 0, 1});
  qPacket other = packet(2, {0x5C, 0x81, 0, 0, 0, 0, 1});
  EXPECT_FALSE(qServer_IsStreamEnable(&get));
  EXPECT_FALSE(qServer_IsStreamEnable(&shortSet));
  EXPECT_FALSE(qServer_IsStreamEnable(&other));
  EXPECT_FALSE(qServer_IsStreamEnable(nullptr));
}

TEST(ServerRequest, BusyReplyIsTheDevicesErrorReplyForm) {
  struct Case {
    qPacket request;
    bool made;
    Bytes reply;  // data bytes
  } cases[] = {
      {packet(2, {0x30, 0x41, 0x25, 7}), true, {0x30, 0x01, 0x85, qErrBusy}},     // a get: plain option
      {packet(4, {0x40, 0x8A, 0x20, 1, 2}), true, {0x40, 0xCA, 0x80, qErrBusy}},  // a set: option | 0xC0
      {packet(2, {0x30, 0x0A, 0x03}), true, {0x30, 0xCA, 0x83, qErrBusy}},        // a call
      {packet(2, {0x30, 0x41}), false, {}},                                       // no index byte
      {packet(0xAD, {}), false, {}},                                              // not UEI
  };
  for (const Case& c : cases) {
    qServerBusyReply busy = qServer_BusyReply(&c.request);
    ASSERT_EQ(busy.made, c.made) << ::testing::PrintToString(
        Bytes(c.request.data, c.request.data + c.request.length));
    if (!c.made) continue;
    EXPECT_EQ(busy.packet.address, c.request.address);
    EXPECT_EQ(Bytes(busy.packet.data, busy.packet.data + busy.packet.length), c.reply);
    EXPECT_TRUE(qVALIDPACKET(&busy.packet));
  }
  EXPECT_FALSE(qServer_BusyReply(nullptr).made);
}

TEST(ServerReply, TaggedFormAnswersAndMore) {
  struct Case {
    qPacket reply;
    int command;
    bool answers;
    bool more;
  } cases[] = {
      {packet(2, {0x20, 0x01, 0x00, 5}), 0x20, true, false},   // the command asked
      {packet(2, {0x21, 0x01, 0x00, 5}), 0x20, false, false},  // a late answer to another
      {packet(2, {0x21, 0x01, 0x00, 5}), -1, true, false},     // any packet answers
      {packet(2, {0x00, 0x07}), 0x20, true, false},            // not UEI: answers
      {packet(2, {}), 0x20, true, false},
      {packet(2, uei(28, 0x85)), 0x20, true, true},
      {packet(2, uei(27, 0x80)), 0x20, true, true},
      {packet(2, uei(28, 0x05)), 0x20, true, false},  // the last of a run
      {packet(2, uei(26, 0x85)), 0x20, true, false},  // not full
  };
  for (const Case& c : cases) {
    const Bytes data(c.reply.data, c.reply.data + c.reply.length);
    EXPECT_EQ(qServer_Answers(&c.reply, c.command), c.answers) << ::testing::PrintToString(data);
    EXPECT_EQ(qServer_AnnouncesMore(&c.reply), c.more) << ::testing::PrintToString(data);
    const qServerTaggedReply tagged = qServer_TagReply(0x01020304, &c.reply);
    Bytes want(6 + data.size());  // sized at once: GCC 12 misjudges a growing insert
    const uint8 head[] = {1, 2, 3, 4, c.reply.address, c.reply.length};
    std::copy(std::begin(head), std::end(head), want.begin());
    std::copy(data.begin(), data.end(), want.begin() + 6);
    EXPECT_EQ(Bytes(tagged.bytes, tagged.bytes + tagged.size), want);
  }
  EXPECT_FALSE(qServer_Answers(nullptr, -1));
  EXPECT_EQ(qServer_TagReply(7, nullptr).size, 4u);
}

std::string wire(Bytes bytes) { return std::string(bytes.begin(), bytes.end()); }

qServerOffer take(qServerBroker& broker, const std::string& client, const Bytes& bytes) {
  return broker.Take(client, bytes.data(), bytes.size());
}

// Each job given out, in order, with nothing owed: the clients and their last packets.
std::vector<std::pair<std::string, std::string>> drain(qServerBroker& broker) {
  std::vector<std::pair<std::string, std::string>> order;
  for (qServerNext next = broker.Next(); next.any; next = broker.Next()) {
    order.emplace_back(next.job.client, next.job.packets.back());
    broker.Started(false, 0);
  }
  return order;
}

TEST(ServerBroker, ClientsTakeTurnsEachInItsOwnOrder) {
  qServerBroker broker;
  for (uint8 i = 1; i <= 3; ++i) EXPECT_EQ(take(broker, "A", {2, 1, i}).taken, qServerTake::kQueued);
  for (uint8 i = 1; i <= 2; ++i) EXPECT_EQ(take(broker, "B", {4, 1, i}).taken, qServerTake::kQueued);
  EXPECT_EQ(broker.Waiting("A"), 3u);
  using Order = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(drain(broker), (Order{{"A", wire({2, 1, 1})},
                                  {"B", wire({4, 1, 1})},
                                  {"A", wire({2, 1, 2})},
                                  {"B", wire({4, 1, 2})},
                                  {"A", wire({2, 1, 3})}}));
  EXPECT_EQ(broker.Waiting("A"), 0u);
}

TEST(ServerBroker, WhatIsDroppedAndWhatIsNotAPacket) {
  qServerBroker broker;
  EXPECT_EQ(take(broker, "A", {0xAF, 1, 1}).taken, qServerTake::kDropped);  // force-route
  EXPECT_EQ(take(broker, "A", {2, 3, 1}).taken, qServerTake::kDropped);     // torn
  EXPECT_EQ(take(broker, "A", {2, 0, 9}).taken, qServerTake::kDropped);     // more than one packet's bytes
  EXPECT_EQ(broker.Take("A", nullptr, 0).taken, qServerTake::kDropped);
  EXPECT_EQ(take(broker, "A", {0xAF, 2, 0, 0}).taken, qServerTake::kQueued);  // not the force-route request
  EXPECT_EQ(broker.Waiting("A"), 1u);
}

// A UEI get for command 0x30 and the device's reply to it, tagged.
const Bytes kGet = {2, 3, 0x30, 0x41, 0x00};
Bytes tagged(uint32 tag, Bytes reply) {
  Bytes frame(4 + reply.size());
  for (int i = 0; i < 4; ++i) frame[i] = uint8(tag >> (24 - 8 * i));
  std::copy(reply.begin(), reply.end(), frame.begin() + 4);
  return frame;
}

TEST(ServerBroker, AReplyReachesOnlyTheClientWhoseRequestItAnswers) {
  qServerBroker broker;
  take(broker, "A", kGet);
  take(broker, "B", kGet);
  qServerNext first = broker.Next();
  ASSERT_TRUE(first.any);
  EXPECT_EQ(first.job.client, "A");
  EXPECT_EQ(first.command, 0x30);
  broker.Started(true, 100);
  EXPECT_FALSE(broker.Next().any);  // one job at a time
  const Bytes reply = {2, 4, 0x30, 0x01, 0x00, 7};
  struct Case {
    Bytes frame;
    bool deliver;
  } ignored[] = {
      {tagged(first.tag + 1, reply), false},                           // another request's
      {tagged(0, reply), false},                                       // no request's
      {tagged(first.tag, {2, 4, 0x30}), false},                        // torn
      {tagged(first.tag, {2, 1, 0x30, 9}), false},                     // more than one packet
      {Bytes{uint8(first.tag >> 24), 0, 0, uint8(first.tag)}, false},  // the tag alone
      {{}, false},
  };
  for (const Case& c : ignored) {
    qServerRoute route = broker.Reply(c.frame.data(), c.frame.size(), 200);
    EXPECT_FALSE(route.deliver || route.done) << ::testing::PrintToString(c.frame);
  }
  const Bytes answer = tagged(first.tag, reply);
  qServerRoute route = broker.Reply(answer.data(), answer.size(), 200);
  EXPECT_TRUE(route.deliver && route.done);
  EXPECT_EQ(route.client, "A");
  EXPECT_EQ(Bytes(route.reply, route.reply + route.size), reply);
  // Late: the same reply again reaches no one.
  EXPECT_FALSE(broker.Reply(answer.data(), answer.size(), 300).deliver);
  qServerNext second = broker.Next();
  EXPECT_EQ(second.job.client, "B");
  EXPECT_NE(second.tag, first.tag);
}

TEST(ServerBroker, ARunOfRepliesEachGetsTheWaitAndAGivenUpRequestIsHeardNoMore) {
  qServerBroker broker;
  take(broker, "A", kGet);
  qServerNext next = broker.Next();
  broker.Started(true, 1000);
  EXPECT_EQ(broker.WaitMs(1000), 1000);
  EXPECT_EQ(broker.WaitMs(4500), 500);
  Bytes more = {2, 28};
  Bytes data = uei(28, 0x81);
  more.insert(more.end(), data.begin(), data.end());
  const Bytes first = tagged(next.tag, more);
  qServerRoute route = broker.Reply(first.data(), first.size(), 4000);
  EXPECT_TRUE(route.deliver);
  EXPECT_FALSE(route.done);  // more announced: the wait starts again
  EXPECT_FALSE(broker.GiveUpWhenDue(7999));
  EXPECT_TRUE(broker.GiveUpWhenDue(8000));
  EXPECT_FALSE(broker.Busy());
  EXPECT_FALSE(broker.GiveUpWhenDue(9000));
  EXPECT_FALSE(broker.Reply(first.data(), first.size(), 9000).deliver);
}

TEST(ServerBroker, AFlushedRequestFinishesUnheard) {
  qServerBroker broker;
  take(broker, "A", kGet);
  take(broker, "A", kGet);
  qServerNext next = broker.Next();
  broker.Started(true, 0);
  broker.Flush();
  EXPECT_EQ(broker.Waiting("A"), 0u);
  const Bytes answer = tagged(next.tag, {2, 4, 0x30, 0x01, 0x00, 7});
  qServerRoute route = broker.Reply(answer.data(), answer.size(), 10);
  EXPECT_FALSE(route.deliver);
  EXPECT_TRUE(route.done);
  EXPECT_FALSE(broker.Next().any);
}

TEST(ServerBroker, PastTheLimitAUEIRequestGetsTheBusyReply) {
  qServerBroker broker;
  take(broker, "A", kGet);
  broker.Next();
  broker.Started(true, 0);  // the device is answering: the rest waits
  for (size_t i = 0; i < kServerQueueLimit; ++i)
    ASSERT_EQ(take(broker, "A", kGet).taken, qServerTake::kQueued);
  qServerOffer refused = take(broker, "A", kGet);
  EXPECT_EQ(refused.taken, qServerTake::kRefused);
  ASSERT_TRUE(refused.busy.made);
  EXPECT_EQ(Bytes(refused.busy.packet.data, refused.busy.packet.data + refused.busy.packet.length),
            (Bytes{0x30, 0x01, 0x80, qErrBusy}));
  qServerOffer plain = take(broker, "A", {2, 1, 0});  // not UEI: refused without a reply
  EXPECT_EQ(plain.taken, qServerTake::kRefused);
  EXPECT_FALSE(plain.busy.made);
  EXPECT_EQ(broker.Waiting("A"), kServerQueueLimit);
  EXPECT_EQ(take(broker, "B", kGet).taken, qServerTake::kQueued);  // the limit is per client
}

// A packet of a multi-packet write of command 0x40: full ones announce more.
Bytes writePacket(uint8 sequence, bool more) {
  const uint8 length = more ? 28 : 4;
  Bytes packet(size_t(length) + 2, 0x55);
  packet[0] = 2;
  packet[1] = length;
  packet[2] = 0x40;
  packet[3] = 0x81;
  packet.back() = uint8((sequence & 0x7F) | (more ? 0x80 : 0));
  return packet;
}

TEST(ServerBroker, AWriteIsOneJobItsSequenceRunningOnModulo128) {
  qServerBroker broker;
  constexpr int kPackets = 200;
  for (int i = 0; i + 1 < kPackets; ++i)
    ASSERT_EQ(take(broker, "A", writePacket(uint8(i), true)).taken, qServerTake::kPooled) << i;
  EXPECT_EQ(take(broker, "A", writePacket(uint8(kPackets + 5), false)).taken, qServerTake::kDropped);
  EXPECT_EQ(take(broker, "A", writePacket(uint8(kPackets - 1), false)).taken, qServerTake::kQueued);
  qServerNext next = broker.Next();
  ASSERT_TRUE(next.any);
  ASSERT_EQ(next.job.packets.size(), size_t(kPackets));
  for (int i = 0; i < kPackets; ++i)
    EXPECT_EQ(next.job.packets[size_t(i)], wire(writePacket(uint8(i), i + 1 < kPackets)));
  // A write that does not begin at 0 is no write: each packet goes on its own.
  EXPECT_EQ(take(broker, "B", writePacket(1, true)).taken, qServerTake::kQueued);
}

}  // namespace
