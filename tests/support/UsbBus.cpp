/*
 * Serves a virtual USB bus on a Unix socket in a fresh temporary directory, one request per
 * connection, from a background thread. Environment() passes the socket's path to a program;
 * "LIST" is answered from the device table, and a successful "CLAIM <id>" turns the connection
 * itself into the device's byte channel. The test's threads and the server thread share the table
 * under one mutex, which is released before attach or detach callbacks run. The constructor
 * reports failure through error_ instead of throwing, so check ok() first.
 */
#include "UsbBus.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fake_usbbus.h"
#include "vxusb_driver.h"

namespace vxtest {
namespace {

// How long a client has to send its request line.
constexpr int kRequestMs = 2000;

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Reads single bytes so that whatever follows the newline stays in the socket for the channel's
// new owner. The deadline spans the whole line, so a client sending slowly cannot extend it.
// Timeout, a closed connection and 64 characters without a newline all give an empty line, which
// serve() treats as no request.
std::string ReadLine(int fd) {
  std::string line;
  const long long deadline = NowMs() + kRequestMs;
  while (line.size() < 64) {
    pollfd p{fd, POLLIN, 0};
    const long long left = deadline - NowMs();
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return "";
    char c = 0;
    if (read(fd, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line += c;
  }
  return "";
}

void WriteAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    // With MSG_NOSIGNAL a client that has gone away causes an error return, not a SIGPIPE that
    // would end the test process.
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// The sanitizer runtime of this process, which must come first in a sanitized child's
// preload list; "" without one.
std::string SanitizerRuntime() {
  std::string found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        const char* name = info->dlpi_name;
        if (name != nullptr && (std::strstr(name, "/libasan.so") || std::strstr(name, "/libtsan.so"))) {
          *static_cast<std::string*>(data) = name;
          // A nonzero result ends the walk at the first match.
          return 1;
        }
        return 0;
      },
      &found);
  return found;
}

}  // namespace

uint16_t UsbBus::FamilyVendorId() { return VXUSB_VENDOR_ID; }

UsbBus::Device UsbBus::FamilyDevice(uint32_t serial) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", serial);
  Device d;
  d.serial = text;
  return d;
}

UsbBus::UsbBus() {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char dir[] = "/tmp/vx-usbbus-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  dir_ = dir;
  path_ = dir_ + "/bus";
  listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listenFd_, 16) != 0 || pipe2(wakeFd_, O_CLOEXEC) != 0) {
    error_ = std::string("bus socket: ") + std::strerror(errno);
    return;
  }
  thread_ = std::thread([this] { run(); });
}

UsbBus::~UsbBus() {
  // No thread exists when the constructor failed. Otherwise it must be joined before the
  // descriptors it polls are closed.
  if (thread_.joinable()) {
    (void)!write(wakeFd_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {listenFd_, wakeFd_[0], wakeFd_[1]})
    if (fd >= 0) close(fd);
  // The socket file goes first, because rmdir removes only an empty directory.
  if (!path_.empty()) unlink(path_.c_str());
  if (!dir_.empty()) rmdir(dir_.c_str());
}

int UsbBus::Add(const Device& device, vxsim::DeviceSimulator& simulator) {
  return Add(
      device, [&simulator](int channel) { simulator.attachChannel(channel); },
      [&simulator] { simulator.closeConnection(); });
}

int UsbBus::Add(const Device& device, Attach attach, std::function<void()> detach) {
  std::lock_guard lock(mutex_);
  devices_[nextId_] = Entry{device, std::move(attach), std::move(detach)};
  // Ids count up from 1 and are not reused, even after unplugging.
  return nextId_++;
}

void UsbBus::Unplug(int id) {
  std::function<void()> detach;
  {
    std::lock_guard lock(mutex_);
    auto it = devices_.find(id);
    if (it == devices_.end() || !it->second.present) return;
    it->second.present = false;
    // Copied so that it can run after the lock is released; a callback may then use the bus
    // without deadlock. The presence check above makes a repeated Unplug do nothing.
    detach = it->second.detach;
  }
  if (detach) detach();
}

void UsbBus::Plug(int id) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(id);
  // Only makes the device visible again; its channel is attached at the next claim.
  if (it != devices_.end()) it->second.present = true;
}

int UsbBus::Claims(int id) const {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(id);
  return it == devices_.end() ? 0 : it->second.claims;
}

std::vector<std::string> UsbBus::Environment() const {
  std::string preload = VX_FAKE_LIBUSB_PRELOAD;
  const std::string runtime = SanitizerRuntime();
  if (!runtime.empty()) preload = runtime + ":" + preload;
  return {"LD_PRELOAD=" + preload, std::string(fakeusb::bus::kBusVariable) + "=" + path_};
}

std::vector<std::string> UsbBus::Command(const std::vector<std::string>& argv) const {
  std::vector<std::string> command{"env"};
  for (const std::string& setting : Environment()) command.push_back(setting);
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

ProcessResult UsbBus::RunUpdater(const std::vector<std::string>& args, StdoutKind stdoutKind,
                                 int boundSeconds) const {
  std::vector<std::string> command = Command({VX_UPDATER_BINARY});
  // Drops the leading "env", since RunProcess supplies the program as argv[0] itself.
  command.erase(command.begin());
  command.insert(command.end(), args.begin(), args.end());
  return RunProcess("/usr/bin/env", command, boundSeconds, stdoutKind);
}

void UsbBus::run() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Checked before the listening socket, so shutdown goes ahead of waiting clients.
    if (fds[1].revents != 0) return;
    if (fds[0].revents & POLLIN) {
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) serve(fd);
    }
  }
}

// One request per connection; a claimed channel is handed on, anything else closed.
void UsbBus::serve(int fd) {
  const std::string line = ReadLine(fd);
  if (line == "LIST") {
    std::string answer;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, e] : devices_) {
        if (!e.present) continue;
        const Device& d = e.device;
        answer += fakeusb::bus::FormatListing(id, d.vendorId, d.productId, d.hasSerial ? &d.serial : nullptr,
                                              d.interfaceClass, d.interfaceSubclass, d.interfaceProtocol,
                                              d.inMaxPacket, d.outMaxPacket, d.busy);
      }
    }
    WriteAll(fd, answer);
  } else if (line.rfind("CLAIM ", 0) == 0) {
    Attach attach;
    {
      std::lock_guard lock(mutex_);
      // "CLAIM 3" is read from offset 6 as 3. Text that is not a number gives 0, which matches no
      // device.
      auto it = devices_.find(std::atoi(line.c_str() + 6));
      if (it != devices_.end() && it->second.present) {
        ++it->second.claims;
        attach = it->second.attach;
      }
    }
    if (attach) {
      // The reply must precede attach, which takes over the descriptor and may use it at once.
      // That is also why this path returns without closing it.
      WriteAll(fd, "+");
      attach(fd);
      return;
    }
    WriteAll(fd, "-");
  }
  close(fd);
}

}  // namespace vxtest
