// The USB stream: a device of the family, found by its serial number, as a qStream. It
// uses the kernel driver's node when one is installed, else the USB library.
#ifndef QSTREAMUSB_H
#define QSTREAMUSB_H

#include "qError.h"
#include "qStream.h"
#include "qTypes.h"

#define qUSBSTREAM_CHECK 0xDEAD

// qStream_CreateUSB (qStream.h) makes the stream.

// The stream's callbacks on its USB stream record; each gives qErrParam for a record
// whose check word is not 0xDEAD.
// One received byte (vxusb_get_from_device).
qErr sUSBStreamGet(uint8* byte, void* ref);
// One byte sent (vxusb_write_to_device).
qErr sUSBStreamPut(const uint8* byte, void* ref);
// A block sent in one vxusb_write_to_device.
qErr sUSBStreamWrite(const uint8* data, size_t length, void* ref);
// Ends the wait of a read on another thread (vxusb_wake_reader): it returns qErrCancel.
void sUSBStreamWake(void* ref);
// Closes the device, destroys the device record and frees the stream record; returns
// the close's result.
qErr sUSBStreamDelete(void* ref);

#endif
