// Device descriptions: the transports and the 128-byte record that names a reachable
// device. The record is also a wire format (sharing servers send it whole), so its
// layout is fixed: integers little-endian, ipAddress in network byte order.
#ifndef QDISCOVERY_H
#define QDISCOVERY_H

#include "qTypes.h"

typedef enum : uint32 {
  USB = 1,
  TCPIP = 2,
  SERIAL = 3,
  QETHER = 4,  // client of a sharing server that owns a USB device
} linkType;

#pragma pack(push, 1)
typedef struct linkSpec {
  uint32 type;  // linkType
  uint32 serialNumber;
  uint32 module;  // module address, 0 when the transport does not report it
  uint32 router;  // module address of the router in front, 0 when none
  uint32 routerSerialNumber;
  uint32 model;
  union {
    uint32 usbId;      // USB: the serial number again
    uint32 ipAddress;  // TCPIP, QETHER: network byte order
    uint32 baudRate;   // SERIAL
  };
  union {
    uint32 port;        // TCPIP, QETHER: only the low 16 bits are used
    char portName[100];  // SERIAL: NUL-terminated path, bytes 28 to 127
  };
} linkSpec;
#pragma pack(pop)

static_assert(sizeof(linkSpec) == 128, "linkSpec is a 128-byte wire record");

// Called once per candidate during an enumeration. The candidate is valid only during
// the call. Set *counted to have it counted; return false to stop the enumeration.
typedef bool (*qDiscoveryCallback)(const linkSpec* candidate, bool* counted, void* ref);

#endif
