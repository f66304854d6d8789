/*
 * Plays a device module that answers system, query, echo and I2C requests from tables the test
 * fills in beforehand. The simulator calls a handler that reaches the module through a shared
 * anchor, and handle then picks a queued replacement reply or the function for the command. Those
 * functions return the data of zero or more reply packets, and handle sends them together under
 * the module's address. An empty list means silence, which is how malformed or foreign requests
 * mostly end. mutex_ guards the tables, and functions ending in Locked expect it to be held.
 */
#include "SimSystem.h"

#include <algorithm>

namespace vxsim {

namespace {

constexpr uint8_t kGet = 0x40;
constexpr uint8_t kSet = 0x80;
constexpr uint8_t kAck = 0xC0;
constexpr uint8_t kErrorBit = 0x80;
constexpr uint8_t kErrSize = 14;
constexpr uint8_t kErrIndexRange = 26;
constexpr uint8_t kErrTimeout = 18;
constexpr size_t kChunk = 24;
constexpr size_t kI2CMax = 23;

// Writes the low width bytes of v, highest first: 5000 with width 4 becomes 00 00 13 88, and with
// width 2 just 13 88.
void putBE(Bytes& out, uint32_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Does not check bounds; callers compare the packet's length with the exact size first.
uint32_t getBE(const Bytes& d, size_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | d[at + i];
  return v;
}

}  // namespace

// Splits data into packets of up to 24 bytes, each ending in a trailer: the low seven bits are the
// sequence number, and the high bit says that more follows. From sequence 0, 50 bytes give packets
// of 24, 24 and 2 with trailers 0x80, 0x81 and 0x02. The loop tests at its end, so empty data
// still yields one packet.
std::vector<Bytes> byteArrayRun(uint8_t command, uint8_t option, uint8_t index, const Bytes& data,
                                uint8_t firstSequence) {
  std::vector<Bytes> run;
  size_t at = 0;
  uint8_t sequence = firstSequence & 0x7F;
  do {
    size_t n = std::min(kChunk, data.size() - at);
    Bytes p{command, option, index};
    p.insert(p.end(), data.begin() + at, data.begin() + at + n);
    at += n;
    p.push_back(static_cast<uint8_t>((at < data.size() ? 0x80 : 0) | sequence));
    // The number has seven bits, so 127 is followed by 0 and never spills into the more-follows
    // bit.
    sequence = (sequence + 1) & 0x7F;
    run.push_back(std::move(p));
  } while (at < data.size());
  return run;
}

SimModule::SimModule(DeviceSimulator& sim, uint8_t address, uint8_t index)
    : anchor_(std::make_shared<Anchor>()), address_(address), index_(index) {
  anchor_->module = this;
  // The handler captures the anchor, not the module, since it may outlive the module. It keeps the
  // anchor's mutex while the request is handled, so the module cannot be destroyed halfway
  // through.
  auto h = [anchor = anchor_](DeviceSimulator& s, const SimPacket& p) {
    std::lock_guard lock(anchor->mutex);
    if (anchor->module) anchor->module->handle(s, p);
  };
  // At the simulator's own address only these four commands are taken over; at another address one
  // handler is registered for the address, and handle sorts the commands.
  if (address == sim.identity().address) {
    for (uint8_t c : {kSystemCommand, kI2CCommand, kQueryCommand, kEchoCommand}) sim.onCommand(c, h);
  } else {
    sim.onAddress(address, h);
  }
}

// Waits for a request in progress, then clears the pointer, so that later requests find no module
// and get no answer.
SimModule::~SimModule() {
  std::lock_guard lock(anchor_->mutex);
  anchor_->module = nullptr;
}

void SimModule::declare(uint8_t option, Kind kind, uint32_t value, bool writable) {
  std::lock_guard lock(mutex_);
  // An existing entry is updated in place: a refusal code set earlier stays in force after a new
  // declaration.
  Option& o = options_[option];
  o.kind = kind;
  o.value = value;
  o.writable = writable;
}

void SimModule::declareBytes(uint8_t option, Bytes value, bool writable) {
  std::lock_guard lock(mutex_);
  Option& o = options_[option];
  o.kind = Kind::Bytes;
  o.bytes = std::move(value);
  o.writable = writable;
}

void SimModule::setSub(uint8_t option, uint8_t subindex, uint32_t value) {
  std::lock_guard lock(mutex_);
  Option& o = options_[option];
  o.kind = Kind::Sub32;
  o.sub[subindex] = value;
}

void SimModule::refuse(uint8_t option, uint8_t code) {
  std::lock_guard lock(mutex_);
  // Code 0 lifts the refusal. For an undeclared option this creates the entry, so value() then
  // finds it too.
  options_[option].refuse = code;
}

std::optional<uint32_t> SimModule::value(uint8_t option) const {
  std::lock_guard lock(mutex_);
  auto it = options_.find(option);
  if (it == options_.end()) return std::nullopt;
  return it->second.value;
}

std::optional<uint32_t> SimModule::subValue(uint8_t option, uint8_t subindex) const {
  std::lock_guard lock(mutex_);
  auto it = options_.find(option);
  if (it == options_.end() || !it->second.sub.count(subindex)) return std::nullopt;
  return it->second.sub.at(subindex);
}

Bytes SimModule::bytes(uint8_t option) const {
  std::lock_guard lock(mutex_);
  auto it = options_.find(option);
  return it == options_.end() ? Bytes{} : it->second.bytes;
}

std::vector<uint8_t> SimModule::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Takes no lock itself, because declare, declareBytes and setSub each take it. Negative readings
// are stored as 32-bit two's complement.
void SimModule::declareStandardOptions(uint32_t serial, uint8_t model) {
  declare(1, Kind::U8, address_, false);
  declare(2, Kind::U8, 0);
  declare(3, Kind::U8, 10);
  declare(4, Kind::U8, 0);
  declare(6, Kind::U8, 0);
  declare(7, Kind::U32, 0x2F010203, false);  // 1.2.3
  declare(8, Kind::U8, model, false);
  declare(9, Kind::U32, serial, false);
  for (uint8_t call : {10, 11, 24, 36, 37}) declare(call, Kind::Call);
  declare(12, Kind::U32, 5000, false);
  declare(13, Kind::U8, 1, false);
  declare(14, Kind::U8, 2, false);
  declare(15, Kind::U8, 0);
  declare(16, Kind::U8, 0, false);
  declare(20, Kind::U8, 0);
  declare(21, Kind::U32, 300, false);
  declare(22, Kind::U32, 123456, false);
  declare(23, Kind::U32, 0xFFFFFFF6, false);  // -10
  declare(25, Kind::U32, 12000, false);
  declare(26, Kind::U32, 0xFFFFFF9C, false);  // -100
  declare(27, Kind::U32, 35, false);
  declare(28, Kind::U32, 0xFFFFFFEC, false);  // -20
  declare(29, Kind::U8, 1, false);
  declare(30, Kind::U8, 0);
  declareBytes(31, Bytes(8, 0));
  declareBytes(32, Bytes{'s', 'i', 'm'});
  declare(33, Kind::U32, 100, false);
  declare(34, Kind::U32, 200);
  declare(35, Kind::U32, 0, false);
  declare(38, Kind::U8, 0);
  for (uint8_t s = 0; s < 4; ++s) setSub(39, s, 0x1000 + s);
  declare(40, Kind::U32, 3, false);
  declare(41, Kind::U32, 0, false);
  declare(42, Kind::U8, 255);
  declare(43, Kind::U32, 4242, false);
  declare(45, Kind::U32, 0x80000000, false);
}

void SimModule::replaceNextReply(uint8_t command, std::vector<Bytes> replies) {
  std::lock_guard lock(mutex_);
  // Each call queues the answer to one request, and an empty list leaves that request unanswered.
  replaced_[command].push_back(std::move(replies));
}

void SimModule::setBuild(uint32_t build) {
  std::lock_guard lock(mutex_);
  build_ = build;
}

void SimModule::setClassQuantity(uint8_t entityClass, uint8_t count) {
  std::lock_guard lock(mutex_);
  classCount_[entityClass] = count;
}

void SimModule::setSubClassQuantity(uint8_t entityClass, uint8_t subClass, uint8_t count) {
  std::lock_guard lock(mutex_);
  // Class in the high byte, subclass in the low one: class 2, subclass 3 gives 0x0203.
  subClassCount_[static_cast<uint16_t>(entityClass << 8 | subClass)] = count;
}

void SimModule::setEntityGroup(uint8_t entityClass, uint8_t index, uint8_t group) {
  std::lock_guard lock(mutex_);
  group_[static_cast<uint16_t>(entityClass << 8 | index)] = group;
}

void SimModule::enableI2C() {
  std::lock_guard lock(mutex_);
  i2c_ = true;
}

void SimModule::addI2CDevice(uint8_t busAddress, Bytes memory) {
  std::lock_guard lock(mutex_);
  // The lowest address bit is the transfer direction in I2C, so 0xA0 and 0xA1 name the same
  // device.
  bus_[busAddress & 0xFE].memory = std::move(memory);
}

void SimModule::setI2CStatus(uint8_t busAddress, uint8_t status) {
  std::lock_guard lock(mutex_);
  // Creates the device if it is not there yet, with empty memory; it then answers with this status
  // instead of the missing-device one.
  bus_[busAddress & 0xFE].status = status;
}

Bytes SimModule::i2cMemory(uint8_t busAddress) const {
  std::lock_guard lock(mutex_);
  auto it = bus_.find(busAddress & 0xFE);
  return it == bus_.end() ? Bytes{} : it->second.memory;
}

std::optional<bool> SimModule::pullup() const {
  std::lock_guard lock(mutex_);
  return pullup_;
}

uint8_t SimModule::lastSpeed() const {
  std::lock_guard lock(mutex_);
  return speed_;
}

void SimModule::handle(DeviceSimulator& sim, const SimPacket& p) {
  if (p.data.empty()) return;
  std::vector<Bytes> replies;
  {
    std::lock_guard lock(mutex_);
    const uint8_t command = p.data[0];
    auto scripted = replaced_.find(command);
    // Checked before the command itself, so a replaced request changes no option, call list or I2C
    // memory.
    if (scripted != replaced_.end() && !scripted->second.empty()) {
      replies = std::move(scripted->second.front());
      scripted->second.erase(scripted->second.begin());
    } else if (command == kSystemCommand) {
      replies = systemLocked(p.data);
    } else if (command == kQueryCommand) {
      replies = queryLocked(p.data);
    } else if (command == kEchoCommand) {
      replies = {p.data};
    } else if (command == kI2CCommand && i2c_) {
      replies = i2cLocked(p.data);
    }
  }
  // One write for the whole run, so that a long byte array is not interleaved.
  std::vector<SimPacket> packets;
  for (auto& r : replies) packets.push_back(SimPacket{address_, std::move(r)});
  if (!packets.empty()) sim.sendRaw(concatWire(packets));
}

std::vector<Bytes> SimModule::systemLocked(const Bytes& d) {
  // The low five bits of byte 2 are the module index; a request for another index gets silence,
  // not an error.
  if (d.size() < 3 || (d[2] & 0x1F) != index_) return {};
  const uint8_t option = d[1] & 0x3F;
  const bool set = d[1] & kSet;
  // Replies to a set carry both high bits, replies to a get carry none: for option 3, a set 0x83
  // is answered with 0xC3 and a get 0x43 with 0x03.
  const uint8_t replyOption = set ? option | kAck : option;
  auto error = [&](uint8_t code) {
    return std::vector<Bytes>{{kSystemCommand, replyOption, static_cast<uint8_t>(kErrorBit | index_), code}};
  };
  const std::vector<Bytes> ack{{kSystemCommand, replyOption, index_}};
  auto it = options_.find(option);
  if (it == options_.end()) return error(kErrInvalidOption);
  Option& o = it->second;
  // Comes before the checks of direction, kind and length, so gets, sets and calls are all refused
  // alike.
  if (o.refuse) return error(o.refuse);
  if (!set) {
    if (!(d[1] & kGet)) return {};
    Bytes r{kSystemCommand, option, index_};
    switch (o.kind) {
      case Kind::U8: putBE(r, o.value, 1); break;
      case Kind::U16: putBE(r, o.value, 2); break;
      case Kind::U32: putBE(r, o.value, 4); break;
      case Kind::Bytes: return byteArrayRun(kSystemCommand, option, index_, o.bytes);
      case Kind::Call: return error(kErrInvalidOption);
      case Kind::Sub32: {
        // A get without a subindex byte reads subindex 0.
        uint8_t sub = d.size() >= 4 ? d[3] : 0;
        if (!o.sub.count(sub)) return error(kErrIndexRange);
        putBE(r, o.sub[sub], 4);
        break;
      }
    }
    return {r};
  }
  // Calls are handled before the writable check, so that flag does not matter for them.
  if (o.kind == Kind::Call) {
    if (d.size() != 3) return error(kErrSize);
    calls_.push_back(option);
    return ack;
  }
  if (!o.writable) return error(kErrPermission);
  // Lengths are exact: 3 header bytes plus the value, so 4, 5 or 7. Sub32 has a subindex byte
  // ahead of its value, which makes 8.
  switch (o.kind) {
    case Kind::U8:
      if (d.size() != 4) return error(kErrSize);
      o.value = d[3];
      return ack;
    case Kind::U16:
      if (d.size() != 5) return error(kErrSize);
      o.value = getBE(d, 3, 2);
      return ack;
    case Kind::U32:
      if (d.size() != 7) return error(kErrSize);
      o.value = getBE(d, 3, 4);
      return ack;
    case Kind::Sub32:
      if (d.size() != 8) return error(kErrSize);
      o.sub[d[3]] = getBE(d, 4, 4);
      return ack;
    case Kind::Bytes: {
      if (d.size() < 4) return error(kErrSize);
      const uint8_t trailer = d.back();
      // Packets must arrive in sequence from 0. A gap or repeat throws away what was gathered, and
      // the host has to start the run again.
      if ((trailer & 0x7F) != o.nextSequence) {
        o.incoming.clear();
        o.nextSequence = 0;
        return error(kErrSize);
      }
      o.incoming.insert(o.incoming.end(), d.begin() + 3, d.end() - 1);
      // Only the last packet of a run is acknowledged; those before it get no reply.
      if (trailer & 0x80) {
        o.nextSequence = (o.nextSequence + 1) & 0x7F;
        return {};
      }
      // The value changes only when the run is complete, so reads during a run still return the
      // old bytes.
      o.bytes = std::move(o.incoming);
      o.incoming.clear();
      o.nextSequence = 0;
      return ack;
    }
    case Kind::Call: break;
  }
  return {};
}

std::vector<Bytes> SimModule::queryLocked(const Bytes& d) const {
  if (d.size() < 2) return {};
  switch (d[1]) {
    case 0xFF: {
      Bytes r{kQueryCommand, 0xFF};
      putBE(r, build_, 4);
      return {r};
    }
    case 0x01: {
      if (d.size() != 6) return {};
      // 0 means supported and 1 not. The option must exist and allow every direction asked for:
      // flags 0xC0 on a read-only option give 1, while 0x40 gives 0. A call option counts as
      // settable but not readable.
      uint8_t answer = 1;
      if (d[2] == kSystemCommand && d[4] == index_) {
        auto it = options_.find(d[3]);
        if (it != options_.end()) {
          bool wantsSet = d[5] & 0x80, wantsGet = d[5] & 0x40;
          bool canGet = it->second.kind != Kind::Call;
          bool canSet = it->second.writable || it->second.kind == Kind::Call;
          answer = (wantsSet && !canSet) || (wantsGet && !canGet) ? 1 : 0;
        }
      }
      return {{kQueryCommand, 0x01, d[2], d[3], d[4], answer}};
    }
    case 0x04: {
      if (d.size() != 3) return {};
      // Quantities the test never set are reported as 0, not as an error; the two queries below do
      // the same.
      auto it = classCount_.find(d[2]);
      return {{kQueryCommand, 0x04, d[2], static_cast<uint8_t>(it == classCount_.end() ? 0 : it->second)}};
    }
    case 0x05: {
      if (d.size() != 4) return {};
      auto it = subClassCount_.find(static_cast<uint16_t>(d[2] << 8 | d[3]));
      return {{kQueryCommand, 0x05, d[2], d[3],
               static_cast<uint8_t>(it == subClassCount_.end() ? 0 : it->second)}};
    }
    case 0x06: {
      if (d.size() != 4) return {};
      auto it = group_.find(static_cast<uint16_t>(d[2] << 8 | d[3]));
      return {{kQueryCommand, 0x06, d[2], d[3], static_cast<uint8_t>(it == group_.end() ? 0 : it->second)}};
    }
  }
  return {};
}

std::vector<Bytes> SimModule::i2cLocked(const Bytes& d) {
  if (d.size() < 4 || d[1] != 0) return {};
  const uint8_t target = d[2];
  // The pull-up request is one byte shorter than a transfer, so it has to be recognised before the
  // length check below.
  if (d.size() == 4 && target == 1) {  // pull-ups
    pullup_ = d[3] != 0;
    return {{kI2CCommand, 0, 1, 0, 0}};
  }
  if (d.size() < 5) return {};
  // Recorded before the device lookup, so lastSpeed() also shows transfers to an absent device.
  speed_ = d[4];
  auto it = bus_.find(target & 0xFE);
  const uint8_t missing = kErrorBit | kErrTimeout;  // nobody acknowledges the address
  if (target & 1) {                                 // read
    Bytes r{kI2CCommand, 0, target, 0, missing};
    if (it == bus_.end()) return {r};
    r[4] = it->second.status;
    if (r[4] & kErrorBit) return {r};
    // Reads start at the beginning of the memory and are cut to the smallest limit: 40 bytes asked
    // of a 30-byte memory give 23. Byte 3 of the reply tells the real count.
    size_t n = std::min<size_t>({d[3], kI2CMax, it->second.memory.size()});
    r[3] = static_cast<uint8_t>(n);
    r.insert(r.end(), it->second.memory.begin(), it->second.memory.begin() + n);
    return {r};
  }
  Bytes r{kI2CCommand, 0, target, 0, missing};
  if (it == bus_.end()) return {r};
  r[4] = it->second.status;
  if (!(r[4] & kErrorBit)) {
    size_t n = std::min<size_t>(d[3], d.size() - 5);
    // A write replaces the whole memory rather than patching it. If 4 bytes are announced but 2
    // are sent, the memory is 2 bytes long afterwards.
    it->second.memory.assign(d.begin() + 5, d.begin() + 5 + n);
  }
  return {r};
}

}  // namespace vxsim
