#include "fake_usbbus.h"

#include <libusb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace fakeusb::bus {
namespace {

long long sNowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Waits for events on fd until deadline; false on time-out or error.
bool sWait(int fd, short events, long long deadline) {
  // The remaining time is worked out anew each round, so a signal doesn't restart the wait. A
  // deadline already past still polls once with 0, which finds data that is ready. Hang-ups also
  // return true, and the caller's next read or send reports them.
  for (;;) {
    long long left = deadline - sNowMs();
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

int sConnect() {
  const char* path = Path();
  // The path must be shorter than sun_path so that strcpy has room for the terminator.
  if (path == nullptr || std::strlen(path) >= sizeof(sockaddr_un::sun_path)) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sSendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would end
    // the process.
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// The ids and class codes are hexadecimal, the bus id and sizes decimal: "3 1234 13 - ff 88 10 512
// 64 1" is bus id 3, product 0x13, no serial, IN 512, OUT 64, busy. Too few fields or a value too
// wide gives nullopt.
std::optional<Listing> ParseListing(const std::string& line) {
  std::istringstream in(line);
  Listing l;
  std::string serial;
  unsigned vendor = 0, product = 0, cls = 0, sub = 0, proto = 0;
  int inMax = 0, outMax = 0, busy = 0;
  in >> l.id >> std::hex >> vendor >> product >> serial >> cls >> sub >> proto >> std::dec >> inMax >>
      outMax >> busy;
  if (!in || vendor > 0xFFFF || product > 0xFFFF || cls > 0xFF || sub > 0xFF || proto > 0xFF)
    return std::nullopt;
  l.device = FamilyDevice(serial == "-" ? "" : serial, outMax, inMax);
  l.device.vendorId = static_cast<uint16_t>(vendor);
  l.device.productId = static_cast<uint16_t>(product);
  l.device.hasSerial = serial != "-";
  if (busy != 0) l.device.claimResult = LIBUSB_ERROR_BUSY;
  Setting& s = l.device.interfaces[0][0];
  s.interfaceClass = static_cast<uint8_t>(cls);
  s.interfaceSubclass = static_cast<uint8_t>(sub);
  s.interfaceProtocol = static_cast<uint8_t>(proto);
  return l;
}

const char* Path() {
  // The environment is read on the first call only; later changes have no effect.
  static const char* path = std::getenv(kBusVariable);
  return path != nullptr && *path != 0 ? path : nullptr;
}

std::optional<std::vector<Listing>> List() {
  int fd = sConnect();
  if (fd < 0) return std::nullopt;
  std::string text;
  bool complete = false;
  long long deadline = sNowMs() + kRequestTimeoutMs;
  if (sSendAll(fd, "LIST\n")) {
    char buf[1024];
    while (sWait(fd, POLLIN, deadline)) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The end of the answer is the peer closing the connection. A time-out or error leaves
        // complete false, so a partial list is not taken for a full one.
        complete = n == 0;
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (!complete) return std::nullopt;
  std::vector<Listing> devices;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (auto l = ParseListing(line)) devices.push_back(*l);
  return devices;
}

int Claim(int id) {
  int fd = sConnect();
  if (fd < 0) return -1;
  char answer = 0;
  if (sSendAll(fd, "CLAIM " + std::to_string(id) + "\n") && sWait(fd, POLLIN, sNowMs() + kRequestTimeoutMs) &&
      read(fd, &answer, 1) == 1 && answer == '+')
    return fd;
  close(fd);
  return -1;
}

int Out(int channel, const unsigned char* data, int length, int* moved, unsigned timeoutMs) {
  *moved = 0;
  long long deadline = sNowMs() + timeoutMs;
  while (*moved < length) {
    // Bytes sent before the time-out stay counted in *moved, so the caller can tell a partial
    // transfer.
    if (!sWait(channel, POLLOUT, deadline)) return LIBUSB_ERROR_TIMEOUT;
    ssize_t n =
        send(channel, data + *moved, static_cast<size_t>(length - *moved), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return LIBUSB_ERROR_NO_DEVICE;
    *moved += static_cast<int>(n);
  }
  return LIBUSB_SUCCESS;
}

int In(int channel, unsigned char* data, int length, int* moved, unsigned timeoutMs, int wakeFd) {
  *moved = 0;
  long long deadline = sNowMs() + timeoutMs;
  for (;;) {
    if (wakeFd >= 0) {
      long long left = std::max(0LL, deadline - sNowMs());
      pollfd p[2] = {{channel, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int n = poll(p, 2, static_cast<int>(left));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return LIBUSB_ERROR_TIMEOUT;
      if (p[1].revents != 0 && p[0].revents == 0) return LIBUSB_ERROR_INTERRUPTED;
    } else if (!sWait(channel, POLLIN, deadline)) {
      return LIBUSB_ERROR_TIMEOUT;
    }
    ssize_t n = recv(channel, data, static_cast<size_t>(length), MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return LIBUSB_ERROR_NO_DEVICE;
    *moved = static_cast<int>(n);
    return LIBUSB_SUCCESS;
  }
}

}  // namespace fakeusb::bus
