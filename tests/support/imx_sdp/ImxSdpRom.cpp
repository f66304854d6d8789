/*
 * Host bytes enter through hidWrite or serialIn and are split into 16-byte commands and the data
 * that a WRITE_FILE announced. commandLocked and dataLocked record them, update the sparse memory
 * and queue replies through answerLocked, and hidRead, serialOut or the pty thread hand those
 * replies out. One mutex guards this shared state; methods ending in Locked expect the caller to
 * hold it already, because it is not recursive. openPty adds a thread that feeds the same parser
 * from a pseudo-terminal until the destructor stops it.
 */
#include "ImxSdpRom.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace vxsim {

namespace {

constexpr size_t kHidPayload = 64;  // report 4: its ID and 64 bytes
constexpr uint8_t kCommandReport = 1;
constexpr uint8_t kDataReport = 2;
constexpr uint8_t kHabReport = 3;
constexpr uint8_t kPayloadReport = 4;
constexpr uint8_t kPadByte = 0xEE;
// Bounds how long the pty thread sleeps before it notices stop_, a changed fault or a newly queued
// answer.
constexpr int kPollMs = 2;
// A serial line quiet this long drops a command begun before it: stray bytes (another
// bootloader's probe, say) must not shift every command after them.
constexpr auto kStaleCommand = std::chrono::milliseconds(500);
constexpr size_t kFloodChunk = 256;

// Commands carry their numbers high byte first: 12 34 56 78 reads as 0x12345678. The casts keep
// the top byte from being shifted into the sign bit of an int.
uint32_t sBe32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Answers go the other way round, low byte first: 0x12345678 is appended as 78 56 34 12.
void sPutLe32(ImxSdpRom::Bytes& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

ImxSdpRom::Bytes sLe32(uint32_t value) {
  ImxSdpRom::Bytes out;
  sPutLe32(out, value);
  return out;
}

}  // namespace

ImxSdpRom::ImxSdpRom(Transport transport) : transport_(transport) {}

// The thread uses both descriptors, so it has to be joined before they are closed.
ImxSdpRom::~ImxSdpRom() {
  stop_ = true;
  if (runner_.joinable()) runner_.join();
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

void ImxSdpRom::setFaults(const Faults& faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

ImxSdpRom::Faults ImxSdpRom::faults() const {
  std::lock_guard lock(mutex_);
  return faults_;
}

// Writes into the same map that WRITE_FILE fills and READ_REGISTER reads: 0x11223344 at 0x100 puts
// 44 at 0x100 and 11 at 0x103.
void ImxSdpRom::setWord(uint32_t address, uint32_t value) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < 4; ++i) memory_[address + i] = uint8_t(value >> (8 * i));
}

bool ImxSdpRom::refusing() const {
  std::lock_guard lock(mutex_);
  return refusingLocked();
}

// A negative limit turns refusal off and 0 refuses from the start. commands_ never shrinks, so
// refusal lasts until setFaults changes the limit.
bool ImxSdpRom::refusingLocked() const {
  return faults_.refuseAfterCommands >= 0 && commands_.size() >= size_t(faults_.refuseAfterCommands);
}

void ImxSdpRom::hidWrite(const uint8_t* report, size_t size) {
  std::lock_guard lock(mutex_);
  hidReports_.emplace_back(report, report + size);
  if (size == 0) return;
  if (report[0] == kCommandReport) {
    // A short report is filled with zeros and a long one cut, so commandLocked can index all 16
    // bytes.
    Bytes raw(report + 1, report + std::min(size, kCommandSize + 1));
    raw.resize(kCommandSize, 0);
    commandLocked(raw);
  } else if (report[0] == kDataReport) {
    dataLocked(report + 1, size - 1);
  }
}

std::optional<ImxSdpRom::Bytes> ImxSdpRom::hidRead() {
  std::lock_guard lock(mutex_);
  // Junk goes ahead of real answers, which stay queued until the flood ends. Each junk report
  // repeats one byte value, and the next report uses the following value.
  if (faults_.flood) {
    Bytes junk(kHidPayload + 1, floodByte_++);
    junk[0] = kPayloadReport;
    return junk;
  }
  if (hidOut_.empty()) return std::nullopt;
  Bytes report = std::move(hidOut_.front());
  hidOut_.pop_front();
  return report;
}

void ImxSdpRom::serialIn(const uint8_t* bytes, size_t size) {
  std::lock_guard lock(mutex_);
  serialInput_.insert(serialInput_.end(), bytes, bytes + size);
  feedLocked(bytes, size);
}

ImxSdpRom::Bytes ImxSdpRom::serialOut() {
  std::lock_guard lock(mutex_);
  Bytes out;
  out.swap(serialOut_);
  return out;
}

void ImxSdpRom::feedLocked(const uint8_t* bytes, size_t size) {
  const auto now = std::chrono::steady_clock::now();
  // Only a half-received command goes stale. A pause inside a WRITE_FILE's data drops nothing,
  // because pendingCommand_ is empty then.
  if (transport_ == Transport::Serial && !pendingCommand_.empty() && now - lastInput_ > kStaleCommand)
    pendingCommand_.clear();
  lastInput_ = now;
  // One chunk may span data and commands. With 3 data bytes still due and 20 bytes arriving, 3 go
  // to memory, 16 form a command and the last one waits in pendingCommand_.
  while (size > 0) {
    if (dataLeft_ > 0) {
      size_t take = std::min<size_t>(size, dataLeft_);
      dataLocked(bytes, take);
      bytes += take;
      size -= take;
      continue;
    }
    pendingCommand_.push_back(*bytes++);
    --size;
    if (pendingCommand_.size() == kCommandSize) {
      Bytes raw;
      raw.swap(pendingCommand_);
      commandLocked(raw);
    }
  }
}

// Layout of the 16 bytes: type in 0-1, address in 2-5, format in 6, count in 7-10; the rest is
// kept only in raw.
void ImxSdpRom::commandLocked(const Bytes& raw) {
  Command c;
  c.type = uint16_t(raw[0] << 8 | raw[1]);
  c.address = sBe32(&raw[2]);
  c.format = raw[6];
  c.count = sBe32(&raw[7]);
  c.raw = raw;
  // Recorded before any answer, since answerLocked and refusingLocked count the current command
  // too. Commands after a jump are still recorded.
  commands_.push_back(c);
  if (jumpedTo_) return;  // the ROM has handed over; nothing answers any more
  switch (c.type) {
    case kErrorStatus: answerLocked({kHabOpen, sLe32(kNoError)}); break;
    case kWriteFile:
      dataAddress_ = c.address;
      dataLeft_ = c.count;
      spokeThisWrite_ = false;
      // No data will follow an empty write, and dataLocked ignores calls with nothing due, so the
      // completion status has to be sent here.
      if (c.count == 0) answerLocked({kHabOpen, sLe32(faults_.writeStatus)});
      break;
    case kJumpAddress:
      answerLocked({kHabOpen, {}});
      jumpedTo_ = c.address;
      break;
    case kReadRegister: {
      Bytes data;
      // The count is in bytes and is capped at what one payload report holds; addresses never
      // written read as 0.
      for (uint32_t i = 0; i < std::min<uint32_t>(c.count, kHidPayload); ++i) {
        auto it = memory_.find(c.address + i);
        data.push_back(it == memory_.end() ? 0 : it->second);
      }
      answerLocked({kHabOpen, data});
      break;
    }
    default: break;  // not a command this ROM knows: no answer
  }
}

void ImxSdpRom::dataLocked(const uint8_t* bytes, size_t size) {
  if (jumpedTo_ || dataLeft_ == 0) return;
  // Bytes beyond the announced count are dropped: with 10 due, a report carrying 64 stores 10 and
  // ignores 54.
  size_t take = std::min<size_t>(size, dataLeft_);
  for (size_t i = 0; i < take; ++i) memory_[dataAddress_ + uint32_t(i)] = bytes[i];
  dataAddress_ += uint32_t(take);
  dataLeft_ -= uint32_t(take);
  // Sent once per write and marked unsolicited, so the command-counting silences do not hold it
  // back. It precedes the completion status even when one block finishes the write.
  if (faults_.speakDuringData && !spokeThisWrite_) {
    spokeThisWrite_ = true;
    answerLocked({kHabOpen, sLe32(kChatter)}, false);
  }
  if (dataLeft_ == 0) answerLocked({kHabOpen, sLe32(faults_.writeStatus)});
}

void ImxSdpRom::answerLocked(Answer answer, bool solicited) {
  if (faults_.silent) return;
  // The current command is already counted: silentCommands 2 leaves commands 1 and 2 unanswered
  // and answers the third, while silentAfterCommands 2 does the reverse. The max keeps a negative
  // setting from becoming a huge size_t.
  if (solicited && commands_.size() <= size_t(std::max(faults_.silentCommands, 0))) return;
  if (solicited && faults_.silentAfterCommands >= 0 && commands_.size() > size_t(faults_.silentAfterCommands))
    return;
  // Counts answers, not reports: a HID answer made of two reports adds one.
  ++replies_;
  if (transport_ == Transport::Serial) {
    Bytes out = sLe32(answer.hab);
    out.insert(out.end(), answer.payload.begin(), answer.payload.end());
    // A normal status answer has 8 bytes; a length of 6 cuts its last two, and 12 appends four pad
    // bytes.
    if (faults_.serialReplyLength >= 0) out.resize(size_t(faults_.serialReplyLength), kPadByte);
    serialOut_.insert(serialOut_.end(), out.begin(), out.end());
    return;
  }
  // By default this queues report 3 with 5 bytes and then report 4 with 65, IDs included. An ID
  // other than 3 carries the payload.
  for (uint8_t id : faults_.hidReplyReports) {
    Bytes report{id};
    if (id == kHabReport) {
      sPutLe32(report, answer.hab);
    } else {
      report.insert(report.end(), answer.payload.begin(), answer.payload.end());
      report.resize(kHidPayload + 1, 0);
    }
    if (id == kPayloadReport && answer.payload.empty()) continue;  // a jump answers with the HAB mode only
    if (faults_.hidPadReports) report.resize(kHidPayload + 1, 0);
    hidOut_.push_back(std::move(report));
  }
}

// Follows what the pty thread has applied to the line, so it can turn true slightly later than
// refusing().
bool ImxSdpRom::lineHeld() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::string ImxSdpRom::openPty() {
  if (transport_ != Transport::Serial) throw std::logic_error("ImxSdpRom: a HID ROM has no serial line");
  if (runner_.joinable()) throw std::logic_error("ImxSdpRom: the line is open already");
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
    throw std::runtime_error("ImxSdpRom: openpty failed");
  // Raw mode stops the terminal layer from echoing, translating or line-buffering the binary
  // protocol.
  termios t{};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  char name[128] = {0};
  if (ttyname_r(slave, name, sizeof name) != 0) {
    close(master);
    close(slave);
    throw std::runtime_error("ImxSdpRom: no name for the pty");
  }
  // A full line must not block the thread in write, or it would never see stop_.
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  master_ = master;
  slave_ = slave;  // kept open so the line lives while the host opens and closes it
  // Started last, because runPty reads master_ and slave_ without taking the mutex.
  runner_ = std::thread([this] { runPty(); });
  return name;
}

void ImxSdpRom::runPty() {
  Bytes pending;  // answers not yet taken by the line
  uint8_t buffer[4096];
  while (!stop_) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, kPollMs) > 0 && (p.revents & POLLIN)) {
      ssize_t got = read(master_, buffer, sizeof buffer);
      // Called outside the locked block below, since serialIn takes the mutex itself.
      if (got > 0) serialIn(buffer, size_t(got));
    }
    {
      std::lock_guard lock(mutex_);
      bool refuse = refusingLocked();
      if (refuse != held_) {
        // Held output makes every write of the host's side fail as a full line does.
        tcflow(slave_, refuse ? TCOOFF : TCOON);
        held_ = refuse;
      }
      pending.insert(pending.end(), serialOut_.begin(), serialOut_.end());
      serialOut_.clear();
      // Junk is added only while little is waiting, so a host that does not read cannot make
      // pending grow without end.
      if (faults_.flood && pending.size() < kFloodChunk)
        pending.resize(pending.size() + kFloodChunk, floodByte_++);
    }
    if (!pending.empty()) {
      // A partial or failed write leaves the rest in pending for the next round, in order.
      ssize_t sent = write(master_, pending.data(), pending.size());
      if (sent > 0) pending.erase(pending.begin(), pending.begin() + sent);
    }
  }
}

// Returns a copy, so the caller can examine it while the pty thread goes on recording.
std::vector<ImxSdpRom::Command> ImxSdpRom::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

std::vector<ImxSdpRom::Bytes> ImxSdpRom::hidReports() const {
  std::lock_guard lock(mutex_);
  return hidReports_;
}

ImxSdpRom::Bytes ImxSdpRom::serialInput() const {
  std::lock_guard lock(mutex_);
  return serialInput_;
}

ImxSdpRom::Bytes ImxSdpRom::memory(uint32_t address, size_t size) const {
  std::lock_guard lock(mutex_);
  Bytes out(size, 0);
  for (size_t i = 0; i < size; ++i) {
    auto it = memory_.find(address + uint32_t(i));
    if (it != memory_.end()) out[i] = it->second;
  }
  return out;
}

std::optional<uint32_t> ImxSdpRom::jumpedTo() const {
  std::lock_guard lock(mutex_);
  return jumpedTo_;
}

size_t ImxSdpRom::repliesSent() const {
  std::lock_guard lock(mutex_);
  return replies_;
}

}  // namespace vxsim
