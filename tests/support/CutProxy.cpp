/*
 * Relays loopback TCP connections on one thread: run polls the listener and both ends of the
 * listed pairs, and sRelay moves what has arrived across. The pair list is shared with cut, which
 * runs on the caller's thread, so both use it only under lock_; poll itself waits on a copy of the
 * descriptors, without the lock.
 */
#include "CutProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vxtest {
namespace {

constexpr int kPollMs = 20;
constexpr uint32_t kLoopback = 0x7F000001;

sockaddr_in sLoopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(kLoopback);
  return a;
}

int sConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = sLoopback(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// One read from one side written whole to the other; false when the connection ends.
bool sRelay(int from, int to) {
  char buffer[16384];
  ssize_t got = read(from, buffer, sizeof buffer);
  if (got <= 0) return false;
  // A write may take only part of the data, so the rest is sent in further rounds.
  for (ssize_t sent = 0; sent < got;) {
    ssize_t n = write(to, buffer + sent, static_cast<size_t>(got - sent));
    if (n <= 0) return false;
    sent += n;
  }
  return true;
}

}  // namespace

CutProxy::CutProxy(uint16_t targetPort) : target_(targetPort) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // With port 0 the kernel picks a free port, which getsockname then reports. If a step fails,
  // port_ stays 0 and no thread starts.
  sockaddr_in a = sLoopback(0);
  socklen_t size = sizeof a;
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listenFd_, 8) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
    return;
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

CutProxy::~CutProxy() {
  stop_ = true;
  // Joined before the cut, so that the thread can add no pair after the list is emptied.
  if (thread_.joinable()) thread_.join();
  cut(false);
  if (listenFd_ >= 0) close(listenFd_);
}

void CutProxy::cut(bool refusing) {
  // Set before the lock is taken: a connection that run accepted without seeing the flag is
  // already listed when cut gets the lock, and is closed with the others.
  refusing_ = refusing;
  std::lock_guard<std::mutex> held(lock_);
  for (auto& [client, server] : pairs_) {
    shutdown(client, SHUT_RDWR);
    shutdown(server, SHUT_RDWR);
    close(client);
    close(server);
  }
  pairs_.clear();
}

void CutProxy::run() {
  while (!stop_) {
    std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> held(lock_);
      for (auto& [client, server] : pairs_) {
        fds.push_back({client, POLLIN, 0});
        fds.push_back({server, POLLIN, 0});
      }
    }
    if (poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
    std::lock_guard<std::mutex> held(lock_);
    if (fds[0].revents & POLLIN) {
      int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      // While refusing, the client is still accepted and then closed, as it is when the target
      // cannot be reached.
      int server = client >= 0 && !refusing_ ? sConnect(target_) : -1;
      if (server >= 0) {
        pairs_.emplace_back(client, server);
      } else if (client >= 0) {
        close(client);
      }
    }
    // Entry 0 is the listener. If both ends of a pair are ready and the first relay closes it, the
    // second end finds no pair and is skipped.
    for (size_t i = 1; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      // The pair may have been cut meanwhile: only a pair still listed is relayed.
      for (auto it = pairs_.begin(); it != pairs_.end(); ++it) {
        bool fromClient = it->first == fds[i].fd;
        if (!fromClient && it->second != fds[i].fd) continue;
        if (!sRelay(fds[i].fd, fromClient ? it->second : it->first)) {
          close(it->first);
          close(it->second);
          pairs_.erase(it);
        }
        break;
      }
    }
  }
}

}  // namespace vxtest
