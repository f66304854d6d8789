// A stream made by the caller, as qLink_Create takes one: it carries bytes over one end
// of a socketpair (the simulator serves the other end), records the size of every
// write, can fail reads on request and can hold a write until the test lets it go.
#ifndef CHANNELSTREAM_H
#define CHANNELSTREAM_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "qStream.h"

namespace vxsim {

class ChannelControl {
 public:
  std::vector<size_t> writeSizes() const;
  // The next n reads fail with qErrIO.
  void failReads(int n) { failReads_ = n; }
  // Runs on the writing thread before each write, with the write's size.
  void setBeforeWrite(std::function<void(size_t)> hook);
  bool deleted() const { return deleted_; }

 private:
  friend struct ChannelRecord;
  mutable std::mutex mutex_;
  std::vector<size_t> writes_;
  std::function<void(size_t)> beforeWrite_;
  std::atomic<int> failReads_{0};
  std::atomic<bool> deleted_{false};
};

// A new stream over fd (the stream owns it from now on); control stays valid after
// the stream is gone. With pollable false the stream has no descriptor to wait on,
// and its reads wait up to readWaitMs themselves, as a USB stream's do.
qStream* createChannelStream(int fd, std::shared_ptr<ChannelControl>* control, bool pollable = true,
                             int readWaitMs = 0);

}  // namespace vxsim

#endif
