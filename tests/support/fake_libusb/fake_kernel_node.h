// A stand-in for the kernel driver's character node: a pseudo-terminal whose slave is
// linked as "/dev/vexilonix.%08X", in raw mode with a short read time-out so that an idle
// read returns nothing. The test plays the device on the master side. Needs root.
#ifndef FAKE_KERNEL_NODE_H
#define FAKE_KERNEL_NODE_H

#include <cstdint>
#include <string>
#include <vector>

namespace fakeusb {

class FakeKernelNode {
 public:
  explicit FakeKernelNode(uint32_t serial);
  ~FakeKernelNode();
  FakeKernelNode(const FakeKernelNode&) = delete;
  FakeKernelNode& operator=(const FakeKernelNode&) = delete;

  // Empty when the node stands; otherwise why it could not be made.
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

  // Bytes from the device to the host.
  bool SendToHost(const std::vector<uint8_t>& bytes);
  // Bytes the host wrote, until want of them arrived or timeoutMs passed without any.
  std::vector<uint8_t> ReceiveFromHost(size_t want, int timeoutMs);

 private:
  std::string path_;
  std::string error_;
  int master_ = -1;
  int slave_ = -1;
};

// A serial number no other test process uses at the same time.
uint32_t UniqueSerial(uint32_t salt);

}  // namespace fakeusb

#endif
