/*
 * Checks NXPSerialClass first through its static coders and tables, with no port open, and then
 * over a terminal whose other end is LpcIspRom, a simulated chip. A Rig holds both ends: a test
 * scripts a delay, refusal or false reply on the ROM, calls the client, and compares the returned
 * qErr, the ROM's memory and the record of what the ROM heard. The ROM runs beside the client, so
 * tests wait with waitFor or SentAtLeast before they look at something it may still be doing.
 * Client and ROM each keep an echo flag, and the two must agree, because the flag decides how an
 * answer is read.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "Log.h"
#include "LogCapture.h"
#include "LpcIspRom.h"
#include "NXPSerialClass.h"

namespace {

using vxsim::LpcIspRom;
using Bytes = std::vector<uint8_t>;
using Kind = LpcIspRom::Kind;

// The RAM buffer where Write puts data and from which CopyToFlash takes it. The log test below
// shows it in decimal as 268439552, which is 0x10001000.
constexpr uint32 kRamAddress = NXPSerialClass::WRITE_ADDRESS;

// The standard fixes the sequence of mt19937, so the same n and seed give the same bytes on any
// platform. A test can therefore build its expected data again, as the slow-chip test does with
// Pattern(256, 4), instead of keeping a copy.
Bytes Pattern(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

// Keeps the order in which the ROM heard things, which lets a test check where checksums stand
// among the data lines and not just how many there are.
std::vector<Kind> Kinds(const LpcIspRom& rom) {
  std::vector<Kind> kinds;
  for (const auto& h : rom.heard()) kinds.push_back(h.kind);
  return kinds;
}

// Filters by kind but keeps the order, so two blocks read after one retry show as RESEND, OK, OK.
std::vector<std::string> Lines(const LpcIspRom& rom, Kind kind) {
  std::vector<std::string> lines;
  for (const auto& h : rom.heard()) {
    if (h.kind == kind) lines.push_back(h.text);
  }
  return lines;
}

// Leaves out sync lines, data and checksums. After a sync the ROM has also heard "Synchronized"
// and "14746", but they do not appear here.
std::vector<std::string> Commands(const LpcIspRom& rom) { return Lines(rom, Kind::Command); }

// A client connected to a ROM at 115200 baud; the ROM starts synchronized unless
// the test is about the sync itself.
struct Rig {
  // Declared before the client on purpose: members are destroyed in reverse order, so the client
  // closes its end while the ROM still exists. The constructor also needs rom.path() to connect.
  LpcIspRom rom;
  NXPSerialClass nxp;
  // Uses EXPECT because the fatal ASSERT macros contain a return and cannot be used in a
  // constructor. A failed connection is thus reported, and the test body still runs.
  explicit Rig(LpcIspRom::Start start = LpcIspRom::Start::Synchronized) : rom(start) {
    EXPECT_EQ(nxp.Connect(rom.path().c_str(), 115200), qErrNone);
  }
  // Waits until the ROM has sent n bytes in all, so that a reader finds them waiting.
  void SentAtLeast(uint64_t n) {
    // bytesOut counts from the start of the ROM, not from the last call, so callers pass running
    // totals such as 10, then 10 + 42, then 10 + 42 + 2. A failed ASSERT leaves only this helper,
    // not the test.
    ASSERT_TRUE(rom.waitFor([&] { return rom.bytesOut() >= n; }, 5000));
  }
  // Echo off on both sides.
  void EchoOff() {
    // The client changes its flag when the command succeeds, the ROM a little later. Without the
    // wait at the end, a test could look at the ROM or send the next line while the ROM still
    // echoes.
    ASSERT_EQ(nxp.SetEcho(false), qErrNone);
    ASSERT_FALSE(nxp.echo);
    ASSERT_TRUE(rom.waitFor([&] { return !rom.echo(); }, 5000));  // it switches after its answer
  }
};

// ---- pure encodings ----

TEST(NXPSerialClass, UuencodeVectors) {
  // For "abc" the 24 bits 0x616263 split into 24, 22, 9 and 35. Adding 32 gives "86)C", and the
  // count 3 becomes '#' in the same way. A zero becomes a grave accent instead of a blank.
  struct Case {
    Bytes data;
    std::string line;
  };
  const Case cases[] = {
      {{'a', 'b', 'c'}, "#86)C"}, {{}, "`"},
      {{0, 0, 0}, "#````"},       {{0}, "!````"},  // padding and zero sextets are graves, never blanks
      {{0xFF, 0xFF}, "\"__\\`"},                   // 0xFFFF00: 63, 63, 60, 0
      {{'C', 'a', 't'}, "#0V%T"}, {{0x20, 0x20, 0x20, 0x20}, "$(\"`@(```"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    char out[64];
    EXPECT_EQ(NXPSerialClass::uuencode(out, c.data.data(), uint32(c.data.size())), c.data.size());
    EXPECT_EQ(std::string(out), c.line);
    // The fixed vectors are also held against the ROM's coder, which ties both ends of the later
    // transfers to the same known lines.
    EXPECT_EQ(std::string(out), LpcIspRom::uuencodeLine(c.data.data(), c.data.size()));
  }
  const Bytes line45 = Pattern(45, 1);
  char out[64];
  NXPSerialClass::uuencode(out, line45.data(), 45);
  EXPECT_EQ(out[0], 'M');
  // 45 bytes are 15 groups of three, so 15 * 4 = 60 characters follow the count, which is 'M' (45
  // + 32 = 77). With its NUL the line takes 62 of the 64 bytes.
  EXPECT_EQ(strlen(out), 61u);

  const struct {
    uint32 value;
    char c;
  } chars[] = {{0, '`'}, {1, '!'}, {31, '?'}, {32, '@'}, {63, '_'}, {64, '`'}, {65, '!'}};
  // Only the low six bits count: 64 gives the same character as 0, and 65 the same as 1.
  for (const auto& c : chars) EXPECT_EQ(NXPSerialClass::uuchar(c.value), c.c) << c.value;
}

TEST(NXPSerialClass, UudecodeVectorsAndBadLines) {
  // The count comes from the first character and is held against the room before anything is
  // stored: '#' is 3, which does not fit in 2. If the text ends before its count, the absent
  // groups are stored as zeros and logged, so '&' (6) with one group gives "abc" and three zeros.
  // For an empty line the NUL less 32, cut to six bits, is 32.
  struct Case {
    std::string line;
    uint32 room;
    uint32 result;
    Bytes stored;  // the bytes written (the rest of the buffer stays 0xEE)
    bool overrun;
  };
  const Case cases[] = {
      {"#86)C", 8, 3, {'a', 'b', 'c'}, false},
      {"#86)C\r\n", 8, 3, {'a', 'b', 'c'}, false},  // a line as read, terminator and all
      {"`", 8, 0, {}, false},
      {"#    ", 8, 3, {0, 0, 0}, false},  // a blank means 0 as the grave accent does
      {"#````", 8, 3, {0, 0, 0}, false},
      {"#86)C", 2, 0, {}, false},      // more than the room: nothing decoded
      {"#86", 8, 3, {0, 0, 0}, true},  // the line ends before its count
      {"&86)C", 8, 6, {'a', 'b', 'c', 0, 0, 0}, true},
      {"", 40, 32, Bytes(32, 0), true},  // an empty line reads as a count of 32
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    vxtest::LogCapture log(DEBUG_NXPSerial);
    // The fill value makes stray writes visible, since the whole buffer is compared and not just
    // the decoded part.
    Bytes out(48, 0xEE);
    EXPECT_EQ(NXPSerialClass::uudecode(out.data(), c.room, c.line.c_str()), c.result);
    Bytes expected = c.stored;
    expected.resize(48, 0xEE);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(log.Contains("Error buffer overrun\n"), c.overrun);
  }
  uint8 one = 0;
  // A null line decodes to nothing, even where there is room.
  EXPECT_EQ(NXPSerialClass::uudecode(&one, 1, nullptr), 0u);

  // Every length round-trips, against the ROM's own coder both ways.
  for (uint32 n = 0; n <= 45; ++n) {
    // The seed moves with the length, so a short pattern is not simply the start of a longer one.
    // 45 is the most that one line carries in these transfers.
    const Bytes data = Pattern(n, n + 7);
    char line[64];
    NXPSerialClass::uuencode(line, data.data(), n);
    const auto theirs = LpcIspRom::uudecodeLine(line);
    ASSERT_TRUE(theirs.has_value()) << n;
    EXPECT_EQ(*theirs, data) << n;
    // Decoded with the room of a full line and cut to n afterwards, so the returned count and the
    // bytes are checked separately.
    Bytes ours(45, 0);
    EXPECT_EQ(NXPSerialClass::uudecode(ours.data(), 45, LpcIspRom::uuencodeLine(data.data(), n).c_str()), n);
    ours.resize(n);
    EXPECT_EQ(ours, data) << n;
  }
}

TEST(NXPSerialClass, SumCopyLengthSectorsAndErrorTexts) {
  const uint8 bytes[] = {1, 2, 0xFF, 0x80};
  // 1 + 2 + 255 + 128 = 386, which is 0x182: bytes are added as unsigned values, so 0xFF counts as
  // 255 and not as -1.
  EXPECT_EQ(NXPSerialClass::sum(bytes, 4), 0x182u);
  EXPECT_EQ(NXPSerialClass::sum(bytes, 0), 0u);
  const Bytes big(70000, 0xFF);
  // The total is 17850000, far past 16 bits, so a narrower sum would fail here.
  EXPECT_EQ(NXPSerialClass::sum(big.data(), uint32(big.size())), 70000u * 255u);

  const struct {
    // A length is rounded up to the next of 256, 512, 1024 and 4096, and even 0 becomes 256.
    // Beyond 4096 it comes back unchanged with a log line, so 5000 stays 5000 and the caller gets
    // no valid copy length.
    uint32 n, length;
  } lengths[] = {{0, 256},    {1, 256},     {256, 256},   {257, 512},   {512, 512},
                 {513, 1024}, {1024, 1024}, {1025, 4096}, {4096, 4096}, {5000, 5000}};
  {
    vxtest::LogCapture log(DEBUG_NXPSerial);
    for (const auto& c : lengths) EXPECT_EQ(NXPSerialClass::CopyLength(c.n), c.length) << c.n;
    // Compares the whole log, so it also shows that none of the lengths up to 4096 logged
    // anything.
    EXPECT_EQ(log.Text(), "Copy length is too large. 5000 > 4096.\n");
  }

  const struct {
    // Sectors are 0x1000 bytes long below 0x10000 and 0x8000 from there on. So 0xF000 is sector
    // 15, and 0x78000 is 16 + 0x68000 / 0x8000 = 16 + 13 = 29. Addresses from 0x80000 up give 30,
    // one past the last sector, which the ROM refuses as INVALID_SECTOR in a later test.
    uint32 address, sector;
  } sectors[] = {{0, 0},        {0x0FFF, 0},      {0x1000, 1},     {0xF000, 15},  {0xFFFF, 15},
                 {0x10000, 16}, {0x17FFF, 16},    {0x18000, 17},   {0x78000, 29}, {0x7FFFF, 29},
                 {0x80000, 30}, {0x10001000, 30}, {0xFFFFFFFF, 30}};
  for (const auto& c : sectors)
    EXPECT_EQ(NXPSerialClass::SectorFromAddress(c.address), c.sector) << c.address;

  const struct {
    // The number is read in the base its prefix names, so "0x13" and "19" give the same text, and
    // the line end after the digits does not matter. Numbers outside the table, negative ones
    // included, give "Unknown error".
    const char* line;
    const char* text;
  } texts[] = {{"0\r\n", "CMD_SUCCESS"},
               {"19\r\n", "CODE_READ_PROTECTION_ENABLED"},
               {"9", "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
               {"0x13", "CODE_READ_PROTECTION_ENABLED"},
               {"20", "Unknown error"},
               {"25", "Unknown error"},
               {"-1", "Unknown error"},
               {"", "CMD_SUCCESS"},  // strtol of nothing is 0, as the ROM's empty answer reads
               {nullptr, "Unknown error"}};
  for (const auto& c : texts)
    EXPECT_STREQ(NXPSerialClass::GetErrorText(c.line), c.text) << (c.line ? c.line : "NULL");
}

TEST(NXPSerialClass, ErrorIndexReadsTheDigitBeforeTheTerminatorOnlyWithEcho) {
  NXPSerialClass nxp;
  // A new client believes that echo is on, which a ROM also starts with.
  EXPECT_TRUE(nxp.echo);
  EXPECT_EQ(nxp.state, 0);
  EXPECT_EQ(nxp.stream, nullptr);
  const struct {
    // With echo the index is the length less 3, and 0 for anything shorter: "0\r\n" has 3
    // characters and gives 0, "10\r\n" has 4 and gives 1. Without echo it stays 0 whatever the
    // length.
    bool echo;
    size_t length;
    uint8 index;
  } cases[] = {{true, 3, 0}, {true, 4, 1}, {true, 2, 0}, {true, 0, 0}, {false, 3, 0}, {false, 4, 0}};
  for (const auto& c : cases) {
    nxp.echo = c.echo;
    EXPECT_EQ(nxp.GetErrorIndex(c.length), c.index) << c.echo << " " << c.length;
  }
}

// ---- over a pseudo-terminal ----

TEST(NXPSerialClass, ConnectPicksTheRateFromTheTable) {
  LpcIspRom rom;
  const struct {
    // The rate chosen is the lowest in the table that is not below the request: 100000 becomes
    // 115200 and 2401 becomes 4800. A request above the table's top, such as 460800, falls back to
    // 9600.
    uint32 requested;
    uint32 rate;
    speed_t speed;
  } cases[] = {{115200, 115200, B115200}, {100000, 115200, B115200}, {0, 2400, B2400},
               {2400, 2400, B2400},       {2401, 4800, B4800},       {230400, 230400, B230400},
               {460800, 9600, B9600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    NXPSerialClass nxp;
    vxtest::LogCapture log(DEBUG_NXPSerial);
    ASSERT_EQ(nxp.Connect(rom.path().c_str(), c.requested), qErrNone);
    EXPECT_EQ(nxp.baud, c.rate);
    EXPECT_STREQ(nxp.port, rom.path().c_str());
    // Terminal settings belong to the device and not to a descriptor, so a second descriptor reads
    // what Connect has set. O_NOCTTY keeps the terminal from becoming the test's controlling one.
    const int fd = open(rom.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & CSTOPB, 0u);
    EXPECT_TRUE(log.Contains("Creating serial connection: [" + rom.path() + "] stream baud:"));
    EXPECT_EQ(nxp.Disconnect(), qErrNone);
    EXPECT_EQ(nxp.stream, nullptr);
  }
}

TEST(NXPSerialClass, ConnectToAMissingPortFails) {
  NXPSerialClass nxp;
  vxtest::LogCapture log(DEBUG_NXPSerial);
  EXPECT_EQ(nxp.Connect("/dev/no-such-lpc-port", 115200), qErrNotFound);
  EXPECT_EQ(nxp.stream, nullptr);
  // The path is stored only when the port opens: here it stays empty, while a successful Connect
  // leaves it in nxp.port.
  EXPECT_STREQ(nxp.port, "");
  EXPECT_TRUE(log.Contains("Error Creating Serial [/dev/no-such-lpc-port] ==> qErrNotFound"));
  // Commands on no port fail at the write, without a wait for an answer.
  EXPECT_EQ(nxp.Unlock(), qErrParam);
  EXPECT_TRUE(log.Contains("Error Sending command [U 23130\r\n] [qErrParam]\n"));
}

TEST(NXPSerialClass, SyncThenReadsTheChipsIdentity) {
  // Started in autobaud, so the ROM waits for the "?" of the sync and takes no command before it.
  Rig rig(LpcIspRom::Start::Autobaud);
  {
    vxtest::LogCapture log(DEBUG_NXPSerial_E | DEBUG_NXPSerial_SR);
    ASSERT_EQ(rig.nxp.Sync(), qErrNone);
    EXPECT_TRUE(log.Contains("Sending:[3F] [?]\n"));
    // 14 bytes are the 12 letters of "Synchronized" with CR and LF. The wait is worked out from
    // the length and the rate, which matters for the late answer in the next test.
    EXPECT_TRUE(log.Contains("Response() wait for serial [14 bytes, 115200, 22 ms]\n"));
    EXPECT_TRUE(log.Contains("Response: [53 79 6E 63 68 72 6F 6E 69 7A 65 64 0D 0A] [Synchronized\\r\\n]\n"));
  }
  EXPECT_TRUE(rig.rom.synchronized());
  // The client sends the crystal frequency as the second line of the sync, and the ROM keeps it.
  EXPECT_EQ(rig.rom.crystalKHz(), 14746u);
  ASSERT_EQ(rig.rom.heard().size(), 2u);
  EXPECT_EQ(rig.rom.heard()[0].text, "Synchronized");
  EXPECT_EQ(rig.rom.heard()[1].text, "14746");

  ASSERT_EQ(rig.nxp.GetDeviceID(), qErrNone);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rig.nxp.deviceSerial[i], rig.rom.identity().serial[i]) << i;
  int64 part = 0;
  ASSERT_EQ(rig.nxp.GetPartNumber(&part), qErrNone);
  EXPECT_EQ(part, int64(rig.rom.identity().partId));
  uint8 first = 0, second = 0;
  vxtest::LogCapture log(DEBUG_NXPSerial);
  ASSERT_EQ(rig.nxp.GetBootLoaderVersion(&first, &second), qErrNone);
  EXPECT_EQ(first, rig.rom.identity().bootMajor);
  EXPECT_EQ(second, rig.rom.identity().bootMinor);
  EXPECT_TRUE(log.Contains("Device responded with version: 4.1\n"));
  EXPECT_EQ(rig.nxp.GetPartNumber(nullptr), qErrParam);
  // There is a single "J" although GetPartNumber was called twice: the call with a null pointer is
  // refused before anything is sent.
  EXPECT_EQ(Commands(rig.rom), (std::vector<std::string>{"N", "J", "K"}));
}

TEST(NXPSerialClass, SyncFailsOnASilentOrLateChip) {
  {
    Rig rig(LpcIspRom::Start::Autobaud);
    rig.rom.setSilent(true);
    vxtest::LogCapture log(DEBUG_NXPSerial);
    EXPECT_EQ(rig.nxp.Sync(), qErrNotReady);
    EXPECT_TRUE(log.Contains(
        "Did not receive correct response to opening sync command: [Synchronized\r\n]. Response: []\n"));
  }
  {
    // An answer that comes after the wait computed for it is cut at the first empty read.
    Rig rig(LpcIspRom::Start::Autobaud);
    rig.rom.delaySync(300);
    // The client waits about 22 ms for this line at 115200 baud, as the log in the previous test
    // shows, so an answer delayed by 300 finds nobody reading.
    EXPECT_EQ(rig.nxp.Sync(), qErrNotReady);
  }
}

TEST(NXPSerialClass, GetDeviceIDOnASilentChipFailsAndLeavesZeros) {
  Rig rig;
  // Set to values other than zero, so that the zeros afterwards prove the array is cleared on
  // failure and a caller cannot take an old ID for a new one.
  rig.nxp.deviceSerial[0] = 0x12345678;
  rig.nxp.deviceSerial[3] = 0x9ABCDEF0;
  rig.rom.setSilent(true);
  EXPECT_EQ(rig.nxp.GetDeviceID(), qErrNotReady);
  for (uint32 word : rig.nxp.deviceSerial) EXPECT_EQ(word, 0u);

  // A status line and then nothing: the same.
  rig.rom.setSilent(false);
  rig.nxp.deviceSerial[1] = 5;
  rig.rom.replaceReply('N', "0\r\n");
  EXPECT_EQ(rig.nxp.GetDeviceID(), qErrNotReady);
  for (uint32 word : rig.nxp.deviceSerial) EXPECT_EQ(word, 0u);
}

// Only status 0 and exactly four lines of decimal digits within 32 bits make an ID.
TEST(NXPSerialClass, GetDeviceIDReadsItsReplyStrictly) {
  // The three errors tell the cases apart: qErrParam for a first line that is not exactly "0",
  // qErrIO for a line that is no valid number or one line too many, and qErrNotReady when lines
  // are still due and nothing more comes.
  const struct {
    std::string reply;
    qErr result;
  } cases[] = {
      {"0\r\n1\r\n2\r\n3\r\n4294967295\r\n", qErrNone},
      {"1\r\n1\r\n2\r\n3\r\n4\r\n", qErrParam},         // not success
      {"00\r\n1\r\n2\r\n3\r\n4\r\n", qErrParam},        // not exactly the status 0
      {"0\r\n1\r\n2 apples\r\n3\r\n4\r\n", qErrIO},     // words
      {"0\r\n1\r\n2\r\n3\r\n4294967296\r\n", qErrIO},   // past 32 bits
      {"0\r\n1\r\n2\r\n3\r\n00000000004\r\n", qErrIO},  // more than ten digits
      {"0\r\n0x10\r\n2\r\n3\r\n4\r\n", qErrIO},         // not decimal
      {"0\r\n-1\r\n2\r\n3\r\n4\r\n", qErrIO},           // signed
      {"0\r\n1\r\n\r\n3\r\n4\r\n", qErrIO},             // an empty line
      {"0\r\n1\r\n2\r\n3\r\n4\r\n5\r\n", qErrIO},       // a fifth line
      {"0\r\n1\r\n2\r\n3\r\n", qErrNotReady},           // three
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    Rig rig;
    // A leftover value that must be gone whatever the result.
    rig.nxp.deviceSerial[0] = 9;
    rig.rom.replaceReply('N', c.reply);
    EXPECT_EQ(rig.nxp.GetDeviceID(), c.result);
    // An ID is stored whole or not at all. When the third line is bad, the 1 already received must
    // not remain in the first word. 4294967295 is the largest value that 32 bits hold, and one
    // more is refused.
    const uint32 expected[4] = {1, 2, 3, 4294967295u};
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(rig.nxp.deviceSerial[i], c.result == qErrNone ? expected[i] : 0u) << i;
  }
}

// The ROM's autobaud locks at the rate of the sync: at any other rate it hears garbage.
TEST(NXPSerialClass, RomGarblesEveryRateButTheOneItLockedAt) {
  Rig rig(LpcIspRom::Start::Autobaud);
  // Reconnecting before the first sync makes the ROM lock at 57600 instead of the 115200 that the
  // Rig opened with.
  ASSERT_EQ(rig.nxp.Connect(rig.rom.path().c_str(), 57600), qErrNone);
  ASSERT_EQ(rig.nxp.Sync(), qErrNone);
  EXPECT_EQ(rig.rom.lockedRate(), 57600u);
  ASSERT_EQ(rig.nxp.Connect(rig.rom.path().c_str(), 115200), qErrNone);
  EXPECT_EQ(rig.nxp.Unlock(), qErrParam);
  // The bytes did arrive but made no command, so the ROM counts them as garbled and stays locked.
  EXPECT_GT(rig.rom.garbled(), 0u);
  EXPECT_FALSE(rig.rom.unlocked());
  // The baud-rate command moves it: the answer at the old rate, then the new one.
  ASSERT_EQ(rig.nxp.Connect(rig.rom.path().c_str(), 57600), qErrNone);
  ASSERT_EQ(rig.nxp.Resume(), qErrNone);  // ends the garbled line it holds
  ASSERT_EQ(rig.nxp.SetBaudRate(230400), qErrNone);
  EXPECT_EQ(Commands(rig.rom).back(), "B 230400 1");
  EXPECT_EQ(rig.rom.lockedRate(), 230400u);
  // The command changes the ROM's rate, so the port has to be opened again at the new one before
  // the next command.
  ASSERT_EQ(rig.nxp.Connect(rig.rom.path().c_str(), 230400), qErrNone);
  EXPECT_EQ(rig.nxp.Unlock(), qErrNone);
  EXPECT_TRUE(rig.rom.unlocked());
}

// A ROM in command mode answers no "?"; Resume takes it up with its echo on or off,
// and finds nothing on a silent or babbling line.
TEST(NXPSerialClass, ResumeTakesUpARomInCommandMode) {
  for (bool romEcho : {true, false}) {
    SCOPED_TRACE(romEcho);
    Rig rig;
    if (!romEcho) rig.EchoOff();
    // Must come after EchoOff, which needs the two flags to agree while it talks to the ROM. From
    // here the client's flag is wrong on purpose, and Resume has to find the true state.
    rig.nxp.echo = !romEcho;  // what the client believes is of no account
    EXPECT_NE(rig.nxp.Sync(), qErrNone);
    ASSERT_EQ(rig.nxp.Resume(), qErrNone);
    EXPECT_EQ(rig.nxp.echo, romEcho);
    // Resume probes with "J", a command that changes nothing on the chip.
    EXPECT_EQ(Commands(rig.rom).back(), "J");
    // A command with a longer answer shows that the echo flag Resume found really fits the ROM.
    ASSERT_EQ(rig.nxp.GetDeviceID(), qErrNone);
    EXPECT_EQ(rig.nxp.deviceSerial[3], rig.rom.identity().serial[3]);
  }
  {
    Rig rig;
    rig.rom.setSilent(true);
    EXPECT_EQ(rig.nxp.Resume(), qErrNotReady);
    // A failed Resume leaves the client at its starting assumption that echo is on.
    EXPECT_TRUE(rig.nxp.echo);
  }
  {
    Rig rig;
    rig.rom.babble(true);
    EXPECT_EQ(rig.nxp.Resume(), qErrIO);
  }
  {
    Rig rig(LpcIspRom::Start::Autobaud);  // a ROM that waits for "?" takes no command
    EXPECT_NE(rig.nxp.Resume(), qErrNone);
  }
}

// Erase and copy wait for a chip that takes its time; the other commands keep their
// short wait.
TEST(NXPSerialClass, EraseAndCopyAwaitASlowChip) {
  Rig rig;
  rig.rom.delayStatus('E', 400);
  rig.rom.delayStatus('C', 400);
  ASSERT_EQ(rig.nxp.Unlock(), qErrNone);
  ASSERT_EQ(rig.nxp.Prepare(0, 1), qErrNone);
  EXPECT_EQ(rig.nxp.Erase(0, 1), qErrNone);
  ASSERT_EQ(rig.nxp.Write(kRamAddress, 256, Pattern(256, 4).data()), qErrNone);
  // Prepared a second time because the erase before it used up the first preparation. The copy
  // would otherwise be refused.
  ASSERT_EQ(rig.nxp.Prepare(0, 0), qErrNone);
  EXPECT_EQ(rig.nxp.CopyToFlash(0, kRamAddress, 256), qErrNone);
  EXPECT_EQ(rig.rom.flash(0, 256), Pattern(256, 4));
  rig.rom.delayStatus('P', 400);
  // The same delay of 400 that Erase and CopyToFlash sat out makes Prepare fail: it gives up first
  // and has no status digit to accept.
  EXPECT_EQ(rig.nxp.Prepare(2, 3), qErrParam);
}

TEST(NXPSerialClass, StatusDigitsWithEchoOnAndOff) {
  // The digit is taken at the place GetErrorIndex gives. With echo, "10" is judged by its 0 and
  // passes, without echo by its 1 and fails. "15" fails both ways because neither digit is 0.
  const struct {
    bool echo;
    int code;
    qErr result;
  } cases[] = {
      {true, 0, qErrNone},    {false, 0, qErrNone},  {true, 1, qErrParam},
      {false, 1, qErrParam},  {true, 10, qErrNone},  // with echo the last digit is read
      {false, 10, qErrParam}, {true, 15, qErrParam}, {false, 15, qErrParam},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "echo " << c.echo << " code " << c.code);
    Rig rig;
    if (!c.echo) rig.EchoOff();
    rig.rom.refuse('U', c.code);
    EXPECT_EQ(rig.nxp.Unlock(), c.result);
    EXPECT_EQ(Commands(rig.rom).back(), "U 23130");
  }
}

TEST(NXPSerialClass, RefusedArgumentsSendNothing) {
  Rig rig;
  const uint8 data[8] = {};
  uint8 out[8] = {};
  // A range whose start lies after its end is refused by the client.
  EXPECT_EQ(rig.nxp.Prepare(5, 4), qErrParam);
  EXPECT_EQ(rig.nxp.Erase(5, 4), qErrParam);
  // 300 is not one of the lengths that can be copied, and in the next call 0x180 does not lie on a
  // 256-byte boundary.
  EXPECT_EQ(rig.nxp.CopyToFlash(0x100, kRamAddress, 300), qErrParam);
  EXPECT_EQ(rig.nxp.CopyToFlash(0x180, kRamAddress, 256), qErrParam);
  // Counts must be multiples of 4 and not 0, so 0, 6 and 901 fail here, as 0 and 6 do for Read.
  EXPECT_EQ(rig.nxp.Write(kRamAddress, 0, data), qErrParam);
  EXPECT_EQ(rig.nxp.Write(kRamAddress, 6, data), qErrParam);
  EXPECT_EQ(rig.nxp.Write(kRamAddress, 901, data), qErrParam);
  EXPECT_EQ(rig.nxp.Read(0, 0, out), qErrParam);
  EXPECT_EQ(rig.nxp.Read(0, 6, out), qErrParam);
  // The next command is the first thing the ROM hears.
  EXPECT_EQ(rig.nxp.Unlock(), qErrNone);
  EXPECT_EQ(Commands(rig.rom), (std::vector<std::string>{"U 23130"}));
  // Counts lines of any kind, so it also rules out stray data or checksum lines that Commands
  // would not list.
  EXPECT_EQ(rig.rom.heard().size(), 1u);
}

TEST(NXPSerialClass, RangesRefusedByTheROM) {
  Rig rig;
  vxtest::LogCapture log(DEBUG_NXPSerial | DEBUG_NXPSerial_SR);
  const uint8 data[8] = {};
  // Has to come before Unlock: afterwards the ROM would report the unprepared sector instead of
  // the lock.
  EXPECT_EQ(rig.nxp.Erase(0, 1), qErrParam);  // locked
  EXPECT_TRUE(log.Contains("Error response ==>[CMD_LOCKED]\n"));
  ASSERT_EQ(rig.nxp.Unlock(), qErrNone);
  EXPECT_EQ(rig.nxp.Prepare(0, 30), qErrParam);
  EXPECT_TRUE(log.Contains("Error response ==>[INVALID_SECTOR]\n"));
  EXPECT_EQ(rig.nxp.Erase(3, 3), qErrParam);  // not prepared
  EXPECT_TRUE(log.Contains("Error response ==>[SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION]\n"));
  // The source is two bytes off a word boundary. The sector is not prepared either, but the ROM
  // reports the address first, so the next call repeats the copy with a good address to reach the
  // other error.
  EXPECT_EQ(rig.nxp.CopyToFlash(0x10000, kRamAddress + 2, 256), qErrParam);
  EXPECT_TRUE(log.Contains("Error response ==>[SRC_ADDR_ERROR]\n"));
  EXPECT_EQ(rig.nxp.CopyToFlash(0x10000, kRamAddress, 256), qErrParam);  // not prepared
  EXPECT_EQ(rig.nxp.Write(0x20000000, 8, data), qErrParam);
  EXPECT_TRUE(log.Contains("Write() Error response ==>[ADDR_NOT_MAPPED]\n"));
  EXPECT_EQ(rig.nxp.Write(kRamAddress + 2, 8, data), qErrParam);
  EXPECT_TRUE(log.Contains("Write() Error response ==>[ADDR_ERROR]\n"));
  rig.rom.refuse('R', LpcIspRom::CODE_READ_PROTECTION_ENABLED);
  uint8 out[8];
  EXPECT_EQ(rig.nxp.Read(0, 8, out), qErrParam);
  EXPECT_TRUE(log.Contains("Error response ==>[CODE_READ_PROTECTION_ENABLED]\n"));
  EXPECT_EQ(rig.nxp.SetBaudRate(1234), qErrParam);
  EXPECT_EQ(rig.nxp.SetBaudRate(57600), qErrNone);
  EXPECT_EQ(rig.rom.baudSet(), 57600u);
  EXPECT_EQ(Commands(rig.rom).back(), "B 57600 1");
}

TEST(NXPSerialClass, WriteSendsAChecksumEveryTwentyLines) {
  // A line carries 45 bytes. 900 bytes are exactly 20 lines and one checksum, and 904 need a 21st
  // line and with it a second checksum. 4096 bytes are 91 full lines (4095 bytes) and one with a
  // single byte, so 92 lines and 5 checksums.
  const struct {
    uint32 count;
    size_t dataLines;
    size_t checksums;
    bool echo;
  } cases[] = {
      {900, 20, 1, true}, {900, 20, 1, false},  {904, 21, 2, false},  // 901 is not a multiple of 4
      {4, 1, 1, true},    {4096, 92, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " bytes, echo " << c.echo);
    Rig rig;
    if (!c.echo) rig.EchoOff();
    // Drops the command that turned echo off, so the counts begin with the write itself.
    rig.rom.clearHeard();
    const Bytes data = Pattern(c.count, c.count);
    ASSERT_EQ(rig.nxp.Write(kRamAddress, c.count, data.data()), qErrNone);
    EXPECT_EQ(rig.rom.ram(kRamAddress, c.count), data);
    EXPECT_EQ(rig.rom.count(Kind::Data), c.dataLines);
    EXPECT_EQ(rig.rom.count(Kind::Checksum), c.checksums);
    // Checksums stand after every 20th data line and after the last one.
    const std::vector<Kind> kinds = Kinds(rig.rom);
    size_t lines = 0;
    // Starts at 1 because entry 0 is the write command. The line count returns to 0 at a checksum,
    // so a full group shows 20, and only the last entry may close a shorter one.
    for (size_t i = 1; i < kinds.size(); ++i) {
      if (kinds[i] == Kind::Data) ++lines;
      if (kinds[i] == Kind::Checksum) {
        EXPECT_TRUE(lines == 20 || i + 1 == kinds.size()) << "checksum after " << lines << " lines";
        lines = 0;
      }
    }
    EXPECT_EQ(kinds.back(), Kind::Checksum);
  }
}

TEST(NXPSerialClass, WriteLogsItsDialogue) {
  Rig rig;
  rig.EchoOff();
  vxtest::LogCapture log(DEBUG_NXPSerial_SR);
  const uint8 data[8] = {1, 2, 3, 4, 5, 6, 7, 0xF0};
  ASSERT_EQ(rig.nxp.Write(kRamAddress, 8, data), qErrNone);
  EXPECT_TRUE(log.Contains("Sending:[57 20 32 36 38 34 33 39 35 35 32 20 38 0D 0A] [W 268439552 8  ]\n"));
  // 1 + 2 + ... + 7 + 0xF0 is 28 + 240 = 268, logged in hex as 10C but sent to the ROM in decimal.
  // The 8 in brackets is the number of bytes it covers.
  EXPECT_TRUE(log.Contains("Write() Checksum: 0000010C (8)\n"));
  EXPECT_TRUE(log.Contains("Sending:[32 36 38 0D 0A] [268\\r\\n]\n"));
  EXPECT_TRUE(log.Contains("Write() valid transfer of 8 of 8 (100%) bytes\n"));
  EXPECT_TRUE(log.Contains("GetLine() Received: [4F 4B 0D 0A] [OK\\r\\n] 4 term [qErrNone]\n"));
}

TEST(NXPSerialClass, WriteResendsTwiceThenFailsOnTheThird) {
  {
    Rig rig;
    rig.EchoOff();
    rig.rom.clearHeard();
    // Two refusals are the most a group of lines survives: with the third sending accepted, the 20
    // lines of 900 bytes have gone out 3 * 20 = 60 times.
    rig.rom.resendWriteChecksums(2);
    const Bytes data = Pattern(900, 2);
    ASSERT_EQ(rig.nxp.Write(kRamAddress, 900, data.data()), qErrNone);
    EXPECT_EQ(rig.rom.ram(kRamAddress, 900), data);
    EXPECT_EQ(rig.rom.count(Kind::Data), 60u);  // the lines since the last OK, three times
    EXPECT_EQ(rig.rom.count(Kind::Checksum), 3u);
  }
  {
    // After an OK only the lines since it go again.
    Rig rig;
    rig.EchoOff();
    rig.rom.clearHeard();
    // 1000 bytes are 23 lines: a full group of 20, which is refused twice, and a rest of 3, which
    // passes at once.
    const Bytes data = Pattern(1000, 3);
    rig.rom.resendWriteChecksums(2);
    ASSERT_EQ(rig.nxp.Write(kRamAddress, 1000, data.data()), qErrNone);
    EXPECT_EQ(rig.rom.ram(kRamAddress, 1000), data);
    EXPECT_EQ(rig.rom.count(Kind::Data), 60u + 3u);  // the first 20 lines three times, the last 3 once
  }
  {
    Rig rig;
    rig.EchoOff();
    rig.rom.clearHeard();
    rig.rom.resendWriteChecksums(3);
    vxtest::LogCapture log(DEBUG_NXPSerial);
    const Bytes data = Pattern(900, 4);
    EXPECT_EQ(rig.nxp.Write(kRamAddress, 900, data.data()), qErrTimeout);
    // The third refusal ends the write, so no fourth checksum follows.
    EXPECT_EQ(rig.rom.count(Kind::Checksum), 3u);
    EXPECT_TRUE(log.Contains("Write() exceeded retries\n"));
  }
}

TEST(NXPSerialClass, WriteFailsOnAnUnknownOrMissingChecksumAnswer) {
  // The answer must match "OK\r\n" exactly, so a doubled CR fails like a wrong word. The empty
  // text stands for a ROM that does not answer.
  const std::string answers[] = {"NOPE\r\n", "OK\r\r\n", ""};
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer);
    Rig rig;
    rig.EchoOff();
    rig.rom.replaceChecksumAnswer(answer);
    vxtest::LogCapture log(DEBUG_NXPSerial);
    const Bytes data = Pattern(8, 5);
    EXPECT_EQ(rig.nxp.Write(kRamAddress, 8, data.data()), qErrIO);
    // The text is matched only up to the end of the answer. For the empty one this comes down to
    // the opening bracket.
    EXPECT_TRUE(log.Contains("Write() unexpected response [" + answer));
  }
}

TEST(NXPSerialClass, ReadGetsDataWithEchoOnAndOff) {
  for (bool echo : {true, false}) {
    SCOPED_TRACE(echo);
    Rig rig;
    if (!echo) rig.EchoOff();
    const Bytes data = Pattern(2000, 6);
    // Puts the data straight into the simulated flash, so the test depends on Read alone and not
    // on Write, Prepare and CopyToFlash.
    rig.rom.loadFlash(0x2000, data);
    rig.rom.clearHeard();
    Bytes out(2000, 0);
    ASSERT_EQ(rig.nxp.Read(0x2000, 2000, out.data()), qErrNone);
    EXPECT_EQ(out, data);
    // Three blocks (900, 900, 200 bytes), each taken at the first try; the last
    // answer may still be on its way.
    ASSERT_TRUE(rig.rom.waitFor([&] { return rig.rom.count(Kind::Answer) >= 3; }, 5000));
    EXPECT_EQ(Lines(rig.rom, Kind::Answer), (std::vector<std::string>{"OK", "OK", "OK"}));
  }
}

TEST(NXPSerialClass, ReadAsksAgainOnBadChecksumsAndBadLines) {
  const Bytes data = Pattern(1000, 7);  // blocks of 900 and 100 bytes
  // A refused block is asked for again at most twice: the third bad checksum ends the read, so
  // only two RESENDs are heard. The row of 60 '!' is well formed and decodes to 45 wrong bytes, so
  // only the checksum gives it away. "M!!!!" announces 45 bytes but holds a single group of three.
  const struct {
    const char* name;
    std::function<void(LpcIspRom&)> fault;
    qErr result;
    std::vector<std::string> answers;
  } cases[] = {
      {"two bad checksums",
       [](LpcIspRom& rom) { rom.corruptReadChecksums(2); },
       qErrNone,
       {"RESEND", "RESEND", "OK", "OK"}},
      {"three bad checksums",
       [](LpcIspRom& rom) { rom.corruptReadChecksums(3); },
       qErrTimeout,
       {"RESEND", "RESEND"}},
      {"wrong characters",
       [](LpcIspRom& rom) { rom.replaceReadLine("M" + std::string(60, '!') + "\r\n"); },
       qErrNone,
       {"RESEND", "OK", "OK"}},
      {"a line that ends early",
       [](LpcIspRom& rom) { rom.replaceReadLine("M!!!!\r\n"); },
       qErrNone,
       {"RESEND", "OK", "OK"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.EchoOff();
    rig.rom.loadFlash(0, data);
    // Scripted after EchoOff and loadFlash, so the fault strikes the read and not the setup.
    c.fault(rig.rom);
    Bytes out(1000, 0);
    ASSERT_EQ(rig.nxp.Read(0, 1000, out.data()), c.result);
    if (c.result == qErrNone) {
      EXPECT_EQ(out, data);
    }
    // The last answer may still be on its way.
    ASSERT_TRUE(rig.rom.waitFor([&] { return rig.rom.count(Kind::Answer) >= c.answers.size(); }, 5000));
    EXPECT_EQ(Lines(rig.rom, Kind::Answer), c.answers);
  }
}

TEST(NXPSerialClass, ReadEndsOnLinesThatNeverComeOrHoldNothing) {
  {
    Rig rig;
    // The scripted reply takes the place of the ROM's whole answer to "R", so nothing follows the
    // status.
    rig.rom.replaceReply('R', "0\r\n");  // the status, then silence
    uint8 out[8];
    EXPECT_EQ(rig.nxp.Read(0, 8, out), qErrNotReady);
  }
  {
    Rig rig;
    rig.rom.replaceReply('R', "0\r\n#86)C\r\n");  // a data line, then no checksum
    uint8 out[8];
    EXPECT_EQ(rig.nxp.Read(0, 8, out), qErrNotReady);
  }
  {
    // Lines that give no byte would otherwise let the ROM hold the read for ever.
    for (const std::string& line :
         std::vector<std::string>{"`\r\n", std::string("M").append(60, 'A').append("\r\n")}) {
      Rig rig;
      // The grave accent announces 0 bytes, and 'M' announces 45 where only 8 were asked for, so
      // uudecode stores nothing for either. The checksum 0 fits the sum of no bytes, so the
      // checksum alone would not end the read.
      rig.rom.replaceReply('R', "0\r\n" + line + "0\r\n");
      uint8 out[8];
      EXPECT_EQ(rig.nxp.Read(0, 8, out), qErrIO) << line;
    }
  }
}

TEST(NXPSerialClass, FlashesAnImageAsTheRecoveryDoes) {
  Rig rig(LpcIspRom::Start::Autobaud);
  {
    // The fingerprint comes first, on a connection of its own.
    NXPSerialClass fingerprint;
    ASSERT_EQ(fingerprint.Connect(rig.rom.path().c_str(), 115200), qErrNone);
    // The only sync in this test. The ROM stays synchronized and locked at 115200 after this
    // client is gone, so the second connection must use the same rate and must not sync again.
    ASSERT_EQ(fingerprint.Sync(), qErrNone);
    ASSERT_EQ(fingerprint.GetDeviceID(), qErrNone);
    EXPECT_EQ(fingerprint.deviceSerial[2], rig.rom.identity().serial[2]);
  }
  ASSERT_EQ(rig.nxp.Connect(rig.rom.path().c_str(), 115200), qErrNone);  // reopens the port
  rig.rom.loadFlash(0x10000, Bytes(8192, 0x00));                         // old firmware, erased below
  // 5904 bytes, chosen to give one full chunk of 4096 and a rest of 1808. The rest is a multiple
  // of 4, as Write demands.
  const Bytes image = Pattern(4096 + 1808, 8);
  ASSERT_EQ(rig.nxp.Unlock(), qErrNone);
  // Sectors 0 to 29 are the whole flash. Unlock has to come first, and Erase accepts only sectors
  // that have been prepared.
  ASSERT_EQ(rig.nxp.Prepare(0, 29), qErrNone);
  ASSERT_EQ(rig.nxp.Erase(0, 29), qErrNone);
  ASSERT_EQ(rig.nxp.SetEcho(false), qErrNone);
  uint32 address = 0x10000;
  for (uint32 done = 0; done < image.size();) {
    const uint32 chunk = std::min<uint32>(4096, uint32(image.size()) - done);
    ASSERT_EQ(rig.nxp.Write(kRamAddress, chunk, image.data() + done), qErrNone);
    // The last sector is taken from the chunk's last byte. Without the - 1, a chunk that ends on a
    // sector boundary would prepare the sector after it as well.
    ASSERT_EQ(rig.nxp.Prepare(NXPSerialClass::SectorFromAddress(address),
                              NXPSerialClass::SectorFromAddress(address + chunk - 1)),
              qErrNone);
    // Flash takes only fixed lengths, so the rest of 1808 bytes is copied as 4096. The check at
    // the end therefore compares just the image's own length.
    ASSERT_EQ(rig.nxp.CopyToFlash(address, kRamAddress, NXPSerialClass::CopyLength(chunk)), qErrNone);
    address += chunk;
    done += chunk;
  }
  ASSERT_EQ(rig.nxp.SetEcho(true), qErrNone);
  EXPECT_TRUE(rig.nxp.echo);
  EXPECT_TRUE(rig.rom.waitFor([&] { return rig.rom.echo(); }, 5000));
  ASSERT_EQ(rig.nxp.ExecuteFrom(0), qErrNone);
  // The call can return before the ROM has acted on the command, so the test waits until the start
  // is recorded.
  ASSERT_TRUE(rig.rom.waitFor([&] { return rig.rom.executedAt().has_value(); }, 5000));
  EXPECT_EQ(*rig.rom.executedAt(), 0u);
  EXPECT_EQ(rig.rom.flash(0x10000, image.size()), image);
  EXPECT_EQ(Commands(rig.rom).back(), "G 0 T");
}

TEST(NXPSerialClass, LinesEndOnlyOnCarriageReturnLineFeed) {
  Rig rig;
  rig.rom.sendRaw("\nab\r\r\ncd\r\n");
  rig.SentAtLeast(10);
  // One byte more than the 1024 passed as room, for the NUL that ends the text.
  char line[1025];
  size_t n = 0;
  EXPECT_EQ(rig.nxp.GetLine(line, 1024, &n, 1000), qErrNone);
  EXPECT_EQ(std::string(line), "ab\r\r\ncd\r\n");  // the leading LF is skipped, CR CR LF does not end it
  // Ten bytes were sent, and the skipped line feed is not counted.
  EXPECT_EQ(n, 9u);

  // A line longer than the room is cut there; the rest waits.
  rig.rom.sendRaw(std::string(40, '7') + "\r\n");
  rig.SentAtLeast(10 + 42);
  // A cut line also returns qErrNone, so a caller has to look for CR LF at the end to know that
  // the line is whole.
  EXPECT_EQ(rig.nxp.GetLine(line, 32, &n, 1000), qErrNone);
  EXPECT_EQ(std::string(line), std::string(32, '7'));
  EXPECT_EQ(rig.nxp.GetLine(line, 32, &n, 1000), qErrNone);
  EXPECT_EQ(std::string(line), std::string(8, '7') + "\r\n");

  // No terminator: the budget ends it with the empty read's code.
  rig.rom.sendRaw("12");
  rig.SentAtLeast(10 + 42 + 2);
  EXPECT_EQ(rig.nxp.GetLine(line, 1024, &n, 50), qErrNotReady);
  EXPECT_EQ(std::string(line), "12");
}

TEST(NXPSerialClass, ResponseSkipsLeadingBytesAndStopsAtItsLimit) {
  Rig rig;
  char reply[1025] = {};
  size_t got = 0;
  // The length is given because the text holds a NUL, at which the string would otherwise end: 2 +
  // 1 + 4 + 4 = 11 bytes.
  rig.rom.sendRaw(std::string("\r\n\0OK\r\nrest", 11));
  rig.SentAtLeast(11);
  // The CR, LF and NUL in front are dropped, and reading stops once the expected text is in, so
  // "rest" stays for the next call.
  EXPECT_EQ(rig.nxp.Response(reply, 1024, &got, "OK\r\n", 4), qErrNone);
  EXPECT_EQ(std::string(reply, got), "OK\r\n");
  memset(reply, 0, sizeof reply);
  EXPECT_EQ(rig.nxp.Response(reply, 1024, &got, nullptr, 2), qErrNotReady);  // ends on the empty read
  EXPECT_EQ(std::string(reply), "rest");

  // A flood of line feeds cannot hold a reply.
  memset(reply, 0, sizeof reply);
  rig.rom.sendRaw(std::string(5000, '\n'));
  rig.SentAtLeast(5011);
  EXPECT_EQ(rig.nxp.Response(reply, 1024, &got, "OK\r\n", 4), qErrOverrun);
  // Leading line feeds are dropped and not stored, so the buffer never fills. The limit has to
  // count the dropped bytes too, or the call would go on for as long as they came.
  EXPECT_EQ(got, 0u);
}

TEST(NXPSerialClass, EchoDropsStrayBytesAndGivesUpOnSilence) {
  Rig rig;
  vxtest::LogCapture log(DEBUG_NXPSerial_E);
  rig.rom.sendRaw("xOyK");
  rig.SentAtLeast(4);
  // Starts at a value no call here can give, to show that GetEcho sets it.
  size_t matched = 9;
  EXPECT_EQ(rig.nxp.GetEcho("OK\r\n", 2, &matched), qErrNone);
  EXPECT_EQ(matched, 2u);
  // 'x' (78) is compared with 'O' (4F) and dropped, then 'O' matches. 'y' (79) is dropped against
  // 'K' (4B) in the same way, so the two letters match across the stray bytes.
  EXPECT_TRUE(log.Contains("recv Echo:[ 78!=4F 4F 79!=4B 4B]\n"));
  EXPECT_EQ(rig.nxp.GetEcho("OK\r\n", 3, &matched), qErrNotReady);
  EXPECT_EQ(matched, 0u);

  // A flood of bytes that never match is given up after a bounded number.
  rig.rom.sendRaw(std::string(3000, 'z'));
  rig.SentAtLeast(3004);
  // Giving up on a flood is not an error in the return code, unlike silence. A caller has to
  // compare matched with the length it asked for.
  EXPECT_EQ(rig.nxp.GetEcho("OK", 2, &matched), qErrNone);
  EXPECT_EQ(matched, 0u);
}

TEST(NXPSerialClass, BadAnswersNeverHoldOrOverrun) {
  {
    Rig rig;  // a flood in place of the ID: no status, so no ID
    rig.rom.replaceReply('N', std::string(100000, '7'));
    // The first line is sevens and not "0", so the reply fails at the status, and the size of the
    // flood does not matter.
    EXPECT_EQ(rig.nxp.GetDeviceID(), qErrParam);
    for (uint32 word : rig.nxp.deviceSerial) EXPECT_EQ(word, 0u);
  }
  {
    Rig rig;  // a line without its terminator
    rig.rom.replaceReply('J', "0\r\n12345");
    int64 part = 1;
    EXPECT_EQ(rig.nxp.GetPartNumber(&part), qErrNotReady);
    // The digits 12345 did arrive, but without CR LF the number may be incomplete, so the result
    // is 0 and neither those digits nor the old 1.
    EXPECT_EQ(part, 0);
  }
  {
    Rig rig;  // zero bytes
    rig.rom.replaceReply('K', "0\r\n" + std::string(5000, '\0'));
    uint8 first = 1, second = 1;
    // NUL bytes after a good status read as version 0.0 and not as an error, so a success here
    // does not prove that the chip sent a version.
    EXPECT_EQ(rig.nxp.GetBootLoaderVersion(&first, &second), qErrNone);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
  }
  {
    Rig rig;  // an over-long status line
    rig.rom.replaceReply('P', std::string(3000, 'x') + "\r\n");
    EXPECT_EQ(rig.nxp.Prepare(1, 2), qErrParam);
  }
  {
    Rig rig;  // empty lines for a status
    rig.rom.replaceReply('A', "\r\n\r\n\r\n");
    EXPECT_EQ(rig.nxp.SetEcho(false), qErrParam);
    // The client's flag changes only after a status it accepts. Otherwise it would stop expecting
    // an echo that the ROM still sends.
    EXPECT_TRUE(rig.nxp.echo);
  }
}

}  // namespace
