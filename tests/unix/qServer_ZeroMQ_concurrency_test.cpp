// The sharing server end to end: a device simulator behind a USB link (the kernel-driver
// node on a pty), shared through a real server, reached by client links of this process,
// of a child process and by raw ZeroMQ clients of the test's own. The server's loopback
// responder binds fixed ports, so the whole process runs in a network of its own.
#include <czmq.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CutProxy.h"
#include "DeviceSimulator.h"
#include "DiscoveryCollect.h"
#include "LinkFixtures.h"
#include "NetHosts.h"
#include "OwnNetwork.h"
#include "TsanMessaging.h"
#include "qDiscovery.h"
#include "qLink.h"
#include "qLinkManagerInternal.h"
#include "qServer.h"

namespace {

using vxsim::Bytes;
using vxsim::DeviceSimulator;
using vxsim::eventually;
using vxsim::libPacket;
using vxsim::loopbackAddress;
using vxsim::PacketPtr;
using vxsim::SimPacket;

constexpr char kChildPortEnv[] = "VX_SHARING_CHILD_PORT";
constexpr char kChildTagEnv[] = "VX_SHARING_CHILD_TAG";
constexpr uint8_t kAddress = 6;
constexpr uint8_t kModel = 13;
constexpr uint8_t kEcho = 0x30;     // the device sends the packet back
constexpr uint8_t kOneByte = 0x31;  // the device answers with one data byte
constexpr uint8_t kLongGet = 0x32;  // the device answers with three packets
constexpr uint8_t kWrite = 0x33;    // the device acknowledges the last packet of a write
constexpr uint8_t kStream = 0x5D;
constexpr uint8_t kLate = 0x34;      // the test answers it itself, late
constexpr uint8_t kSlowEcho = 0x35;  // the device takes 20 ms for each
constexpr int kReplyMs = 3000;
constexpr int kClosedMs = 20000;  // for the messaging library's threads to close a socket

std::string& ownNetworkError() {
  static std::string error;
  return error;
}

// Before any test and any thread: a child started with the port shares its parent's.
struct OwnNetwork : ::testing::Environment {
  void SetUp() override {
    if (std::getenv(kChildPortEnv) == nullptr) ownNetworkError() = vxtest::EnterOwnNetworkNamespace();
  }
};
const auto* const kOwnNetwork = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

uint32_t uniqueSerial() {
  static std::atomic<uint32_t> next{0};
  return 0x5A000000u | ((static_cast<uint32_t>(getpid()) & 0xFFFF) << 8) | (next++ & 0xFF);
}

Bytes full(uint8_t command, uint8_t trailer) {
  Bytes data(28, 0x11);
  data[0] = command;
  data[1] = 0x81;
  data[27] = trailer;
  return data;
}

Bytes wire(uint8_t address, const Bytes& data) {
  Bytes w(2 + data.size());
  w[0] = address;
  w[1] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), w.begin() + 2);
  return w;
}

// A device of the family with the few commands these tests use.
std::unique_ptr<DeviceSimulator> makeDevice(uint32_t serial) {
  auto sim = std::make_unique<DeviceSimulator>(
      DeviceSimulator::Identity{.address = kAddress, .serial = serial, .model = kModel});
  if (sim->attachUsbNode().empty()) return nullptr;
  sim->onCommand(3, [](DeviceSimulator& s, const SimPacket& p) {
    if (p.data.size() == 3 && p.data[1] == 0x48) s.send({kAddress, {3, 0x48, 0x20, kModel}});
  });
  sim->onCommand(kEcho, [](DeviceSimulator& s, const SimPacket& p) { s.send(p); });
  sim->onCommand(kOneByte, [](DeviceSimulator& s, const SimPacket&) { s.send({kAddress, {kOneByte}}); });
  sim->onCommand(kLongGet, [](DeviceSimulator& s, const SimPacket&) {
    s.send({kAddress, full(kLongGet, 0x80)});
    s.send({kAddress, full(kLongGet, 0x81)});
    s.send({kAddress, {kLongGet, 0x41, 0, 7, 0x02}});
  });
  sim->onCommand(kWrite, [](DeviceSimulator& s, const SimPacket& p) {
    if ((p.data.back() & 0x80) == 0) s.send({kAddress, {kWrite, 0x81, 0}});
  });
  sim->onCommand(kSlowEcho, [](DeviceSimulator& s, const SimPacket& p) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.send(p);
  });
  sim->onCommand(kStream, [](DeviceSimulator& s, const SimPacket& p) {
    s.send({kAddress, {kStream, p.data[1], 0}});
  });
  return sim;
}

// A raw ZeroMQ client: a DEALER of the test's own.
struct RawClient {
  zsock_t* socket = zsock_new(ZMQ_DEALER);
  explicit RawClient(uint16_t port, const char* identity = nullptr) {
    if (identity != nullptr) zsock_set_identity(socket, identity);
    zsock_connect(socket, "tcp://127.0.0.1:%u", port);
  }
  ~RawClient() { zsock_destroy(&socket); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  void send(const Bytes& frame) {
    zframe_t* f = zframe_new(frame.data(), frame.size());
    zframe_send(&f, socket, 0);
  }
  std::optional<Bytes> receive(int waitMs = kReplyMs) {
    zsock_set_rcvtimeo(socket, waitMs);
    zframe_t* f = zframe_recv(socket);
    if (f == nullptr) return std::nullopt;
    Bytes bytes(zframe_data(f), zframe_data(f) + zframe_size(f));
    zframe_destroy(&f);
    return bytes;
  }
};

// One request on a link and its reply, or none within the wait.
std::optional<Bytes> ask(qLinkRef link, const Bytes& data, uint8_t address = kAddress) {
  PacketPtr request = libPacket(address, {});
  request->length = static_cast<uint8>(data.size());
  std::copy(data.begin(), data.end(), request->data);
  if (qLink_PutPacket(link, request.get()) != qErrNone) return std::nullopt;
  qPacket* reply = qLink_AwaitPacket(link, kReplyMs);
  if (reply == nullptr) return std::nullopt;
  Bytes bytes = wire(reply->address, Bytes(reply->data, reply->data + reply->length));
  qPacket_Destroy(&reply);
  return bytes;
}

// Requests tagged with tag, each answered with itself, in order; the first mismatch.
std::string echoRound(qLinkRef link, uint8_t tag, int count) {
  for (int i = 0; i < count; ++i) {
    Bytes request = {kEcho, 0x41, tag, static_cast<uint8_t>(i)};
    std::optional<Bytes> reply = ask(link, request);
    if (reply != wire(kAddress, request))
      return "request " + std::to_string(i) + " of tag " + std::to_string(tag) + " got " +
             (reply ? ::testing::PrintToString(*reply) : "nothing");
  }
  return "";
}

struct SharedDevice : ::testing::Test {
  uint32_t serial = uniqueSerial();
  std::unique_ptr<DeviceSimulator> sim;
  qLinkRef client = 0;
  uint16 port = 0;
  uint32 networkInterface = 0;

  void SetUp() override {
    if (!ownNetworkError().empty()) GTEST_SKIP() << ownNetworkError();
    sim = makeDevice(serial);
    if (sim == nullptr) GTEST_SKIP() << "needs root to publish /dev/vexilonix.*";
  }
  void TearDown() override {
    if (client != 0) qLink_Destroy(&client);
    sim.reset();
  }
  void share() {
    client = qLink_CreateServer(serial, &port, &networkInterface, true);
    ASSERT_NE(client, 0u);
    ASSERT_NE(port, 0);
    sim->clearRecords();
  }
  qLinkEntry* usbEntry() { return sLookupEntryByIdentifier(serial); }
  std::vector<SimPacket> receivedWith(uint8_t command) {
    std::vector<SimPacket> found;
    for (const SimPacket& p : sim->received())
      if (!p.data.empty() && p.data[0] == command) found.push_back(p);
    return found;
  }
};

// ---- routing ---------------------------------------------------------------------------

// The test binary again, running only the child's test with the server's port.
pid_t startChild(uint16_t port, const char* test = "Client", uint8_t tag = 0xC1) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv(kChildPortEnv, std::to_string(port).c_str(), 1);
    setenv(kChildTagEnv, std::to_string(tag).c_str(), 1);
    std::string filter = std::string("--gtest_filter=SharingChild.") + test;
    execl("/proc/self/exe", "sharing-child", filter.c_str(), nullptr);
    _exit(127);
  }
  return pid;
}

int waitChild(pid_t pid, int boundMs = 60000) {
  for (int waited = 0; waited < boundMs; waited += 10) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -2;
}

constexpr int kRounds = 40;

TEST(SharingChild, Client) {
  const char* port = std::getenv(kChildPortEnv);
  if (port == nullptr) GTEST_SKIP() << "runs only as the other process of a sharing test";
  qLinkRef link = qLink_CreateClient(loopbackAddress(), static_cast<uint32>(std::stoi(port)), 0);
  ASSERT_NE(link, 0u);
  EXPECT_EQ(echoRound(link, 0xC1, kRounds), "");
  qLink_Destroy(&link);
}

// Echoes on a raw client, each answered with itself within waitMs; the first mismatch.
std::string rawEchoRound(RawClient& raw, uint8_t tag, int count, int waitMs = kReplyMs) {
  for (int i = 0; i < count; ++i) {
    const Bytes request = wire(kAddress, {kEcho, 0x41, tag, static_cast<uint8_t>(i)});
    raw.send(request);
    std::optional<Bytes> reply = raw.receive(waitMs);
    if (reply != request)
      return "request " + std::to_string(i) + " of tag " + std::to_string(tag) + " got " +
             (reply ? ::testing::PrintToString(*reply) : "nothing");
  }
  return "";
}

uint16_t childPort() { return static_cast<uint16_t>(std::stoi(std::getenv(kChildPortEnv))); }
uint8_t childTag() { return static_cast<uint8_t>(std::stoi(std::getenv(kChildTagEnv))); }

constexpr int kLateRounds = 100;

// The other process of a test: a client built from the wire format alone.
TEST(SharingChild, RawEchoes) {
  if (std::getenv(kChildPortEnv) == nullptr)
    GTEST_SKIP() << "runs only as the other process of a sharing test";
  RawClient raw(childPort());
  EXPECT_EQ(rawEchoRound(raw, childTag(), kLateRounds), "");
}

// Likewise: one request, answered within a second.
TEST(SharingChild, AnsweredWithinASecond) {
  if (std::getenv(kChildPortEnv) == nullptr)
    GTEST_SKIP() << "runs only as the other process of a sharing test";
  RawClient raw(childPort());
  EXPECT_EQ(rawEchoRound(raw, childTag(), 1), "");  // connected
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rawEchoRound(raw, childTag(), 5, 1000), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(SharedDevice, TwoClientsInTwoProcessesEachGetTheirOwnRepliesInOrder) {
  share();
  pid_t child = startChild(port);
  ASSERT_GT(child, 0);
  std::string mine = echoRound(client, 0xA1, kRounds);
  EXPECT_EQ(waitChild(child), 0) << "the child's client saw other replies";
  EXPECT_EQ(mine, "");
  EXPECT_EQ(receivedWith(kEcho).size(), 2u * kRounds);
}

TEST_F(SharedDevice, RawClientsTakingTurnsEachGetTheirOwnReplies) {
  share();
  RawClient a(port), b(port);
  for (uint8_t i = 0; i < 10; ++i) {
    const Bytes forA = wire(kAddress, {kEcho, 0x41, 0xA, i});
    const Bytes forB = wire(kAddress, {kEcho, 0x41, 0xB, i});
    a.send(forA);
    b.send(forB);
    EXPECT_EQ(a.receive(), forA);
    EXPECT_EQ(b.receive(), forB);
  }
  EXPECT_EQ(a.receive(200), std::nullopt);
}

TEST_F(SharedDevice, AReplyOfOneDataByteIsDelivered) {
  share();
  EXPECT_EQ(ask(client, {kOneByte}), (Bytes{kAddress, 1, kOneByte}));
  EXPECT_EQ(echoRound(client, 1, 3), "");  // and the next routes are still right
}

TEST_F(SharedDevice, AGetReplyOfSeveralPacketsArrivesAsConsecutiveFrames) {
  share();
  RawClient raw(port);
  raw.send(wire(kAddress, {kLongGet, 0x41, 0}));
  EXPECT_EQ(raw.receive(), wire(kAddress, full(kLongGet, 0x80)));
  EXPECT_EQ(raw.receive(), wire(kAddress, full(kLongGet, 0x81)));
  EXPECT_EQ(raw.receive(), (wire(kAddress, {kLongGet, 0x41, 0, 7, 0x02})));
  EXPECT_EQ(echoRound(client, 2, 2), "");
}

TEST_F(SharedDevice, AMultiPacketWriteReachesTheDeviceOnlyWithItsLastPacket) {
  share();
  RawClient raw(port);
  const Bytes first = wire(kAddress, full(kWrite, 0x80));
  const Bytes second = wire(kAddress, full(kWrite, 0x81));
  const Bytes last = wire(kAddress, {kWrite, 0x81, 0, 1, 2, 0x02});
  raw.send(first);
  raw.send(second);
  EXPECT_EQ(echoRound(client, 3, 2), "");  // served meanwhile; the write waits
  EXPECT_TRUE(receivedWith(kWrite).empty());
  raw.send(last);
  EXPECT_EQ(raw.receive(), (wire(kAddress, {kWrite, 0x81, 0})));
  std::vector<SimPacket> got = sim->received();
  ASSERT_GE(got.size(), 3u);
  auto at = std::find_if(got.begin(), got.end(), [](const SimPacket& p) { return p.data[0] == kWrite; });
  ASSERT_LE(at + 3, got.end());
  EXPECT_EQ(at[0].wire(), first);  // back to back
  EXPECT_EQ(at[1].wire(), second);
  EXPECT_EQ(at[2].wire(), last);
}

// count UEI packets that nobody answers, in frames of many packets, each frame let
// through before the next so that no queue overflows.
void ageBy(RawClient& other, DeviceSimulator& sim, int count) {
  constexpr int kPerFrame = 100;
  size_t before = sim.received().size();
  for (int sent = 0; sent < count;) {
    Bytes frame;
    int n = std::min(kPerFrame, count - sent);
    for (int i = 0; i < n; ++i) {
      Bytes p = wire(0xAF, {kEcho, 0});  // a UEI payload without a route
      frame.insert(frame.end(), p.begin(), p.end());
    }
    other.send(frame);
    sent += n;
    ASSERT_TRUE(
        sim.waitFor([&](const std::vector<SimPacket>& r) { return r.size() >= before + sent; }, 10000));
  }
}

TEST_F(SharedDevice, AnAbandonedWriteIsDiscardedAfter2000FurtherUEIRequests) {
  share();
  RawClient writer(port), other(port);
  const Bytes first = wire(kAddress, full(kWrite, 0x80));
  const Bytes last = wire(kAddress, {kWrite, 0x81, 0, 0x01});
  // 1999 further requests: the write is still open and the last packet completes it.
  writer.send(first);
  ageBy(other, *sim, 1999);
  writer.send(last);
  EXPECT_TRUE(writer.receive().has_value());
  EXPECT_EQ(receivedWith(kWrite).size(), 2u);
  sim->clearRecords();
  // 2000: it is gone, and the late packet goes to the device alone.
  writer.send(first);
  ageBy(other, *sim, 2000);
  writer.send(last);
  EXPECT_TRUE(writer.receive().has_value());
  std::vector<SimPacket> writes = receivedWith(kWrite);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].wire(), last);
}

TEST_F(SharedDevice, ForceRouteFromAClientNeverReachesTheDevice) {
  share();
  RawClient raw(port);
  raw.send({0xAF, 1, 1});
  raw.send({0xAF, 1, 0});
  raw.send({0xAF, 2, 9, 9});  // another length goes, without a reply route
  const Bytes echo = wire(kAddress, {kEcho, 0x41, 4, 4});
  raw.send(echo);
  EXPECT_EQ(raw.receive(), echo);
  for (const SimPacket& p : sim->received()) EXPECT_FALSE(p.address == 0xAF && p.data.size() == 1);
  EXPECT_TRUE(sim->waitFor(
      [](const std::vector<SimPacket>& r) {
        return std::any_of(r.begin(), r.end(), [](const SimPacket& p) {
          return p.wire() == Bytes{0xAF, 2, 9, 9};
        });
      },
      kReplyMs));
}

TEST_F(SharedDevice, PooledSendingAndMultiPacketFramesLoseNoPacket) {
  share();
  // The client link's own pooled sending.
  ASSERT_EQ(qLink_EnablePooledPackets(client, 1), qErrNone);
  for (uint8_t i = 0; i < 20; ++i) {
    PacketPtr p = libPacket(0xAF, {kEcho, 0x41, 5, i});  // unanswered, so they queue up
    ASSERT_EQ(qLink_PutPacket(client, p.get()), qErrNone);
  }
  ASSERT_TRUE(sim->waitFor([](const std::vector<SimPacket>& r) { return r.size() >= 20; }, kReplyMs));
  // A peer that sends several packets in one frame, as a pooled client stream would.
  RawClient raw(port);
  Bytes frame;
  for (uint8_t i = 0; i < 5; ++i) {
    Bytes p = wire(kAddress, {kEcho, 0x41, 6, i});
    frame.insert(frame.end(), p.begin(), p.end());
  }
  raw.send(frame);
  for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(raw.receive(), (wire(kAddress, {kEcho, 0x41, 6, i})));
  std::vector<SimPacket> echoes = receivedWith(kEcho);
  ASSERT_EQ(echoes.size(), 25u);
  for (uint8_t i = 0; i < 20; ++i) EXPECT_EQ(echoes[i].data[3], i);
}

// ---- streams ---------------------------------------------------------------------------

TEST_F(SharedDevice, StreamPacketsReachEverySubscriberOnceAndNeverTheReceiveQueue) {
  share();
  RawClient twice(port), once(port), never(port);
  const Bytes enable = wire(kAddress, {kStream, 0x81, 0, 0, 0, 0, 1});
  twice.send(enable);
  EXPECT_TRUE(twice.receive().has_value());
  twice.send(enable);
  EXPECT_TRUE(twice.receive().has_value());
  once.send(enable);
  EXPECT_TRUE(once.receive().has_value());
  const SimPacket sample = {kAddress, {0x40, 0x01, 0x40, 1, 2}};
  sim->send(sample);
  sim->send(sample);
  sim->send({kAddress, {0x40, 0x01, 0x41, 3, 4}});
  Bytes batch = sample.wire();
  batch.insert(batch.end(), batch.begin(), batch.end());
  Bytes third = wire(kAddress, {0x40, 0x01, 0x41, 3, 4});
  batch.insert(batch.end(), third.begin(), third.end());
  EXPECT_EQ(twice.receive(300), std::nullopt);  // a partial batch waits for a heartbeat
  sim->sendHeartbeat(0);
  EXPECT_EQ(twice.receive(), batch);
  EXPECT_EQ(once.receive(), batch);
  EXPECT_EQ(twice.receive(300), std::nullopt);  // registered once: one copy
  EXPECT_EQ(never.receive(100), std::nullopt);
  EXPECT_TRUE(eventually([&] { return !sim->heartbeatAnswers().empty(); }));  // still answered
  qLinkRef usb = usbEntry()->id;
  qPacket* queued = qLink_GetPacket(usb);
  EXPECT_EQ(queued, nullptr);
  if (queued != nullptr) qPacket_Destroy(&queued);
  EXPECT_EQ(qLink_GetPacket(client), nullptr);  // the client link did not subscribe
}

// ---- bad input ---------------------------------------------------------------------------

TEST_F(SharedDevice, MalformedFramesAndVanishingClientsLeaveTheOthersServed) {
  share();
  {
    RawClient raw(port);
    raw.send({kAddress, 5});  // a length byte beyond the frame
    raw.send({});
    raw.send({kAddress});
    raw.send(Bytes(5000, 0xFF));
    Bytes packetThenGarbage = wire(kAddress, {kEcho, 0x41, 7, 1});
    packetThenGarbage.insert(packetThenGarbage.end(), {kAddress, 29, 1, 2});
    raw.send(packetThenGarbage);  // the whole packet is taken, the rest dropped
    EXPECT_EQ(raw.receive(), wire(kAddress, {kEcho, 0x41, 7, 1}));
    zstr_sendx(raw.socket, "one", "two", "three", nullptr);  // extra frames
    raw.send(wire(kAddress, full(kWrite, 0x80)));            // a write it never finishes
  }                                                          // and it is gone
  // Frames of random packets the device answers, with random bytes after them that
  // form no packet, at full rate; every packet is answered, the rest dropped.
  std::mt19937 random(7);
  RawClient fuzz(port);
  size_t requests = 0;
  for (int i = 0; i < 200; ++i) {
    Bytes frame;
    for (int n = static_cast<int>(random() % 3); n >= 0; --n) {
      Bytes data(1 + random() % 20);
      for (auto& b : data) b = static_cast<uint8_t>(random());
      data[0] = kEcho;
      if (data.size() > 1) data[1] = 0x41;  // a get: never a stream sample
      Bytes p = wire(kAddress, data);
      frame.insert(frame.end(), p.begin(), p.end());
      ++requests;
    }
    Bytes tail(random() % 40);
    for (auto& b : tail) b = static_cast<uint8_t>(random());
    if (tail.size() >= 2) tail[1] = static_cast<uint8_t>(29 + random() % 227);
    frame.insert(frame.end(), tail.begin(), tail.end());
    fuzz.send(frame);
  }
  size_t replies = 0;
  while (replies < requests && fuzz.receive().has_value()) ++replies;
  EXPECT_EQ(replies, requests);
  EXPECT_EQ(fuzz.receive(200), std::nullopt);
  RawClient after(port);
  const Bytes echo = wire(kAddress, {kEcho, 0x41, 8, 8});
  after.send(echo);
  EXPECT_EQ(after.receive(), echo);
  EXPECT_EQ(echoRound(client, 9, 3), "");
}

// ---- discovery ---------------------------------------------------------------------------

TEST_F(SharedDevice, LoopbackDiscoveryIsAnsweredOnlyOnceTheModelIsSet) {
  qLinkRef usb = qLink_CreateUSB(serial);
  ASSERT_NE(usb, 0u);
  qServer* server = qServer_Create(usb, 0, true);
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(qServer_Start(server), qErrNone);
  uint16 serverPort = 0;
  ASSERT_EQ(qServer_GetPort(server, &serverPort), qErrNone);
  uint32 serverInterface = 0;
  ASSERT_EQ(qServer_GetInterface(server, &serverInterface), qErrNone);
  EXPECT_EQ(serverInterface, loopbackAddress());
  vxtest::Collected unset;
  EXPECT_EQ(qDiscovery_EnumerateModules(QETHER, vxtest::CollectCandidate, &unset, 0), 0);
  ASSERT_EQ(qServer_SetModel(server, kModel), qErrNone);
  vxtest::Collected set;
  EXPECT_EQ(qDiscovery_EnumerateModules(QETHER, vxtest::CollectCandidate, &set, 0), 1);
  ASSERT_EQ(set.specs.size(), 1u);
  linkSpec expected;
  std::memset(&expected, 0, sizeof expected);
  expected.type = QETHER;
  expected.serialNumber = serial;
  expected.model = kModel;
  expected.ipAddress = loopbackAddress();
  expected.port = serverPort;
  EXPECT_EQ(std::memcmp(&set.specs[0], &expected, sizeof expected), 0);
  EXPECT_EQ(qServer_Destroy(&server), qErrNone);
  EXPECT_EQ(server, nullptr);
  qLink_Destroy(&usb);
}

// On the device host: a shared device whose server answers beacons on the pair, with
// or without its model; prints the server's port.
std::string serveOnDeviceHost(bool withModel) {
  uint32_t serial = uniqueSerial() ^ (withModel ? 0x00800000u : 0);
  auto sim = makeDevice(serial);
  if (sim == nullptr) return "no device";
  uint32 networkInterface = htonl(vxtest::NetHosts::Address(vxtest::NetHosts::kDevice));
  uint16 port = 0;
  qLinkRef client = 0, usb = 0;
  qServer* server = nullptr;
  if (withModel) {
    client = qLink_CreateServer(serial, &port, &networkInterface, false);
    if (client == 0) return "no server";
  } else {
    usb = qLink_CreateUSB(serial);
    server = qServer_Create(usb, networkInterface, false);
    if (server == nullptr || qServer_Start(server) != qErrNone) return "no server";
    qServer_GetPort(server, &port);
  }
  vxtest::NetHosts::Ready();
  vxtest::NetHosts::AwaitStop();
  if (server != nullptr) qServer_Destroy(&server);
  if (usb != 0) qLink_Destroy(&usb);
  if (client != 0) qLink_Destroy(&client);
  return std::to_string(serial) + " " + std::to_string(port);
}

std::string discoverFromToolHost() {
  vxtest::Collected found;
  uint32 tool = htonl(vxtest::NetHosts::Address(vxtest::NetHosts::kTool));
  qDiscovery_EnumerateModules(QETHER, vxtest::CollectCandidate, &found, tool);
  std::string out;
  for (const linkSpec& s : found.specs)
    out += std::to_string(s.type) + " " + std::to_string(s.serialNumber) + " " + std::to_string(s.model) +
           " " + std::to_string(ntohl(s.ipAddress)) + " " + std::to_string(s.port) + "\n";
  return out;
}

TEST(SharingServerBeacon, AnsweredAcrossTheHostsOnlyWithAModel) {
  vxtest::NetHosts hosts;
  VX_REQUIRE_NETHOSTS(hosts);
  for (bool withModel : {false, true}) {
    vxtest::SideProcess device =
        hosts.Start(vxtest::NetHosts::kDevice, [withModel] { return serveOnDeviceHost(withModel); });
    ASSERT_TRUE(device.WaitReady(20000)) << device.Stop().out;
    vxtest::SideResult tool = hosts.Run(vxtest::NetHosts::kTool, discoverFromToolHost);
    vxtest::SideResult served = device.Stop();
    std::istringstream identity(served.out);
    uint32_t serial = 0, port = 0;
    identity >> serial >> port;
    ASSERT_NE(port, 0u) << served.out;
    if (!withModel) {
      EXPECT_EQ(tool.out, "");
    } else {
      EXPECT_EQ(tool.out, "4 " + std::to_string(serial) + " " + std::to_string(kModel) + " " +
                              std::to_string(vxtest::NetHosts::Address(vxtest::NetHosts::kDevice)) + " " +
                              std::to_string(port) + "\n");
    }
  }
}

// ---- links through the server --------------------------------------------------------------

TEST_F(SharedDevice, CreateServerWithoutItsPointersOpensNothing) {
  uint16 p = 0;
  uint32 i = 0;
  EXPECT_EQ(qLink_CreateServer(serial, nullptr, &i, true), 0u);
  EXPECT_EQ(qLink_CreateServer(serial, &p, nullptr, true), 0u);
  EXPECT_EQ(usbEntry(), nullptr);
  EXPECT_EQ(sim->magicCount(), 0u);
}

TEST_F(SharedDevice, ADeviceThatNeverAnswersThroughTheServerClosesBothLinks) {
  // The USB link's own handshake is answered, the five requests through the server not.
  std::vector<Bytes> script = vxsim::answeredAtRequest(6, {}, vxsim::repeatedAnswer({kAddress, 0}, 6));
  script.insert(script.end(), 5, Bytes{});
  sim->scriptMagicAnswers(script);
  uint16 p = 0;
  uint32 i = 0;
  size_t clientsBefore = _clientCount;
  EXPECT_EQ(qLink_CreateServer(serial, &p, &i, true), 0u);
  // The six of the USB link's handshake, then the tries through the server, which
  // reach the device as fast as its worker gives up on each (2 s).
  EXPECT_GE(sim->magicCount(), 8u);
  EXPECT_TRUE(receivedWith(3).empty());  // no module address, so no model request
  EXPECT_EQ(usbEntry(), nullptr);
  EXPECT_EQ(sLookupEntryByTrident(loopbackAddress(), p, static_cast<uint32>(clientsBefore)), nullptr);
}

struct ProcessCounts {
  size_t threads = 0;
  size_t descriptors = 0;
  bool operator==(const ProcessCounts&) const = default;
};

ProcessCounts processCounts() { return {vxtest::ThreadCount(), vxtest::OpenDescriptorCount()}; }

// The thread and descriptor counts once they have held still for a while: sockets close in the
// messaging library's own threads, later on a busy machine. Bounded: the last reading if they
// never settle.
ProcessCounts settledCounts() {
  constexpr auto kStill = std::chrono::milliseconds(500);
  constexpr auto kBound = std::chrono::seconds(20);
  const auto end = std::chrono::steady_clock::now() + kBound;
  ProcessCounts last = processCounts();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const ProcessCounts now = processCounts();
    if (!(now == last)) {
      last = now;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= kStill) {
      break;
    }
  }
  return last;
}

TEST_F(SharedDevice, ClosingTheClientLinkClosesTheUSBLinkAndItsServer) {
  zsys_init();  // the messaging library's own threads live for the process
  { RawClient warm(1); }
  const ProcessCounts settled = settledCounts();  // the warm-up socket closes in the background
  const size_t threads = settled.threads;
  const size_t descriptors = settled.descriptors;
  share();
  qLinkEntry* usb = usbEntry();
  ASSERT_NE(usb, nullptr);
  EXPECT_NE(usb->server, nullptr);
  EXPECT_EQ(qLink_CreateUSB(serial), 0u);  // a shared device is reached through a server only
  EXPECT_EQ(usb->useCount, 1);
  qLinkRef usbId = usb->id;
  EXPECT_GT(vxtest::ThreadCount(), threads);
  qLink_Destroy(&client);
  EXPECT_EQ(usbEntry(), nullptr);
  EXPECT_EQ(qLink_GetStatus(usbId), kLinkStatusNoStream);
  // Sockets close in the messaging library's own threads, a moment later.
  EXPECT_TRUE(eventually([&] { return vxtest::ThreadCount() == threads; }, kClosedMs))
      << vxtest::ThreadCount() << " threads, " << threads << " before";
  EXPECT_TRUE(eventually([&] { return vxtest::OpenDescriptorCount() == descriptors; }, kClosedMs))
      << vxtest::OpenDescriptorCount() << " descriptors, " << descriptors << " before";
}

TEST_F(SharedDevice, CreateClientReuseRules) {
  share();
  EXPECT_EQ(qLink_CreateClient(loopbackAddress(), port, 0x7FFFFFFF), 0u);
  EXPECT_EQ(qLink_CreateClient(loopbackAddress(), port, client), client);
  EXPECT_EQ(sLookupEntryByID(client)->useCount, 2);
  qLinkRef again = client;
  qLink_Destroy(&again);
  qLinkRef first = qLink_CreateClient(loopbackAddress(), port, 0);
  qLinkRef second = qLink_CreateClient(loopbackAddress(), port, 0);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);
  EXPECT_NE(first, client);
  EXPECT_NE(sLookupEntryByID(first)->link->stream, sLookupEntryByID(second)->link->stream);
  EXPECT_EQ(sLookupEntryByID(first)->type, QETHER);
  EXPECT_EQ(echoRound(first, 0x10, 2), "");
  EXPECT_EQ(echoRound(second, 0x20, 2), "");
  qLink_Destroy(&first);
  qLink_Destroy(&second);
  EXPECT_EQ(echoRound(client, 0x30, 2), "");
}

TEST_F(SharedDevice, AClientLinkResetsAgainstItsServerAndStopsWhenTheServerHasGone) {
  share();
  qLinkRef other = qLink_CreateClient(loopbackAddress(), port, 0);
  ASSERT_NE(other, 0u);
  EXPECT_EQ(qLink_Reset(other), qErrNone);
  EXPECT_EQ(echoRound(other, 0x40, 2), "");
  qLink_Destroy(&client);  // the last use of the USB link: the server goes
  ASSERT_EQ(usbEntry(), nullptr);
  EXPECT_EQ(qLink_Reset(other), qErrConnection);
  EXPECT_NE(qLink_GetStatus(other), kLinkStatusRunning);
  qLink_Destroy(&other);
}

// ---- faults: late replies, long writes, signals, resets, reconnects, floods --------------

TEST_F(SharedDevice, AfterOneLateReplyEveryRequestGetsItsOwnReply) {
  share();
  RawClient slow(port), mine(port);
  const Bytes late = wire(kAddress, {kLate, 0x01, 0, 9});
  slow.send(wire(kAddress, {kLate, 0x41, 0}));
  // Later than the worker used to wait, sooner than a client waits.
  std::thread answer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    sim->send(SimPacket{kAddress, {kLate, 0x01, 0, 9}});
  });
  answer.join();
  // Every request from here on comes after the late reply.
  pid_t child = startChild(port, "RawEchoes", 0xC2);
  ASSERT_GT(child, 0);
  EXPECT_EQ(rawEchoRound(mine, 0xA2, kLateRounds), "");
  EXPECT_EQ(slow.receive(5000), late);
  EXPECT_EQ(waitChild(child), 0) << "the other process's client saw other replies";
  EXPECT_EQ(slow.receive(200), std::nullopt);
}

TEST_F(SharedDevice, AWriteOfMoreThan128PacketsArrivesWholeAndIsAcknowledged) {
  share();
  RawClient writer(port);
  constexpr int kPackets = 130;
  std::vector<Bytes> packets;
  for (int i = 0; i < kPackets - 1; ++i)
    packets.push_back(wire(kAddress, full(kWrite, static_cast<uint8_t>(0x80 | (i & 0x7F)))));
  packets.push_back(wire(kAddress, {kWrite, 0x81, 0, 1, 2, (kPackets - 1) & 0x7F}));
  for (const Bytes& p : packets) writer.send(p);
  EXPECT_EQ(writer.receive(), (wire(kAddress, {kWrite, 0x81, 0})));
  std::vector<SimPacket> got = receivedWith(kWrite);
  ASSERT_EQ(got.size(), packets.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].wire(), packets[i]) << i;
  pid_t child = startChild(port, "RawEchoes", 0xC3);  // and the server goes on serving
  ASSERT_GT(child, 0);
  EXPECT_EQ(rawEchoRound(writer, 0xA3, 20), "");
  EXPECT_EQ(waitChild(child), 0);
}

void sIgnoreSignal(int) {}

// Sends count signals to every thread of the process but the caller's.
void signalEveryThread(int signal, int count) {
  const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
  for (int round = 0; round < count; ++round) {
    DIR* tasks = opendir("/proc/self/task");
    ASSERT_NE(tasks, nullptr);
    while (dirent* task = readdir(tasks)) {
      pid_t tid = static_cast<pid_t>(std::atoi(task->d_name));
      if (tid > 0 && tid != self) syscall(SYS_tgkill, getpid(), tid, signal);
    }
    closedir(tasks);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST_F(SharedDevice, AServerAndAClientStreamSurviveSignalsOnEveryThread) {
  share();
  RawClient raw(port);
  EXPECT_EQ(rawEchoRound(raw, 0xA4, 2), "");
  struct sigaction handler {};
  handler.sa_handler = sIgnoreSignal;  // no SA_RESTART: waits are interrupted
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR1, &handler, &before), 0);
  signalEveryThread(SIGUSR1, 50);
  EXPECT_EQ(echoRound(client, 0xA5, 5), "");  // the client stream's relay still runs
  EXPECT_EQ(rawEchoRound(raw, 0xA6, 5), "");  // and the broker
  pid_t child = startChild(port, "RawEchoes", 0xC4);
  ASSERT_GT(child, 0);
  EXPECT_EQ(waitChild(child), 0);
  sigaction(SIGUSR1, &before, nullptr);
}

const Bytes kEnable = wire(kAddress, {kStream, 0x81, 0, 0, 0, 0, 1});
const SimPacket kSample = {kAddress, {0x40, 0x01, 0x40, 1, 2}};

// Sends a sample and a heartbeat until got reports it, a bounded number of times.
bool samplesFlow(DeviceSimulator& sim, const std::function<bool()>& got) {
  for (int i = 0; i < 50; ++i) {
    sim.send(kSample);
    sim.sendHeartbeat(0);
    if (got()) return true;
  }
  return false;
}

TEST_F(SharedDevice, AfterAResetOfTheUSBLinkSubscribersGetSamplesAndRequestsReplies) {
  share();
  RawClient subscriber(port);
  subscriber.send(kEnable);
  ASSERT_TRUE(subscriber.receive().has_value());
  ASSERT_EQ(qLink_Reset(usbEntry()->id), qErrNone);
  EXPECT_TRUE(samplesFlow(*sim, [&] { return subscriber.receive(200) == kSample.wire(); }));
  RawClient other(port);
  EXPECT_EQ(rawEchoRound(other, 0xA7, 5), "");
  EXPECT_EQ(echoRound(client, 0xA8, 5), "");
}

TEST_F(SharedDevice, AClientCutAndReconnectedGetsItsSamplesAgain) {
  share();
  // A raw client with a routing identity of its own, as the client stream sets one, and a
  // client link over the client stream itself.
  vxtest::CutProxy proxy(port);
  ASSERT_NE(proxy.port(), 0);
  RawClient raw(proxy.port(), "raw-client-1");
  qLinkRef link = qLink_CreateClient(loopbackAddress(), proxy.port(), 0);
  ASSERT_NE(link, 0u);
  raw.send(kEnable);
  ASSERT_TRUE(raw.receive().has_value());
  ASSERT_TRUE(ask(link, {kStream, 0x81, 0, 0, 0, 0, 1}).has_value());
  // Stream packets reach a link's owner through a filter of its own (the counter outlives
  // a link that a failed assertion leaves open).
  static std::atomic<int> samples{0};
  auto countSample = [](const qPacket* p, void* ref) -> uint8 {
    if (!(vxsim::toSim(p) == kSample)) return 0;
    ++*static_cast<std::atomic<int>*>(ref);
    return 1;
  };
  ASSERT_EQ(qLink_AddPacketFilter(link, countSample, &samples), qErrNone);
  auto linkGotSample = [&] {
    const int before = samples;
    return eventually([&] { return samples > before; }, 200);
  };
  ASSERT_TRUE(samplesFlow(*sim, [&] { return raw.receive(200) == kSample.wire(); }));
  ASSERT_TRUE(samplesFlow(*sim, linkGotSample));
  proxy.cut(true);
  // Samples meanwhile find nobody.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  sim->send(kSample);
  sim->sendHeartbeat(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  proxy.accept();
  EXPECT_TRUE(samplesFlow(*sim, [&] { return raw.receive(200) == kSample.wire(); }));
  EXPECT_TRUE(samplesFlow(*sim, linkGotSample));
  qLink_Destroy(&link);
}

TEST_F(SharedDevice, WithOneClientFloodingAnotherIsAnsweredWithinASecond) {
  share();
  RawClient flood(port);
  // Two seconds of slow requests, then more than one client may have waiting.
  constexpr int kFlood = 1200;
  constexpr int kSlow = 100;
  for (int frame = 0; frame < kFlood / 10; ++frame) {
    Bytes many;
    for (int i = 0; i < 10; ++i) {
      const uint8_t command = frame * 10 + i < kSlow ? kSlowEcho : kEcho;
      Bytes p = wire(kAddress, {command, 0x41, 0, static_cast<uint8_t>(frame), static_cast<uint8_t>(i)});
      many.insert(many.end(), p.begin(), p.end());
    }
    flood.send(many);
  }
  ASSERT_TRUE(sim->waitFor([](const std::vector<SimPacket>& r) { return !r.empty(); }, kReplyMs));
  pid_t child = startChild(port, "AnsweredWithinASecond", 0xC5);
  ASSERT_GT(child, 0);
  EXPECT_EQ(waitChild(child), 0) << "the other client waited behind the flood";
  // Every flood request is answered: by the device, or refused as busy.
  int echoes = 0, busy = 0;
  for (int i = 0; i < kFlood; ++i) {
    std::optional<Bytes> reply = flood.receive(10000);
    if (!reply) break;
    if (reply->size() == 6 && (*reply)[2] == kEcho && (*reply)[3] == 0x01 && (*reply)[4] == 0x80 &&
        (*reply)[5] == qErrBusy)
      ++busy;
    else if (reply->size() == 7 && ((*reply)[2] == kSlowEcho || (*reply)[2] == kEcho))
      ++echoes;
  }
  EXPECT_EQ(echoes + busy, kFlood);
  EXPECT_GT(busy, 0);
  EXPECT_EQ(rawEchoRound(flood, 0xA9, 2), "");
}

}  // namespace
