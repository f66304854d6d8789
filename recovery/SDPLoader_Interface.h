// The transport under the i.MX serial download loader: it carries one report out and
// collects whatever the ROM sends back. A report is a byte vector whose first byte is
// its HID report ID; a transport without report IDs drops that byte on the wire.
#ifndef SDPLOADER_INTERFACE_H
#define SDPLOADER_INTERFACE_H

#include <sys/types.h>

#include <vector>

#include "qTypes.h"

class SDPLoader_Interface {
 public:
  virtual ~SDPLoader_Interface() {}

  // Opens the device; true when it can be spoken to.
  virtual bool init() = 0;
  // Sends one whole report; returns the bytes that went out, or -1 when the report
  // could not be sent.
  virtual ssize_t writeData(const std::vector<uint8>& report) = 0;
  // Appends what the device sends within about timeoutMs (0: only what is already
  // there) to out and returns the number of bytes appended. Every call ends: a device
  // that never stops sending is cut off after a bounded number of bytes.
  virtual ssize_t readData(std::vector<uint8>& out, unsigned timeoutMs) = 0;
  // ORs into value the little-endian 32-bit word that starts offset bytes (0 to 15)
  // into the reply's data, behind the bytes the transport puts before it (a byte
  // offset: 1 is the word one byte on, not the next word); false, value untouched,
  // when the reply does not have the transport's shape or holds no word there.
  virtual bool getDataFromBuffer(const std::vector<uint8>& reply, unsigned offset, uint32& value) = 0;
};

#endif
