#include "vxusb_node.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A call that was interrupted or would block took nothing and may be made again.
bool sTryAgain(int error) { return error == EINTR || error == EAGAIN; }

}  // namespace

vxusb_node_opened vxusb_node_open(const char* path) {
  int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) return {qErrNone, fd};
  return {errno == EBUSY ? qErrBusy : qErrIO, -1};
}

// What EFAULT means is the kernel driver's own; it answers it when nothing is there.
qErr vxusb_node_read_byte(int node, uint8* byte) {
  ssize_t got = read(node, byte, 1);
  if (got == 1) return qErrNone;
  if (got == 0 || errno == EFAULT || sTryAgain(errno)) return qErrNotReady;
  return qErrIO;
}

vxusb_node_written vxusb_node_write(int node, const uint8* data, size_t length) {
  ssize_t wrote = write(node, data, length);
  if (wrote >= 0) return {qErrNone, static_cast<size_t>(wrote)};
  return {sTryAgain(errno) ? qErrNone : qErrIO, 0};
}

qErr vxusb_node_close(int node) { return close(node) == 0 ? qErrNone : qErrCancel; }
