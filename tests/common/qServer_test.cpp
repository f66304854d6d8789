// The sharing server's protocol rules: which worker frames are commands, how packets are
// cut from a client frame, which requests are answered, and the stream-enable request.
#include "qServer.h"

#include <gtest/gtest.h>

#include <vector>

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

}  // namespace
