// The host side of the firmware loader protocol: entity class 95 of a device. The host
// sends a loader image (INIT, then PREPARE and DATA per loader block, then LOAD), waits
// for the device to come back running it, sends each firmware block in pieces of the
// device's block size (PREPARE, then per piece DATA or one bulk UEI set, SUM and
// WRITE), and last asks for a REBOOT and waits for the connection to drop.
//
// The packet encodings and the judgements of the replies are the pure functions of
// namespace loader; UpdaterEntity moves them. Every reply is awaited 1000 ms, every
// loop is bounded (the constants below); a reply shorter than what is read from it is
// never read past its end. An interrupt (Interrupt.h) stops a transfer before its next
// packet and a wait at its next round, with qErrCancel.
#ifndef UPDATERENTITY_H
#define UPDATERENTITY_H

#include <cstddef>

#include "EntityClass.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "qError.h"
#include "qTypes.h"

namespace loader {

inline constexpr uint8 cmdUPGRADE = 95;
inline constexpr uint8 val_UPGRADE_INIT = 0;
inline constexpr uint8 val_UPGRADE_DATA = 1;
inline constexpr uint8 val_UPGRADE_LOAD = 2;
inline constexpr uint8 val_UPGRADE_PREPARE = 3;
inline constexpr uint8 val_UPGRADE_SUM = 4;
inline constexpr uint8 val_UPGRADE_WRITE = 5;
inline constexpr uint8 val_UPGRADE_REBOOT = 6;
inline constexpr uint8 val_UPGRADE_STATUS = 7;  // the option of the status reply
inline constexpr uint8 val_UPGRADE_DATA_UEI = 10;

// Payload bytes of one DATA packet: a packet's 28 data bytes less command and option.
inline constexpr uint8 kDataChunk = 26;

// Bounds of the exchanges.
// A chunk whose count the device keeps misreporting is sent at most this often more.
inline constexpr int kDataResends = 16;
// LOAD: reconnect attempts after an unanswered LOAD, and the pause after a failed one.
inline constexpr int kReconnectAttempts = 5;
inline constexpr uint32 kReconnectDelayMs = 500;
// REBOOT: one round of the wait for the link to drop, and the whole wait.
inline constexpr uint32 kRebootRoundMs = 250;
inline constexpr uint64 kRebootWaitMs = 20000;

// The data bytes after the command byte of one request (what EntityClass::sendPacket
// takes): at most 27.
struct Request {
  uint8 length = 0;
  uint8 bytes[27] = {};
};

Request EncodeInit();
// chunk bytes (1 to kDataChunk; more are cut to kDataChunk).
Request EncodeData(const uint8* chunk, uint8 length);
Request EncodeLoad();
// address: the block's four address bytes as they stand in the file.
Request EncodePrepare(uint8 kind, const uint8 address[4]);
Request EncodeSum();
// The low 16 bits of count, big-endian.
Request EncodeWrite(uint32 count);
Request EncodeReboot();

// The two data bytes every reply of a request begins with.
struct Match {
  uint8 bytes[2];
};
Match InitMatch();
Match DataMatch();
Match LoadMatch();
Match StatusMatch();  // PREPARE, SUM and WRITE

// Judgements of a reply's data bytes (reply[0..length), command and option included).
struct InitJudgement {
  qErr result;  // qErrPacket for fewer than 6 bytes
  uint32 loadBase;
};
InitJudgement JudgeInit(const uint8* reply, uint8 length);

struct PrepareJudgement {
  qErr result;  // qErrInvalidOption for a status other than 0, qErrPacket for a short reply
  uint8 status;
  uint16 blockSize;
};
PrepareJudgement JudgePrepare(const uint8* reply, uint8 length);

struct DataJudgement {
  bool accepted;  // the loader took exactly the chunk
  int count;      // the count it reported; -1 when the reply carries none
};
DataJudgement JudgeData(const uint8* reply, uint8 length, uint8 chunk);

struct SumJudgement {
  qErr result;  // qErrInvalidOption for a bad status or another sum, qErrPacket for a short reply
  uint8 status;
  uint32 loaderSum;
};
SumJudgement JudgeSum(const uint8* reply, uint8 length, uint32 hostSum);

// A reply without a status byte counts as an error: qErrInvalidOption unless status 0.
qErr JudgeWrite(const uint8* reply, uint8 length);

// The 32-bit wrapping byte sum the loader keeps.
uint32 ByteSum(uint32 sum, const uint8* data, size_t length);

}  // namespace loader

class UpdaterEntity : public Quendrix::Vexilonix::EntityClass {
 public:
  UpdaterEntity();
  ~UpdaterEntity() override;

  // Binds the entity (command 95) to module, which must outlive it; clears ueiData.
  void init(Quendrix::Vexilonix::Module* module, uint8 index, bool validate, bool noRebootWait);

  // INIT: qErrPacket for a reply under 6 bytes, else the send or receive error.
  qErr LoaderInit();
  // PREPARE of the block whose payload starts at block (its first four bytes are the
  // load address); length is for the log only. blockSize takes the device's size.
  qErr TransferPrepare(const uint8* block, uint32 length, uint8 kind, uint16& blockSize);
  // The loader image: the payload after its four address bytes, no WRITE.
  qErr LoaderTransfer(const uint8* block, uint32 length);
  // LOAD, with one reconnect when it goes unanswered: qErrTimeout when that fails too.
  qErr LoaderStart();
  // The firmware image in pieces of blockSize bytes, each followed by a WRITE, with a
  // progress bar. A block size of 0 with image bytes to send is qErrSize.
  qErr FirmwareTransfer(const uint8* block, uint32 length, uint16 blockSize,
                        UpdaterDisplayInterface& display);
  // WRITE of count bytes: qErrInvalidOption unless the loader reports status 0.
  qErr FirmwareWrite(uint32 count);
  // REBOOT, then waits (spinner "Verifying Update") until the link drops, the device
  // stops answering the link's sync request, or kRebootWaitMs pass; one round only with
  // noRebootWait. Returns the send's error, else qErrTimeout when the link still stood
  // after kRebootWaitMs (the device did not restart), qErrCancel when an interrupt ended
  // the wait, else qErrNone.
  qErr LoaderReboot(UpdaterDisplayInterface& display);
  // True while the module is connected and the device answers the link's sync request.
  bool LinkAlive();
  // Whether the device takes option 10 as a UEI set; on 0 block data goes that way.
  qErr CheckUEIDataSupport();
  // Switches pooled sending on when protocol feature bit 31 is set.
  qErr CheckPooledPacketsSupport();

  bool usesUEIData() const { return ueiData; }

 private:
  qErr _send(const loader::Request& request);
  // Awaits the reply beginning with match into reply (28 bytes); length takes its size.
  qErr _receive(const loader::Match& match, uint8* reply, uint8& length);
  qErr _block_transfer(const uint8* data, uint32 length, uint32& packets);
  qErr _block_transfer_uei_helper(const uint8* data, uint32 length, uint32& packets, uint32& sum);
  qErr _validate(uint32 sum, uint32 packets);
  qErr _reconnect(uint32 delayMs);
  // True while the device still answers the link's sync request.
  bool _answers_probe();

  Quendrix::Vexilonix::Module* module;
  bool validate;
  bool noRebootWait;
  bool ueiData;
};

#endif
