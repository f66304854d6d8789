// A scriptable stand-in for the USB library, linked into the USB test executables in
// place of the real one. It exports the USB library functions the driver calls and plays
// the devices a test describes: their IDs, serial strings, interface layouts and the
// outcome of every bulk transfer. Every entry point is thread-safe.
//
// Built as a shared library it is preloaded (LD_PRELOAD) into a program that links the
// real libusb: when the environment names a virtual bus (fake_usbbus.h), the devices are
// the bus's and their bulk transfers reach the bus's device simulators.
#ifndef FAKE_LIBUSB_H
#define FAKE_LIBUSB_H

#include <cstdint>
#include <string>
#include <vector>

namespace fakeusb {

struct Endpoint {
  uint8_t address;     // bit 7 set: IN
  uint8_t attributes;  // 0x02 bulk, 0x03 interrupt, 0x00 control, 0x01 isochronous
  int maxPacket;       // answer of libusb_get_max_packet_size (negative: an error code)
};

struct Setting {
  uint8_t interfaceNumber = 0;
  uint8_t interfaceClass = 0xFF;
  uint8_t interfaceSubclass = 0x88;
  uint8_t interfaceProtocol = 0x10;
  std::vector<Endpoint> endpoints;
};

// One interface with its alternate settings.
typedef std::vector<Setting> Interface;

struct Device {
  uint16_t vendorId = 0;
  uint16_t productId = 0x0013;
  std::string serial;     // the serial-number string
  bool hasSerial = true;  // false: no serial-number string descriptor
  bool descriptorFails = false;
  bool configFails = false;
  int openResult = 0;   // libusb error code of libusb_open
  int claimResult = 0;  // libusb error code of libusb_claim_interface
  std::vector<Interface> interfaces;
};

// One scripted bulk transfer. For OUT, moved < 0 means "all bytes requested"; for IN the
// delivered bytes are data (cut to the requested length) and moved is ignored.
struct Transfer {
  int result = 0;
  int moved = -1;
  std::vector<uint8_t> data;
};

// What the driver asked of one bulk transfer.
struct TransferRecord {
  uint8_t endpoint;
  int requested;
  unsigned timeout;
  int result;
  std::vector<uint8_t> bytes;  // OUT: the bytes that went out
  uint64_t sequence = 0;       // order of all transfers, IN and OUT, as they ended
};

struct Counters {
  int initCalls = 0;
  int exitCalls = 0;
  int liveContexts = 0;
  int opens = 0;              // successful libusb_open calls
  int openDevices = 0;        // handles not yet closed
  int liveLists = 0;          // device lists not yet freed
  int liveConfigs = 0;        // configuration descriptors not yet freed
  int claimed = 0;            // interfaces claimed and not released
  int lastClaimed = -1;       // interface number of the last claim
  int libraryCalls = 0;       // every call of any exported function
  int endedContextCalls = 0;  // calls given a context that libusb_exit had ended
  int exitsWhileInUse = 0;    // libusb_exit while device lists or handles were live
  int waitingIn = 0;          // IN transfers waiting now (SetInWaits)
};

// Forgets every device, script, record and counter.
void Reset();

// Adds a device to the bus (list order is the order of adding); returns its index.
int AddDevice(const Device& device);

// A device of the family with the usual interface: bulk IN 0x81 and bulk OUT 0x02.
Device FamilyDevice(const std::string& serial, int outMaxPacket = 512, int inMaxPacket = 512);

// Result of the next libusb_init calls (0 success).
void SetInitResult(int result);
// Result of libusb_get_device_list when negative; 0 lets it list the devices.
void SetListResult(int result);
// Result of libusb_clear_halt.
void SetClearHaltResult(int result);

// Scripted OUT transfers are used in order; when none is left, DefaultOut answers
// (initially: success, all bytes).
void QueueOut(const Transfer& transfer);
void SetDefaultOut(const Transfer& transfer);
// Scripted IN transfers are used in order; when none is left, DefaultIn answers
// (initially: time-out without bytes).
void QueueIn(const Transfer& transfer);
void SetDefaultIn(const Transfer& transfer);

// Whether an IN transfer that finds nothing scripted waits out its time-out, as a
// device that sends nothing makes it (off after Reset: it times out at once). While it
// waits, a transfer queued with QueueIn or a cancel ends it.
void SetInWaits(bool on);

// Whether transfers are recorded (on after Reset); benchmarks switch it off.
void SetRecording(bool on);

std::vector<TransferRecord> OutTransfers();
std::vector<TransferRecord> InTransfers();
std::vector<uint8_t> ClearedHalts();
Counters GetCounters();

// What is still open (handles, claims, device lists, configuration descriptors,
// contexts when withContexts), as text; empty when nothing is.
std::string LeftOpen(bool withContexts);

}  // namespace fakeusb

#endif
