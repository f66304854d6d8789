// A stand-in for hidapi whose one device is an ImxSdpRom: the i.MX ROM's HID device
// (NXP's 0x1FC9:0x0130 unless a test says otherwise). It is a shared library that a test
// executable links ahead of the real hidapi, or that LD_PRELOAD puts in front of it in
// the built Updater; it exports hid_init, hid_exit, hid_open, hid_write,
// hid_read_timeout and hid_close. hid_read_timeout waits out its time-out when the ROM
// has nothing to say (a negative time-out returns at once). Thread-safe.
//
// In another process (the built Updater) the ROM is set up and read back through the
// environment: kFaultsVariable lists faults ("silent", "flood", "absent", "speak",
// "status=<hex word>" for the completion status of a write), comma-separated; every
// output report is appended to the file named by kRecordVariable, which ReplayRecord
// feeds into a ROM of the test's own to see what the process wrote and where it jumped.
#ifndef FAKE_HIDAPI_H
#define FAKE_HIDAPI_H

#include <cstdint>
#include <string>
#include <vector>

#include "ImxSdpRom.h"

namespace fakehid {

struct Device {
  bool present = true;
  uint16_t vendorId = 0x1FC9;
  uint16_t productId = 0x0130;
};

struct Counters {
  int inits = 0;
  int exits = 0;
  int opens = 0;  // successful hid_open calls
  int closes = 0;
  int openHandles = 0;  // opened and not yet closed
};

// The ROM behind the device; it lives as long as the process.
vxsim::ImxSdpRom& Rom();
// Replaces the ROM by a fresh one (handles stay open) and clears the counters.
void Reset();
void SetDevice(const Device& device);
Counters GetCounters();

inline constexpr char kRecordVariable[] = "VXTEST_HID_ROM_RECORD";
inline constexpr char kFaultsVariable[] = "VXTEST_HID_ROM_FAULTS";

// The output reports recorded in the file at path, in order; a torn last record is left
// out. Feeds them into rom (a HID ROM) and returns how many there were.
std::vector<vxsim::ImxSdpRom::Bytes> ReadRecord(const std::string& path);
size_t ReplayRecord(const std::string& path, vxsim::ImxSdpRom& rom);

}  // namespace fakehid

#endif
