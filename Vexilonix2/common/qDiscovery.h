// Device descriptions: the transports and the 128-byte record that names a reachable
// device. The record is also a wire format (sharing servers send it whole), so its
// layout is fixed: integers little-endian, ipAddress in network byte order.
#ifndef QDISCOVERY_H
#define QDISCOVERY_H

#include "qError.h"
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
    uint32 port;         // TCPIP, QETHER: only the low 16 bits are used
    char portName[100];  // SERIAL: NUL-terminated path, bytes 28 to 127
  };
} linkSpec;
#pragma pack(pop)

static_assert(sizeof(linkSpec) == 128, "linkSpec is a 128-byte wire record");

// Called once per candidate during an enumeration. The candidate is valid only during
// the call. Set *counted to have it counted; return false to stop the enumeration.
typedef bool (*qDiscoveryCallback)(const linkSpec* candidate, bool* counted, void* ref);

// A zero-filled heap record with type set; NULL when memory runs out. Free it with
// qLinkSpec_Destroy.
linkSpec* qLinkSpec_Create(linkType type);

// A heap copy of spec; NULL when memory runs out.
linkSpec* qLinkSpec_Copy(linkSpec spec);

// Frees *spec and clears it. qErrParam when spec or *spec is NULL, else qErrNone.
qErr qLinkSpec_Destroy(linkSpec** spec);

// Enumerates the devices of one transport on the calling thread, calling callback once
// per candidate (see qDiscoveryCallback), and returns how many were counted, modulo 256.
// USB: the family's devices on the shared USB context. TCPIP: a UDP multicast request
// on every IPv4 interface; it lasts until 2 s pass without a reply, at most
// qDISCOVERY_TCPIP_BOUND_MS. QETHER: sharing servers, by loopback multicast when
// networkInterface is 0 or 127.0.0.1 (or there is no IPv4 interface), else by beacon
// on networkInterface (IPv4, network byte order). networkInterface is used only by
// QETHER; every other type returns 0 at once. A NULL callback returns 0. A candidate
// whose serial number is 0 names no device and is never offered; USB devices count only
// with a serial-number string of exactly 8 hexadecimal digits.
uint8 qDiscovery_EnumerateModules(linkType type, qDiscoveryCallback callback, void* ref,
                                  uint32 networkInterface);

// The first candidate of type whose serialNumber equals serialNumber, as a heap record
// the caller frees with qLinkSpec_Destroy; NULL when none was found.
linkSpec* qDiscovery_FindModule(linkType type, uint32 serialNumber, uint32 networkInterface);

// The first candidate of type whose serialNumber is not 0, as a heap record the caller
// frees with qLinkSpec_Destroy; NULL when none was found.
linkSpec* qDiscovery_FindFirstModule(linkType type, uint32 networkInterface);

// The QETHER enumeration alone, as qDiscovery_EnumerateModules does it for QETHER.
uint8 qDiscovery_Enumerate_qEtherModules(qDiscoveryCallback callback, void* ref, uint32 networkInterface);

// Stores the IPv4 addresses (network byte order) of the messaging library's interface
// list into addresses, in its order, at most max of them; returns how many. 0 for NULL.
uint32 qDiscovery_GetIPv4Interfaces(uint32* addresses, uint32 max);

// Zero-fills buffer and writes the dotted text of address (network byte order) into it;
// returns the text's length. 0, with buffer untouched, when buffer is NULL or size is
// below 16.
uint32 qDiscovery_ConvertIPv4Interface(uint32 address, char* buffer, uint32 size);

// Upper bound on one TCP/IP enumeration, however long replies keep coming.
enum : uint32 { qDISCOVERY_TCPIP_BOUND_MS = 10000 };

#endif
