#include "SDPLoader.h"

#include <algorithm>
#include <cstddef>

#include "Log.h"

namespace {

// Waits and retries of the dialogue.
constexpr int kStatusProbes = 5;        // ERROR_STATUS probes before the ROM counts as silent
// Also sets the cost of a silent ROM: five probes at 100 ms each take about half a second.
constexpr unsigned kReplyWaitMs = 100;  // collection of an answer
constexpr unsigned kPollWaitMs = 0;     // look for unsolicited bytes before each data report

constexpr uint8 kCommandReportId = 0x01;
constexpr uint8 kDataReportId = 0x02;

// NXP's SDP command types; each is its byte doubled.
constexpr uint16 kReadRegister = 0x0101;
constexpr uint16 kWriteFile = 0x0404;
constexpr uint16 kErrorStatus = 0x0505;
constexpr uint16 kJumpAddress = 0x0B0B;
constexpr uint8 kAccess32 = 0x20;  // format field: 32-bit access

void _put_be16(std::vector<uint8>& report, uint16 value) {
  report.push_back(uint8(value >> 8));
  report.push_back(uint8(value));
}

void _put_be32(std::vector<uint8>& report, uint32 value) {
  for (int shift = 24; shift >= 0; shift -= 8) report.push_back(uint8(value >> shift));
}

// Starts a report with the ID and the two type bytes, so the next field a builder appends begins
// at byte 3.
std::vector<uint8> _command(uint16 type) {
  std::vector<uint8> report;
  report.reserve(SDPLoader::SDP_COMMAND_REPORT_SIZE);
  report.push_back(kCommandReportId);
  _put_be16(report, type);
  return report;
}

void _printBuffer(const std::vector<uint8>& report) {
  for (uint8 byte : report) Log::log(DEBUG_iMXSerial, "%X ", byte);
  Log::log(DEBUG_iMXSerial, "\n");
}

// One command out and its answer, collected for kReplyWaitMs.
std::vector<uint8> _query(SDPLoader_Interface& transport, const std::vector<uint8>& command) {
  // The send result is only logged; callers judge the reply alone.
  ssize_t written = transport.writeData(command);
  Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(written));
  _printBuffer(command);
  std::vector<uint8> reply;
  ssize_t got = transport.readData(reply, kReplyWaitMs);
  Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
  _printBuffer(reply);
  return reply;
}

}  // namespace

std::vector<uint8> SDPLoader::_createStatusPacket() {
  std::vector<uint8> report = _command(kErrorStatus);
  _fillCommand(report);
  return report;
}

// For address 0x20000000 and count 2500 the report is 01 04 04 20 00 00 00 20 00 00 09 C4, then
// five zero bytes.
std::vector<uint8> SDPLoader::_createWriteFilePacket(uint32 address, uint32 count) {
  std::vector<uint8> report = _command(kWriteFile);
  _put_be32(report, address);
  report.push_back(kAccess32);
  _put_be32(report, count);
  _fillCommand(report);
  return report;
}

// The address follows the type directly, without format or count, so ten of the 17 bytes are zero
// fill.
std::vector<uint8> SDPLoader::_createJumpPacket(uint32 address) {
  std::vector<uint8> report = _command(kJumpAddress);
  _put_be32(report, address);
  _fillCommand(report);
  return report;
}

std::vector<uint8> SDPLoader::_create4ByteReadRegisterPacket(uint32 address) {
  std::vector<uint8> report = _command(kReadRegister);
  _put_be32(report, address);
  report.push_back(kAccess32);
  _put_be32(report, 4);
  _fillCommand(report);
  return report;
}

std::vector<uint8> SDPLoader::_createDataPacket(const std::vector<uint8>& image, size_t offset) {
  size_t count = offset < image.size() ? image.size() - offset : 0;
  if (count > SDP_DATA_CHUNK) count = SDP_DATA_CHUNK;
  // Sized at once: growing a one-byte vector by insert trips GCC 12's -Warray-bounds.
  std::vector<uint8> report(1 + count);
  report[0] = kDataReportId;
  if (count != 0) std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), count, report.begin() + 1);
  return report;
}

void SDPLoader::_fillCommand(std::vector<uint8>& report) {
  if (report.size() < SDP_COMMAND_REPORT_SIZE) report.resize(SDP_COMMAND_REPORT_SIZE, 0);
}

SDPLoader::SDPLoader() {}

SDPLoader::~SDPLoader() {
  delete loader;
  loader = nullptr;
}

bool SDPLoader::setLoader(SDPLoader_Interface* transport) {
  // A refused transport still belongs to the caller, and the one already set stays in use.
  if (!transport || loader) return false;
  loader = transport;
  return true;
}

unsigned SDPLoader::init() {
  if (!loader) return SDP_NO_TRANSPORT;
  return loader->init() ? SDP_OK : SDP_INIT_FAILED;
}

bool SDPLoader::_expectResponse(const std::vector<uint8>& reply) {
  // Starts at zero because getDataFromBuffer ORs the word in; leftover bits would spoil the
  // comparisons in the sibling checks.
  uint32 word = 0;
  return loader && loader->getDataFromBuffer(reply, 0, word);
}

bool SDPLoader::_expectSuccess(const std::vector<uint8>& reply) {
  uint32 word = 0;
  return loader && loader->getDataFromBuffer(reply, 0, word) && word == SDP_WRITE_COMPLETE;
}

bool SDPLoader::_expectAck(const std::vector<uint8>& reply) {
  uint32 word = 0;
  return loader && loader->getDataFromBuffer(reply, 0, word) && word == SDP_ACK;
}

// Uses the transport without a null check, so callers test loader first. The value of the status
// word does not matter here, only that one came.
bool SDPLoader::_isConnectionAlive() {
  const std::vector<uint8> status = _createStatusPacket();
  for (int attempt = 0; attempt < kStatusProbes; ++attempt) {
    if (_expectResponse(_query(*loader, status))) return true;
  }
  Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
  return false;
}

unsigned SDPLoader::writeLoader(std::vector<uint8> image, uint32 address) {
  if (!loader) return SDP_NO_TRANSPORT;
  if (!_isConnectionAlive()) return SDP_NO_ANSWER;

  std::vector<uint8> command = _createWriteFilePacket(address, uint32(image.size()));
  ssize_t result = loader->writeData(command);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", result);
  _printBuffer(command);
  if (result < 0) {
    // The ROM never got the command: the data would only be read as garbage commands.
    Log::log(DEBUG_iMXSerial, "Error: report not written. Aborting\n");
    return SDP_WRITE_FAILED;
  }

  std::vector<uint8> reply;
  int total = 0;
  int loop = 0;
  size_t offset = 0;
  // An empty image skips the loop and goes straight to the wait for the completion status.
  while (offset < image.size()) {
    reply.clear();
    // No reply is expected before the last data report, so a single byte from the device ends the
    // transfer.
    ssize_t got = loader->readData(reply, kPollWaitMs);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", got);
    _printBuffer(reply);
    if (!reply.empty()) {
      Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
      return SDP_DEVICE_SPOKE;
    }
    std::vector<uint8> report = _createDataPacket(image, offset);
    // Less one for the report ID. Since offset is below the image size here, each report carries
    // at least one image byte and the loop advances.
    offset += report.size() - 1;
    result = loader->writeData(report);
    // Feeds the log only; offset decides when the image is finished.
    if (result > 0) total += int(result);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n", result, total,
             loop, long(offset), ssize_t(report.size()));
    if (result < 0) {
      Log::log(DEBUG_iMXSerial, "Error: report not written. Aborting\n");
      return SDP_WRITE_FAILED;
    }
    ++loop;
  }

  Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
  reply.clear();
  loader->readData(reply, kReplyWaitMs);
  Log::log(DEBUG_iMXSerial, "Data Read: \n");
  _printBuffer(reply);
  if (_expectSuccess(reply)) {
    Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
    return SDP_OK;
  }
  Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
  return SDP_NOT_CONFIRMED;
}

void SDPLoader::startLoader(uint32 address) {
  if (!loader) return;
  std::vector<uint8> command = _createJumpPacket(address);
  ssize_t result = loader->writeData(command);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", result);
  _printBuffer(command);
  std::vector<uint8> reply;
  loader->readData(reply, kReplyWaitMs);
}

unsigned SDPLoader::getFingerprint(uint64& out) {
  if (!loader) return SDP_NO_TRANSPORT;
  if (!_isConnectionAlive()) return SDP_NO_ANSWER;
  const uint32 addresses[2] = {SDP_UID_LOW_ADDRESS, SDP_UID_HIGH_ADDRESS};
  // Low word first: words 0x11111111 and 0x22222222 OR 0x2222222211111111 into out. If the second
  // read fails, the low half has already been merged.
  for (int half = 0; half < 2; ++half) {
    std::vector<uint8> reply = _query(*loader, _create4ByteReadRegisterPacket(addresses[half]));
    uint32 word = 0;
    if (!loader->getDataFromBuffer(reply, 0, word)) return SDP_NO_REGISTER_WORD;
    // Widened before the shift, because shifting a 32-bit value by 32 is undefined.
    out |= uint64(word) << (32 * half);
  }
  return SDP_OK;
}
