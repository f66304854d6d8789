/*
 * Runs the serial stream against pseudo-terminals and checks how it configures the port, moves
 * bytes, refuses bad input and reacts to a hang-up. Most tests create a pty, open the stream on
 * the slave's path and compare two views: the settings recorded on their way to the system, and
 * the settings read back through the test's own slave descriptor. The record is shared by all
 * tests and is emptied at the start of each open through the helper, so it must be examined before
 * the next one.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "StreamTest.h"
#include "unix_streamserial.h"

// The kernel keeps only part of what is applied to a pseudo-terminal (it forces CS8
// and clears PARENB), so the settings the stream applies are also recorded on their
// way to the system: this test is linked with tcsetattr wrapped.
namespace {
// One recorded call. The settings are held by value, so they stay readable after the caller's
// structure is gone.
struct Applied {
  int fd;
  int action;
  termios settings;
};
std::vector<Applied> gApplied;
}  // namespace

extern "C" int __real_tcsetattr(int fd, int action, const termios* settings);
// With the linker's wrap option, calls to tcsetattr land here and the __real_ name reaches the C
// library. The call is recorded before it is forwarded, so one that the system rejects is recorded
// too.
extern "C" int __wrap_tcsetattr(int fd, int action, const termios* settings) {
  gApplied.push_back({fd, action, *settings});
  return __real_tcsetattr(fd, action, settings);
}

namespace {

// A pseudo-terminal: the stream opens the slave by its path; the test keeps the
// master as the far end and its own slave descriptor to inspect the settings.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;

  // If openpty fails, the descriptors stay -1 and the path stays empty, which ok() reports.
  // ttyname returns a buffer that later calls may overwrite, hence the copy into a string.
  Pty() {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    path = ttyname(slave);
  }
  // A test that closes the master itself must set it to -1, or the descriptor would be closed
  // twice.
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  bool ok() const { return master >= 0 && !path.empty(); }
  termios settings() const {
    termios t{};
    tcgetattr(slave, &t);
    return t;
  }
};

using vxtest::StreamPtr;

// Clearing first means the record holds only what this open applied. A failed open is noted but
// does not end the test, so callers check the returned pointer before using it.
StreamPtr Open(const Pty& pty, uint32 baudIndex, uint8 parity, uint32 seven, uint32 two) {
  qStream* s = nullptr;
  gApplied.clear();
  EXPECT_EQ(qStream_CreateSerial(pty.path.c_str(), baudIndex, parity, seven, two, &s), qErrNone);
  return StreamPtr(s);
}

struct ConfigCase {
  uint32 baudIndex;
  uint8 parity;
  uint32 sevenBits;
  uint32 twoStopBits;
  speed_t speed;
};

TEST(qStreamSerial, AppliesRawSettingsAndGivesTheOldOnesBack) {
  // For example, {0, 1, 1, 1, B2400} must give CS7 with PARENB and CSTOPB set, and input flags
  // IGNBRK | IGNPAR.
  const ConfigCase cases[] = {
      {6, 0, 0, 0, B115200},
      {0, 1, 1, 1, B2400},
      {7, 0, 1, 0, B230400},
      {3, 1, 0, 1, B19200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "baud index " << c.baudIndex);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    // Must be read before the stream opens, because it is the reference for the restore check at
    // the end.
    const termios before = pty.settings();
    ASSERT_NE(before.c_lflag & ICANON, 0u);  // a fresh pty is cooked
    StreamPtr stream = Open(pty, c.baudIndex, c.parity, c.sevenBits, c.twoStopBits);
    ASSERT_NE(stream, nullptr);

    // What reached the port.
    ASSERT_EQ(gApplied.size(), 1u);
    EXPECT_EQ(gApplied[0].action, TCSANOW);
    // The stream has a descriptor of its own, so the terminals are compared by name. This works
    // only while the stream is still open.
    EXPECT_EQ(std::string(ttyname(gApplied[0].fd)), pty.path);
    const termios& a = gApplied[0].settings;
    EXPECT_EQ(cfgetispeed(&a), c.speed);
    EXPECT_EQ(cfgetospeed(&a), c.speed);
    EXPECT_EQ(a.c_cflag & CSIZE, c.sevenBits ? tcflag_t(CS7) : tcflag_t(CS8));
    EXPECT_EQ((a.c_cflag & PARENB) != 0, c.parity != 0);
    EXPECT_EQ(a.c_cflag & PARODD, 0u);  // even parity
    EXPECT_EQ((a.c_cflag & CSTOPB) != 0, c.twoStopBits != 0);
    EXPECT_EQ(a.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD));
    EXPECT_EQ(a.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(a.c_iflag, tcflag_t(IGNBRK | (c.parity ? IGNPAR : 0)));
    EXPECT_EQ(a.c_oflag, 0u);
    EXPECT_EQ(a.c_lflag, 0u);
    // VMIN and VTIME both 0 make a read return at once, even with no data.
    EXPECT_EQ(a.c_cc[VMIN], 0);
    EXPECT_EQ(a.c_cc[VTIME], 0);
    EXPECT_EQ(a.c_cc[VINTR], before.c_cc[VINTR]);  // the others as found

    // What the port holds now, as far as a pseudo-terminal keeps it.
    const termios t = pty.settings();
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStopBits != 0);
    EXPECT_EQ(t.c_iflag, a.c_iflag);
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    EXPECT_EQ(t.c_cc[VTIME], 0);

    // Destroying the stream triggers the restore. The test's slave descriptor stays open, so the
    // result can still be read.
    stream.reset();
    const termios after = pty.settings();
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
    EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
  }
}

TEST(qStreamSerial, UnknownBaudIndexSelectsSpeedZero) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  // Index 8 is one past the last known rate; the open still succeeds.
  StreamPtr stream = Open(pty, 8, 0, 0, 0);
  ASSERT_NE(stream, nullptr);
  ASSERT_EQ(gApplied.size(), 1u);
  EXPECT_EQ(cfgetospeed(&gApplied[0].settings), speed_t(B0));
}

// The one rate table: each index's rate is the speed that index configures.
TEST(qStreamSerial, RateTableMatchesTheSpeedsApplied) {
  // A row's position is its baud index: row 3 expects rate 19200 and speed B19200.
  const struct {
    uint32 rate;
    speed_t speed;
  } table[] = {{2400, B2400},   {4800, B4800},   {9600, B9600},     {19200, B19200},
               {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}};
  for (uint32 index = 0; index < std::size(table); ++index) {
    SCOPED_TRACE(index);
    EXPECT_EQ(qStream_SerialRate(index), table[index].rate);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    StreamPtr stream = Open(pty, index, 0, 0, 0);
    ASSERT_NE(stream, nullptr);
    ASSERT_EQ(gApplied.size(), 1u);
    EXPECT_EQ(cfgetospeed(&gApplied[0].settings), table[index].speed);
  }
  for (uint32 index : {8u, 100u, 0xFFFFFFFFu}) EXPECT_EQ(qStream_SerialRate(index), 0u) << index;
}

TEST(qStreamSerial, RefusesBadArgumentsAndMissingPorts) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  // Starts non-null so that the null check after the first refusal proves the call cleared it.
  qStream* s = reinterpret_cast<qStream*>(0x1);
  EXPECT_EQ(qStream_CreateSerial(pty.path.c_str(), 6, 0, 2, 0, &s), qErrResource);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(qStream_CreateSerial(pty.path.c_str(), 6, 0, 0, 2, &s), qErrResource);
  EXPECT_EQ(qStream_CreateSerial(nullptr, 6, 0, 0, 0, &s), qErrResource);
  EXPECT_EQ(qStream_CreateSerial(pty.path.c_str(), 6, 0, 0, 0, nullptr), qErrResource);
  EXPECT_EQ(qStream_CreateSerial("/dev/no-such-serial-port", 6, 0, 0, 0, &s), qErrNotFound);
  EXPECT_EQ(s, nullptr);

  // Not a terminal: the settings cannot be read.
  char file[] = "/tmp/vx_serial_XXXXXX";
  const int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(qStream_CreateSerial(file, 6, 0, 0, 0, &s), qErrIO);
  EXPECT_EQ(s, nullptr);
  if (geteuid() != 0) {  // root is never refused access
    // Without access the open itself fails, so the error changes from qErrIO to qErrPermission.
    chmod(file, 0);
    EXPECT_EQ(qStream_CreateSerial(file, 6, 0, 0, 0, &s), qErrPermission);
  }
  unlink(file);

  uint8 byte = 0;
  EXPECT_EQ(sSerialStreamGet(&byte, nullptr), qErrParam);
  EXPECT_EQ(sSerialStreamPut(&byte, nullptr), qErrParam);
  EXPECT_EQ(sSerialStreamWrite(&byte, 1, nullptr), qErrParam);
  EXPECT_EQ(sSerialStreamDelete(nullptr), qErrParam);
  EXPECT_EQ(sSerialStreamWaitReadable(nullptr, 0), qErrParam);
  // A zeroed block passed in place of a stream record must be refused, not used.
  uint64 notARecord[8] = {};
  EXPECT_EQ(sSerialStreamGet(&byte, notARecord), qErrParam);
}

TEST(qStreamSerial, ReadsReturnAtOnceAndWritesReachThePeer) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  termios quiet = pty.settings();
  cfmakeraw(&quiet);  // no echo of the bytes written before the open
  ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &quiet), 0);
  ASSERT_EQ(write(pty.master, "old", 3), 3);  // waiting before the open: discarded
  StreamPtr stream = Open(pty, 6, 0, 0, 0);
  ASSERT_NE(stream, nullptr);
  uint8 byte = 0;
  EXPECT_EQ(qStream_Read(stream.get(), &byte, 1), qErrNotReady);
  EXPECT_EQ(qStream_WaitReadable(stream.get(), 10), qErrTimeout);

  // Byte 3 is the usual interrupt character in cooked mode; receiving it as data shows that input
  // is raw.
  ASSERT_EQ(write(pty.master, "\x01\x02\x03", 3), 3);
  ASSERT_EQ(qStream_WaitReadable(stream.get(), 2000), qErrNone);
  const std::vector<uint8> got = vxtest::ReadFromStream(stream.get(), 3, 2000);
  EXPECT_EQ(got, (std::vector<uint8>{1, 2, 3}));

  const uint8 out[5] = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(qStream_Write(stream.get(), out, 5), qErrNone);
  ASSERT_EQ(qStream_Write(stream.get(), out, 1), qErrNone);
  std::string echoed;
  // The six bytes may arrive in pieces, so reading goes on until all are there, for at most 100
  // polls of 50 ms, about 5 seconds.
  for (int i = 0; i < 100 && echoed.size() < 6; ++i) {
    pollfd entry{pty.master, POLLIN, 0};
    if (poll(&entry, 1, 50) != 1) continue;
    char chunk[16];
    const ssize_t n = read(pty.master, chunk, sizeof chunk);
    if (n <= 0) break;
    echoed.append(chunk, static_cast<size_t>(n));
  }
  EXPECT_EQ(echoed, "helloh");  // raw output: no translation
}

TEST(qStreamSerial, HangUpIsReportedOnceThenTheWaitTimesOut) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  StreamPtr stream = Open(pty, 6, 0, 0, 0);
  ASSERT_NE(stream, nullptr);
  close(pty.master);
  pty.master = -1;
  // A hang-up counts as readable once, so a waiting reader wakes and finds out. If it were
  // reported on every wait, a loop of wait and read would spin.
  EXPECT_EQ(qStream_WaitReadable(stream.get(), 2000), qErrNone);
  uint8 byte = 0;
  const qErr read = qStream_Read(stream.get(), &byte, 1);
  EXPECT_TRUE(read == qErrNotReady || read == qErrIO) << read;
  EXPECT_EQ(qStream_WaitReadable(stream.get(), 10), qErrTimeout);
}

}  // namespace
