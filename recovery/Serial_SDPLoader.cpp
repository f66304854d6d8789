#include "Serial_SDPLoader.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "Log.h"

namespace {

constexpr speed_t kBaud = B115200;
// Waits and retries of the port.
constexpr auto kSettleTime = std::chrono::seconds(1);  // after the settings, before the flush
constexpr auto kWriteRetryPause = std::chrono::milliseconds(1);
// Refused writes in a row (about two seconds) before a report counts as not sent; a port
// draining at 115200 baud refuses for well under a millisecond at a time.
constexpr int kWriteRefusalLimit = 2000;
// An answer is 8 bytes; a device that keeps sending is cut off here.
constexpr size_t kMaxReplyBytes = 4096;

constexpr size_t kHabModeSize = 4;  // the bytes that open every answer
constexpr unsigned kMaxWordOffset = 15;

}  // namespace

struct PrivateSerial_SDPLoader {
  int fd = -1;  // -1 while closed
  std::string path;
  termios settings;
};

Serial_SDPLoader::Serial_SDPLoader(const char* port) : impl(new PrivateSerial_SDPLoader) {
  impl->path = port ? port : "";
  std::memset(&impl->settings, 0, sizeof impl->settings);
}

Serial_SDPLoader::~Serial_SDPLoader() {
  if (impl->fd >= 0) {
    tcflush(impl->fd, TCIOFLUSH);
    close(impl->fd);
  }
  delete impl;
}

bool Serial_SDPLoader::init() {
  if (impl->fd >= 0) return true;
  int fd = open(impl->path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  if (!isatty(fd)) {
    close(fd);
    return false;
  }
  impl->fd = fd;
  termios& t = impl->settings;
  std::memset(&t, 0, sizeof t);
  cfsetispeed(&t, kBaud);
  cfsetospeed(&t, kBaud);
  t.c_cflag |= CS8 | CREAD | CLOCAL;  // VMIN and VTIME 0: reads never wait
  tcsetattr(fd, TCSAFLUSH, &t);
  std::this_thread::sleep_for(kSettleTime);
  tcflush(fd, TCIOFLUSH);
  return true;
}

SDPTransfer Serial_SDPLoader::writeData(const std::vector<uint8>& report) {
  if (impl->fd < 0) return {qErrNotReady, 0};
  if (report.size() <= 1) return {qErrNone, 0};
  const uint8* bytes = report.data() + 1;
  const size_t size = report.size() - 1;
  size_t done = 0;
  int refusals = 0;
  while (done < size) {
    ssize_t written = write(impl->fd, bytes + done, size - done);
    if (written > 0) {
      done += size_t(written);
      refusals = 0;
      continue;
    }
    if (++refusals >= kWriteRefusalLimit) {
      Log::log(DEBUG_iMXSerial, "Error: serial port refused the write (%zu of %zu bytes sent)\n", done, size);
      return {qErrWrite, 0};
    }
    std::this_thread::sleep_for(kWriteRetryPause);
  }
  return {qErrNone, done};
}

SDPTransfer Serial_SDPLoader::readData(std::vector<uint8>& out, unsigned timeoutMs) {
  if (impl->fd < 0) return {qErrNotReady, 0};
  if (timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
  uint8 buffer[256];
  size_t sum = 0;
  while (sum < kMaxReplyBytes) {
    size_t want = kMaxReplyBytes - sum;
    if (want > sizeof buffer) want = sizeof buffer;
    ssize_t got = read(impl->fd, buffer, want);
    if (got <= 0) break;
    out.insert(out.end(), buffer, buffer + got);
    sum += size_t(got);
  }
  return {qErrNone, sum};
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8>& reply, unsigned offset, uint32& value) {
  if (offset > kMaxWordOffset || reply.size() < 4 * size_t(offset) + 8) return false;
  const uint8* word = reply.data() + offset + kHabModeSize;
  value |= uint32(word[0]) | uint32(word[1]) << 8 | uint32(word[2]) << 16 | uint32(word[3]) << 24;
  return true;
}
