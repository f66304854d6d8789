/*
 * Answers slot and factory-data requests from maps held in one State, which the test's calls and
 * the simulator's handlers share. Each request of two bytes or more goes through State::handle: it
 * is logged, answered by a queued script entry if one waits, and otherwise passed to slotLocked or
 * factoryLocked. Slot traffic is tied together by the handles openLocked gives out. Factory
 * traffic has one current run, begun by a first read or first write and settled by the length
 * step. One mutex guards the state, and functions ending in Locked expect the caller to hold it.
 */
#include "SimStore.h"

#include <algorithm>

namespace vxsim {

namespace {

constexpr uint8_t kErrorBit = 0x80;
constexpr uint8_t kCapacity = 1, kSize = 2, kOpenRead = 3, kOpenWrite = 4, kRead = 6, kWrite = 7, kClose = 8;
constexpr size_t kFactoryChunk = 26;

// Store in the high byte, slot in the low one: store 2, slot 5 gives 0x0205.
uint16_t slotKey(uint8_t store, uint8_t slot) { return static_cast<uint16_t>(store << 8 | slot); }
uint16_t scriptKey(uint8_t command, uint8_t op) { return static_cast<uint16_t>(command << 8 | op); }

Bytes withBE16(Bytes head, size_t value) {
  head.push_back(static_cast<uint8_t>(value >> 8));
  head.push_back(static_cast<uint8_t>(value));
  return head;
}

}  // namespace

Bytes ramp(size_t n, uint8_t first) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

Bytes joined(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

SimStore::SimStore(DeviceSimulator& sim) {
  // The handler holds its own shared_ptr to the state, so the state outlives the SimStore object
  // if the handler does.
  auto h = [s = s_](DeviceSimulator& d, const SimPacket& p) { s->handle(d, p); };
  sim.onCommand(kStoreCommand, h);
  sim.onCommand(kFactoryCommand, h);
}

void SimStore::addSlot(uint8_t store, uint8_t slot, uint16_t capacity, Bytes contents) {
  std::lock_guard lock(s_->mutex);
  s_->slots[slotKey(store, slot)] = Slot{capacity, std::move(contents)};
}

Bytes SimStore::contents(uint8_t store, uint8_t slot) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->slots.find(slotKey(store, slot));
  return it == s_->slots.end() ? Bytes{} : it->second.contents;
}

void SimStore::setReadChunk(size_t n) {
  std::lock_guard lock(s_->mutex);
  // A chunk of 0 would answer reads with no data and never move the position, so a reader would
  // never reach the end.
  s_->readChunk = std::clamp<size_t>(n, 1, 25);
}

size_t SimStore::unclosedHandles() const {
  std::lock_guard lock(s_->mutex);
  size_t n = 0;
  for (const auto& [handle, asked] : s_->closeAsked) n += asked ? 0 : 1;
  return n;
}

void SimStore::setBank(uint8_t bank, Bytes data) {
  std::lock_guard lock(s_->mutex);
  s_->banks[bank] = std::move(data);
}

Bytes SimStore::bank(uint8_t bank) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->banks.find(bank);
  return it == s_->banks.end() ? Bytes{} : it->second;
}

std::vector<uint16_t> SimStore::lengthSteps() const {
  std::lock_guard lock(s_->mutex);
  return s_->lengths;
}

void SimStore::script(uint8_t command, uint8_t op, std::vector<std::vector<Bytes>> answers) {
  std::lock_guard lock(s_->mutex);
  auto& queue = s_->scripts[scriptKey(command, op)];
  queue.insert(queue.end(), answers.begin(), answers.end());
}

std::vector<Bytes> SimStore::requests(uint8_t command) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->requests.find(command);
  return it == s_->requests.end() ? std::vector<Bytes>{} : it->second;
}

void SimStore::State::handle(DeviceSimulator& sim, const SimPacket& p) {
  const Bytes& d = p.data;
  if (d.size() < 2) return;
  std::vector<Bytes> out;
  {
    std::lock_guard lock(mutex);
    requests[d[0]].push_back(d);
    // Noted before the script lookup, because a scripted answer skips slotLocked. A scripted or
    // refused close still leaves the handle itself open.
    if (d[0] == kStoreCommand && d[1] == kClose && d.size() >= 3) {
      auto asked = closeAsked.find(d[2]);
      if (asked != closeAsked.end()) asked->second = true;
    }
    // The low four bits of a factory request carry the bank number and are masked off: a first
    // read of bank 3, 0x43, finds the script for 0x40.
    uint8_t op = d[0] == kStoreCommand ? d[1] : static_cast<uint8_t>(d[1] & 0xF0);
    auto scripted = scripts.find(scriptKey(d[0], op));
    if (scripted != scripts.end() && !scripted->second.empty()) {
      out = std::move(scripted->second.front());
      scripted->second.erase(scripted->second.begin());
    } else {
      out = d[0] == kStoreCommand ? slotLocked(d) : factoryLocked(d);
    }
  }
  // Sent after the lock is released, so the state's mutex is not held during the send.
  for (auto& data : out) sim.send(SimPacket{p.address, std::move(data)});
}

uint8_t SimStore::State::openLocked(uint16_t key, bool writingMode) {
  while (open.count(nextHandle) != 0 || nextHandle == 0xFF) ++nextHandle;
  uint8_t handle = nextHandle++;
  open[handle] = Open{key, writingMode, 0};
  closeAsked[handle] = false;
  // Opening for writing empties the slot at once, so the old contents are gone even if no write
  // follows.
  if (writingMode) slots[key].contents.clear();
  return handle;
}

std::vector<Bytes> SimStore::State::slotLocked(const Bytes& d) {
  const uint8_t op = d[1];
  auto refuse = [&](Bytes head, uint8_t code) {
    head[1] |= kErrorBit;
    head.push_back(code);
    return std::vector<Bytes>{head};
  };
  if (op >= kCapacity && op <= kOpenWrite) {
    if (d.size() != 4) return {};
    Bytes head(d.begin(), d.begin() + 4);
    auto it = slots.find(slotKey(d[2], d[3]));
    if (it == slots.end()) return refuse(head, kStoreErrNotFound);
    if (op == kCapacity) return {withBE16(head, it->second.capacity)};
    if (op == kSize) return {withBE16(head, it->second.contents.size())};
    head.push_back(openLocked(it->first, op == kOpenWrite));
    return {head};
  }
  if (d.size() < 3) return {};
  Bytes head{kStoreCommand, op, d[2]};
  auto it = open.find(d[2]);
  if (it == open.end()) return refuse(head, kStoreErrParam);
  // The key is in the map: openLocked is only given keys found there, and slots are never removed.
  Slot& slot = slots[it->second.key];
  switch (op) {
    case kRead: {
      if (d.size() != 3 || it->second.writing) return refuse(head, kStoreErrParam);
      size_t at = it->second.at;
      if (at >= slot.contents.size()) return refuse(head, kStoreErrEOF);
      // A slot of 60 bytes read with the default chunk gives 25, 25 and 10 bytes; the next read
      // gets the EOF error.
      size_t n = std::min(readChunk, slot.contents.size() - at);
      head.insert(head.end(), slot.contents.begin() + at, slot.contents.begin() + at + n);
      it->second.at += n;
      return {head};
    }
    case kWrite: {
      if (d.size() < 4 || !it->second.writing) return refuse(head, kStoreErrParam);
      // The 3 header bytes do not count. With capacity 100 and 90 bytes stored, 11 more are
      // refused and none of them is kept.
      if (slot.contents.size() + d.size() - 3 > slot.capacity) return refuse(head, kStoreErrSize);
      uint8_t sum = 0;
      for (size_t i = 3; i < d.size(); ++i) sum = static_cast<uint8_t>(sum + d[i]);
      slot.contents.insert(slot.contents.end(), d.begin() + 3, d.end());
      head.push_back(sum);
      return {head};
    }
    case kClose:
      if (d.size() != 3) return refuse(head, kStoreErrParam);
      open.erase(it);
      head.push_back(0);
      return {head};
    default: return {};
  }
}

std::vector<Bytes> SimStore::State::factoryLocked(const Bytes& d) {
  const uint8_t step = d[1] & 0xF0, bankNo = d[1] & 0x0F;
  Bytes ack{kFactoryCommand, bankNo};
  switch (step) {
    case kFactoryFirstRead:
    case kFactoryNextRead: {
      if (step == kFactoryFirstRead) {
        bankAt = bankNo;
        readAt = 0;
        writing = false;
      }
      auto it = banks.find(bankNo);
      // A next read must name the bank its first read named, and is refused while a write run is
      // under way.
      if (it == banks.end() || writing || bankNo != bankAt)
        return {Bytes{kFactoryCommand, static_cast<uint8_t>(kErrorBit | bankNo), kStoreErrNotFound}};
      size_t n = std::min(kFactoryChunk, it->second.size() - std::min(readAt, it->second.size()));
      ack.insert(ack.end(), it->second.begin() + readAt, it->second.begin() + readAt + n);
      readAt += n;
      return {ack};
    }
    // The first write only resets the run and then falls through, because its packet carries data
    // just as the later ones do.
    case kFactoryFirstWrite:
      incoming.clear();
      bankAt = bankNo;
      writing = true;
      [[fallthrough]];
    case kFactoryNextWrite:
      if (!writing || bankNo != bankAt)
        return {Bytes{kFactoryCommand, static_cast<uint8_t>(kErrorBit | bankNo), kStoreErrParam}};
      incoming.insert(incoming.end(), d.begin() + 2, d.end());
      return {ack};
    case kFactoryLength: {
      if (d.size() != 4) return {};
      uint16_t count = static_cast<uint16_t>(d[2] << 8 | d[3]);
      lengths.push_back(count);
      // The host's count must match the bytes gathered, or for a read run the bytes handed out.
      // Only a match replaces the bank; a mismatch leaves the old contents. Either way the write
      // run is over, so another next write is refused until a new first write.
      bool ok = writing ? count == incoming.size() : count == readAt;
      if (ok && writing) banks[bankAt] = incoming;
      writing = false;
      if (!ok) return {Bytes{kFactoryCommand, kErrorBit, kStoreErrSize}};
      return {Bytes{kFactoryCommand, 0}};
    }
    default: return {};
  }
}

}  // namespace vxsim
