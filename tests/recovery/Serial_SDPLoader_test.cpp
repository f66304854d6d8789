// The SDP transport over a serial port, against the simulated ROM on the master side of
// a pseudo-terminal; and the whole loader dialogue over it.
#include "Serial_SDPLoader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "ImxSdpRom.h"
#include "Log.h"
#include "LogCapture.h"
#include "SDPLoader.h"
#include "ScratchDir.h"

namespace {

using Bytes = std::vector<uint8>;
using Clock = std::chrono::steady_clock;
using vxsim::ImxSdpRom;

// The i / 509 term shifts the pattern every 509 bytes, so that a misplaced block shows: bytes 0
// and 256 are both 0, but byte 512 is 1 (6656 + 1, cut to eight bits).
Bytes Image(size_t size) {
  Bytes image(size);
  for (size_t i = 0; i < size; ++i) image[i] = uint8(i * 13 + i / 509);
  return image;
}

// A report as it looks on the serial line, without its leading id byte. The report must not be
// empty.
Bytes Tail(const Bytes& report) { return Bytes(report.begin() + 1, report.end()); }

// Waits (bounded) until the ROM has taken n bytes of the line.
bool WaitForInput(ImxSdpRom& rom, size_t n) {
  // At most 1000 waits of 5 ms, about five seconds. The count is read once more after the loop, so
  // bytes that came during the last wait still count.
  for (int i = 0; i < 1000 && rom.serialInput().size() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return rom.serialInput().size() >= n;
}

class SerialRom : public ::testing::Test {
 protected:
  void SetUp() override { path = rom.openPty(); }
  // A loader on the ROM's line, opened.
  void open(SDPLoader& loader) {
    // The test keeps no pointer to the transport and never deletes it. The helper returns void
    // because the ASSERT macros need that.
    ASSERT_TRUE(loader.setLoader(new Serial_SDPLoader(path.c_str())));
    ASSERT_EQ(loader.init(), qErrNone);
  }
  std::vector<uint16_t> commandTypes() {
    std::vector<uint16_t> types;
    for (const auto& c : rom.commands()) types.push_back(c.type);
    return types;
  }
  ImxSdpRom rom{ImxSdpRom::Transport::Serial};
  std::string path;
};

// Three ways of not being a terminal: a path that does not exist, a regular file, and a device
// that opens but is no terminal. After the failed init, both writing and reading must report
// qErrNotReady.
TEST(SerialTransport, OnlyTerminalsOpen) {
  ScratchDir dir;
  std::string file = dir.write("plain", "not a terminal");
  for (const std::string& path : {std::string("/nonexistent/ttyACM0"), file, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    Serial_SDPLoader serial(path.c_str());
    EXPECT_FALSE(serial.init());
    EXPECT_EQ(serial.writeData(SDPLoader::_createStatusPacket()).err, qErrNotReady);
    Bytes reply;
    EXPECT_EQ(serial.readData(reply, 0).err, qErrNotReady);
  }
}

TEST(SerialTransport, WordSitsBehindTheFourByteHabMode) {
  Bytes reply(16);
  // Each byte tells its own position. At offset 0 the word is bytes 4 to 7, 0x14 to 0x17, read low
  // byte first as 0x17161514; ORed into 1 it gives 0x17161515. When no word is found, the 1 must
  // stay as it was.
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = uint8(0x10 + i);
  struct Case {
    size_t size;
    unsigned offset;
    bool found;
    uint32 word;  // ORed into 0x00000001
  } cases[] = {
      {7, 0, false, 0x00000001},  {8, 0, true, 0x17161515},  {16, 0, true, 0x17161515},
      {11, 1, false, 0x00000001}, {12, 1, true, 0x18171615}, {16, 16, false, 0x00000001},
      {0, 0, false, 0x00000001},
  };
  Serial_SDPLoader serial("/nonexistent");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, offset " << c.offset);
    uint32 word = 0x00000001;
    EXPECT_EQ(serial.getDataFromBuffer(Bytes(reply.begin(), reply.begin() + c.size), c.offset, word),
              c.found);
    EXPECT_EQ(word, c.word);
  }
}

TEST_F(SerialRom, ReportsGoOutWithoutTheirId) {
  Serial_SDPLoader serial(path.c_str());
  ASSERT_TRUE(serial.init());
  Bytes status = SDPLoader::_createStatusPacket();
  // The status packet is 17 bytes long with its id, so 16 are sent and counted.
  EXPECT_EQ(serial.writeData(status).count, 16u);
  ASSERT_TRUE(WaitForInput(rom, 16));
  EXPECT_EQ(rom.serialInput(), Tail(status));
  Bytes reply;
  // The answer may not be there at the first read, so reading goes on until eight bytes have come,
  // in at most 50 tries: four bytes of HAB mode, then the status word.
  for (int i = 0; i < 50 && reply.size() < 8; ++i) serial.readData(reply, 100);
  EXPECT_EQ(reply, (Bytes{0x56, 0x78, 0x78, 0x56, 0xF0, 0xF0, 0xF0, 0xF0}));
  EXPECT_EQ(serial.readData(reply, 0).count, 0u);  // drained
}

TEST_F(SerialRom, WholeLoadWritesTheLoaderAndJumps) {
  SDPLoader loader;
  open(loader);
  // 2049 is one more than a power of two, so it does not divide into even-sized pieces; a lost or
  // padded last byte would show in the comparison of the line below.
  Bytes image = Image(2049);
  ASSERT_EQ(loader.writeLoader(image, 0x20000000), qErrNone);
  // The jump goes to another address than the write, so the two cannot be confused unnoticed.
  loader.startLoader(0x20000400);

  EXPECT_EQ(rom.memory(0x20000000, image.size()), image);
  EXPECT_EQ(rom.jumpedTo(), std::optional<uint32_t>(0x20000400));
  EXPECT_EQ(commandTypes(),
            (std::vector<uint16_t>{ImxSdpRom::kErrorStatus, ImxSdpRom::kWriteFile, ImxSdpRom::kJumpAddress}));
  // The line must carry the three commands and the raw image end to end, with no id byte and no
  // padding between them.
  Bytes wire = Tail(SDPLoader::_createStatusPacket());
  for (const Bytes& part : {Tail(SDPLoader::_createWriteFilePacket(0x20000000, 2049)), image,
                            Tail(SDPLoader::_createJumpPacket(0x20000400))})
    wire.insert(wire.end(), part.begin(), part.end());
  EXPECT_EQ(rom.serialInput(), wire);
}

TEST_F(SerialRom, FingerprintOrsBothUniqueIdWords) {
  // The two halves differ, so swapped words would give 0xCAFEF00D01234567 and fail the test.
  rom.setWord(SDPLoader::SDP_UID_LOW_ADDRESS, 0xCAFEF00D);
  rom.setWord(SDPLoader::SDP_UID_HIGH_ADDRESS, 0x01234567);
  SDPLoader loader;
  open(loader);
  uint64 fingerprint = 0;
  EXPECT_EQ(loader.getFingerprint(fingerprint), qErrNone);
  EXPECT_EQ(fingerprint, 0x01234567CAFEF00Dull);
}

TEST_F(SerialRom, SilentRomFailsAfterFiveProbes) {
  rom.setFaults({.silent = true});
  SDPLoader loader;
  open(loader);
  vxtest::LogCapture log(DEBUG_iMXSerial);
  auto start = Clock::now();
  EXPECT_EQ(loader.writeLoader(Image(100), 0x20000000), qErrTimeout);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(500));  // five waits of 100 ms
  // The ROM may still be taking bytes when writeLoader returns, so the commands are counted only
  // once all five probes, 80 bytes, have arrived. Finding nothing but status requests shows that
  // no write was started.
  ASSERT_TRUE(WaitForInput(rom, 5 * 16));
  EXPECT_EQ(commandTypes(), std::vector<uint16_t>(5, ImxSdpRom::kErrorStatus));
  EXPECT_TRUE(log.Contains("Error: No ack from iMX device\n"));
}

TEST_F(SerialRom, AnswersOfSevenBytesHoldNoWordAndLongerOnesDo) {
  struct Case {
    // Four bytes of HAB mode and four of the word make eight the shortest usable answer; with
    // seven the word lacks a byte, and with twelve the surplus does no harm.
    int length;
    qErr result;
  } cases[] = {{7, qErrTimeout}, {8, qErrNone}, {12, qErrNone}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    rom.setFaults({.serialReplyLength = c.length});
    // Made anew in each round, so that every length is tried on a freshly opened line.
    SDPLoader loader;
    open(loader);
    EXPECT_EQ(loader.writeLoader(Image(300), 0x20000000), c.result);
  }
}

TEST_F(SerialRom, RefusedWriteEndsWithinTheBound) {
  Serial_SDPLoader serial(path.c_str());
  ASSERT_TRUE(serial.init());
  rom.setFaults({.refuseAfterCommands = 0});
  // The fault takes effect some time after it is set. Without this wait the report could still get
  // through and the write would succeed.
  for (int i = 0; i < 1000 && !rom.lineHeld(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(rom.lineHeld());
  vxtest::LogCapture log(DEBUG_iMXSerial);
  auto start = Clock::now();
  EXPECT_EQ(serial.writeData(SDPLoader::_createStatusPacket()).err, qErrWrite);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(log.Contains("Error: serial port refused the write (0 of 16 bytes sent)\n"));
}

// A line that stops taking data part way stops the transfer; the image is larger than
// the pseudo-terminal holds, so the refusal is met whatever the scheduling.
TEST_F(SerialRom, LineRefusingPartWayStopsTheTransfer) {
  // The status request and the write command are the first two commands of a load, so the line
  // stops taking data within the image.
  rom.setFaults({.refuseAfterCommands = 2});
  SDPLoader loader;
  open(loader);
  vxtest::LogCapture log(DEBUG_iMXSerial);
  auto start = Clock::now();
  EXPECT_EQ(loader.writeLoader(Image(256 * 1024), 0x20000000), qErrWrite);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
  EXPECT_TRUE(log.Contains("Error: report not written. Aborting\n"));
}

// The ROM answers the first data it gets; the image is larger than the pseudo-terminal
// holds, so the loader is still sending when the answer is there.
TEST_F(SerialRom, DeviceSpeakingDuringTheTransferStopsIt) {
  rom.setFaults({.speakDuringData = true});
  SDPLoader loader;
  open(loader);
  EXPECT_EQ(loader.writeLoader(Image(256 * 1024), 0x20000000), qErrAsyncReturn);
}

TEST_F(SerialRom, FloodIsCutOffAndStopsTheTransfer) {
  // The pointer is kept so that the test can read from the transport directly after handing it to
  // the loader.
  Serial_SDPLoader* serial = new Serial_SDPLoader(path.c_str());
  SDPLoader loader;
  ASSERT_TRUE(loader.setLoader(serial));
  ASSERT_EQ(loader.init(), qErrNone);
  rom.setFaults({.flood = true});
  Bytes reply;
  // A device that never stops sending must not keep the read going: it ends with at most 4096
  // bytes, and since reply was empty, its size must equal the count.
  size_t got = serial->readData(reply, 100).count;
  EXPECT_GT(got, 0u);
  EXPECT_LE(got, 4096u);
  EXPECT_EQ(got, reply.size());
  auto start = Clock::now();
  // The flood is already running before the transfer starts, so a small image is enough here.
  EXPECT_EQ(loader.writeLoader(Image(8192), 0x20000000), qErrAsyncReturn);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
