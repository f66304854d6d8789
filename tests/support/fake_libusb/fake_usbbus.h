// The tests' virtual USB bus as the fake libusb sees it when it is preloaded into a
// program (tests/support/UsbBus.h is the bus itself). The bus is a Unix socket named by
// the environment variable kBusVariable. Each request is one connection carrying one line:
//   "LIST\n"      the bus answers one line per attached device and closes;
//   "CLAIM <id>\n" the bus answers '+' and the connection becomes the device's byte
//                  channel (bulk OUT bytes go to the device, its bytes come back as bulk
//                  IN), or answers '-' and closes when the device is gone.
// A device line: "<id> <vendor> <product> <serial|-> <class> <subclass> <protocol>
// <IN max packet> <OUT max packet> <busy>", numbers in hexadecimal except the packet
// sizes; busy 1 is a device whose interface another program holds.
#ifndef FAKE_USBBUS_H
#define FAKE_USBBUS_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "fake_libusb.h"

namespace fakeusb::bus {

inline constexpr const char* kBusVariable = "VXTEST_USB_BUS";
// Bounds of a LIST or CLAIM exchange with the bus.
inline constexpr int kRequestTimeoutMs = 3000;

struct Listing {
  int id = 0;
  Device device;  // the family's interface layout: bulk IN 0x81, bulk OUT 0x02
};

// One device line (what the bus sends) and its reading (what the fake makes of it).
// (Inline: the bus side uses it without the fake.)
inline std::string FormatListing(int id, uint16_t vendorId, uint16_t productId, const std::string* serial,
                                 uint8_t interfaceClass, uint8_t interfaceSubclass, uint8_t interfaceProtocol,
                                 int inMaxPacket, int outMaxPacket, bool busy) {
  char line[200];
  std::snprintf(line, sizeof line, "%d %x %x %.100s %x %x %x %d %d %d\n", id, vendorId, productId,
                serial != nullptr ? serial->c_str() : "-", interfaceClass, interfaceSubclass,
                interfaceProtocol, inMaxPacket, outMaxPacket, busy ? 1 : 0);
  return line;
}
std::optional<Listing> ParseListing(const std::string& line);

// The bus socket's path when this process runs on the virtual bus, else nullptr.
const char* Path();

// The attached devices; nullopt when the bus does not answer.
std::optional<std::vector<Listing>> List();
// The device's byte channel (a socket descriptor), or -1 when it is gone.
int Claim(int id);

// Bulk transfers over a channel, with libusb's results: a time-out moves what arrived
// (IN) or went out (OUT) so far; a closed channel is a device that is gone.
int Out(int channel, const unsigned char* data, int length, int* moved, unsigned timeoutMs);
// A byte on wakeFd (-1: none) ends an IN transfer early with LIBUSB_ERROR_INTERRUPTED.
int In(int channel, unsigned char* data, int length, int* moved, unsigned timeoutMs, int wakeFd = -1);

}  // namespace fakeusb::bus

#endif
