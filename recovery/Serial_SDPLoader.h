// The SDP transport over a serial port at 115200 baud, raw 8N1. The wire carries no
// report IDs: each report goes out from its second byte, and the ROM's answer is the
// 4-byte HAB mode followed by the word.
#ifndef SERIAL_SDPLOADER_H
#define SERIAL_SDPLOADER_H

#include "SDPLoader_Interface.h"

struct PrivateSerial_SDPLoader;

class Serial_SDPLoader : public SDPLoader_Interface {
 public:
  // The port to open (a copy of the name is kept). Nothing is opened yet.
  explicit Serial_SDPLoader(const char* port);
  // Discards pending input and output and closes the port when open.
  ~Serial_SDPLoader() override;
  Serial_SDPLoader(const Serial_SDPLoader&) = delete;
  Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

  // Opens the port without making it the controlling terminal and sets it raw at
  // 115200 with reads that never wait; then lets it settle for a second and discards
  // whatever it held. False when it cannot be opened or is not a terminal.
  bool init() override;
  // Writes the report without its first byte: the bytes written (its size less one);
  // qErrNotReady before init, qErrWrite when the port keeps refusing the rest for
  // about two seconds.
  SDPTransfer writeData(const std::vector<uint8>& report) override;
  // Sleeps timeoutMs, then appends every byte already waiting (at most a bound of them
  // per call, so a flood cannot hold it): how many; qErrNotReady before init.
  SDPTransfer readData(std::vector<uint8>& out, unsigned timeoutMs) override;
  // The little-endian word at bytes offset + 4 to offset + 7, behind the HAB mode; false
  // when offset > 15 or the reply is shorter than 4 * offset + 8 bytes.
  bool getDataFromBuffer(const std::vector<uint8>& reply, unsigned offset, uint32& value) override;

 private:
  PrivateSerial_SDPLoader* impl;
};

#endif
