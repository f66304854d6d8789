/*
 * Builds a qStream from callbacks over a non-blocking descriptor. A ChannelRecord travels as the
 * callbacks' ref and shares a ChannelControl with the test, which sets faults and a write hook
 * there and reads back the write sizes. Destroying the stream closes the descriptor and frees the
 * record, while the test's reference keeps the control alive.
 */
#include "ChannelStream.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace vxsim {

struct ChannelRecord {
  int fd = -1;
  int readWaitMs = 0;
  std::shared_ptr<ChannelControl> control;

  static ChannelRecord* of(void* ref) { return static_cast<ChannelRecord*>(ref); }

  static qErr get(uint8* byte, void* ref) {
    ChannelRecord* r = of(ref);
    // A requested failure returns before the descriptor is touched, so no byte is lost to it.
    if (r->control->failReads_ > 0) {
      --r->control->failReads_;
      return qErrIO;
    }
    if (r->readWaitMs > 0) {
      pollfd p{r->fd, POLLIN, 0};
      // The result can be ignored: after a timeout the read below finds nothing and returns
      // qErrNotReady.
      poll(&p, 1, r->readWaitMs);
    }
    ssize_t n = read(r->fd, byte, 1);
    if (n == 1) return qErrNone;
    if (n == 0) return qErrEOF;
    return errno == EAGAIN || errno == EINTR ? qErrNotReady : qErrIO;
  }

  static qErr wait(void* ref, uint32 timeoutMs) {
    pollfd p{of(ref)->fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeoutMs)) > 0 ? qErrNone : qErrTimeout;
  }

  static qErr write(const uint8* data, size_t length, void* ref) {
    ChannelRecord* r = of(ref);
    std::function<void(size_t)> hook;
    {
      // The hook is copied under the lock and run after it is released, so it can block or call
      // the control without a deadlock.
      std::lock_guard lock(r->control->mutex_);
      r->control->writes_.push_back(length);
      hook = r->control->beforeWrite_;
    }
    if (hook) hook(length);
    size_t done = 0;
    // Short writes continue from done. A full channel is waited on for 10 ms a round, so a stalled
    // peer ends in qErrIO after about ten seconds.
    for (int tries = 0; done < length && tries < 1000; ++tries) {
      ssize_t n = ::write(r->fd, data + done, length - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return qErrIO;
      pollfd p{r->fd, POLLOUT, 0};
      poll(&p, 1, 10);
    }
    return done == length ? qErrNone : qErrIO;
  }

  // Goes through write, so a single byte is recorded with size 1 and runs the hook too.
  static qErr put(const uint8* byte, void* ref) { return write(byte, 1, ref); }

  static qErr destroy(void* ref) {
    ChannelRecord* r = of(ref);
    close(r->fd);
    r->control->deleted_ = true;
    delete r;
    return qErrNone;
  }
};

std::vector<size_t> ChannelControl::writeSizes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

void ChannelControl::setBeforeWrite(std::function<void(size_t)> hook) {
  std::lock_guard lock(mutex_);
  beforeWrite_ = std::move(hook);
}

qStream* createChannelStream(int fd, std::shared_ptr<ChannelControl>* control, bool pollable,
                             int readWaitMs) {
  // Without O_NONBLOCK an empty channel would block get instead of giving qErrNotReady.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto* record = new ChannelRecord{fd, readWaitMs, std::make_shared<ChannelControl>()};
  *control = record->control;
  qStream* stream = qStream_Create(ChannelRecord::get, ChannelRecord::put, ChannelRecord::write,
                                   ChannelRecord::destroy, record);
  if (stream != nullptr && pollable) stream->waitReadable = ChannelRecord::wait;
  return stream;
}

}  // namespace vxsim
