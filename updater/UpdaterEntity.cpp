#include "UpdaterEntity.h"

#include <algorithm>
#include <cstring>

#include "Interrupt.h"
#include "Link.h"
#include "Log.h"
#include "SystemClass.h"
#include "qTime.h"

using Quendrix::Vexilonix::Link;
using Quendrix::Vexilonix::Module;
using Quendrix::Vexilonix::SystemClass;

namespace loader {

namespace {

// There is no bounds check, so a list must fit the 27 bytes of Request; the longest one built here
// is PREPARE with six.
Request _request(std::initializer_list<uint8> bytes) {
  Request r;
  for (uint8 b : bytes) r.bytes[r.length++] = b;
  return r;
}

// Each byte is widened to uint32 before the shift, since a top byte of 0x80 or more would
// otherwise be shifted into the sign bit of an int. Bytes 08 00 40 00 give 0x08004000.
uint32 _be32(const uint8* p) {
  return (uint32{p[0]} << 24) | (uint32{p[1]} << 16) | (uint32{p[2]} << 8) | p[3];
}

}  // namespace

Request EncodeInit() { return _request({val_UPGRADE_INIT}); }

Request EncodeData(const uint8* chunk, uint8 length) {
  Request r = _request({val_UPGRADE_DATA});
  // The cut keeps the copy inside Request: 26 payload bytes plus the option byte fill its 27
  // exactly. A null chunk yields a bare option byte with length 1.
  const uint8 n = std::min(length, kDataChunk);
  if (chunk != nullptr) std::memcpy(r.bytes + 1, chunk, n);
  r.length = static_cast<uint8>(1 + (chunk != nullptr ? n : 0));
  return r;
}

Request EncodeLoad() { return _request({val_UPGRADE_LOAD}); }

Request EncodePrepare(uint8 kind, const uint8 address[4]) {
  return _request({val_UPGRADE_PREPARE, kind, address[0], address[1], address[2], address[3]});
}

Request EncodeSum() { return _request({val_UPGRADE_SUM}); }

Request EncodeWrite(uint32 count) {
  // A count of 0x0120 travels as 01 20. Bits above the low 16 are dropped, so 0x10000 would be
  // sent as 0.
  return _request({val_UPGRADE_WRITE, static_cast<uint8>(count >> 8), static_cast<uint8>(count)});
}

Request EncodeReboot() { return _request({val_UPGRADE_REBOOT}); }

Match InitMatch() { return {{cmdUPGRADE, val_UPGRADE_INIT}}; }
Match DataMatch() { return {{cmdUPGRADE, val_UPGRADE_DATA}}; }
Match LoadMatch() { return {{cmdUPGRADE, val_UPGRADE_LOAD}}; }
Match StatusMatch() { return {{cmdUPGRADE, val_UPGRADE_STATUS}}; }

// Six bytes are the command, the option and the four-byte load base that starts at offset 2.
InitJudgement JudgeInit(const uint8* reply, uint8 length) {
  if (reply == nullptr || length < 6) return {qErrPacket, 0};
  return {qErrNone, _be32(reply + 2)};
}

PrepareJudgement JudgePrepare(const uint8* reply, uint8 length) {
  if (reply == nullptr || length < 3) return {qErrPacket, 0xFF, 0};
  const uint8 status = reply[2];
  // The status is judged before the length needed for the block size, so a refusal of only three
  // bytes is still reported as a refusal and not as a short packet. With status 0, bytes 04 00 at
  // offset 3 give a block size of 1024.
  if (status != 0) return {qErrInvalidOption, status, 0};
  if (length < 5) return {qErrPacket, status, 0};
  return {qErrNone, status, static_cast<uint16>((reply[3] << 8) | reply[4])};
}

// A count differing from the chunk in either direction is a rejection. The count is kept apart
// from the verdict so that the caller can log it, with -1 telling a missing count from a reported
// 0.
DataJudgement JudgeData(const uint8* reply, uint8 length, uint8 chunk) {
  if (reply == nullptr || length < 3) return {false, -1};
  return {reply[2] == chunk, reply[2]};
}

SumJudgement JudgeSum(const uint8* reply, uint8 length, uint32 hostSum) {
  if (reply == nullptr || length < 3) return {qErrPacket, 0xFF, 0};
  const uint8 status = reply[2];
  // A short reply still carries a status at offset 2, and a non-zero one takes precedence over the
  // missing sum. Status 0xFF with a null or shorter reply means that no status was read.
  if (length < 7) return {status != 0 ? qErrInvalidOption : qErrPacket, status, 0};
  const uint32 loaderSum = _be32(reply + 3);
  // Both conditions must hold for success: a loader reporting status 0 with a different sum is
  // refused, and its sum is returned for the log.
  if (status != 0 || loaderSum != hostSum) return {qErrInvalidOption, status, loaderSum};
  return {qErrNone, status, loaderSum};
}

qErr JudgeWrite(const uint8* reply, uint8 length) {
  const uint8 status = (reply != nullptr && length >= 3) ? reply[2] : 0xFF;
  return status == 0 ? qErrNone : qErrInvalidOption;
}

// Takes the running sum as its start, so chunks can be added one after another with the same
// result as one pass over the whole data. Overflow wraps: 0xFFFFFFFF plus a byte of 2 gives 1.
uint32 ByteSum(uint32 sum, const uint8* data, size_t length) {
  for (size_t i = 0; i < length; ++i) sum += data[i];
  return sum;
}

}  // namespace loader

using namespace loader;

namespace {

// Room for a packet's full 28 data bytes, whatever the reply.
constexpr size_t kReplyBytes = 28;
const char* const kRebootLabel = "Verifying Update";

const char* _name(qErr code) { return qError_GetErrorText(static_cast<uint32>(code)); }

}  // namespace

// With module null until init runs, the reconnect, the probe and the two Check methods return
// early instead of dereferencing it.
UpdaterEntity::UpdaterEntity() : module(nullptr), validate(true), noRebootWait(false), ueiData(false) {}

UpdaterEntity::~UpdaterEntity() = default;

void UpdaterEntity::init(Module* m, uint8 index, bool validateSums, bool noWait) {
  module = m;
  validate = validateSums;
  noRebootWait = noWait;
  // Support for bulk sets belongs to the connected device, so a rebind falls back to DATA packets
  // until CheckUEIDataSupport succeeds again.
  ueiData = false;
  EntityClass::init(m, cmdUPGRADE, index);
}

qErr UpdaterEntity::_send(const Request& request) {
  return sendPacket(cmdUPGRADE, request.length, request.bytes);
}

qErr UpdaterEntity::_receive(const Match& match, uint8* reply, uint8& length) {
  // Clears the full 28 bytes whatever the reply's size, so reply must point to a buffer of at
  // least kReplyBytes.
  std::memset(reply, 0, kReplyBytes);
  // On entry to receivePacket, length holds the number of match bytes, 2; afterwards it is used as
  // the size of the reply, which the Judge functions check before reading.
  length = sizeof match.bytes;
  return receivePacket(match.bytes, &length, reply);
}

qErr UpdaterEntity::LoaderInit() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
  qErr rc = _send(EncodeInit());
  if (rc != qErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", rc);
    return rc;
  }
  uint8 reply[kReplyBytes];
  uint8 length = 0;
  rc = _receive(InitMatch(), reply, length);
  if (rc != qErrNone) return rc;
  const InitJudgement j = JudgeInit(reply, length);
  if (j.result == qErrNone)
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", j.loadBase, j.loadBase);
  return j.result;
}

qErr UpdaterEntity::TransferPrepare(const uint8* block, uint32 length, uint8 kind, uint16& blockSize) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", length, kind, blockSize);
  // Only the four address bytes are read from block, and this check guarantees they exist. The
  // payload itself is sent later by LoaderTransfer or FirmwareTransfer.
  if (block == nullptr || length < 4) return qErrParam;
  Log::log(DEBUG_Network_FIRM,
           "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n", kind,
           block[0], block[1], block[2], block[3]);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n",
           (block[0] << 24) | (block[1] << 16) | (block[2] << 8) | block[3]);
  qErr rc = _send(EncodePrepare(kind, block));
  if (rc != qErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", rc);
    return rc;
  }
  uint8 reply[kReplyBytes];
  uint8 replyLength = 0;
  rc = _receive(StatusMatch(), reply, replyLength);
  if (rc != qErrNone) return rc;
  const PrepareJudgement j = JudgePrepare(reply, replyLength);
  if (j.result != qErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
    return j.result;
  }
  // Written only after a good reply, so on every error path the caller's value stays as it was.
  // The caller should set it beforehand, as the first log line prints it.
  blockSize = j.blockSize;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", blockSize);
  return qErrNone;
}

qErr UpdaterEntity::_block_transfer_uei_helper(const uint8* data, uint32 length, uint32& packets,
                                               uint32& sum) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n", length);
  const qErr rc = setUEIBytes(val_UPGRADE_DATA_UEI, data, length);
  if (rc != qErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", rc);
    return rc;
  }
  // The sum covers the same bytes that went out in the bulk set, so _validate can compare it just
  // as it does after single DATA packets.
  sum = ByteSum(sum, data, length);
  packets = 1;
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", length);
  return qErrNone;
}

// Any receive error becomes qErrPacket here, while a mismatch or a bad status comes back as the
// verdict of JudgeSum.
qErr UpdaterEntity::_validate(uint32 sum, uint32 packets) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
  (void)_send(EncodeSum());  // a lost request shows as a missing reply
  uint8 reply[kReplyBytes];
  uint8 length = 0;
  if (_receive(StatusMatch(), reply, length) != qErrNone) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
    return qErrPacket;
  }
  const SumJudgement j = JudgeSum(reply, length, sum);
  if (j.result != qErrNone) {
    Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", j.status, sum,
             j.loaderSum);
    return j.result;
  }
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", j.status,
           sum, j.loaderSum, packets);
  return qErrNone;
}

qErr UpdaterEntity::_block_transfer(const uint8* data, uint32 length, uint32& packets) {
  Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
  uint32 sum = 0;
  if (Interrupt::Pending()) return qErrCancel;
  if (ueiData) {
    const qErr rc = _block_transfer_uei_helper(data, length, packets, sum);
    if (rc != qErrNone) return rc;
  } else {
    uint32 position = 0;
    int resends = 0;
    while (position < length) {
      if (Interrupt::Pending()) return qErrCancel;  // between packets, never inside one
      const uint8 chunk = static_cast<uint8>(std::min<uint32>(length - position, kDataChunk));
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n", chunk);
      qErr rc = _send(EncodeData(data + position, chunk));
      if (rc != qErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", rc);
        return rc;
      }
      uint8 reply[kReplyBytes];
      uint8 replyLength = 0;
      if (_receive(DataMatch(), reply, replyLength) != qErrNone) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
        return qErrPacket;
      }
      const DataJudgement j = JudgeData(reply, replyLength, chunk);
      if (!j.accepted) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", j.count,
                 chunk);
        // A loader that never takes the chunk would keep the host sending it for ever.
        if (++resends > kDataResends) return qErrPacket;
        continue;
      }
      resends = 0;
      sum = ByteSum(sum, data + position, chunk);
      position += chunk;
      ++packets;
      Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", chunk,
               length - position, length);
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", position, length);
  }
  return validate ? _validate(sum, packets) : qErrNone;
}

qErr UpdaterEntity::LoaderTransfer(const uint8* block, uint32 length) {
  if (block == nullptr || length < 4) return qErrParam;
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n",
           (block[0] << 24) | (block[1] << 16) | (block[2] << 8) | block[3], length - 4);
  uint32 packets = 0;
  // Skips the address that TransferPrepare has already sent. A block of exactly four bytes passes
  // the check above and leaves an empty payload.
  return _block_transfer(block + 4, length - 4, packets);
}

qErr UpdaterEntity::FirmwareWrite(uint32 count) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", count);
  const qErr rc = _send(EncodeWrite(count));
  if (rc != qErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", rc, _name(rc));
    return rc;
  }
  uint8 reply[kReplyBytes];
  uint8 length = 0;
  const qErr got = _receive(StatusMatch(), reply, length);
  // A lost reply and a refusal are deliberately indistinguishable to the caller, since neither
  // shows that the piece was written; only a failed send keeps its own error code.
  if (got != qErrNone || JudgeWrite(reply, length) != qErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
    return qErrInvalidOption;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
  return qErrNone;
}

qErr UpdaterEntity::FirmwareTransfer(const uint8* block, uint32 length, uint16 blockSize,
                                     UpdaterDisplayInterface& display) {
  if (block == nullptr || length < 4) return qErrParam;
  Log::timestamped = false;
  display.display_progress(true);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n",
           (block[0] << 24) | (block[1] << 16) | (block[2] << 8) | block[3], length - 4);
  uint32 remaining = length - 4;
  const uint8* position = block + 4;
  qErr rc = qErrNone;
  // With no image bytes left, a block size of 0 is harmless and the transfer succeeds without
  // sending anything.
  if (remaining > 0 && blockSize == 0) {
    // Pieces of no bytes would never finish the block.
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader reported a block size of 0\n");
    rc = qErrSize;
  }
  while (rc == qErrNone && remaining > 0) {
    const uint32 piece = std::min<uint32>(remaining, blockSize);
    uint32 packets = 0;
    // Each piece is transferred, and verified when validate is set, before its WRITE is requested,
    // so a piece with a wrong sum is not asked to be written.
    rc = _block_transfer(position, piece, packets);
    if (rc != qErrNone) break;
    position += piece;
    remaining -= piece;
    // The four address bytes count as done. With length 104 and a block size of 60, the first
    // piece leaves 40, so the bar shows 64/104, about 0.62.
    display.update_progress(static_cast<double>(length - remaining) / length, nullptr);
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", piece, remaining,
             length);
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", length - remaining, length);
    // A failed WRITE ends the loop through its condition. The bar has already moved by then, as it
    // tracks bytes transferred rather than bytes confirmed as written.
    rc = FirmwareWrite(piece);
  }
  // Errors inside the loop also arrive here instead of returning directly, so the progress bar is
  // closed on failure too.
  display.display_progress(false);
  if (rc != qErrNone) Log::log(0, "NETWORK: Failed to transfer firmware\n");
  return rc;
}

qErr UpdaterEntity::_reconnect(uint32 delayMs) {
  if (module == nullptr) return qErrResource;
  module->disconnect();
  qErr rc = qErrConnection;
  for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
    Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt,
             kReconnectAttempts);
    rc = module->reconnect();
    if (rc == qErrNone) {
      Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
      return qErrNone;
    }
    Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", delayMs);
    // A failed reconnect may hold the link id; give it back before the next try.
    module->disconnect();
    if (!Interrupt::Sleep(delayMs)) return qErrCancel;
  }
  return rc;
}

qErr UpdaterEntity::LoaderStart() {
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
  const qErr rc = _send(EncodeLoad());
  if (rc != qErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", rc);
    return rc;
  }
  uint8 reply[kReplyBytes];
  uint8 length = 0;
  if (_receive(LoadMatch(), reply, length) == qErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
    return qErrNone;
  }
  // Any receive error leads here, as the connection may have gone down while the loader was
  // starting.
  const qErr again = _reconnect(kReconnectDelayMs);
  if (again != qErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", again,
             _name(again));
    return qErrTimeout;
  }
  // LOAD is not sent a second time; this only waits for its reply on the new connection. Both
  // failures of this fallback are reported as qErrTimeout, with the underlying code left to the
  // log.
  const qErr second = _receive(LoadMatch(), reply, length);
  if (second != qErrNone) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n",
             second, _name(second));
    return qErrTimeout;
  }
  Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
  return qErrNone;
}

bool UpdaterEntity::LinkAlive() { return module != nullptr && module->isConnected() && _answers_probe(); }

// A missing module or link counts as no answer, which LoaderReboot takes as a dropped connection.
bool UpdaterEntity::_answers_probe() {
  Link* link = module != nullptr ? module->getLink() : nullptr;
  if (link == nullptr) return false;
  uint8 address = 0;
  return link->getModuleAddress(&address) == qErrNone;
}

qErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
  Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
  qErr rc = _send(EncodeReboot());
  if (rc != qErrNone) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
  const uint64 deadline = qTime_GetMSTicks() + kRebootWaitMs;
  while (module != nullptr && module->isConnected()) {
    Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
    if (!Interrupt::Sleep(kRebootRoundMs)) {
      rc = qErrCancel;
      break;
    }
    display.update_spinner(true, kRebootLabel);
    Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
    if (noRebootWait) break;
    // Over TCP a device that closed its socket leaves the link running: a device that
    // no longer answers the sync request has dropped the connection all the same.
    if (module->isConnected() && !_answers_probe()) break;
    if (qTime_GetMSTicks() >= deadline) {
      Log::log(DEBUG_Network_FIRM, "NETWORK: Link did not drop within %d ms\n",
               static_cast<int>(kRebootWaitMs));
      if (rc == qErrNone) rc = qErrTimeout;
      break;
    }
  }
  display.update_spinner(false, kRebootLabel);
  return rc;
}

qErr UpdaterEntity::CheckUEIDataSupport() {
  if (module == nullptr) return qErrResource;
  const qErr rc = module->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, 0, 0x80);
  Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", rc);
  // Set only on success and not cleared on failure, so a caller may treat an error as "use DATA
  // packets" and carry on after a fresh init.
  if (rc == qErrNone) ueiData = true;
  return rc;
}

qErr UpdaterEntity::CheckPooledPacketsSupport() {
  if (module == nullptr) return qErrResource;
  SystemClass system;
  system.init(module, 0);
  uint32 features = 0;
  const qErr rc = system.getProtocolFeatures(&features);
  Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", features, rc);
  if (rc != qErrNone) return rc;
  // A device without the feature is not an error: qErrNone here means pooling stays as it was. A
  // value of 0x80000003 passes the test, 0x00000003 does not.
  if ((features & 0x80000000u) == 0) return qErrNone;
  Link* link = module->getLink();
  if (link == nullptr) return qErrConnection;
  return link->enablePooledPackets(true);
}
