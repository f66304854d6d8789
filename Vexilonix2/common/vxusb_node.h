// The kernel driver's character node of a device ("/dev/vexilonix.%08X"): the system
// calls the USB driver makes on it, kept behind the platform layer. A node is named by
// its descriptor number; -1 names none.
#ifndef VXUSB_NODE_H
#define VXUSB_NODE_H

#include <stddef.h>

#include "qError.h"
#include "qTypes.h"

struct vxusb_node_opened {
  qErr result;  // qErrNone; qErrBusy when the node is in use elsewhere; qErrIO otherwise
  int node;     // -1 unless result is qErrNone
};

struct vxusb_node_written {
  qErr result;   // qErrNone, also when nothing was taken; qErrIO when the write failed
  size_t count;  // bytes the node took: 0 when the call was interrupted or would block
};

// Opens the node at path for reading and writing.
vxusb_node_opened vxusb_node_open(const char* path);

// One read of one byte: qErrNone with *byte set; qErrNotReady when it returned nothing,
// was interrupted, would block or failed with EFAULT; qErrIO for any other failure.
qErr vxusb_node_read_byte(int node, uint8* byte);

// One write call of up to length bytes.
vxusb_node_written vxusb_node_write(int node, const uint8* data, size_t length);

// Closes the node: qErrNone, or qErrCancel when the close fails.
qErr vxusb_node_close(int node);

#endif
