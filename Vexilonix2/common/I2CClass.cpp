/*
 * Builds I2C transfers as raw packets on top of EntityClass. read, write and setPullup each
 * prepare the request bytes and the leading bytes their reply must have, and exchange sends the
 * one, waits for the other and turns the status byte into a result. The speed code is kept here
 * and travels with each read and write, so setSpeed sends nothing by itself.
 */
#include "I2CClass.h"

#include <algorithm>
#include <cstring>

namespace Quendrix::Vexilonix {

namespace {

constexpr uint8 kI2CCommand = 8;
constexpr uint8 kMaxSpeed = 3;
constexpr uint8 kPullupCode = 1;  // in the bus address position of the pull-up request
constexpr uint8 kReadBit = 1;
constexpr uint8 kMinReply = 5;  // command, index, address, count, status
constexpr uint8 kStatusFailed = 0x80;

}  // namespace

I2CClass::I2CClass() : speed(0) {}
I2CClass::~I2CClass() = default;

void I2CClass::init(Module* module, uint8 index) {
  EntityClass::init(module, kI2CCommand, index);
  // The code belongs to the binding, so rebinding does not carry the old bus's speed over.
  speed = 0;
}

qErr I2CClass::setSpeed(uint8 code) {
  if (code > kMaxSpeed) return qErrParam;
  speed = code;
  return qErrNone;
}

qErr I2CClass::getSpeed(uint8* out) {
  if (!out) return qErrParam;
  *out = speed;
  return qErrNone;
}

// request holds the data bytes after the command byte; match is the reply's leading
// data bytes. The reply's status decides the result.
qErr I2CClass::exchange(const uint8* request, uint8 requestLength, const uint8* match, uint8 matchLength,
                        uint8* reply, uint8* replyLength) {
  // On return *replyLength is the number of data bytes received; it goes in as the match length.
  // Reply bytes are command, index, address, count and status, so a shorter reply has no status to
  // judge. A status of 0x83 returns error 3.
  qErr e = sendPacket(kI2CCommand, requestLength, request);
  if (e != qErrNone) return e;
  *replyLength = matchLength;
  e = receivePacket(match, replyLength, reply);
  if (e != qErrNone) return e;
  if (*replyLength < kMinReply) return qErrPacket;
  if (reply[4] & kStatusFailed) return static_cast<qErr>(reply[4] & ~kStatusFailed);
  return qErrNone;
}

qErr I2CClass::read(uint8 address, uint8 length, uint8* buffer) {
  if (length > kMaxTransfer) return qErrSize;
  if (length > 0 && !buffer) return qErrParam;
  // Address 0x50 is sent as 0x51, and the reply must repeat that byte.
  const uint8 target = address | kReadBit;
  const uint8 request[] = {getIndex(), target, length, speed};
  const uint8 match[] = {kI2CCommand, getIndex(), target};
  uint8 reply[qPACKET_MAX_DATA];
  uint8 replyLength = 0;
  qErr e = exchange(request, sizeof request, match, sizeof match, reply, &replyLength);
  if (e != qErrNone) return e;
  // The smallest of three limits: the count the device states, the caller's length and the bytes
  // really received. With count 4, length 3 and a reply of 9 data bytes, 3 are copied.
  size_t n = std::min<size_t>({reply[3], length, static_cast<size_t>(replyLength - kMinReply)});
  if (n > 0) memcpy(buffer, reply + kMinReply, n);
  return qErrNone;
}

qErr I2CClass::write(uint8 address, uint8 length, const uint8* data) {
  if (length > kMaxTransfer) return qErrSize;
  if (length > 0 && !data) return qErrParam;
  // Four leading bytes plus 23 of data make 27, the most sendPacket takes beside the command.
  uint8 request[4 + kMaxTransfer] = {getIndex(), address, length, speed};
  if (length > 0) memcpy(request + 4, data, length);
  // The acknowledgement carries 0 where the request had its length.
  const uint8 match[] = {kI2CCommand, getIndex(), address, 0};
  uint8 reply[qPACKET_MAX_DATA];
  uint8 replyLength = 0;
  return exchange(request, static_cast<uint8>(4 + length), match, sizeof match, reply, &replyLength);
}

qErr I2CClass::setPullup(bool on) {
  // Only three bytes go out, but the reply still needs five, since exchange reads a status from
  // it.
  const uint8 request[] = {getIndex(), kPullupCode, static_cast<uint8>(on ? 1 : 0)};
  const uint8 match[] = {kI2CCommand, getIndex(), kPullupCode};
  uint8 reply[qPACKET_MAX_DATA];
  uint8 replyLength = 0;
  return exchange(request, sizeof request, match, sizeof match, reply, &replyLength);
}

}  // namespace Quendrix::Vexilonix
