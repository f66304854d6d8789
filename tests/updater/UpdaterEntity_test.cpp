// The firmware loader protocol: its encodings and reply judgements by table, and its
// exchanges against the simulated loader over TCP on loopback.
#include "UpdaterEntity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include "ModuleFixtures.h"
#include "SimLoader.h"

using namespace loader;
using vxsim::Bytes;
using vxsim::SimLoader;
using Fault = vxsim::SimLoader::Fault;
using Step = vxsim::SimLoader::Step;

namespace {

// Copies only the bytes in use, so whatever lies beyond the length in the fixed buffer does not
// affect a comparison.
Bytes bytesOf(const Request& r) { return Bytes(r.bytes, r.bytes + r.length); }

TEST(LoaderEncoding, RequestsCarryTheirOptionAndArguments) {
  // The bytes after the first three are zero; the cut row still sees how many were taken, since
  // the lengths must agree.
  const uint8 chunk[30] = {1, 2, 3};
  const uint8 address[4] = {0x12, 0x34, 0x56, 0x78};
  struct Row {
    const char* name;
    Request request;
    Bytes expected;
  } rows[] = {
      {"init", EncodeInit(), {0}},
      {"data", EncodeData(chunk, 3), {1, 1, 2, 3}},
      {"data cut to 26", EncodeData(chunk, 30),
       [&] {
         // The option byte and 26 of the 30 bytes. With the command byte in front, such a packet
         // is 28 bytes long.
         Bytes b{1};
         b.insert(b.end(), chunk, chunk + 26);
         return b;
       }()},
      {"load", EncodeLoad(), {2}},
      {"prepare", EncodePrepare(0x05, address), {3, 5, 0x12, 0x34, 0x56, 0x78}},
      {"sum", EncodeSum(), {4}},
      {"write", EncodeWrite(0x1234), {5, 0x12, 0x34}},
      {"write keeps the low 16 bits", EncodeWrite(0x10040), {5, 0x00, 0x40}},
      {"reboot", EncodeReboot(), {6}},
  };
  // Numbers go out high byte first. For the write length, 0x10040 keeps its low 16 bits, 0x0040,
  // and is sent as 00 40.
  for (const Row& row : rows) EXPECT_EQ(bytesOf(row.request), row.expected) << row.name;
}

TEST(LoaderJudgement, InitNeedsSixBytes) {
  const uint8 five[] = {95, 0, 1, 2, 3};
  // Bytes 2 to 5 are the load base, high byte first: 20 00 10 00 is 0x20001000. The five-byte
  // reply lacks the last of them and is refused.
  const uint8 six[] = {95, 0, 0x20, 0, 0x10, 0};
  EXPECT_EQ(JudgeInit(five, 5).result, qErrPacket);
  const InitJudgement ok = JudgeInit(six, 6);
  EXPECT_EQ(ok.result, qErrNone);
  EXPECT_EQ(ok.loadBase, 0x20001000u);
}

TEST(LoaderJudgement, StatusRepliesAreReadOnlyAsFarAsTheyGo) {
  // One reply is put to three judges. Byte 2 is the status, with 0 for success, and the value
  // follows from byte 3, high byte first. Prepare needs two value bytes, sum needs four, write
  // none. A non-zero status is reported as a refusal even when the value is missing, as in {95, 7,
  // 1}. Without a status byte, write answers qErrInvalidOption where the others answer qErrPacket.
  struct Row {
    Bytes reply;
    qErr prepare;
    uint16 blockSize;
    qErr sum;  // against the host sum 0x01020304
    qErr write;
  } rows[] = {
      {{95, 7}, qErrPacket, 0, qErrPacket, qErrInvalidOption},
      {{95, 7, 0}, qErrPacket, 0, qErrPacket, qErrNone},
      {{95, 7, 1}, qErrInvalidOption, 0, qErrInvalidOption, qErrInvalidOption},
      {{95, 7, 0, 0x01}, qErrPacket, 0, qErrPacket, qErrNone},
      {{95, 7, 0, 0x01, 0x00}, qErrNone, 0x100, qErrPacket, qErrNone},
      {{95, 7, 0, 0x01, 0x02, 0x03, 0x04}, qErrNone, 0x102, qErrNone, qErrNone},
      {{95, 7, 0, 0x01, 0x02, 0x03, 0x05}, qErrNone, 0x102, qErrInvalidOption, qErrNone},
      {{95, 7, 2, 0x01, 0x02, 0x03, 0x04}, qErrInvalidOption, 0, qErrInvalidOption, qErrInvalidOption},
  };
  for (const Row& row : rows) {
    const uint8 n = static_cast<uint8>(row.reply.size());
    const PrepareJudgement p = JudgePrepare(row.reply.data(), n);
    EXPECT_EQ(p.result, row.prepare) << n;
    // The block size only has a meaning after success, so the zeros in the failing rows are not
    // compared.
    if (p.result == qErrNone) {
      EXPECT_EQ(p.blockSize, row.blockSize) << n;
    }
    // The device's sum must equal the host's: 01 02 03 04 matches 0x01020304, while the row ending
    // in 05 is a well-formed reply with the wrong value.
    EXPECT_EQ(JudgeSum(row.reply.data(), n, 0x01020304).result, row.sum) << n;
    EXPECT_EQ(JudgeWrite(row.reply.data(), n), row.write) << n;
  }
}

TEST(LoaderJudgement, DataCountMustEqualTheChunk) {
  const uint8 noCount[] = {95, 1};
  const uint8 same[] = {95, 1, 26};
  const uint8 other[] = {95, 1, 25};
  EXPECT_FALSE(JudgeData(noCount, 2, 26).accepted);
  // -1 stands for a reply without a count byte, which keeps it apart from a real count of 0.
  EXPECT_EQ(JudgeData(noCount, 2, 26).count, -1);
  EXPECT_TRUE(JudgeData(same, 3, 26).accepted);
  EXPECT_FALSE(JudgeData(other, 3, 26).accepted);
  // The sum continues from the value passed in and wraps at 32 bits: 0xFFFFFFFF + 122 gives 121.
  EXPECT_EQ(ByteSum(0xFFFFFFFF, same, 3), 0xFFFFFFFFu + 95 + 1 + 26);
}

// Records what the protocol shows.
struct RecordingDisplay : UpdaterDisplayInterface {
  void display_progress(bool show) override { events.push_back(show ? "show" : "hide"); }
  void update_progress(double fraction, const char*) override { fractions.push_back(fraction); }
  void update_spinner(bool active, const char*) override { events.push_back(active ? "spin" : "stop"); }
  void info_message(const char* text) override { events.push_back(text); }
  void error_message(const char* text) override { events.push_back(text); }
  // Progress bar, spinner and messages share one list, so tests can check their order relative to
  // each other. Fractions are kept apart because they are compared as numbers.
  std::vector<std::string> events;
  std::vector<double> fractions;
};

// Each byte is 7 more than the one before, modulo 256: seed 3 gives 3, 10, 17. As 7 is odd, 256
// neighbouring bytes all differ, so a lost, doubled or swapped chunk shows up when images are
// compared.
Bytes pattern(size_t n, uint8 seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8>(seed + i * 7);
  return b;
}

// A payload as a VRAX block holds it: four address bytes, then the image.
Bytes blockPayload(uint32 address, const Bytes& image) {
  // High byte first, so 0x8000 becomes 00 00 80 00.
  Bytes b{static_cast<uint8>(address >> 24), static_cast<uint8>(address >> 16),
          static_cast<uint8>(address >> 8), static_cast<uint8>(address)};
  b.insert(b.end(), image.begin(), image.end());
  return b;
}

// Connects an updater entity through a real module connection to a simulated device with a loader.
// Tests set faults on the loader, call the entity's steps, and then compare the codes returned
// with what the simulator received and stored.
class LoaderExchange : public ::testing::Test {
 protected:
  LoaderExchange() : device(vxsim::Transport::Tcp), sim(device.sim), loader(device.sim) {}

  void SetUp() override {
    // Starts as an error, so the check below also fails if the connection helper does not set it.
    qErr rc = qErrUnknown;
    module = vxsim::connectedModule(device.spec(), 2, &rc);
    ASSERT_EQ(rc, qErrNone);
    // The fixture keeps ownership of the module and passes a plain pointer. The last argument is
    // the one that turns off waiting after a reboot; it is false here.
    entity.init(module.get(), 0, true, false);
  }

  // The data packets' payload sizes the simulator received, in order.
  std::vector<size_t> dataSizes() const {
    std::vector<size_t> sizes;
    for (const Bytes& d : vxsim::requestsTo(sim, 2, cmdUPGRADE))
      if (d.size() >= 2 && d[1] == val_UPGRADE_DATA) sizes.push_back(d.size() - 2);
    // Two bytes are taken off for the command and the option, leaving the number of image bytes in
    // the packet.
    return sizes;
  }
  std::vector<Bytes> writes() const {
    std::vector<Bytes> out;
    for (const Bytes& d : vxsim::requestsTo(sim, 2, cmdUPGRADE))
      if (d.size() >= 2 && d[1] == val_UPGRADE_WRITE) out.push_back(d);
    return out;
  }

  // The order of these members matters: sim and loader are built from device, so it must come
  // first. Destruction runs backwards, so the entity and the module go before the simulator they
  // talk to.
  vxsim::SimDevice device;
  vxsim::DeviceSimulator& sim;
  SimLoader loader;
  std::unique_ptr<Quendrix::Vexilonix::Module> module;
  UpdaterEntity entity;
  RecordingDisplay display;
};

TEST_F(LoaderExchange, LoaderStageLeavesTheLoaderImageOnTheDevice) {
  const Bytes payload = blockPayload(0x10000000, pattern(100, 3));
  uint16 size = 0;
  // The order of a loader stage: init, prepare, transfer, start.
  ASSERT_EQ(entity.LoaderInit(), qErrNone);
  ASSERT_EQ(entity.TransferPrepare(payload.data(), payload.size(), 1, size), qErrNone);
  ASSERT_EQ(entity.LoaderTransfer(payload.data(), payload.size()), qErrNone);
  ASSERT_EQ(entity.LoaderStart(), qErrNone);
  // The four address bytes choose where the image goes and are not part of it, hence the + 4.
  EXPECT_EQ(loader.loaderImages().at(0x10000000), Bytes(payload.begin() + 4, payload.end()));
  // 100 image bytes make three full chunks of 26 and a rest of 22; the address bytes are not sent
  // as data.
  EXPECT_EQ(dataSizes(), (std::vector<size_t>{26, 26, 26, 22}));
  EXPECT_TRUE(writes().empty());
  const auto prepares = vxsim::requestsTo(sim, 2, cmdUPGRADE);
  // Request 0 is init, request 1 is prepare. It carries the 1 passed to TransferPrepare and then
  // the address 0x10000000.
  EXPECT_EQ(prepares[1], (Bytes{95, 3, 1, 0x10, 0, 0, 0}));
}

TEST_F(LoaderExchange, FirmwareGoesInPiecesOfTheDeviceBlockSize) {
  loader.setBlockSize(64);
  const Bytes payload = blockPayload(0x8000, pattern(100, 9));
  uint16 size = 0;
  ASSERT_EQ(entity.TransferPrepare(payload.data(), payload.size(), 0, size), qErrNone);
  EXPECT_EQ(size, 64);
  ASSERT_EQ(entity.FirmwareTransfer(payload.data(), payload.size(), size, display), qErrNone);
  // The image is cut into blocks of 64 and 36 bytes, and each block separately into chunks: 26 +
  // 26 + 12 and 26 + 10. No chunk spans two blocks.
  EXPECT_EQ(dataSizes(), (std::vector<size_t>{26, 26, 12, 26, 10}));
  EXPECT_EQ(writes(), (std::vector<Bytes>{{95, 5, 0, 64}, {95, 5, 0, 36}}));
  EXPECT_EQ(loader.firmware().at(0x8000), Bytes(payload.begin() + 4, payload.end()));
  // One sum check for each block, not one for the whole image.
  EXPECT_EQ(loader.counts().sum, 2);
  ASSERT_EQ(display.fractions.size(), 2u);
  // The address bytes count on both sides: after the first block 4 + 64 = 68 of 104 payload bytes
  // are done, and the last block ends exactly at 1.0.
  EXPECT_DOUBLE_EQ(display.fractions[0], 68.0 / 104);
  EXPECT_DOUBLE_EQ(display.fractions[1], 1.0);
  EXPECT_EQ(display.events.front(), "show");
  EXPECT_EQ(display.events.back(), "hide");
}

TEST_F(LoaderExchange, AnAddressOnlyBlockSendsNothing) {
  const Bytes payload = blockPayload(0x8000, {});
  // The block size is 0 here, yet this succeeds: with no image bytes to cut there is nothing to
  // divide into blocks. The progress bar is still opened and closed.
  ASSERT_EQ(entity.FirmwareTransfer(payload.data(), payload.size(), 0, display), qErrNone);
  EXPECT_TRUE(dataSizes().empty());
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(display.events, (std::vector<std::string>{"show", "hide"}));
}

TEST_F(LoaderExchange, BulkFormSendsEachPieceAsOneSet) {
  loader.setBlockSize(1000);
  // The replaced reply and the declared parameter must be in place before the two support checks,
  // and those must run before the transfer, which chooses its form by their outcome.
  device.module.replaceNextReply(0x49, {{0x49, 0x01, 95, 10, 0, 0}});
  device.module.declare(45, vxsim::SimModule::Kind::U32, 0x80000001, false);
  ASSERT_EQ(entity.CheckUEIDataSupport(), qErrNone);
  ASSERT_TRUE(entity.usesUEIData());
  ASSERT_EQ(entity.CheckPooledPacketsSupport(), qErrNone);
  const Bytes payload = blockPayload(0x4000, pattern(2500, 1));
  uint16 size = 0;
  ASSERT_EQ(entity.TransferPrepare(payload.data(), payload.size(), 0, size), qErrNone);
  ASSERT_EQ(entity.FirmwareTransfer(payload.data(), payload.size(), size, display), qErrNone);
  EXPECT_EQ(loader.firmware().at(0x4000), Bytes(payload.begin() + 4, payload.end()));
  // 2500 bytes in blocks of 1000 make three sets (1000, 1000, 500), and no ordinary data packet is
  // sent beside them.
  EXPECT_EQ(loader.counts().dataUei, 3);
  EXPECT_EQ(loader.counts().data, 0);
}

TEST_F(LoaderExchange, ACountMismatchIsResentAndCountedOnce) {
  loader.fault(Step::Data, Fault::Miscount, 2, 1);
  const Bytes payload = blockPayload(0x8000, pattern(60, 5));
  uint16 size = 0;
  ASSERT_EQ(entity.TransferPrepare(payload.data(), payload.size(), 0, size), qErrNone);
  ASSERT_EQ(entity.FirmwareTransfer(payload.data(), payload.size(), size, display), qErrNone);
  EXPECT_EQ(loader.counts().resentChunks, 2);
  // A resent chunk may enter neither the image nor the host's sum twice, otherwise this comparison
  // or the sum check inside the transfer would fail.
  EXPECT_EQ(loader.firmware().at(0x8000), Bytes(payload.begin() + 4, payload.end()));
}

TEST_F(LoaderExchange, FailuresOfEachStepEndWithTheirCode) {
  const Bytes payload = blockPayload(0x8000, pattern(60, 5));
  struct Row {
    const char* name;
    Step step;
    Fault fault;
    qErr transfer;  // FirmwareTransfer's result
  } rows[] = {
      {"endless miscount", Step::Data, Fault::Miscount, qErrPacket},
      {"data short", Step::Data, Fault::Short, qErrPacket},
      {"data silent", Step::Data, Fault::Silent, qErrPacket},
      {"sum wrong", Step::Sum, Fault::WrongSum, qErrInvalidOption},
      {"sum refused", Step::Sum, Fault::Refuse, qErrInvalidOption},
      {"sum short", Step::Sum, Fault::Short, qErrPacket},
      {"write refused", Step::Write, Fault::Refuse, qErrInvalidOption},
      {"write short", Step::Write, Fault::Short, qErrInvalidOption},
  };
  for (const Row& row : rows) {
    uint16 size = 0;
    // Every row needs its own prepare: the row before it ended in the middle of a transfer.
    ASSERT_EQ(entity.TransferPrepare(payload.data(), payload.size(), 0, size), qErrNone) << row.name;
    // Without a count the fault stays on, so resending cannot get past it; the count of 0 after
    // the check removes it before the next row.
    loader.fault(row.step, row.fault);
    EXPECT_EQ(entity.FirmwareTransfer(payload.data(), payload.size(), size, display), row.transfer)
        << row.name;
    loader.fault(row.step, row.fault, 0);
  }
}

TEST_F(LoaderExchange, AnEndlessMiscountGivesUp) {
  loader.fault(Step::Data, Fault::Miscount);
  const Bytes payload = blockPayload(0x8000, pattern(60, 5));
  // The block size is passed in directly, so no prepare is needed to reach the data step.
  EXPECT_EQ(entity.FirmwareTransfer(payload.data(), payload.size(), 256, display), qErrPacket);
  // The first chunk is sent once and then kDataResends more times. It is never accepted, so no
  // later chunk and no write follows.
  EXPECT_EQ(loader.counts().data, kDataResends + 1);
  EXPECT_TRUE(writes().empty());
}

TEST_F(LoaderExchange, PrepareRefusalsAndBlockSizeZero) {
  const Bytes payload = blockPayload(0x8000, pattern(60, 5));
  // 7 is a marker: the check after the two failed prepares shows that they leave the caller's
  // value alone.
  uint16 size = 7;
  loader.fault(Step::Prepare, Fault::Refuse, 1);
  EXPECT_EQ(entity.TransferPrepare(payload.data(), payload.size(), 0, size), qErrInvalidOption);
  loader.fault(Step::Prepare, Fault::Short, 1);
  EXPECT_EQ(entity.TransferPrepare(payload.data(), payload.size(), 0, size), qErrPacket);
  EXPECT_EQ(size, 7);
  loader.fault(Step::Prepare, Fault::ZeroBlock, 1);
  ASSERT_EQ(entity.TransferPrepare(payload.data(), payload.size(), 0, size), qErrNone);
  EXPECT_EQ(size, 0);
  // Prepare passes a block size of 0 through as a success. The transfer has to refuse it, since
  // pieces of zero bytes would make no progress, and it does so before sending data.
  EXPECT_EQ(entity.FirmwareTransfer(payload.data(), payload.size(), size, display), qErrSize);
  EXPECT_TRUE(dataSizes().empty());
}

TEST_F(LoaderExchange, InitFailures) {
  loader.fault(Step::Init, Fault::Short, 1);
  EXPECT_EQ(entity.LoaderInit(), qErrPacket);
  loader.fault(Step::Init, Fault::Silent, 1);
  EXPECT_EQ(entity.LoaderInit(), qErrTimeout);
  // Both faults were good for one reply only, so this shows that a failed init can simply be
  // repeated on the same connection.
  EXPECT_EQ(entity.LoaderInit(), qErrNone);
}

TEST_F(LoaderExchange, AnUnansweredLoadReconnectsOnceThenTimesOut) {
  loader.fault(Step::Load, Fault::Silent);
  // The loader stays silent on the new connection too, so the single reconnect does not help and
  // the timeout is returned.
  EXPECT_EQ(entity.LoaderStart(), qErrTimeout);
  EXPECT_TRUE(module->isConnected());  // the reconnect made a new connection
}

// A loader that answers LOAD only once the host has connected again, as a device that
// re-enumerates when its loader starts: the reply comes with the new connection's first
// link requests.
TEST_F(LoaderExchange, AnUnansweredLoadIsAnsweredAfterTheReconnect) {
  loader.fault(Step::Load, Fault::Silent);
  // Two packets for device 2 in one answer: an empty one, then the reply to LOAD.
  const Bytes answerThenLoad = vxsim::concatWire({{2, {}}, {2, {cmdUPGRADE, val_UPGRADE_LOAD}}});
  // Eight copies, so the reply is still at hand if the host repeats its link request while
  // reconnecting.
  sim.scriptMagicAnswers(std::vector<Bytes>(8, answerThenLoad));
  EXPECT_EQ(entity.LoaderStart(), qErrNone);
  EXPECT_TRUE(module->isConnected());
  EXPECT_EQ(loader.counts().load, 1);  // LOAD is not sent again
}

using Clock = std::chrono::steady_clock;

TEST_F(LoaderExchange, TheRebootWaitEndsWhenTheDeviceLeaves) {
  for (SimLoader::Drop drop : {SimLoader::Drop::Reset, SimLoader::Drop::Graceful}) {
    // The first round ends with the device gone, so the second has to connect again before it can
    // ask for a reboot.
    if (!module->isConnected()) {
      module->disconnect();
      ASSERT_EQ(module->reconnect(), qErrNone);
    }
    loader.setDrop(drop);
    loader.setRebootAbsenceMs(3000);
    // Cleared so that the last event checked below belongs to this round.
    display.events.clear();
    const auto start = Clock::now();
    EXPECT_EQ(entity.LoaderReboot(display), qErrNone);
    // Finishing under the limit shows that the wait noticed the lost connection and did not merely
    // run out.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(kRebootWaitMs));
    ASSERT_FALSE(display.events.empty());
    EXPECT_EQ(display.events.back(), "stop");
    // The simulator must be back before the next round connects, or that reconnect would fail.
    ASSERT_TRUE(loader.waitRebooted(10000));
  }
}

TEST_F(LoaderExchange, TheRebootWaitIsOneRoundWithoutWaiting) {
  // Sets the entity up again with waiting turned off, the last argument being true.
  entity.init(module.get(), 0, true, true);
  loader.fault(Step::Reboot, Fault::Silent);  // the device stays
  // Success although the device never left: without waiting, its departure is not required. The
  // same silence ends in qErrTimeout when waiting is on.
  EXPECT_EQ(entity.LoaderReboot(display), qErrNone);
  EXPECT_EQ(display.events, (std::vector<std::string>{"spin", "stop"}));
}

TEST(LoaderWithoutModule, EveryRequestIsRefused) {
  // init is not called, so the entity has no module; each request must report that rather than use
  // a null pointer.
  UpdaterEntity entity;
  uint16 size = 0;
  const uint8 block[8] = {};
  RecordingDisplay display;
  EXPECT_EQ(entity.LoaderInit(), qErrResource);
  EXPECT_EQ(entity.TransferPrepare(block, 8, 0, size), qErrResource);
  EXPECT_EQ(entity.FirmwareWrite(4), qErrResource);
  EXPECT_EQ(entity.LoaderReboot(display), qErrResource);
  // The spinner is stopped even though it was never started, so a display is left idle on this
  // path as well.
  EXPECT_EQ(display.events, (std::vector<std::string>{"stop"}));
}

}  // namespace

namespace {

// A device that keeps answering REBOOT's probes without ever leaving: the wait ends at
// its limit, and says that the device did not restart.
TEST_F(LoaderExchange, TheRebootWaitEndsAtItsLimit) {
  loader.fault(Step::Reboot, Fault::Silent);
  const auto start = Clock::now();
  EXPECT_EQ(entity.LoaderReboot(display), qErrTimeout);
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(kRebootWaitMs));
  // The 5000 ms on top allow for a slow machine and for a last probe that is still running when
  // the limit is reached.
  EXPECT_LT(took, std::chrono::milliseconds(kRebootWaitMs + 5000));
  EXPECT_TRUE(module->isConnected());
}

// Whatever the device answers, every exchange ends, within its bounds.
TEST(LoaderAgainstGarbage, EveryExchangeEnds) {
  vxsim::SimDevice device(vxsim::Transport::Tcp);
  // A fixed seed makes the generated replies repeatable. The byte is taken from bits 16 to 23, as
  // the low bits of such a generator repeat quickly.
  uint32 state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return static_cast<uint8>(state >> 16);
  };
  device.sim.onCommand(cmdUPGRADE, [&](vxsim::DeviceSimulator& sim, const vxsim::SimPacket& p) {
    if (p.data.size() < 2) return;
    // 0 to 28, where 28 means no answer, so replies are 0 to 27 bytes long and include empty and
    // cut ones.
    const uint8 n = next() % 29;
    if (n == 28) return;  // silence now and then
    Bytes reply(n);
    for (uint8& b : reply) b = next();
    // Mostly a reply the host waits for, with whatever follows.
    if (n >= 1) reply[0] = cmdUPGRADE;
    // About three replies in four get a plausible option, either the one asked for or the status
    // option, so the host reads on into the random bytes instead of dropping the packet at once.
    if (n >= 2 && next() % 4 != 0) reply[1] = next() % 2 ? p.data[1] : val_UPGRADE_STATUS;
    // About half of the data replies that are long enough carry the right count, so transfers also
    // get past the first chunk.
    if (n >= 3 && p.data[1] == val_UPGRADE_DATA && next() % 2)
      reply[2] = static_cast<uint8>(p.data.size() - 2);
    sim.send(vxsim::SimPacket{2, reply});
  });
  qErr rc = qErrUnknown;
  auto module = vxsim::connectedModule(device.spec(), 2, &rc);
  ASSERT_EQ(rc, qErrNone);
  const Bytes payload = blockPayload(0x8000, pattern(200, 11));
  RecordingDisplay display;
  for (int round = 0; round < 6; ++round) {
    // A new entity for each round, so nothing it took from one round's random replies affects the
    // next.
    UpdaterEntity entity;
    entity.init(module.get(), 0, round % 2 == 0, true);
    uint16 size = 0;
    // Results are ignored, because random replies may rightly lead to any code. The test asks only
    // that each call returns and that the connection is still up at the end.
    entity.LoaderInit();
    // size is only meaningful after a successful prepare, so the firmware transfer depends on it.
    if (entity.TransferPrepare(payload.data(), payload.size(), 0, size) == qErrNone) {
      entity.FirmwareTransfer(payload.data(), payload.size(), size, display);
    }
    entity.LoaderTransfer(payload.data(), payload.size());
    entity.FirmwareWrite(64);
  }
  EXPECT_TRUE(module->isConnected());
}

}  // namespace
