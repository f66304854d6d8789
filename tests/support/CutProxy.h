// A TCP relay on 127.0.0.1 in front of a listening port, whose connections the test can
// cut: both sides of each relayed connection are closed at once, as when a network drops
// a connection; new connections are relayed again afterwards.
#ifndef VX_CUTPROXY_H
#define VX_CUTPROXY_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vxtest {

class CutProxy {
 public:
  explicit CutProxy(uint16_t targetPort);
  ~CutProxy();
  CutProxy(const CutProxy&) = delete;
  CutProxy& operator=(const CutProxy&) = delete;

  uint16_t port() const { return port_; }  // 0 when the relay could not listen
  // Closes every relayed connection; while refusing, new ones are closed at once too.
  void cut(bool refusing);
  void accept() { refusing_ = false; }

 private:
  void run();

  uint16_t target_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refusing_{false};
  std::mutex lock_;
  std::vector<std::pair<int, int>> pairs_;  // client side, server side
  std::thread thread_;
};

}  // namespace vxtest

#endif
