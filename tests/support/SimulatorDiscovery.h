// The device simulator's side of TCP/IP discovery: it hears the request (16 bytes to
// 232.2.2.2:9888, byte 0 = 1) on the simulator's listener address and answers to port
// 9889 of the requester, from that address, with a reply naming the listener's port,
// so that what discovery finds can be opened as a TCP link to the simulator. Several
// responders may run in one network namespace; each hears every request.
//
// It builds the reply bytes itself, so that it checks the library's decoding instead of
// sharing it. Tests replace the answer with any datagrams, or have it flood replies.
#ifndef VX_SIMULATORDISCOVERY_H
#define VX_SIMULATORDISCOVERY_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceSimulator.h"

namespace vxsim {

class DiscoveryResponder {
 public:
  // Byte 1 the module address, bytes 2-3 the port and 4-7 the serial number (both
  // little-endian), byte 12 the model, 16 bytes in all.
  static Bytes Reply(const DeviceSimulator::Identity& identity, uint16_t port);

  // Answers for simulator, which must already listen on TCP (on a non-loopback address
  // of the namespace, where multicast arrives).
  explicit DiscoveryResponder(const DeviceSimulator& simulator);
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Datagrams sent for each request, in order, in place of the one reply ({}: silence).
  void setAnswer(std::vector<Bytes> datagrams);
  // After each request, the reply again every periodMs, count times (0: without end).
  void setFlood(int periodMs, size_t count);

  size_t requests() const;  // well-formed requests heard
  size_t ignored() const;   // other datagrams on the request port
  size_t sent() const;      // datagrams sent
  bool waitRequests(size_t atLeast, int timeoutMs) const;

 private:
  using Clock = std::chrono::steady_clock;
  void run();
  void answer(uint32_t requester);
  void sendTo(uint32_t requester, const Bytes& datagram);

  Bytes reply_;
  std::string error_;
  int requestFd_ = -1;
  int replyFd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stop_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Bytes> answer_;
  int floodPeriodMs_ = 0;
  size_t floodCount_ = 0;
  size_t floodLeft_ = 0;
  bool flooding_ = false;
  uint32_t floodTarget_ = 0;
  Clock::time_point floodDue_{};
  size_t requests_ = 0;
  size_t ignored_ = 0;
  size_t sent_ = 0;
};

}  // namespace vxsim

#endif
