// A simulated i.MX boot ROM speaking NXP's Serial Download Protocol, for tests. It takes
// the host's commands (ERROR_STATUS, WRITE_FILE with its data, JUMP_ADDRESS,
// READ_REGISTER) either as HID reports (report ID first: 1 command, 2 data) or as the
// bytes of a serial line (16-byte commands, data behind WRITE_FILE), keeps a sparse
// memory of what was written, records everything the host sent, and answers as the ROM
// does: the HAB mode, then the status or data word (HID: report 3 with 4 bytes and
// report 4 with 64; serial: 4 bytes and 4 bytes). Faults make it silent, refusing,
// chatty, flooding or short-spoken. It has its own encoder and decoder of the protocol,
// so it checks the loader instead of sharing its code. Every member is thread-safe.
// On the serial line a command left incomplete for half a second is dropped, so stray
// bytes before the first command do not shift the ones after them.
#ifndef IMXSDPROM_H
#define IMXSDPROM_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vxsim {

class ImxSdpRom {
 public:
  using Bytes = std::vector<uint8_t>;

  enum class Transport { Hid, Serial };

  static constexpr uint16_t kReadRegister = 0x0101;
  static constexpr uint16_t kWriteFile = 0x0404;
  static constexpr uint16_t kErrorStatus = 0x0505;
  static constexpr uint16_t kJumpAddress = 0x0B0B;
  static constexpr uint32_t kHabOpen = 0x56787856;  // HAB mode of an open part
  static constexpr uint32_t kWriteComplete = 0x88888888;
  static constexpr uint32_t kNoError = 0xF0F0F0F0;  // ERROR_STATUS without an error
  static constexpr uint32_t kChatter = 0x33333333;  // the word of an unsolicited answer
  static constexpr size_t kCommandSize = 16;

  static constexpr uint8_t kAnswerReports[] = {3, 4};  // HAB mode, then the answer

  struct Faults {
    bool silent = false;                    // answers nothing
    int silentCommands = 0;                 // the first n commands go unanswered
    int silentAfterCommands = -1;           // commands after the first n go unanswered
    int refuseAfterCommands = -1;           // from this many commands on, the host's writes are refused
    uint32_t writeStatus = kWriteComplete;  // the status after a WRITE_FILE's data
    bool speakDuringData = false;           // answers the first data bytes of each write at once
    bool flood = false;                     // sends junk without pause
    int serialReplyLength = -1;             // serial: every answer cut or padded (0xEE) to this length
    // HID: the input reports that make one answer. Not a braced list: GCC 12 takes the
    // list's backing array for uninitialised where a Faults is made, and warns.
    Bytes hidReplyReports = Bytes(std::begin(kAnswerReports), std::end(kAnswerReports));
    bool hidPadReports = false;  // HID: every input report arrives as 65 bytes
  };

  // One command as the ROM decoded it.
  struct Command {
    uint16_t type = 0;
    uint32_t address = 0;
    uint8_t format = 0;
    uint32_t count = 0;
    Bytes raw;  // the 16 bytes
  };

  explicit ImxSdpRom(Transport transport);
  ~ImxSdpRom();
  ImxSdpRom(const ImxSdpRom&) = delete;
  ImxSdpRom& operator=(const ImxSdpRom&) = delete;

  Transport transport() const { return transport_; }
  void setFaults(const Faults& faults);
  Faults faults() const;
  // Sets the 32-bit word at address, little-endian (the unique-ID fuses, say).
  void setWord(uint32_t address, uint32_t value);

  // Host to ROM over HID: one output report, report ID first.
  void hidWrite(const uint8_t* report, size_t size);
  // ROM to host over HID: the next input report, or nothing.
  std::optional<Bytes> hidRead();
  // Host to ROM over the serial line.
  void serialIn(const uint8_t* bytes, size_t size);
  // ROM to host over the serial line: everything waiting.
  Bytes serialOut();
  // True once the host's writes are to be refused (faults.refuseAfterCommands).
  bool refusing() const;
  // Serial: true once the line holds the host's output, so its writes fail.
  bool lineHeld() const;

  // Serial transport: runs the ROM on the master side of a raw pseudo-terminal and
  // returns the slave's path. Only for a Serial ROM; the line stops with the ROM.
  std::string openPty();

  // What the host did.
  std::vector<Command> commands() const;
  std::vector<Bytes> hidReports() const;              // every output report, whole
  Bytes serialInput() const;                          // every byte of the line
  Bytes memory(uint32_t address, size_t size) const;  // 0 where nothing was written
  std::optional<uint32_t> jumpedTo() const;
  size_t repliesSent() const;

 private:
  struct Answer {
    uint32_t hab = kHabOpen;
    Bytes payload;  // the word or data behind the HAB mode; empty for a jump
  };
  bool refusingLocked() const;
  void feedLocked(const uint8_t* bytes, size_t size);
  void commandLocked(const Bytes& raw);
  void dataLocked(const uint8_t* bytes, size_t size);
  void answerLocked(Answer answer, bool solicited = true);
  void runPty();

  const Transport transport_;
  mutable std::mutex mutex_;
  Faults faults_;
  std::map<uint32_t, uint8_t> memory_;
  std::vector<Command> commands_;
  std::vector<Bytes> hidReports_;
  Bytes serialInput_;
  Bytes pendingCommand_;                               // a serial command not yet complete
  std::chrono::steady_clock::time_point lastInput_{};  // when the last serial bytes came
  uint32_t dataAddress_ = 0;                           // where the next data byte of a WRITE_FILE goes
  uint32_t dataLeft_ = 0;                              // data bytes still expected
  bool spokeThisWrite_ = false;
  std::optional<uint32_t> jumpedTo_;
  std::deque<Bytes> hidOut_;
  Bytes serialOut_;
  size_t replies_ = 0;
  uint8_t floodByte_ = 0;

  int master_ = -1;
  int slave_ = -1;
  bool held_ = false;  // the line's output is held (refusing)
  std::atomic<bool> stop_{false};
  std::thread runner_;
};

}  // namespace vxsim

#endif
