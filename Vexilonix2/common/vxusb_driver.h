// Driver for the family's USB devices: finds a device by its serial text, claims its
// vendor-specific interface and moves bytes over its bulk endpoints through the USB
// library, or through the kernel driver's character node when one is installed.
//
// A device record has no lock: one thread reads, one thread writes. The two share only
// the state and the consecutive-failure count, which are updated atomically.
#ifndef VXUSB_DRIVER_H
#define VXUSB_DRIVER_H

#include "qError.h"
#include "qTypes.h"

// The family's USB vendor ID. Product IDs with bit 15 set are never taken.
#define VXUSB_VENDOR_ID 0x2F3Cu
#define VXUSB_PRODUCT_ID_LIMIT 0x8000u

// Device modes.
#define VXUSB_MODE_KERNEL 0
#define VXUSB_MODE_LIBUSB 1

typedef struct vxusb_device vxusb_device;

// True for the family's vendor ID with a product ID below 0x8000.
bool is_vexilonix_device(uint16 vendorId, uint16 productId);

// True when the kernel driver's node "/dev/vexilonix.%08X" of that serial number exists
// as a non-directory.
bool vxusb_is_kernel_driver_installed(uint32 serial);

// Returns a new record in state created, NULL when memory runs out. Mode 1 makes sure
// the shared USB context exists (the open reports qErrInitialization when it does not).
vxusb_device* vxusb_create_usb(int32 mode);

// The record's mode (VXUSB_MODE_KERNEL or VXUSB_MODE_LIBUSB); -1 for a NULL record.
int32 vxusb_mode(const vxusb_device* device);

// Opens the device whose serial text matches exactly ("%08X" of its serial number).
// qErrNone; qErrParam for a NULL argument; qErrMode for an unknown mode.
// Node: qErrBusy when the node is in use, qErrIO otherwise.
// USB library: qErrResource for a record in no state, qErrInitialization without a shared
// context, qErrNotFound when no device matches, qErrConfiguration when the device has no
// usable interface, qErrBusy when its interface is claimed elsewhere or the device is
// gone, qErrPermission when access is refused, qErrUnknown for any other claim failure.
qErr vxusb_open_vexilonix_device(vxusb_device* device, const char* serialText);

// Sends the bytes, in chunks of at most the OUT endpoint's maximum packet size and never
// of exactly 512 bytes, giving up after 10 failed transfers (qErrWrite). Node mode is
// vxusb_write_to_kernel_device. qErrNotReady before the open, qErrConnection after a
// close, qErrIO once the device has failed, qErrMode for an unknown mode.
qErr vxusb_write_to_device(vxusb_device* device, const uint8* data, size_t length);

// Sends the bytes to the kernel driver's node in at most 1000 write calls. qErrIO when a
// write fails or bytes remain; qErrMode unless the record is in node mode with an open node.
qErr vxusb_write_to_kernel_device(vxusb_device* device, const uint8* data, size_t length);

// Delivers one received byte: qErrNone with *byte set, qErrNotReady when none arrived in
// time, qErrCancel when vxusb_wake_reader ended the wait before any arrived, qErrIO once the device has
// failed (fifth consecutive failure), qErrConnection after a close, qErrMode for an unknown mode or a node
// record without an open node.
qErr vxusb_get_from_device(vxusb_device* device, uint8* byte);

// Ends the wait of the USB library read in progress on another thread, or else of the
// next one: it returns at once (with the bytes that did arrive, or qErrCancel). Nothing
// for a NULL record or in node mode, whose reads do not wait for a transfer.
void vxusb_wake_reader(vxusb_device* device);

// Releases the interface and closes the device, or closes the node; the record is then
// closed. qErrMode for an unknown mode or a USB record without an open device; qErrCancel
// when closing the node fails; a node record without an open node is left with qErrNone.
qErr vxusb_close_vexilonix_device(vxusb_device* device);

// Closes what is still open, frees the record and clears *device. qErrParam when there
// is no record.
qErr vxusb_destroy(vxusb_device** device);

#endif
