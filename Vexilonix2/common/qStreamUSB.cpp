/*
 * Wraps one vxusb device record in a qStream, choosing the kernel node or libusb by whether a node
 * exists for the serial number. qStream_CreateUSB opens the device first, then hands the stream
 * record to qStream_Create as the ref of the callbacks. The callbacks test the record's check word
 * and forward to the vxusb calls. sUSBStreamDelete ends the record, and its ref must not be used
 * afterwards.
 */
#include "qStreamUSB.h"

#include "vxusb_driver.h"

#include <cstdio>
#include <new>

namespace {

struct USBStreamRecord {
  uint32 serial;
  vxusb_device* device;
  uint16 check;
};

USBStreamRecord* sValidRecord(void* ref) {
  USBStreamRecord* record = static_cast<USBStreamRecord*>(ref);
  return record != nullptr && record->check == qUSBSTREAM_CHECK ? record : nullptr;
}

qErr sOpenDevice(USBStreamRecord* record) {
  int32 mode = vxusb_is_kernel_driver_installed(record->serial) ? VXUSB_MODE_KERNEL : VXUSB_MODE_LIBUSB;
  record->device = vxusb_create_usb(mode);
  if (record->device == nullptr) return qErrResource;
  char serialText[16];
  // Eight upper-case hex digits with leading zeros: serial 0x1A becomes "0000001A", the form used
  // in the kernel node's name too.
  std::snprintf(serialText, sizeof serialText, "%08X", record->serial);
  qErr result = vxusb_open_vexilonix_device(record->device, serialText);
  // The destroy also sets record->device back to null; the stream record itself stays with the
  // caller, which deletes it.
  if (result != qErrNone) vxusb_destroy(&record->device);
  return result;
}

}  // namespace

qErr qStream_CreateUSB(uint32 serial, qStream** stream) {
  if (stream == nullptr) return qErrParam;
  *stream = nullptr;
  if (serial == 0) return qErrParam;
  USBStreamRecord* record = new (std::nothrow) USBStreamRecord{serial, nullptr, qUSBSTREAM_CHECK};
  if (record == nullptr) return qErrMemory;
  qErr result = sOpenDevice(record);
  if (result != qErrNone) {
    delete record;
    return result;
  }
  *stream = qStream_Create(sUSBStreamGet, sUSBStreamPut, sUSBStreamWrite, sUSBStreamDelete, record);
  if (*stream == nullptr) {
    // The device is open by now, so deleting the record alone would leak it; this closes the
    // device as well.
    sUSBStreamDelete(record);
    return qErrMemory;
  }
  (*stream)->wakeReader = sUSBStreamWake;
  // A bulk write waits at most its short libusb time-out per transfer, so the link may
  // write a caller's packet on the caller's thread; a node's write may block.
  (*stream)->quickWrite = vxusb_mode(record->device) == VXUSB_MODE_LIBUSB ? 1 : 0;
  return qErrNone;
}

qErr sUSBStreamGet(uint8* byte, void* ref) {
  USBStreamRecord* record = sValidRecord(ref);
  return record == nullptr ? qErrParam : vxusb_get_from_device(record->device, byte);
}

qErr sUSBStreamPut(const uint8* byte, void* ref) {
  USBStreamRecord* record = sValidRecord(ref);
  return record == nullptr ? qErrParam : vxusb_write_to_device(record->device, byte, 1);
}

qErr sUSBStreamWrite(const uint8* data, size_t length, void* ref) {
  USBStreamRecord* record = sValidRecord(ref);
  return record == nullptr ? qErrParam : vxusb_write_to_device(record->device, data, length);
}

void sUSBStreamWake(void* ref) {
  USBStreamRecord* record = sValidRecord(ref);
  if (record != nullptr) vxusb_wake_reader(record->device);
}

qErr sUSBStreamDelete(void* ref) {
  USBStreamRecord* record = sValidRecord(ref);
  if (record == nullptr) return qErrParam;
  qErr result = vxusb_close_vexilonix_device(record->device);
  // Runs after the close, whose result is the one to return; the destroy then frees the device
  // record.
  vxusb_destroy(&record->device);
  record->check = 0;
  delete record;
  return result;
}
