// Test-side stand-ins for what a sharing server shows to discovery: a responder to the
// loopback multicast request and a UDP beacon that publishes a record. Both build their
// datagrams themselves, so that they check the library's reading of them. Each binds
// fixed ports: use them inside test hosts (NetHosts.h) only.
#ifndef VX_SHARINGPEERS_H
#define VX_SHARINGPEERS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace vxtest {

using Bytes = std::vector<uint8_t>;

// The 128-byte record a sharing server sends: type 4, the serial number at 4, the model
// at 20, the IPv4 address (host byte order here, network order on the wire) at 24 and
// the port at 28; everything else zero.
Bytes ServerRecord(uint32_t serial, uint32_t model, uint32_t ipAddress, uint16_t port);

// Holds listening port 9850 + k (bound exclusively, joined to 224.0.0.7 on 127.0.0.1)
// and answers each 4-byte request BA DC CD AB with the record, repeats times, to
// 224.0.0.7:9950 + k. With repeats 0 it holds the offset and never answers.
class LoopbackResponder {
 public:
  LoopbackResponder(uint32_t k, Bytes record, int repeats = 1);
  ~LoopbackResponder();
  LoopbackResponder(const LoopbackResponder&) = delete;
  LoopbackResponder& operator=(const LoopbackResponder&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  size_t requests() const { return requests_; }  // requests heard

 private:
  void run();

  uint32_t k_;
  Bytes record_;
  int repeats_;
  std::string error_;
  int listenFd_ = -1;
  int sendFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> requests_{0};
  std::thread thread_;
};

// A beacon of the messaging library on UDP 8585 that publishes content every 100 ms
// from the interface with that address text.
class TestBeacon {
 public:
  TestBeacon(const std::string& interface, const Bytes& content);
  ~TestBeacon();
  TestBeacon(const TestBeacon&) = delete;
  TestBeacon& operator=(const TestBeacon&) = delete;

  bool ok() const { return beacon_ != nullptr; }
  const std::string& host() const { return host_; }  // the address the beacon reported

 private:
  void* beacon_ = nullptr;  // zactor_t
  std::string host_;
};

}  // namespace vxtest

#endif
