#include "unix_streamserial.h"

#include "unix_poll.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

namespace {

constexpr size_t kPathSize = 1024;
// Lets the port settle before the bytes that were waiting on it are discarded.
constexpr auto kSettlePause = std::chrono::milliseconds(200);
// A device that keeps talking must not hold the open for ever.
constexpr size_t kDiscardLimit = 65536;

struct SerialRecord {
  uint32 baudIndex = 0;
  char path[kPathSize] = {};
  int32 fd = -1;  // -1 while the port is not open
  termios saved{};
  termios applied{};
  uint16 check = 0;
  // The last wait saw a hang-up; a second one in a row means nothing will come.
  bool hangUpReported = false;
};

// The serial rates, by baud index: the one table behind qStream_SerialRate.
constexpr struct {
  uint32 rate;
  speed_t speed;
} kSerialRates[] = {{2400, B2400},   {4800, B4800},   {9600, B9600},     {19200, B19200},
                    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}};
constexpr uint32 kSerialRateCount = sizeof kSerialRates / sizeof kSerialRates[0];

speed_t sSpeed(uint32 baudIndex) { return baudIndex < kSerialRateCount ? kSerialRates[baudIndex].speed : B0; }

SerialRecord* sValid(void* ref) {
  auto* record = static_cast<SerialRecord*>(ref);
  return record != nullptr && record->check == qSERIALSTREAM_CHECK ? record : nullptr;
}

qErr sOpenError(int err) {
  if (err == ENOENT) return qErrNotFound;
  if (err == EACCES) return qErrPermission;
  return qErrIO;
}

termios sRawSettings(const termios& saved, uint32 baudIndex, uint8 parity, uint32 sevenBits,
                     uint32 twoStopBits) {
  termios settings = saved;
  settings.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
  settings.c_oflag = 0;
  settings.c_cflag = CLOCAL | CREAD | (sevenBits ? CS7 : CS8);
  if (twoStopBits) settings.c_cflag |= CSTOPB;
  if (parity) settings.c_cflag |= PARENB;
  settings.c_lflag = 0;
  // With both at zero a read returns 0 at once when nothing has arrived, which sSerialStreamGet
  // turns into qErrNotReady and sDiscardPending takes as the end.
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 0;
  cfsetispeed(&settings, sSpeed(baudIndex));
  cfsetospeed(&settings, sSpeed(baudIndex));
  return settings;
}

void sDiscardPending(int fd) {
  std::this_thread::sleep_for(kSettlePause);
  uint8 byte;
  for (size_t i = 0; i < kDiscardLimit && read(fd, &byte, 1) == 1; ++i) {
  }
}

// Opens and configures the port of record; on failure the port is closed again.
qErr sOpenPort(SerialRecord* record, const char* port, uint8 parity, uint32 sevenBits, uint32 twoStopBits) {
  // O_NONBLOCK keeps the open from waiting for a carrier; it is cleared next so that writes block
  // for room instead of failing with EAGAIN. O_NOCTTY stops the port from becoming the controlling
  // terminal.
  const int fd = open(port, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return sOpenError(errno);
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || tcgetattr(fd, &record->saved) != 0) {
    close(fd);
    return qErrIO;
  }
  record->applied = sRawSettings(record->saved, record->baudIndex, parity, sevenBits, twoStopBits);
  if (tcsetattr(fd, TCSANOW, &record->applied) != 0) {
    close(fd);
    return qErrIO;
  }
  if (tcflush(fd, TCIOFLUSH) != 0) {
    tcsetattr(fd, TCSANOW, &record->saved);
    close(fd);
    return qErrIO;
  }
  // Stored only once the port is configured, so after a failure the record still holds -1 and has
  // nothing to close.
  record->fd = fd;
  sDiscardPending(fd);
  return qErrNone;
}

void sClosePort(SerialRecord* record) {
  if (record->fd < 0) return;
  tcsetattr(record->fd, TCSANOW, &record->saved);
  close(record->fd);
  record->fd = -1;
}

}  // namespace

uint32 qStream_SerialRate(uint32 baudIndex) {
  return baudIndex < kSerialRateCount ? kSerialRates[baudIndex].rate : 0;
}

qErr qStream_CreateSerial(const char* port, uint32 baudIndex, uint8 parity, uint32 sevenBits,
                          uint32 twoStopBits, qStream** stream) {
  if (stream != nullptr) *stream = nullptr;
  if (sevenBits > 1 || twoStopBits > 1 || port == nullptr || stream == nullptr) {
    return qErrResource;
  }
  auto* record = new (std::nothrow) SerialRecord;
  if (record == nullptr) return qErrResource;
  record->baudIndex = baudIndex;
  // The array starts zeroed and at most 1023 characters are copied, so path stays terminated; a
  // longer name is cut here, while the open below gets the caller's whole string.
  std::strncpy(record->path, port, kPathSize - 1);
  record->check = qSERIALSTREAM_CHECK;
  const qErr opened = sOpenPort(record, port, parity, sevenBits, twoStopBits);
  if (opened != qErrNone) {
    delete record;
    return opened;
  }
  qStream* created =
      qStream_Create(sSerialStreamGet, sSerialStreamPut, sSerialStreamWrite, sSerialStreamDelete, record);
  if (created == nullptr) {
    // The port is open by now, so the delete callback is used to restore its settings as well as
    // free the record.
    sSerialStreamDelete(record);
    return qErrResource;
  }
  created->waitReadable = sSerialStreamWaitReadable;
  *stream = created;
  return qErrNone;
}

qErr sSerialStreamGet(uint8* byte, void* ref) {
  SerialRecord* record = sValid(ref);
  if (record == nullptr || byte == nullptr) return qErrParam;
  const ssize_t got = read(record->fd, byte, 1);
  if (got == 1) return qErrNone;
  return got == 0 ? qErrNotReady : qErrIO;
}

qErr sSerialStreamPut(const uint8* byte, void* ref) { return sSerialStreamWrite(byte, 1, ref); }

qErr sSerialStreamWrite(const uint8* data, size_t length, void* ref) {
  SerialRecord* record = sValid(ref);
  if (record == nullptr || (data == nullptr && length != 0)) return qErrParam;
  const ssize_t written = write(record->fd, data, length);
  if (written < 0 || static_cast<size_t>(written) != length) return qErrIO;
  tcdrain(record->fd);
  return qErrNone;
}

qErr sSerialStreamDelete(void* ref) {
  SerialRecord* record = sValid(ref);
  if (record == nullptr) return qErrParam;
  sClosePort(record);
  record->check = 0;
  delete record;
  return qErrNone;
}

qErr sSerialStreamWaitReadable(void* ref, uint32 timeoutMs) {
  SerialRecord* record = sValid(ref);
  if (record == nullptr) return qErrParam;
  pollfd entry{record->fd, POLLIN, 0};
  const int ready = poll(&entry, 1, unix_PollTimeout(timeoutMs));
  // A failed poll, such as one interrupted by a signal, counts as a timeout too and leaves
  // hangUpReported as it was.
  if (ready <= 0) return qErrTimeout;
  if ((entry.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
    record->hangUpReported = false;
    return qErrNone;
  }
  // With a 500 ms timeout on a hung-up port, the first call gives qErrNone at once; the next
  // sleeps 500 ms and gives qErrTimeout, as do later ones until a wait sees data without a
  // hang-up.
  if (!record->hangUpReported) {
    record->hangUpReported = true;  // once, so that the next read reports it
    return qErrNone;
  }
  // A hung-up port stays "readable" for ever; waiting on it must not spin.
  poll(nullptr, 0, unix_PollTimeout(timeoutMs));
  return qErrTimeout;
}
