// The i.MX serial download loader: its reports as bytes, its chunking, and its dialogue
// with the simulated ROM behind the hidapi stand-in.
#include "SDPLoader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "HID_SDPLoader.h"
#include "ImxSdpRom.h"
#include "Log.h"
#include "LogCapture.h"
#include "Serial_SDPLoader.h"
#include "fake_hidapi.h"

namespace {

using Bytes = std::vector<uint8>;
using vxsim::ImxSdpRom;

Bytes Zeros(size_t n) { return Bytes(n, 0); }

// Takes head by value, so the appending works on a copy and the literals and reports passed in
// stay unchanged.
Bytes Join(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The quotient term matters: 7 * i alone repeats every 256 bytes, which would make all 1024-byte
// chunks alike. With i / 251 added, bytes 1024 apart differ by 4 or 5, so swapped or repeated
// chunks show up in a comparison.
Bytes Image(size_t size) {
  Bytes image(size);
  for (size_t i = 0; i < size; ++i) image[i] = uint8(i * 7 + i / 251);
  return image;
}

// Each report is the ID byte 0x01, the command type as two equal bytes, then big-endian fields,
// padded with zeros to 17 bytes. A count of 2049 is 0x801 and so goes out as 00 00 08 01; twelve
// bytes are used by then, which leaves five of padding.
TEST(SDPLoaderReports, CommandReportsAreNxpCommandsBehindReportIdOne) {
  struct Case {
    const char* what;
    Bytes built;
    Bytes expected;
  } cases[] = {
      {"ERROR_STATUS", SDPLoader::_createStatusPacket(), Join({0x01, 0x05, 0x05}, Zeros(14))},
      {"WRITE_FILE 2049 bytes to 0x20000000", SDPLoader::_createWriteFilePacket(0x20000000, 2049),
       Join({0x01, 0x04, 0x04, 0x20, 0x00, 0x00, 0x00, 0x20, 0x00, 0x00, 0x08, 0x01}, Zeros(5))},
      {"WRITE_FILE of nothing", SDPLoader::_createWriteFilePacket(0xDEADBEEF, 0),
       Join({0x01, 0x04, 0x04, 0xDE, 0xAD, 0xBE, 0xEF, 0x20, 0x00, 0x00, 0x00, 0x00}, Zeros(5))},
      {"WRITE_FILE of the largest count", SDPLoader::_createWriteFilePacket(0, 0xFFFFFFFF),
       Join({0x01, 0x04, 0x04, 0x00, 0x00, 0x00, 0x00, 0x20, 0xFF, 0xFF, 0xFF, 0xFF}, Zeros(5))},
      {"JUMP_ADDRESS 0x20000400", SDPLoader::_createJumpPacket(0x20000400),
       Join({0x01, 0x0B, 0x0B, 0x20, 0x00, 0x04, 0x00}, Zeros(10))},
      {"READ_REGISTER 0x401F4410", SDPLoader::_create4ByteReadRegisterPacket(0x401F4410),
       Join({0x01, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0x00, 0x00, 0x00, 0x04}, Zeros(5))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.built.size(), SDPLoader::SDP_COMMAND_REPORT_SIZE);
    EXPECT_EQ(c.built, c.expected);
  }
}

// Padding may only grow a report. Two bytes gain fifteen zeros, while a report of 21 bytes must
// keep its length, because cutting it to 17 would lose content.
TEST(SDPLoaderReports, FillCommandOnlyPadsUpToSeventeenBytes) {
  Bytes shortReport{0x01, 0x0B};
  SDPLoader::_fillCommand(shortReport);
  EXPECT_EQ(shortReport, Join({0x01, 0x0B}, Zeros(15)));
  Bytes full = Join({0x01}, Bytes(20, 0xAA));
  SDPLoader::_fillCommand(full);
  EXPECT_EQ(full, Join({0x01}, Bytes(20, 0xAA)));
}

// Cuts each image the way a transfer does and puts it together again. Sizes include the report ID,
// so 2049 image bytes give reports of 1025, 1025 and 2 bytes, the last carrying a single image
// byte.
TEST(SDPLoaderReports, ImagesGoOutInDataReportsOf1024Bytes) {
  struct Case {
    size_t imageSize;
    std::vector<size_t> reportSizes;
  } cases[] = {
      {0, {}}, {1, {2}}, {1023, {1024}}, {1024, {1025}}, {1025, {1025, 2}}, {2049, {1025, 1025, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.imageSize);
    Bytes image = Image(c.imageSize);
    Bytes rebuilt;
    std::vector<size_t> sizes;
    for (size_t offset = 0; offset < image.size();) {
      Bytes report = SDPLoader::_createDataPacket(image, offset);
      // A report holding only its ID would leave offset where it is and the loop would never end,
      // so this has to be an ASSERT, which leaves the test.
      ASSERT_GE(report.size(), 2u);
      EXPECT_EQ(report[0], 0x02);
      sizes.push_back(report.size());
      rebuilt.insert(rebuilt.end(), report.begin() + 1, report.end());
      // The ID byte is not part of the image, so it doesn't count towards the offset.
      offset += report.size() - 1;
    }
    EXPECT_EQ(sizes, c.reportSizes);
    EXPECT_EQ(rebuilt, image);
  }
  // At or past the end of the image only the ID byte is left. Offset 99 in 10 bytes guards the
  // remaining-size calculation, which would wrap around if it subtracted unsigned values without a
  // check.
  EXPECT_EQ(SDPLoader::_createDataPacket(Image(10), 10), Bytes{0x02});
  EXPECT_EQ(SDPLoader::_createDataPacket(Image(10), 99), Bytes{0x02});
}

// The judgements expect the whole HID answer: report 3 with 5 bytes followed by report 4 with 65,
// 70 in all, and the status word right behind the second ID, at bytes 6 to 9.
TEST(SDPLoaderReplies, JudgementsReadTheWordThroughTheTransport) {
  auto hidReply = [](uint32 word) {
    Bytes reply{0x03, 0x56, 0x78, 0x78, 0x56, 0x04};
    // The word is stored low byte first, so 0x12345678 becomes 78 56 34 12. The words for
    // completion and acknowledgement consist of equal bytes and would not reveal a wrong order;
    // this one is there to be neither.
    for (int i = 0; i < 4; ++i) reply.push_back(uint8(word >> (8 * i)));
    reply.resize(70, 0);
    return reply;
  };
  const Bytes complete = hidReply(0x88888888);
  // A reply can be a response without being a success or an acknowledgement, but neither of those
  // holds without a response. The "report 4 only" row still contains the completion word, five
  // bytes too early, and must not be accepted for it.
  struct Case {
    const char* what;
    Bytes reply;
    bool response, success, ack;
  } cases[] = {
      {"write complete", hidReply(0x88888888), true, true, false},
      {"acknowledgement", hidReply(0xF0F0F0F0), true, false, true},
      {"another word", hidReply(0x12345678), true, false, false},
      {"report 4 only", Bytes(complete.begin() + 5, complete.end()), false, false, false},
      {"nothing", Bytes{}, false, false, false},
  };
  SDPLoader loader;
  // The transport is never opened here, as judging a reply needs only its bytes.
  ASSERT_TRUE(loader.setLoader(new HID_SDPLoader(0x1FC9, 0x0130)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(loader._expectResponse(c.reply), c.response);
    EXPECT_EQ(loader._expectSuccess(c.reply), c.success);
    EXPECT_EQ(loader._expectAck(c.reply), c.ack);
  }
  // The same well-formed reply counts for nothing when no transport is set to find the word in it.
  SDPLoader empty;
  EXPECT_FALSE(empty._expectResponse(hidReply(0x88888888)));
}

TEST(SDPLoaderSetup, TakesOneTransportAndNeedsOneToOpen) {
  SDPLoader loader;
  EXPECT_EQ(loader.init(), qErrResource);
  EXPECT_FALSE(loader.setLoader(nullptr));
  ASSERT_TRUE(loader.setLoader(new Serial_SDPLoader("/nonexistent/tty")));
  Serial_SDPLoader* second = new Serial_SDPLoader("/dev/null");
  EXPECT_FALSE(loader.setLoader(second));
  delete second;                                 // not taken
  EXPECT_EQ(loader.init(), qErrInitialization);  // still the first one
  uint64 fingerprint = 0;
  SDPLoader none;
  EXPECT_EQ(none.writeLoader(Image(4), 0x20000000), qErrResource);
  EXPECT_EQ(none.getFingerprint(fingerprint), qErrResource);
  none.startLoader(0x20000400);  // nothing to send it to
}

// The loader on the HID transport with the simulated ROM behind it.
class SDPLoaderOverHid : public ::testing::Test {
 protected:
  // A fresh ROM with these faults and an opened loader on it.
  void start(const ImxSdpRom::Faults& faults = {}) {
    fakehid::Reset();
    rom().setFaults(faults);
    loader = std::make_unique<SDPLoader>();
    ASSERT_TRUE(loader->setLoader(new HID_SDPLoader(0x1FC9, 0x0130)));
    ASSERT_EQ(loader->init(), qErrNone);
  }
  ImxSdpRom& rom() { return fakehid::Rom(); }
  std::vector<uint16_t> commandTypes() {
    std::vector<uint16_t> types;
    for (const auto& c : rom().commands()) types.push_back(c.type);
    return types;
  }
  std::vector<size_t> reportSizes() {
    std::vector<size_t> sizes;
    for (const auto& r : rom().hidReports()) sizes.push_back(r.size());
    return sizes;
  }
  std::unique_ptr<SDPLoader> loader;
};

TEST_F(SDPLoaderOverHid, WholeLoadWritesTheLoaderAndJumps) {
  start();
  vxtest::LogCapture log(DEBUG_iMXSerial);
  Bytes image = Image(2049);
  ASSERT_EQ(loader->writeLoader(image, 0x20000000), qErrNone);
  loader->startLoader(0x20000400);

  EXPECT_EQ(rom().memory(0x20000000, image.size()), image);
  EXPECT_EQ(rom().jumpedTo(), std::optional<uint32_t>(0x20000400));
  EXPECT_EQ(commandTypes(),
            (std::vector<uint16_t>{ImxSdpRom::kErrorStatus, ImxSdpRom::kWriteFile, ImxSdpRom::kJumpAddress}));
  EXPECT_EQ(reportSizes(), (std::vector<size_t>{17, 17, 1025, 1025, 2, 17}));
  auto reports = rom().hidReports();
  EXPECT_EQ(reports[0], SDPLoader::_createStatusPacket());
  EXPECT_EQ(reports[1], SDPLoader::_createWriteFilePacket(0x20000000, 2049));
  EXPECT_EQ(reports[5], SDPLoader::_createJumpPacket(0x20000400));
  EXPECT_TRUE(log.Contains("Loader Transfer Successful\n"));
  EXPECT_TRUE(log.Contains(
      "bytesWritten: 17\n1 5 5 0 0 0 0 0 0 0 0 0 0 0 0 0 0 \nRead Data: 70\n3 56 78 78 56 4 F0 F0 F0 F0 0 "));
  EXPECT_TRUE(log.Contains("Write Res: 1025 , Total: 2050, Loop: 1, tell: 2048, size: 1025\n"));
  EXPECT_TRUE(log.Contains("Written Bytes: 2052\n"));
}

TEST_F(SDPLoaderOverHid, EmptyImageSendsCountZeroAndNoDataReport) {
  start();
  EXPECT_EQ(loader->writeLoader({}, 0x20000000), qErrNone);
  EXPECT_EQ(reportSizes(), (std::vector<size_t>{17, 17}));
  EXPECT_EQ(rom().commands().at(1).count, 0u);
}

TEST_F(SDPLoaderOverHid, StatusProbesGiveUpAfterTheFifth) {
  struct Case {
    int silentCommands;
    qErr result;
    size_t probes;
  } cases[] = {{4, qErrNone, 5}, {5, qErrTimeout, 5}, {1000, qErrTimeout, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.silentCommands);
    start({.silentCommands = c.silentCommands});
    vxtest::LogCapture log(DEBUG_iMXSerial);
    EXPECT_EQ(loader->writeLoader(Image(16), 0x20000000), c.result);
    size_t probes = 0;
    for (uint16_t t : commandTypes()) probes += t == ImxSdpRom::kErrorStatus;
    EXPECT_EQ(probes, c.probes);
    EXPECT_EQ(log.Contains("Error: No ack from iMX device\n"), c.result == qErrTimeout);
  }
}

TEST_F(SDPLoaderOverHid, RefusedWriteIsNotConfirmed) {
  start({.writeStatus = 0x12345678});
  vxtest::LogCapture log(DEBUG_iMXSerial);
  EXPECT_EQ(loader->writeLoader(Image(100), 0x20000000), qErrInvalidOption);
  EXPECT_TRUE(log.Contains("Loader Transfer Unsuccessful\n"));
}

TEST_F(SDPLoaderOverHid, DeviceSpeakingDuringTheTransferStopsIt) {
  start({.speakDuringData = true});
  vxtest::LogCapture log(DEBUG_iMXSerial);
  EXPECT_EQ(loader->writeLoader(Image(3000), 0x20000000), qErrAsyncReturn);
  EXPECT_EQ(reportSizes(), (std::vector<size_t>{17, 17, 1025}));  // nothing after the answer
  EXPECT_TRUE(log.Contains("Error while transfering loader. Aborting\n"));
}

TEST_F(SDPLoaderOverHid, ReportTheTransportCannotSendStopsTheTransfer) {
  struct Case {
    int refuseAfterCommands;
    size_t reportsTaken;
  } cases[] = {{1, 1}, {2, 2}};  // the WRITE_FILE command refused; its first data report refused
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refuseAfterCommands);
    start({.refuseAfterCommands = c.refuseAfterCommands});
    vxtest::LogCapture log(DEBUG_iMXSerial);
    EXPECT_EQ(loader->writeLoader(Image(5000), 0x20000000), qErrWrite);
    EXPECT_EQ(rom().hidReports().size(), c.reportsTaken);
    EXPECT_TRUE(log.Contains("Error: report not written. Aborting\n"));
  }
}

TEST_F(SDPLoaderOverHid, FingerprintOrsBothUniqueIdWords) {
  start();
  rom().setWord(SDPLoader::SDP_UID_LOW_ADDRESS, 0x11223344);
  rom().setWord(SDPLoader::SDP_UID_HIGH_ADDRESS, 0x55667788);
  uint64 fingerprint = 0x8000000000000001ull;
  EXPECT_EQ(loader->getFingerprint(fingerprint), qErrNone);
  EXPECT_EQ(fingerprint, 0xD566778811223345ull);
  auto commands = rom().commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[1].type, ImxSdpRom::kReadRegister);
  EXPECT_EQ(commands[1].address, SDPLoader::SDP_UID_LOW_ADDRESS);
  EXPECT_EQ(commands[2].address, SDPLoader::SDP_UID_HIGH_ADDRESS);
}

TEST_F(SDPLoaderOverHid, FingerprintFailsWithoutAnswers) {
  struct Case {
    ImxSdpRom::Faults faults;
    qErr result;
  } cases[] = {
      {{.silent = true}, qErrTimeout},
      {{.silentAfterCommands = 1}, qErrPacket},
      {{.silentAfterCommands = 2}, qErrPacket},
  };
  for (const Case& c : cases) {
    start(c.faults);
    uint64 fingerprint = 0;
    EXPECT_EQ(loader->getFingerprint(fingerprint), c.result);
  }
}

// Whatever the ROM sends, the dialogue ends with a failure and nothing read past a reply.
TEST_F(SDPLoaderOverHid, MisshapenAnswersAndFloodsEndInFailure) {
  struct Case {
    const char* what;
    ImxSdpRom::Faults faults;
  } cases[] = {
      {"report 4 only (65 bytes)", {.hidReplyReports = {4}}},
      {"an extra report 3 (75 bytes)", {.hidReplyReports = {3, 3, 4}}},
      {"report 3 only", {.hidReplyReports = {3}}},
      {"reports of an unknown ID", {.hidReplyReports = {7, 7}}},
      {"a flood", {.flood = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.faults);
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(loader->writeLoader(Image(2049), 0x20000000), qErrTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
  }
}

}  // namespace
