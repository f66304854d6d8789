/*
 * Sets up a pseudo-terminal behind a link in /dev, so host code can open it by name while the test
 * talks on the master side. The constructor does all the set-up and reports failure through error_
 * instead of throwing, so a test checks error() before it sends or receives. Both descriptors stay
 * open until the destructor, which also removes the link.
 */
#include "fake_kernel_node.h"

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fakeusb {

// Salt 2 in process 0x1234 gives 0x52001234. Only the low four bits of salt count, so salt 0x12
// gives the same number.
uint32_t UniqueSerial(uint32_t salt) {
  return 0x50000000u | ((salt & 0xFu) << 24) | (static_cast<uint32_t>(getpid()) & 0xFFFFFFu);
}

FakeKernelNode::FakeKernelNode(uint32_t serial) {
  char path[64];
  std::snprintf(path, sizeof path, "/dev/vexilonix.%08X", serial);
  path_ = path;
  if (geteuid() != 0) {
    error_ = "the kernel-driver node lives in /dev, which only root may change";
    return;
  }
  char slaveName[256] = {0};
  if (openpty(&master_, &slave_, slaveName, nullptr, nullptr) != 0) {
    error_ = std::string("openpty: ") + std::strerror(errno);
    return;
  }
  termios raw;
  tcgetattr(slave_, &raw);
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 1;  // an idle read returns empty after 100 ms
  tcsetattr(slave_, TCSANOW, &raw);
  unlink(path);  // a link left behind by an earlier run
  if (symlink(slaveName, path) != 0) error_ = std::string("symlink: ") + std::strerror(errno);
}

FakeKernelNode::~FakeKernelNode() {
  if (!path_.empty() && geteuid() == 0) unlink(path_.c_str());
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

bool FakeKernelNode::SendToHost(const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  for (int attempt = 0; attempt < 100 && sent < bytes.size(); ++attempt) {
    ssize_t n = write(master_, bytes.data() + sent, bytes.size() - sent);
    if (n < 0 && errno != EINTR) return false;
    if (n > 0) sent += static_cast<size_t>(n);
  }
  return sent == bytes.size();
}

// The time-out starts afresh each round, and a read takes whatever is there, so more than want can
// come back: want 10 with chunks of 6 and 8 returns 14 bytes.
std::vector<uint8_t> FakeKernelNode::ReceiveFromHost(size_t want, int timeoutMs) {
  std::vector<uint8_t> got;
  uint8_t buffer[4096];
  for (int round = 0; round < 10000 && got.size() < want; ++round) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) break;
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) break;
    got.insert(got.end(), buffer, buffer + n);
  }
  return got;
}

}  // namespace fakeusb
