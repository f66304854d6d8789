// Writes a RAM loader into an NXP i.MX processor through its ROM's Serial Download
// Protocol (SDP) and starts it: probe that the ROM answers, WRITE_FILE the image to its
// load address in reports of 1024 bytes, JUMP_ADDRESS to its entry. The dialogue runs
// over any SDPLoader_Interface (HID_SDPLoader, Serial_SDPLoader). Every step is logged
// under DEBUG_iMXSerial.
#ifndef SDPLOADER_H
#define SDPLOADER_H

#include <cstddef>
#include <vector>

#include "SDPLoader_Interface.h"
#include "qError.h"
#include "qTypes.h"

class SDPLoader {
 public:
  static constexpr uint32 SDP_WRITE_COMPLETE = 0x88888888;  // a file write is complete
  static constexpr uint32 SDP_ACK = 0xF0F0F0F0;
  static constexpr size_t SDP_COMMAND_REPORT_SIZE = 17;  // report ID 1 and the 16-byte command
  static constexpr size_t SDP_DATA_CHUNK = 1024;         // image bytes per data report
  // The unique-ID words that getFingerprint reads.
  static constexpr uint32 SDP_UID_LOW_ADDRESS = 0x401F4410;
  static constexpr uint32 SDP_UID_HIGH_ADDRESS = 0x401F4420;

  SDPLoader();
  // Deletes the transport.
  ~SDPLoader();
  SDPLoader(const SDPLoader&) = delete;
  SDPLoader& operator=(const SDPLoader&) = delete;

  // Takes ownership of transport and returns true when it is not null and no transport
  // is set yet; otherwise takes nothing and returns false.
  bool setLoader(SDPLoader_Interface* transport);
  // Opens the transport: qErrNone; qErrResource without a transport; qErrInitialization
  // when it did not open.
  qErr init();
  // Writes image to address with WRITE_FILE: qErrNone once the ROM confirms the whole
  // file. Otherwise, each after its log line: qErrResource without a transport;
  // qErrTimeout when none of the status probes was answered; qErrAsyncReturn when the
  // device sent something while data went out; qErrWrite when the transport could not
  // send a report; qErrInvalidOption when the completion status was not
  // SDP_WRITE_COMPLETE. What was written before a failure stays in the device's RAM.
  qErr writeLoader(std::vector<uint8> image, uint32 address);
  // Sends JUMP_ADDRESS to address and collects the ROM's answer, which nothing judges.
  void startLoader(uint32 address);
  // ORs the unique-ID word at SDP_UID_LOW_ADDRESS into the low half of out and the one
  // at SDP_UID_HIGH_ADDRESS into the high half (out is not cleared first): qErrNone;
  // qErrResource without a transport; qErrTimeout when no status probe was answered;
  // qErrPacket when a register reply held no word (out then holds what was ORed so far).
  qErr getFingerprint(uint64& out);

  // The reports, built without a device. Command reports are SDP_COMMAND_REPORT_SIZE
  // bytes: 0x01, then NXP's 16-byte SDP command with big-endian fields, zero-filled.
  static std::vector<uint8> _createStatusPacket();  // ERROR_STATUS
  static std::vector<uint8> _createWriteFilePacket(uint32 address, uint32 count);
  static std::vector<uint8> _createJumpPacket(uint32 address);               // JUMP_ADDRESS
  static std::vector<uint8> _create4ByteReadRegisterPacket(uint32 address);  // one 32-bit word
  // The data report for the image bytes from offset: 0x02 and up to SDP_DATA_CHUNK bytes;
  // just the report ID when offset is at or past the end.
  static std::vector<uint8> _createDataPacket(const std::vector<uint8>& image, size_t offset);
  // Appends zero bytes up to SDP_COMMAND_REPORT_SIZE.
  static void _fillCommand(std::vector<uint8>& report);

  // Reply judgements through the transport's reading of a reply (false without one):
  // any word at all; the word SDP_WRITE_COMPLETE; the word SDP_ACK.
  bool _expectResponse(const std::vector<uint8>& reply);
  bool _expectSuccess(const std::vector<uint8>& reply);
  bool _expectAck(const std::vector<uint8>& reply);

 private:
  // Up to five ERROR_STATUS probes; true at the first one answered with a word (a
  // predicate: false means the ROM is silent).
  bool _isConnectionAlive();

  SDPLoader_Interface* loader = nullptr;
};

#endif
