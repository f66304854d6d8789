// A simulated ISP bootloader of an NXP LPC17xx ROM, on the master side of a
// pseudo-terminal, written from NXP's published ISP protocol: autobaud ("?" answered
// "Synchronized", then the crystal frequency), echo of every received byte while echo
// is on (the A command), a status line per command, uuencoded W and R data with a
// checksum every 20 lines answered OK or RESEND, and the U, P, E, C, G, N, J, K, A and
// B commands on a 512 KB flash and 32 KB of RAM that a test can load and read back.
// It has its own uuencoding so that it checks the client instead of sharing its code.
//
// As a real ROM does, it locks its autobaud at the rate of the "?" that synchronised
// it (or at the B command's rate) and garbles every byte that crosses the line at any
// other rate. A pty carries no real rate, so the ROM reads the speed the host set on
// the pty: bytes that arrive while the speed differs from the locked rate (before and
// after they came) reach it garbled, and bytes it sends while it differs reach the
// host garbled. After a sync it stays in command mode for good, so a later "?" is the
// start of a command line.
//
// Faults on request: silence, a fixed status code per command letter, a reply
// replaced by raw bytes, a late status per command letter (a slow erase), RESEND for
// the next write checksums, wrong read checksums, a replaced read data line, a late
// sync answer, babble (unasked lines of digits and words). With pacing on, bytes move
// at the time an 8N1 wire at that rate needs, both ways.
#ifndef LPCISPROM_H
#define LPCISPROM_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vxsim {

class LpcIspRom {
 public:
  using Bytes = std::vector<uint8_t>;
  using Clock = std::chrono::steady_clock;

  struct Identity {
    uint32_t serial[4] = {0x0A0B0C0D, 0x11223344, 0xCAFEF00D, 0x00000007};  // N, in reply order
    uint32_t partId = 0x26113F37;                                           // LPC1769
    uint8_t bootMajor = 4;                                                  // K sends major, then minor
    uint8_t bootMinor = 1;
  };

  // ISP return codes the simulator gives.
  enum Code : int {
    CMD_SUCCESS = 0,
    INVALID_COMMAND = 1,
    SRC_ADDR_ERROR = 2,
    DST_ADDR_ERROR = 3,
    SRC_ADDR_NOT_MAPPED = 4,
    DST_ADDR_NOT_MAPPED = 5,
    COUNT_ERROR = 6,
    INVALID_SECTOR = 7,
    SECTOR_NOT_PREPARED = 9,
    PARAM_ERROR = 12,
    ADDR_ERROR = 13,
    ADDR_NOT_MAPPED = 14,
    CMD_LOCKED = 15,
    INVALID_CODE = 16,
    INVALID_BAUD_RATE = 17,
    INVALID_STOP_BIT = 18,
    CODE_READ_PROTECTION_ENABLED = 19,
  };

  // What the ROM heard, line by line.
  enum class Kind { Sync, Command, Data, Checksum, Answer };  // Answer: OK/RESEND during R
  struct Heard {
    Kind kind;
    std::string text;  // without CR LF
  };

  static constexpr uint32_t kFlashSize = 0x80000;
  static constexpr uint32_t kRamBase = 0x10000000;
  static constexpr uint32_t kRamSize = 0x8000;
  static constexpr uint32_t kRamFirstFree = 0x10000200;  // below: the ROM's own work area
  static constexpr uint32_t kUnlockCode = 23130;

  // Autobaud: the ROM waits for "?" as after a reset. Synchronized: it starts in
  // command mode with echo on, as after a sync at kSynchronizedRate.
  enum class Start { Autobaud, Synchronized };
  static constexpr uint32_t kSynchronizedRate = 115200;

  explicit LpcIspRom(Start start = Start::Autobaud);
  LpcIspRom(Start start, Identity identity);
  ~LpcIspRom();
  LpcIspRom(const LpcIspRom&) = delete;
  LpcIspRom& operator=(const LpcIspRom&) = delete;

  const std::string& path() const { return path_; }  // the slave, for the host to open
  const Identity& identity() const { return identity_; }

  // Faults.
  void setSilent(bool on);                            // hears everything, sends nothing (no echo either)
  void refuse(char letter, int code);                 // every command with this letter gets code (0: clear)
  void replaceReply(char letter, std::string bytes);  // next such command: these bytes, nothing else
  void resendWriteChecksums(int n);                   // the next n W checksums are answered RESEND
  void replaceChecksumAnswer(std::string bytes);      // the next W checksum: these bytes instead
  void corruptReadChecksums(int n);                   // the next n R checksum lines are off by one
  void replaceReadLine(std::string bytes);            // the next R data line (with its CR LF) is these bytes
  void delaySync(int ms);                             // "?" is answered this late
  void delayStatus(char letter, int ms);              // such commands' status comes this late (0: clear)
  void babble(bool on);                               // unasked lines of digits and words while on
  void pace(uint32_t baud);                           // 8N1 wire timing at baud both ways; 0 off
  void sendRaw(const std::string& bytes);             // unsolicited bytes, now

  // Records and state.
  std::vector<Heard> heard() const;
  size_t count(Kind kind) const;
  void clearHeard();
  Bytes flash(uint32_t address, size_t n) const;
  Bytes ram(uint32_t address, size_t n) const;
  void loadFlash(uint32_t address, const Bytes& bytes);
  void loadRam(uint32_t address, const Bytes& bytes);
  bool echo() const;
  bool synchronized() const;
  bool unlocked() const;
  uint32_t crystalKHz() const;
  uint32_t baudSet() const;
  uint32_t lockedRate() const;                   // the rate the autobaud locked at; 0 before the sync
  uint64_t garbled() const { return garbled_; }  // bytes garbled either way
  std::optional<uint32_t> executedAt() const;
  uint64_t bytesIn() const { return bytesIn_; }
  uint64_t bytesOut() const { return bytesOut_; }
  // Waits until pred holds (polled every millisecond); false after timeoutMs.
  bool waitFor(const std::function<bool()>& pred, int timeoutMs) const;

  // The simulator's own uuencoding (grave accent for zero sextets).
  static std::string uuencodeLine(const uint8_t* data, size_t n);
  // Decodes a line; nullopt when it is malformed (bad length or characters).
  static std::optional<Bytes> uudecodeLine(const std::string& line);

 private:
  struct Stopped {};

  void run();
  void autobaud();
  void command(const std::string& line);
  void commandWrite(const std::vector<std::string>& args);
  void commandRead(const std::vector<std::string>& args);
  void commandCopy(const std::vector<std::string>& args);
  void commandSectors(char letter, const std::vector<std::string>& args);

  uint8_t readByte();                   // throws Stopped
  std::string readLine(Kind kind);      // echoes while echo is on; records the line
  void emit(const std::string& bytes);  // paced, dropped while silent; throws Stopped
  void status(int code);
  uint32_t lineRate() const;             // the rate the host set on the pty; 0 for an unknown speed
  bool mismatched(uint32_t rate) const;  // locked and rate is another
  std::string babbleLine();
  void record(Kind kind, const std::string& text);
  uint8_t* memory(uint32_t address, size_t n);  // NULL when the range is not mapped

  const Identity identity_;
  std::string path_;
  int master_ = -1;
  int slave_ = -1;  // kept open so the pty lives while the host reopens it
  std::thread thread_;
  std::atomic<bool> stop_{false};

  // Reading side, owned by the thread.
  Bytes inbox_;
  size_t inboxNext_ = 0;
  Clock::time_point inboxTime_{};
  Clock::time_point inArrival_{};  // when the last byte taken finished arriving
  Clock::time_point outFree_{};    // when the wire to the host is free again

  std::atomic<uint32_t> paceBaud_{0};
  std::atomic<bool> silent_{false};
  std::atomic<uint64_t> bytesIn_{0};
  std::atomic<uint64_t> bytesOut_{0};
  std::atomic<uint64_t> garbled_{0};
  std::atomic<bool> babble_{false};
  uint32_t rateBefore_ = 0;  // the line's rate while the ROM last waited for bytes
  uint32_t rateAfter_ = 0;   // and once the last bytes had come
  uint32_t babbleSeed_ = 1;
  int statusDelayMs_ = 0;  // for the command being answered

  mutable std::mutex mutex_;
  Bytes flash_;
  Bytes ram_;
  std::vector<Heard> heard_;
  std::map<char, int> refusals_;
  std::map<char, std::string> replacements_;
  std::map<char, int> statusDelays_;
  std::deque<std::string> sendQueue_;
  int resendLeft_ = 0;
  std::optional<std::string> checksumAnswer_;
  int corruptLeft_ = 0;
  std::optional<std::string> readLineReplacement_;
  int syncDelayMs_ = 0;
  bool synchronized_ = false;
  bool echo_ = true;
  bool unlocked_ = false;
  bool running_ = false;  // after G: the ROM has handed over and hears nothing
  bool prepared_[30] = {};
  uint32_t crystal_ = 0;
  uint32_t baud_ = 0;
  uint32_t locked_ = 0;
  std::optional<uint32_t> executedAt_;
};

}  // namespace vxsim

#endif
