// Inside discovery: the numbers of its protocols and the pure encodings that the USB,
// TCP/IP and sharing-server enumerations share. Only the library's discovery units, the
// sharing server and their tests include this header.
#ifndef QDISCOVERYINTERNAL_H
#define QDISCOVERYINTERNAL_H

#include <array>
#include <cstddef>
#include <vector>

#include "qDiscovery.h"

// TCP/IP discovery: a request to a multicast group, replies to a fixed port.
inline constexpr uint32 kTCPIPGroup = 0xE8020202;  // 232.2.2.2, host byte order
inline constexpr uint16 kTCPIPRequestPort = 9888;
inline constexpr uint16 kTCPIPReplyPort = 9889;
inline constexpr size_t kTCPIPRequestSize = 16;
inline constexpr size_t kTCPIPReplySize = 16;
inline constexpr uint32 kTCPIPQuietMs = 2000;  // the enumeration ends this long after the last reply

// Loopback multicast between sharing servers and their clients on one machine.
inline constexpr uint32 kLoopbackAddress = 0x7F000001;  // 127.0.0.1, host byte order
inline constexpr uint32 kLoopbackGroup = 0xE0000007;    // 224.0.0.7, host byte order
inline constexpr uint16 kLoopbackRequestBase = 9850;    // a server listens on base + k
inline constexpr uint16 kLoopbackReplyBase = 9950;      // and answers on base + k
inline constexpr uint32 kLoopbackOffsets = 50;          // k = 0 .. 49
inline constexpr uint32 MULTICAST_MAGIC = 0xABCDDCBA;   // the request, in host byte order

// Beacon discovery through the messaging library's UDP beacon.
inline constexpr uint16 kBeaconPort = 8585;
inline constexpr char kBeaconWord[] = "Vexilonix2-Discovery";
inline constexpr size_t kBeaconWordSize = sizeof kBeaconWord - 1;  // sent without a terminator
inline constexpr int kBeaconIntervalMs = 100;
inline constexpr int kBeaconReceives = 22;
inline constexpr int kBeaconReceiveMs = 100;

inline constexpr uint32 kMaxIPv4Interfaces = 50;

// USB: the serial-number string is read into this many bytes and counts only at this length.
inline constexpr size_t kUSBSerialBuffer = 32;
inline constexpr size_t kUSBSerialLength = 8;

// The TCP/IP discovery request: byte 0 is 1, the rest zero.
std::array<uint8, kTCPIPRequestSize> qDiscovery_TCPIPRequest();

// The candidate a TCP/IP reply describes. Only the length bytes received are read
// (at most 16): byte 1 module and router address, bytes 2-3 port and 4-7 serial number
// (little-endian), byte 12 model (0xFF when the reply is shorter). sourceAddress is the
// reply's source, in network byte order.
linkSpec qDiscovery_TCPIPCandidate(const uint8* reply, size_t length, uint32 sourceAddress);

struct qUSBSerial {
  bool valid;  // the text is exactly 8 hexadecimal digits of a non-zero number
  uint32 serial;
};

// Judges a serial-number string as read from a device: length is the number of
// characters the USB library returned (negative for an error).
qUSBSerial qDiscovery_ParseUSBSerial(const char* text, int length);

// The candidate for a USB device with that serial number and product ID.
linkSpec qDiscovery_USBCandidate(uint32 serial, uint16 productId);

// Runs an enumeration's side of the callback contract for one candidate: clears the
// counted flag, calls the callback and adds what it counted to the tally (which wraps
// at 256). A candidate with serial number 0 is no device and is not offered. Returns
// false when the callback stopped the enumeration.
bool qDiscovery_Offer(qDiscoveryCallback callback, const linkSpec& candidate, void* ref, uint8& tally);

// The sharing servers one discovery has taken, by serial number.
class qDiscoveryTaken {
 public:
  bool isNew(const linkSpec& spec) const;
  void remember(const linkSpec& spec);

 private:
  std::vector<linkSpec> specs_;
};

struct qServerAnswer {
  linkSpec spec;  // the record when taken, zero-filled otherwise
  bool taken;
};

// A sharing server's answer (a beacon's content or a loopback multicast reply) as one
// discovery judges it: taken only when it is exactly one linkSpec of 128 bytes, whose
// serial number taken does not hold yet and, in local mode, whose ipAddress is 127.0.0.1
// or ownAddress (both network byte order). Only size bytes of content are read; taken
// is left as it was (the caller remembers what it takes).
qServerAnswer qDiscovery_JudgeServerAnswer(const uint8* content, size_t size, bool localMode,
                                           uint32 ownAddress, const qDiscoveryTaken& taken);

#endif
