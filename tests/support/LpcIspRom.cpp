/*
 * Plays the serial boot loader of an LPC chip on the master side of a pseudo-terminal, while the
 * client under test opens the slave by its path. One thread does the ROM's work: it waits for the
 * handshake, then reads command lines, answers them and changes simulated flash and RAM. Test code
 * calls the public methods from other threads to inject faults or inspect state, and the two sides
 * meet in fields guarded by mutex_ and in a few standalone flags. Input goes through readByte()
 * and output through emit(), which is where rate mismatch, pacing, silence and stopping are
 * applied. Both run with mutex_ released, because they take it themselves.
 */
#include "LpcIspRom.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace vxsim {

namespace {

constexpr int kPollMs = 20;         // how often the thread looks at the stop flag
constexpr size_t kLineLimit = 512;  // longer lines are cut, as the ROM's buffer is
// A full data line carries 45 bytes, so with 20 lines per checksum a full block is 900 bytes.
constexpr size_t kBytesPerLine = 45;
constexpr size_t kLinesPerChecksum = 20;
// Sectors 0 to 15 hold 4 KB and 16 to 29 hold 32 KB, which puts the end of the last one at
// 0x80000.
constexpr int kSectors = 30;
constexpr uint32_t kCopySizes[] = {256, 512, 1024, 4096};
constexpr uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
// The simulator's own speed table, so that it checks the client's instead of sharing it.
constexpr struct {
  // Speeds missing from this table make lineRate() return 0.
  speed_t speed;
  uint32_t rate;
} kSpeeds[] = {{B2400, 2400},   {B4800, 4800},   {B9600, 9600},     {B19200, 19200},
               {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400}};
// What a rate mismatch makes of a byte: deterministic, and never CR or LF from text.
constexpr uint8_t kGarble = 0xA5;
constexpr int kBabblePollMs = 2;  // a babbling ROM sends a line this often while idle

// Sector of a flash address; -1 outside the flash.
int sectorOf(uint32_t address) {
  // For example 0xF000 is in sector 15, 0x10000 in 16 and 0x18000 in 17.
  if (address < 0x10000) return static_cast<int>(address / 0x1000);
  if (address < LpcIspRom::kFlashSize) return 16 + static_cast<int>((address - 0x10000) / 0x8000);
  return -1;
}

// Unsigned decimal arguments, each whole; nullopt on anything else.
std::optional<uint32_t> number(const std::string& text) {
  // Ten digits are enough for 4294967295, and the cap keeps strtoull far from its own overflow. A
  // ten-digit value such as 4294967296 still gets through here and is turned down by the range
  // check below.
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(value);
}

// Splits on any run of whitespace, so a blank line gives no words and command() drops it without
// an answer.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The sum cannot wrap for the blocks used here: 900 bytes of 255 make 229500.
uint32_t byteSum(const uint8_t* data, size_t n) {
  uint32_t total = 0;
  for (size_t i = 0; i < n; ++i) total += data[i];
  return total;
}

// Keeps the low six bits, so callers may pass a shifted group unmasked. Zero becomes a backquote
// rather than a space, 1 becomes '!' and 63 becomes '_'.
char sextet(uint32_t v) { return (v & 63) == 0 ? '`' : static_cast<char>((v & 63) + 32); }

// Sets letter's value, or clears it with 0.
void setPerLetter(std::map<char, int>& map, char letter, int value) {
  if (value == 0)
    map.erase(letter);
  else
    map[letter] = value;
}

}  // namespace

LpcIspRom::LpcIspRom(Start start) : LpcIspRom(start, Identity{}) {}

// A ROM that starts synchronized skips autobaud() and is already locked to a rate. Otherwise
// locked_ is 0, which mismatched() takes as "no rate yet", so nothing is garbled before the first
// "?".
LpcIspRom::LpcIspRom(Start start, Identity identity)
    : identity_(identity),
      flash_(kFlashSize, 0xFF),
      ram_(kRamSize, 0),
      synchronized_(start == Start::Synchronized),
      locked_(start == Start::Synchronized ? kSynchronizedRate : 0) {
  if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) {
    throw std::runtime_error("LpcIspRom: openpty failed");
  }
  // Raw mode keeps the terminal layer from echoing input or translating CR and LF, either of which
  // would distort the protocol bytes.
  termios t{};
  tcgetattr(slave_, &t);
  cfmakeraw(&t);
  tcsetattr(slave_, TCSANOW, &t);
  char name[128] = {};
  // The destructor does not run when the constructor throws, so both descriptors are closed by
  // hand here.
  if (ttyname_r(slave_, name, sizeof name) != 0) {
    close(master_);
    close(slave_);
    throw std::runtime_error("LpcIspRom: no name for the pty");
  }
  path_ = name;
  // With a non-blocking master, a write to a full pty returns at once and emit() gets back to its
  // check of stop_.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // Started only after the pty is ready, since run() uses both descriptors straight away.
  thread_ = std::thread([this] { run(); });
}

LpcIspRom::~LpcIspRom() {
  // The thread must have ended before the descriptors close, as it reads, writes and queries them.
  // It notices stop_ in readByte() and emit(), so a configured delay in progress is slept out
  // before the join returns.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  close(master_);
  close(slave_);
}

void LpcIspRom::setSilent(bool on) { silent_ = on; }

// The refusal holds for each later command with this letter until it is cleared with code 0. The
// refused command has no effect on the simulated state.
void LpcIspRom::refuse(char letter, int code) {
  std::lock_guard lock(mutex_);
  setPerLetter(refusals_, letter, code);
}

// Used up by the next command with this letter, and it takes precedence over refuse(). The bytes
// go out as given, without a status line or an added line end, and an empty string leaves the
// command unanswered.
void LpcIspRom::replaceReply(char letter, std::string bytes) {
  std::lock_guard lock(mutex_);
  replacements_[letter] = std::move(bytes);
}

// Only blocks that would have been accepted use up the count; a block with a wrong checksum gets
// its RESEND anyway.
void LpcIspRom::resendWriteChecksums(int n) {
  std::lock_guard lock(mutex_);
  resendLeft_ = n;
}

// Applies once, to the next block checksum of a write. That block is not stored and the write
// command ends after the answer.
void LpcIspRom::replaceChecksumAnswer(std::string bytes) {
  std::lock_guard lock(mutex_);
  checksumAnswer_ = std::move(bytes);
}

void LpcIspRom::corruptReadChecksums(int n) {
  std::lock_guard lock(mutex_);
  corruptLeft_ = n;
}

// Stands in for one data line of a read. The caller supplies the line end too, since none is
// added.
void LpcIspRom::replaceReadLine(std::string bytes) {
  std::lock_guard lock(mutex_);
  readLineReplacement_ = std::move(bytes);
}

void LpcIspRom::delaySync(int ms) {
  std::lock_guard lock(mutex_);
  syncDelayMs_ = ms;
}

void LpcIspRom::delayStatus(char letter, int ms) {
  std::lock_guard lock(mutex_);
  setPerLetter(statusDelays_, letter, ms);
}

void LpcIspRom::babble(bool on) { babble_ = on; }

// Zero turns pacing off.
void LpcIspRom::pace(uint32_t baud) { paceBaud_ = baud; }

// Only queues the bytes. The ROM's thread sends them the next time it has used up its input and is
// waiting for more.
void LpcIspRom::sendRaw(const std::string& bytes) {
  std::lock_guard lock(mutex_);
  sendQueue_.push_back(bytes);
}

std::vector<LpcIspRom::Heard> LpcIspRom::heard() const {
  std::lock_guard lock(mutex_);
  return heard_;
}

size_t LpcIspRom::count(Kind kind) const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const Heard& h : heard_) n += h.kind == kind;
  return n;
}

void LpcIspRom::clearHeard() {
  std::lock_guard lock(mutex_);
  heard_.clear();
}

LpcIspRom::Bytes LpcIspRom::flash(uint32_t address, size_t n) const {
  std::lock_guard lock(mutex_);
  // Comparing n with the space left, instead of adding it to address, keeps a huge n from wrapping
  // past the check. A range outside the flash gives an empty result.
  if (address > kFlashSize || n > kFlashSize - address) return {};
  return Bytes(flash_.begin() + address, flash_.begin() + address + n);
}

LpcIspRom::Bytes LpcIspRom::ram(uint32_t address, size_t n) const {
  std::lock_guard lock(mutex_);
  if (address < kRamBase || address - kRamBase > kRamSize || n > kRamSize - (address - kRamBase)) return {};
  const size_t at = address - kRamBase;
  return Bytes(ram_.begin() + at, ram_.begin() + at + n);
}

void LpcIspRom::loadFlash(uint32_t address, const Bytes& bytes) {
  std::lock_guard lock(mutex_);
  // Overwrites the bytes outright, unlike a copy command, which can only clear bits. A range that
  // does not fit in one memory is ignored silently.
  if (uint8_t* p = memory(address, bytes.size())) std::memcpy(p, bytes.data(), bytes.size());
}

// One routine serves both memories because memory() chooses by address.
void LpcIspRom::loadRam(uint32_t address, const Bytes& bytes) { loadFlash(address, bytes); }

bool LpcIspRom::echo() const {
  std::lock_guard lock(mutex_);
  return echo_;
}

bool LpcIspRom::synchronized() const {
  std::lock_guard lock(mutex_);
  return synchronized_;
}

bool LpcIspRom::unlocked() const {
  std::lock_guard lock(mutex_);
  return unlocked_;
}

uint32_t LpcIspRom::crystalKHz() const {
  std::lock_guard lock(mutex_);
  return crystal_;
}

uint32_t LpcIspRom::baudSet() const {
  std::lock_guard lock(mutex_);
  return baud_;
}

uint32_t LpcIspRom::lockedRate() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

std::optional<uint32_t> LpcIspRom::executedAt() const {
  std::lock_guard lock(mutex_);
  return executedAt_;
}

// pred runs without mutex_ held, so it may call the locking accessors of this class. It is tested
// at least once, even with a timeout of 0.
bool LpcIspRom::waitFor(const std::function<bool()>& pred, int timeoutMs) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One length character, then four characters for each group of three bytes, the last group padded
// with zero bits. The single byte 0xFF gives "!_P``". n must stay below 64, or the length
// character would wrap.
std::string LpcIspRom::uuencodeLine(const uint8_t* data, size_t n) {
  std::string line(1, sextet(static_cast<uint32_t>(n)));
  for (size_t i = 0; i < n; i += 3) {
    uint32_t group = uint32_t(data[i]) << 16;
    if (i + 1 < n) group |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < n) group |= data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) line += sextet(group >> shift);
  }
  return line;
}

// Strict inverse of uuencodeLine(): the line must have exactly the size its length character calls
// for, for instance 61 characters for 45 bytes. Anything else gives nullopt, which commandWrite()
// turns into a RESEND.
std::optional<LpcIspRom::Bytes> LpcIspRom::uudecodeLine(const std::string& line) {
  if (line.empty()) return std::nullopt;
  auto value = [](char c) -> int {
    if (c < ' ' || c > '`') return -1;
    // The mask maps both the space and the backquote to zero, so either way of writing a zero is
    // accepted.
    return (c - ' ') & 63;
  };
  const int n = value(line[0]);
  if (n < 0 || n > static_cast<int>(kBytesPerLine)) return std::nullopt;
  const size_t groups = (static_cast<size_t>(n) + 2) / 3;
  if (line.size() != 1 + 4 * groups) return std::nullopt;
  Bytes out;
  for (size_t g = 0; g < groups; ++g) {
    uint32_t group = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int v = value(line[1 + 4 * g + k]);
      if (v < 0) return std::nullopt;
      group = group << 6 | static_cast<uint32_t>(v);
    }
    // Stops at the declared length, so the padding of the last group is not returned as data.
    for (int k = 0; k < 3 && out.size() < static_cast<size_t>(n); ++k)
      out.push_back(uint8_t(group >> (16 - 8 * k)));
  }
  return out;
}

// ---- the ROM's thread ----

void LpcIspRom::run() {
  // Stopped is thrown from deep inside reads and writes once stop_ is set, and unwinds whatever
  // command is under way to here.
  try {
    bool synced;
    {
      std::lock_guard lock(mutex_);
      synced = synchronized_;
    }
    if (!synced) autobaud();
    for (;;) {
      const std::string line = readLine(Kind::Command);
      bool running;
      {
        std::lock_guard lock(mutex_);
        running = running_;
      }
      // After a successful G command, lines are still read and recorded but no longer obeyed or
      // echoed.
      if (!running) command(line);
    }
  } catch (const Stopped&) {
  }
}

// Returns the next byte from the host and does the idle work while there is none: stopping, queued
// bytes and babble. That work happens only when the inbox is empty, so a batch already received is
// consumed first.
uint8_t LpcIspRom::readByte() {
  while (inboxNext_ >= inbox_.size()) {
    if (stop_) throw Stopped{};
    std::deque<std::string> queued;
    {
      std::lock_guard lock(mutex_);
      // Taken out under the lock and sent after it is released, because emit() needs mutex_
      // itself.
      queued.swap(sendQueue_);
    }
    for (const std::string& bytes : queued) emit(bytes);
    if (babble_) emit(babbleLine());
    rateBefore_ = lineRate();
    pollfd entry{master_, POLLIN, 0};
    if (poll(&entry, 1, babble_ ? kBabblePollMs : kPollMs) <= 0) continue;
    uint8_t buffer[4096];
    const ssize_t got = read(master_, buffer, sizeof buffer);
    if (got <= 0) {
      // No host on the slave just now (EIO while it is closed): wait without spinning.
      if (got < 0 && errno != EAGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    inbox_.assign(buffer, buffer + got);
    inboxNext_ = 0;
    // Sampled on both sides of the bytes' arrival: a host that closes the port (and so
    // gives it its old speed back) right after its last write still spoke at its rate.
    rateAfter_ = lineRate();
    // Bytes are garbled only if the rate was wrong both before and after they came in; one
    // matching sample is enough to let them through.
    if (mismatched(rateBefore_) && mismatched(rateAfter_)) {
      for (uint8_t& b : inbox_) b ^= kGarble;
      garbled_ += static_cast<uint64_t>(got);
    }
    inboxTime_ = Clock::now();
    bytesIn_ += static_cast<uint64_t>(got);
  }
  if (const uint32_t baud = paceBaud_) {
    // Ten bit times per byte, counting start and stop bits: about 1.04 ms at 9600 baud. inArrival_
    // is when the byte would have crossed a real wire, which cannot be earlier than its actual
    // arrival plus one byte time.
    const auto byteTime = std::chrono::nanoseconds(10'000'000'000ll / baud);
    inArrival_ = std::max(inArrival_, inboxTime_) + byteTime;
  }
  return inbox_[inboxNext_++];
}

// A line ends at LF, and CR is dropped wherever it stands. Echo goes out byte by byte before the
// line is complete, and includes the line end and any bytes beyond the limit.
std::string LpcIspRom::readLine(Kind kind) {
  std::string line;
  for (;;) {
    const uint8_t byte = readByte();
    bool echoing;
    {
      std::lock_guard lock(mutex_);
      echoing = echo_ && !running_;
    }
    if (echoing) emit(std::string(1, static_cast<char>(byte)));
    if (byte == '\n') break;
    if (byte != '\r' && line.size() < kLineLimit) line += static_cast<char>(byte);
  }
  record(kind, line);
  return line;
}

void LpcIspRom::emit(const std::string& text) {
  if (silent_ || text.empty()) return;
  std::string bytes = text;
  if (mismatched(lineRate())) {
    for (char& c : bytes) c = static_cast<char>(c ^ kGarble);
    garbled_ += bytes.size();
  }
  if (const uint32_t baud = paceBaud_) {
    // The reply starts when the line it answers has arrived and the wire is free,
    // and the host sees it once its last byte has crossed.
    const auto byteTime = std::chrono::nanoseconds(10'000'000'000ll / baud);
    // At 9600 baud "OK\r\n" takes about 4.2 ms from this start.
    const auto start = std::max(inArrival_, outFree_);
    outFree_ = start + byteTime * static_cast<long>(bytes.size());
    std::this_thread::sleep_until(outFree_);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    if (stop_) throw Stopped{};
    const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // The pty is full or the write failed: wait for room, but no longer than one poll interval, so
    // that stop_ is still seen.
    pollfd entry{master_, POLLOUT, 0};
    poll(&entry, 1, kPollMs);
  }
  bytesOut_ += bytes.size();
}

// statusDelayMs_ was set by command() for the letter being served, so it delays error codes as
// well as success.
void LpcIspRom::status(int code) {
  if (statusDelayMs_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(statusDelayMs_));
  emit(std::to_string(code) + "\r\n");
}

// Reads the speed from the slave's settings, which is where the host sets it. Returns 0 if the
// query fails or the speed is not in the table.
uint32_t LpcIspRom::lineRate() const {
  termios t{};
  if (tcgetattr(slave_, &t) != 0) return 0;
  const speed_t speed = cfgetospeed(&t);
  for (const auto& row : kSpeeds) {
    if (row.speed == speed) return row.rate;
  }
  return 0;
}

bool LpcIspRom::mismatched(uint32_t rate) const {
  std::lock_guard lock(mutex_);
  return locked_ != 0 && rate != locked_;
}

std::string LpcIspRom::babbleLine() {
  static const char* const kWords[] = {"OK", "apple", "Synchronized", "RESEND", "x7", "-3", "0x1F", "CMD"};
  std::string line;
  // A simple generator whose sequence depends only on babbleSeed_, so the noise can be repeated.
  // Each line has one to three tokens.
  babbleSeed_ = babbleSeed_ * 1103515245u + 12345u;
  const uint32_t tokens = 1 + (babbleSeed_ >> 16) % 3;
  for (uint32_t i = 0; i < tokens; ++i) {
    babbleSeed_ = babbleSeed_ * 1103515245u + 12345u;
    const uint32_t pick = babbleSeed_ >> 8;
    if (i > 0) line += ' ';
    line += pick % 2 ? std::to_string(pick % 100000) : kWords[(pick >> 4) % std::size(kWords)];
  }
  return line + "\r\n";
}

void LpcIspRom::record(Kind kind, const std::string& text) {
  std::lock_guard lock(mutex_);
  heard_.push_back({kind, text});
}

// Finds the storage behind a range, or null if the range does not lie wholly within flash or RAM.
// The pointer is to shared state, so callers hold mutex_ while using it.
uint8_t* LpcIspRom::memory(uint32_t address, size_t n) {
  if (address < kFlashSize && n <= kFlashSize - address) return flash_.data() + address;
  if (address >= kRamBase && address - kRamBase < kRamSize && n <= kRamSize - (address - kRamBase)) {
    return ram_.data() + (address - kRamBase);
  }
  return nullptr;
}

// Handshake: "?", then the word "Synchronized" echoed back by the host, then the crystal
// frequency. Any other line after the "?" returns to waiting for a new one, with locked_ still at
// the rate measured before.
void LpcIspRom::autobaud() {
  for (;;) {
    if (readByte() != '?') continue;  // the ROM measures the rate on "?" and ignores the rest
    int delay;
    {
      std::lock_guard lock(mutex_);
      delay = syncDelayMs_;
    }
    {
      std::lock_guard lock(mutex_);
      // Set before the reply, so that the reply is already garbled for a host that has changed its
      // speed. An unlisted speed stores 0 here, which leaves garbling off.
      locked_ = rateAfter_;  // the rate of the "?" it measured
    }
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    emit("Synchronized\r\n");
    if (readLine(Kind::Sync) != "Synchronized") continue;
    emit("OK\r\n");
    const std::string crystal = readLine(Kind::Sync);
    emit("OK\r\n");
    std::lock_guard lock(mutex_);
    // A crystal value that is not a number is acknowledged all the same and kept as 0.
    crystal_ = number(crystal).value_or(0);
    // Set after the last OK has gone out, so a test that already holds that OK may need waitFor()
    // before synchronized() is true.
    synchronized_ = true;
    return;
  }
}

// Injected behaviour is looked up first: a replacement, then a refusal, and only then the real
// command. Either one returns early, so the command itself is not carried out.
void LpcIspRom::command(const std::string& line) {
  const std::vector<std::string> words = split(line);
  if (words.empty()) return;
  const std::string& name = words[0];
  const std::vector<std::string> args(words.begin() + 1, words.end());
  if (name.size() != 1) {
    status(INVALID_COMMAND);
    return;
  }
  const char letter = name[0];
  {
    std::unique_lock lock(mutex_);
    const auto delay = statusDelays_.find(letter);
    statusDelayMs_ = delay != statusDelays_.end() ? delay->second : 0;
    if (auto r = replacements_.find(letter); r != replacements_.end()) {
      const std::string bytes = r->second;
      // Erased before sending, so it serves a single command.
      replacements_.erase(r);
      lock.unlock();
      emit(bytes);
      return;
    }
    if (auto r = refusals_.find(letter); r != refusals_.end()) {
      const int code = r->second;
      lock.unlock();
      status(code);
      return;
    }
  }
  switch (letter) {
    case 'U': {
      const auto code = args.size() == 1 ? number(args[0]) : std::nullopt;
      // A wrong code is answered with an error but does not lock an already unlocked ROM.
      const bool right = code && *code == kUnlockCode;
      {
        std::lock_guard lock(mutex_);
        if (right) unlocked_ = true;
      }
      status(right ? CMD_SUCCESS : INVALID_CODE);
      return;
    }
    case 'A': {
      const auto on = args.size() == 1 ? number(args[0]) : std::nullopt;
      if (!on || *on > 1) return status(PARAM_ERROR);
      status(CMD_SUCCESS);  // the answer still goes out under the old setting
      std::lock_guard lock(mutex_);
      echo_ = *on == 1;
      return;
    }
    case 'B': {
      const auto rate = args.size() == 2 ? number(args[0]) : std::nullopt;
      const auto stop = args.size() == 2 ? number(args[1]) : std::nullopt;
      if (!rate || !stop) return status(PARAM_ERROR);
      bool known = false;
      for (uint32_t r : kRates) known = known || r == *rate;
      if (!known) return status(INVALID_BAUD_RATE);
      if (*stop != 1 && *stop != 2) return status(INVALID_STOP_BIT);
      {
        std::lock_guard lock(mutex_);
        baud_ = *rate;
      }
      status(CMD_SUCCESS);  // still at the old rate
      std::lock_guard lock(mutex_);
      // From here on the host must speak at the new rate, or bytes in both directions are garbled.
      locked_ = *rate;
      return;
    }
    case 'N':
      if (!args.empty()) return status(PARAM_ERROR);
      status(CMD_SUCCESS);
      for (uint32_t word : identity_.serial) emit(std::to_string(word) + "\r\n");
      return;
    case 'J':
      status(CMD_SUCCESS);
      emit(std::to_string(identity_.partId) + "\r\n");
      return;
    case 'K':
      status(CMD_SUCCESS);
      emit(std::to_string(identity_.bootMajor) + "\r\n" + std::to_string(identity_.bootMinor) + "\r\n");
      return;
    case 'P':
    case 'E': return commandSectors(letter, args);
    case 'C': return commandCopy(args);
    case 'W': return commandWrite(args);
    case 'R': return commandRead(args);
    case 'G': {
      const auto address = args.size() == 2 ? number(args[0]) : std::nullopt;
      // args[1] is looked at only when address has a value, which implies that there are two
      // arguments.
      if (!address || (args[1] != "T" && args[1] != "A")) return status(PARAM_ERROR);
      bool go;
      {
        std::lock_guard lock(mutex_);
        go = unlocked_;
      }
      status(go ? CMD_SUCCESS : CMD_LOCKED);
      if (!go) return;
      std::lock_guard lock(mutex_);
      // Nothing is executed; the address is only noted for executedAt(), without a check that it
      // lies in memory.
      executedAt_ = *address;
      running_ = true;
      return;
    }
    default: return status(INVALID_COMMAND);
  }
}

// P marks sectors as prepared and works while locked; E needs the unlock and every sector in its
// range prepared.
void LpcIspRom::commandSectors(char letter, const std::vector<std::string>& args) {
  const auto first = args.size() == 2 ? number(args[0]) : std::nullopt;
  const auto last = args.size() == 2 ? number(args[1]) : std::nullopt;
  if (!first || !last) return status(PARAM_ERROR);
  int code = CMD_SUCCESS;
  {
    std::lock_guard lock(mutex_);
    if (letter == 'E' && !unlocked_) {
      code = CMD_LOCKED;
    } else if (*first > *last || *last >= static_cast<uint32_t>(kSectors)) {
      code = INVALID_SECTOR;
    } else if (letter == 'P') {
      for (uint32_t s = *first; s <= *last; ++s) prepared_[s] = true;
    } else {
      for (uint32_t s = *first; s <= *last && code == CMD_SUCCESS; ++s) {
        if (!prepared_[s]) code = SECTOR_NOT_PREPARED;
      }
      if (code == CMD_SUCCESS) {
        // from is the first byte of the first sector and to is one past the last. Sectors 15 to 16
        // give 0xF000 to 0x18000.
        const uint32_t from = *first < 16 ? *first * 0x1000 : 0x10000 + (*first - 16) * 0x8000;
        const uint32_t to = *last < 16 ? (*last + 1) * 0x1000 : 0x10000 + (*last - 15) * 0x8000;
        std::fill(flash_.begin() + from, flash_.begin() + to, 0xFF);
        for (bool& p : prepared_) p = false;  // a finished erase locks the sectors again
      }
    }
  }
  status(code);
}

void LpcIspRom::commandCopy(const std::vector<std::string>& args) {
  const auto dst = args.size() == 3 ? number(args[0]) : std::nullopt;
  const auto src = args.size() == 3 ? number(args[1]) : std::nullopt;
  const auto n = args.size() == 3 ? number(args[2]) : std::nullopt;
  int code = CMD_SUCCESS;
  {
    std::lock_guard lock(mutex_);
    bool sized = false;
    if (n) {
      for (uint32_t s : kCopySizes) sized = sized || s == *n;
    }
    // The first failing test decides the code, so the order matters to a client that gets several
    // things wrong. Later tests read the optionals without checking because the second one has
    // ruled out missing values.
    if (!unlocked_)
      code = CMD_LOCKED;
    else if (!dst || !src || !n)
      code = PARAM_ERROR;
    else if (*dst % 256 != 0)
      code = DST_ADDR_ERROR;
    else if (*src % 4 != 0)
      code = SRC_ADDR_ERROR;
    else if (!sized)
      code = COUNT_ERROR;
    else if (*dst >= kFlashSize || *n > kFlashSize - *dst)
      code = DST_ADDR_NOT_MAPPED;
    else if (*src < kRamBase || *src - kRamBase >= kRamSize || *n > kRamSize - (*src - kRamBase))
      code = SRC_ADDR_NOT_MAPPED;
    if (code == CMD_SUCCESS) {
      // Uses the last byte written, not the end address: 4096 bytes at 0xF000 end at 0xFFFF and
      // need only sector 15 prepared.
      for (int s = sectorOf(*dst); s <= sectorOf(*dst + *n - 1) && code == CMD_SUCCESS; ++s) {
        if (!prepared_[s]) code = SECTOR_NOT_PREPARED;
      }
    }
    if (code == CMD_SUCCESS) {
      const uint8_t* from = ram_.data() + (*src - kRamBase);
      // Writing 0xF0 over 0x3C leaves 0x30, so data copied to flash that was not erased first
      // comes out wrong, as a client's verification should notice.
      for (uint32_t i = 0; i < *n; ++i) flash_[*dst + i] &= from[i];  // programming only clears bits
      for (bool& p : prepared_) p = false;
    }
  }
  status(code);
}

// Receives data in blocks of up to 20 lines, each closed by a checksum line, and stores a block
// only once its checksum holds. A write of 1000 bytes takes 20 lines and a checksum for 900 bytes,
// then 3 lines and a checksum for 100.
void LpcIspRom::commandWrite(const std::vector<std::string>& args) {
  const auto address = args.size() == 2 ? number(args[0]) : std::nullopt;
  const auto n = args.size() == 2 ? number(args[1]) : std::nullopt;
  if (!address || !n) return status(PARAM_ERROR);
  if (*address % 4 != 0) return status(ADDR_ERROR);
  if (*n % 4 != 0) return status(COUNT_ERROR);
  if (*address < kRamFirstFree || *address - kRamBase >= kRamSize || *n > kRamSize - (*address - kRamBase)) {
    return status(ADDR_NOT_MAPPED);
  }
  status(CMD_SUCCESS);
  uint32_t committed = 0;
  Bytes block;
  size_t lines = 0;
  bool bad = false;  // a malformed line in the block: its checksum cannot hold
  while (committed + block.size() < *n) {
    const std::string text = readLine(Kind::Data);
    const std::optional<Bytes> decoded = uudecodeLine(text);
    const size_t room = *n - committed - block.size();
    // A malformed line still counts with the length its first character declares, filled with
    // zeros. That keeps the block ending where the host thinks it does, so the checksum line is
    // not mistaken for data.
    size_t declared =
        decoded ? decoded->size() : (text.empty() ? 0 : static_cast<size_t>((text[0] - ' ') & 63));
    // A line longer than what is left is cut, so a block cannot run past the range checked above.
    declared = std::min(declared, room);
    if (decoded) {
      block.insert(block.end(), decoded->begin(), decoded->begin() + declared);
    } else {
      block.insert(block.end(), declared, 0);
      bad = true;
    }
    ++lines;
    if (lines < kLinesPerChecksum && committed + block.size() < *n) continue;
    const std::optional<uint32_t> checksum = number(readLine(Kind::Checksum));
    bool good = !bad && checksum && *checksum == byteSum(block.data(), block.size());
    std::optional<std::string> answer;
    {
      std::lock_guard lock(mutex_);
      answer.swap(checksumAnswer_);
      if (answer) {
        good = false;
      } else if (good && resendLeft_ > 0) {
        --resendLeft_;
        good = false;
      }
      // Under the lock because ram() may be reading from another thread; committed is the offset
      // of this block.
      if (good) std::memcpy(ram_.data() + (*address - kRamBase) + committed, block.data(), block.size());
    }
    if (good) committed += static_cast<uint32_t>(block.size());
    if (answer) {
      emit(*answer);
      return;  // the host gives the write up on an answer it does not know
    }
    emit(good ? "OK\r\n" : "RESEND\r\n");
    // After a RESEND committed has not moved, so the host has to send the whole block again, not
    // just one line.
    block.clear();
    lines = 0;
    bad = false;
  }
}

// Works on a copy of the range, so a repeated block has the same data even if a test changes
// memory meanwhile. Reading does not need the unlock.
void LpcIspRom::commandRead(const std::vector<std::string>& args) {
  const auto address = args.size() == 2 ? number(args[0]) : std::nullopt;
  const auto n = args.size() == 2 ? number(args[1]) : std::nullopt;
  if (!address || !n) return status(PARAM_ERROR);
  if (*address % 4 != 0) return status(ADDR_ERROR);
  if (*n % 4 != 0) return status(COUNT_ERROR);
  Bytes data;
  {
    std::lock_guard lock(mutex_);
    if (const uint8_t* p = memory(*address, *n)) data.assign(p, p + *n);
  }
  // data stays empty when memory() refuses the range, so a size that differs from the request
  // means it is not mapped.
  if (data.size() != *n) return status(ADDR_NOT_MAPPED);
  status(CMD_SUCCESS);
  size_t done = 0;
  while (done < data.size()) {
    const size_t end = std::min(data.size(), done + kLinesPerChecksum * kBytesPerLine);
    std::string block;
    for (size_t at = done; at < end; at += kBytesPerLine) {
      std::optional<std::string> replaced;
      {
        std::lock_guard lock(mutex_);
        // Swapping uses the replacement up, so if the host asks for the block again it gets the
        // proper line.
        replaced.swap(readLineReplacement_);
      }
      block +=
          replaced ? *replaced : uuencodeLine(data.data() + at, std::min(kBytesPerLine, end - at)) + "\r\n";
    }
    // Computed from the real data, not from the lines sent, so a replaced line that decodes to a
    // different byte sum disagrees with it.
    uint32_t checksum = byteSum(data.data() + done, end - done);
    {
      std::lock_guard lock(mutex_);
      if (corruptLeft_ > 0) {
        --corruptLeft_;
        // One too high, to make the host ask for the block again.
        ++checksum;
      }
    }
    emit(block + std::to_string(checksum) + "\r\n");
    const std::string answer = readLine(Kind::Answer);
    // OK moves on to the next block, while RESEND leaves done alone and the loop builds the same
    // block anew.
    if (answer == "OK")
      done = end;
    else if (answer != "RESEND")
      return;  // anything else ends the command
  }
}

}  // namespace vxsim
