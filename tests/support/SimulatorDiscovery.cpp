/*
 * Hears discovery requests on a multicast socket in a thread of its own and answers them from a
 * second socket bound to the simulator's listener address. The constructor prepares both sockets
 * and a wake pipe and starts the thread only if every step succeeded. Each pass of the loop sends
 * a flood reply if one is due, then waits for a request, counts it and answers it. The mutex
 * guards the answers, the flood state and the counters, and is never held while sending.
 */
#include "SimulatorDiscovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vxsim {
namespace {

constexpr uint32_t kGroup = 0xE8020202;  // 232.2.2.2
constexpr uint16_t kRequestPort = 9888;
constexpr uint16_t kReplyPort = 9889;
constexpr size_t kRequestSize = 16;
// The longest wait of one pass, and so the bound on noticing stop_ if the wake byte could not be
// written.
constexpr int kIdlePollMs = 200;

sockaddr_in sAddress(uint32_t hostOrder, uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(hostOrder);
  return a;
}

// Reads errno, so it must be called right after the step that failed.
std::string sFailure(const char* step) {
  return std::string("discovery responder: ") + step + ": " + std::strerror(errno);
}

}  // namespace

Bytes DiscoveryResponder::Reply(const DeviceSimulator::Identity& identity, uint16_t port) {
  Bytes reply(16, 0);
  reply[1] = identity.address;
  reply[2] = static_cast<uint8_t>(port);
  reply[3] = static_cast<uint8_t>(port >> 8);
  // Lowest byte first: serial 0x01020304 fills bytes 4 to 7 with 04, 03, 02, 01.
  for (int i = 0; i < 4; ++i) reply[4 + i] = static_cast<uint8_t>(identity.serial >> (8 * i));
  reply[12] = identity.model;
  return reply;
}

// The chain stops at the first failing step and keeps its message; descriptors opened until then
// are left to the destructor. answer_ copies reply_, which must therefore stay declared before it.
DiscoveryResponder::DiscoveryResponder(const DeviceSimulator& simulator)
    : reply_(Reply(simulator.identity(), simulator.tcpPort())), answer_{reply_} {
  uint32_t address = simulator.tcpAddress();
  int on = 1;
  requestFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  replyFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in any = sAddress(INADDR_ANY, kRequestPort);
  // Port 0 lets the system choose the source port; only the source address is fixed.
  sockaddr_in own = sAddress(address, 0);
  ip_mreq join{};
  join.imr_multiaddr.s_addr = htonl(kGroup);
  join.imr_interface.s_addr = htonl(address);
  if (requestFd_ < 0 || replyFd_ < 0)
    error_ = sFailure("socket");
  else if (setsockopt(requestFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    error_ = sFailure("address reuse");
  else if (bind(requestFd_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)
    error_ = sFailure("bind 9888");
  else if (setsockopt(requestFd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0)
    error_ = sFailure("join 232.2.2.2");
  else if (bind(replyFd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0)
    error_ = sFailure("bind the listener's address");
  else if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
    error_ = sFailure("pipe");
  // Comes last, since run() uses the descriptors without checking them.
  if (ok()) thread_ = std::thread([this] { run(); });
}

// stop_ is set before the byte is written, so that the woken loop sees it. The thread must be
// joined before its descriptors are closed.
DiscoveryResponder::~DiscoveryResponder() {
  stop_ = true;
  if (wake_[1] >= 0) {
    char byte = 0;
    if (write(wake_[1], &byte, 1) < 0) {
    }
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {requestFd_, replyFd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

void DiscoveryResponder::setAnswer(std::vector<Bytes> datagrams) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(datagrams);
}

// Takes effect with the next request. The period is raised to at least 1 because answer() takes 0
// as no flood.
void DiscoveryResponder::setFlood(int periodMs, size_t count) {
  std::lock_guard lock(mutex_);
  floodPeriodMs_ = std::max(periodMs, 1);
  floodCount_ = count;
}

size_t DiscoveryResponder::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t DiscoveryResponder::ignored() const {
  std::lock_guard lock(mutex_);
  return ignored_;
}

size_t DiscoveryResponder::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

// Returns false on timeout. A request is counted before it is answered, so true does not mean that
// the reply has been sent.
bool DiscoveryResponder::waitRequests(size_t atLeast, int timeoutMs) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests_ >= atLeast; });
}

void DiscoveryResponder::sendTo(uint32_t requester, const Bytes& datagram) {
  sockaddr_in to = sAddress(requester, kReplyPort);
  if (sendto(replyFd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >=
      0) {
    std::lock_guard lock(mutex_);
    ++sent_;
  }
}

// Works on a copy because sendTo locks the same mutex, which is not recursive. A new request
// restarts the flood with the full count and turns it to the newest requester.
void DiscoveryResponder::answer(uint32_t requester) {
  std::vector<Bytes> datagrams;
  {
    std::lock_guard lock(mutex_);
    datagrams = answer_;
    if (floodPeriodMs_ > 0) {
      flooding_ = true;
      floodLeft_ = floodCount_;
      floodTarget_ = requester;
      floodDue_ = Clock::now();
    }
  }
  for (const Bytes& d : datagrams) sendTo(requester, d);
}

void DiscoveryResponder::run() {
  while (!stop_) {
    int waitMs = kIdlePollMs;
    bool floodNow = false;
    uint32_t target = 0;
    {
      std::lock_guard lock(mutex_);
      if (flooding_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(floodDue_ - Clock::now()).count();
        if (left <= 0) {
          floodNow = true;
          target = floodTarget_;
          // Counts from the due time, not from now, so delays do not add up: with a period of 10
          // ms and a pass 25 ms late, three replies go out back to back.
          floodDue_ += std::chrono::milliseconds(floodPeriodMs_);
          // With a count of 0 nothing is decremented and the flood goes on.
          if (floodCount_ != 0 && --floodLeft_ == 0) flooding_ = false;
          waitMs = 0;
        } else {
          waitMs = static_cast<int>(std::min<long long>(left, kIdlePollMs));
        }
      }
    }
    if (floodNow) sendTo(target, reply_);
    pollfd fds[2] = {{requestFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A timeout, an error or the wake byte alone leads back to the test of stop_.
    if (poll(fds, 2, waitMs) <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    // Larger than a request, so that a longer datagram is not cut to 16 bytes and taken for a
    // well-formed one.
    uint8_t request[64];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    // Must not block even if poll reported data that is gone by now, or the thread would miss
    // stop_.
    ssize_t got = recvfrom(requestFd_, request, sizeof request, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) continue;
    bool wellFormed = got == static_cast<ssize_t>(kRequestSize) && request[0] == 1 &&
                      std::all_of(request + 1, request + kRequestSize, [](uint8_t b) { return b == 0; });
    {
      std::lock_guard lock(mutex_);
      ++(wellFormed ? requests_ : ignored_);
    }
    changed_.notify_all();
    if (wellFormed) answer(ntohl(from.sin_addr.s_addr));
  }
}

}  // namespace vxsim
