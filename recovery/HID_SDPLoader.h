// The SDP transport over USB HID (hidapi): reports go out whole, report ID first; the
// ROM answers with input report 3 (HAB mode, 4 bytes) and report 4 (64 bytes, the word
// first), so a complete reply holds 70 bytes.
#ifndef HID_SDPLOADER_H
#define HID_SDPLOADER_H

#include "SDPLoader_Interface.h"

struct hid_device_;

class HID_SDPLoader : public SDPLoader_Interface {
 public:
  // The device to open: its USB vendor and product IDs. Nothing is opened yet.
  HID_SDPLoader(uint16 vid, uint16 pid);
  // Closes the device when open, then ends hidapi.
  ~HID_SDPLoader() override;
  HID_SDPLoader(const HID_SDPLoader&) = delete;
  HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

  // Starts hidapi and opens the first device with the IDs; false when there is none.
  bool init() override;
  // hid_write of the whole report: the bytes written; qErrNotReady before init,
  // qErrWrite when hid_write fails.
  SDPTransfer writeData(const std::vector<uint8>& report) override;
  // Collects input reports until none follows within timeoutMs: report 3 counts as its
  // ID and 4 bytes whatever length arrived, every other report as its length. Stops
  // early after a bound of bytes, so a device that keeps sending cannot hold it.
  // qErrNotReady before init.
  SDPTransfer readData(std::vector<uint8>& out, unsigned timeoutMs) override;
  // A reply of exactly 70 bytes: the little-endian word at bytes offset + 6 to offset + 9.
  bool getDataFromBuffer(const std::vector<uint8>& reply, unsigned offset, uint32& value) override;

 private:
  hid_device_* handle = nullptr;
  uint16 vid;
  uint16 pid;
};

#endif
