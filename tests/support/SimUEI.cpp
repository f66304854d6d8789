#include "SimUEI.h"

namespace vxsim {

namespace {

// kAck is also the mask of the two top bits, since 0x40 | 0x80 = 0xC0; the six bits below them are
// the plain option.
constexpr uint8_t kGet = 0x40, kSet = 0x80, kAck = 0xC0;
constexpr uint8_t kOptionMask = 0x3F, kIndexMask = 0x1F;
constexpr uint8_t kStreamCommand = 93;
constexpr size_t kChunk = 24;

// Most significant byte first: 0x1234 with width 2 gives 0x12, 0x34. The shift is signed so that
// width 0 starts at -8 and writes nothing; a width above 4 would shift past the value's 32 bits.
void putValue(Bytes& out, uint32_t value, uint8_t width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
    out.push_back(static_cast<uint8_t>(value >> shift));
}

// The inverse of putValue; width 0 reads as 0 and of more than four bytes the last four remain. It
// checks no bounds, so the caller must know that at + width lies within data.
uint32_t readValue(const Bytes& data, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | data[at + i];
  return v;
}

}  // namespace

void SimUEI::serveCommand(uint8_t command) {
  sim_.onCommand(command, [s = s_](DeviceSimulator& sim, const SimPacket& p) { s->handle(sim, p); });
}

// Creates the option or turns an existing one into a plain one; subindexed values and bytes it
// already holds stay stored but are no longer served.
void SimUEI::setValue(uint8_t c, uint8_t o, uint8_t i, uint32_t value, uint8_t width) {
  std::lock_guard lock(s_->mutex);
  Option& opt = s_->options[key(c, o, i)];
  opt.kind = Option::kPlain;
  opt.value = value;
  opt.width = width;
}

// Looks up with find so that asking does not create the option; an unknown one reads as 0, like a
// stored 0.
uint32_t SimUEI::value(uint8_t c, uint8_t o, uint8_t i) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->options.find(key(c, o, i));
  return it == s_->options.end() ? 0 : it->second.value;
}

void SimUEI::setSubValue(uint8_t c, uint8_t o, uint8_t i, uint8_t sub, uint32_t value, uint8_t width) {
  std::lock_guard lock(s_->mutex);
  Option& opt = s_->options[key(c, o, i)];
  opt.kind = Option::kSub;
  opt.subs[sub] = {value, width};
}

uint32_t SimUEI::subValue(uint8_t c, uint8_t o, uint8_t i, uint8_t sub) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->options.find(key(c, o, i));
  if (it == s_->options.end()) return 0;
  auto s = it->second.subs.find(sub);
  return s == it->second.subs.end() ? 0 : s->second.first;
}

void SimUEI::setBytes(uint8_t c, uint8_t o, uint8_t i, Bytes bytes) {
  std::lock_guard lock(s_->mutex);
  Option& opt = s_->options[key(c, o, i)];
  opt.kind = Option::kBytes;
  opt.bytes = std::move(bytes);
}

Bytes SimUEI::bytes(uint8_t c, uint8_t o, uint8_t i) const {
  std::lock_guard lock(s_->mutex);
  auto it = s_->options.find(key(c, o, i));
  return it == s_->options.end() ? Bytes{} : it->second.bytes;
}

size_t SimUEI::sequenceErrors() const {
  std::lock_guard lock(s_->mutex);
  return s_->sequenceErrors;
}

// The key leaves out the index, so the fault holds for every index of the option: command 3,
// option 5 is 0x0305. Code 0 is an error reply too, because only a negative code means none.
void SimUEI::failOption(uint8_t c, uint8_t o, uint8_t code) {
  std::lock_guard lock(s_->mutex);
  s_->faults[static_cast<uint16_t>(c << 8 | o)].code = code;
}

// The script serves every matching request, not just the next, and comes before a code from
// failOption. An empty list ends it.
void SimUEI::scriptReply(uint8_t c, uint8_t o, std::vector<SimPacket> packets) {
  std::lock_guard lock(s_->mutex);
  s_->faults[static_cast<uint16_t>(c << 8 | o)].script = std::move(packets);
}

void SimUEI::State::handle(DeviceSimulator& sim, const SimPacket& p) {
  if (p.data.size() < 3) return;
  const uint8_t c = p.data[0], flags = p.data[1] & kAck, o = p.data[1] & kOptionMask;
  const uint8_t i = p.data[2] & kIndexMask;
  // A get is answered with the plain option, anything else with both top bits set: a set 0x85 gets
  // 0xC5.
  const uint8_t replyOption = flags == kGet ? o : static_cast<uint8_t>(o | kAck);
  std::vector<SimPacket> out;
  {
    std::lock_guard lock(mutex);
    auto fault = faults.find(static_cast<uint16_t>(c << 8 | o));
    if (fault != faults.end() && !fault->second.script.empty()) {
      out = fault->second.script;
    } else if (fault != faults.end() && fault->second.code >= 0) {
      // Bit 7 of the index byte marks the error: index 2 comes back as 0x82, followed by the code.
      out.push_back(
          {p.address,
           {c, replyOption, static_cast<uint8_t>(0x80 | i), static_cast<uint8_t>(fault->second.code)}});
    } else {
      // An option nobody declared is created here as a plain one of width 0, so a get of it is
      // answered with the three header bytes and no value.
      Option& opt = options[key(c, o, i)];
      SimPacket reply{p.address, {c, replyOption, i}};
      if (flags == kGet) {
        if (opt.kind == Option::kPlain) {
          putValue(reply.data, opt.value, opt.width);
          out.push_back(reply);
        } else if (opt.kind == Option::kSub && p.data.size() >= 4) {
          // The reply does not repeat the subindex. An unknown one is created with width 0 and
          // answered without value bytes; a get that names no subindex goes unanswered.
          auto s = opt.subs[p.data[3]];
          putValue(reply.data, s.first, s.second);
          out.push_back(reply);
        } else if (opt.kind == Option::kBytes) {
          // Rounds up: 24 bytes make one packet, 25 make two. An empty array still needs one
          // packet, or the request would go unanswered.
          size_t n = opt.bytes.empty() ? 1 : (opt.bytes.size() + kChunk - 1) / kChunk;
          for (size_t k = 0; k < n; ++k) {
            SimPacket part{p.address, {c, o, i}};
            size_t at = k * kChunk, len = std::min(kChunk, opt.bytes.size() - at);
            part.data.insert(part.data.end(), opt.bytes.begin() + at, opt.bytes.begin() + at + len);
            // Bit 7 says that more packets follow, the low seven bits count them modulo 128: 50
            // bytes go out with trailers 0x80, 0x81 and 0x02.
            part.data.push_back(static_cast<uint8_t>((at + len < opt.bytes.size() ? 0x80 : 0) | (k & 0x7F)));
            out.push_back(part);
          }
        }
      } else if (flags == kSet) {
        const size_t n = p.data.size();
        if (opt.kind == Option::kBytes) {
          uint8_t trailer = n > 3 ? p.data[n - 1] : 0;
          // A wrong number is counted but its chunk is still appended, and the expected number
          // moves on by one regardless. After one lost packet the rest of the run counts as errors
          // too: 0, 2, 3 gives two.
          if ((trailer & 0x7F) != opt.nextSequence) ++sequenceErrors;
          if (n > 4) opt.incoming.insert(opt.incoming.end(), p.data.begin() + 3, p.data.end() - 1);
          opt.nextSequence = static_cast<uint8_t>((opt.nextSequence + 1) & 0x7F);
          // A clear bit 7 ends the run: only now does the new value replace the old one and the
          // acknowledgement go out. Both incoming and the sequence must be reset for the next run.
          if ((trailer & 0x80) == 0) {
            opt.bytes = std::move(opt.incoming);
            opt.incoming.clear();
            opt.nextSequence = 0;
            out.push_back(reply);
          }
        } else if (opt.kind == Option::kSub && n >= 4) {
          // What follows the subindex is the value, and its length becomes the width: 2, 0x01,
          // 0x00 stores 256 with width 2 under subindex 2.
          opt.subs[p.data[3]] = {readValue(p.data, 4, n - 4), static_cast<uint8_t>(n - 4)};
          out.push_back(reply);
        } else {
          // The width follows the request, so a later get of a plain option answers in the same
          // length. A set without value bytes stores 0 with width 0.
          opt.value = readValue(p.data, 3, n - 3);
          opt.width = static_cast<uint8_t>(n - 3);
          out.push_back(reply);
        }
      }
    }
  }
  for (const auto& packet : out) sim.send(packet);
}

void SimUEI::serveBehind(uint8_t address) {
  sim_.onAddress(address, [s = s_](DeviceSimulator& sim, const SimPacket& p) {
    if (!p.data.empty() && p.data[0] == kStreamCommand)
      s->handleStream(sim, p);
    else
      s->handle(sim, p);
  });
}

// ---- streams --------------------------------------------------------------------------

void SimUEI::serveStreams() {
  sim_.onCommand(kStreamCommand,
                 [s = s_](DeviceSimulator& sim, const SimPacket& p) { s->handleStream(sim, p); });
}

// The code answers unsubscriptions as well; 0 brings the normal acknowledgement back.
void SimUEI::failSubscriptions(uint8_t code) {
  std::lock_guard lock(s_->mutex);
  s_->subscribeError = code;
}

void SimUEI::silenceSubscriptions(bool on) {
  std::lock_guard lock(s_->mutex);
  s_->subscribeSilent = on;
}

void SimUEI::setStreaming(uint8_t answer) {
  std::lock_guard lock(s_->mutex);
  s_->streaming = answer;
}

std::vector<uint32_t> SimUEI::subscriptions() const {
  std::lock_guard lock(s_->mutex);
  return s_->subscriptions;
}

std::vector<uint32_t> SimUEI::unsubscriptions() const {
  std::lock_guard lock(s_->mutex);
  return s_->unsubscriptions;
}

void SimUEI::State::handleStream(DeviceSimulator& sim, const SimPacket& p) {
  // Requests name the entity index with its 0x20 flag; anything else is no request.
  if (p.data.size() < 3 || p.data[2] != 0x20) return;
  SimPacket reply{p.address, {kStreamCommand}};
  {
    std::lock_guard lock(mutex);
    const uint8_t option = p.data[1];
    if (option == 0x41 && p.data.size() == 3) {
      reply.data = {kStreamCommand, 0x01, 0x00, streaming};
    } else if ((option == 0x81 || option == 0x82) && p.data.size() == 7) {
      // Recorded before silence or an error is considered, so a test can see requests that were
      // refused or left unanswered.
      uint32_t selector = readValue(p.data, 3, 4);
      (option == 0x81 ? subscriptions : unsubscriptions).push_back(selector);
      if (subscribeSilent) return;
      uint8_t ack = static_cast<uint8_t>(option | 0x40);
      if (subscribeError != 0)
        reply.data = {kStreamCommand, ack, 0x80, subscribeError};
      else
        reply.data = {kStreamCommand, ack, 0x00};
    } else {
      return;
    }
  }
  sim.send(reply);
}

// Types 5 to 7 are types 1 to 3 with a subindex byte before the timestamp. Type 6 therefore has
// base 2 and a two-byte value, while base 3 means four bytes. The timestamp goes out as two
// halves, high one first, because putValue takes 32 bits.
SimPacket SimUEI::sample(uint8_t address, uint8_t c, uint8_t o, uint8_t i, uint8_t type, uint32_t value,
                         uint8_t subindex, uint64_t timestamp) {
  SimPacket p{address, {c, o, static_cast<uint8_t>(0x40 | i), type}};
  if (type >= 5) p.data.push_back(subindex);
  putValue(p.data, static_cast<uint32_t>(timestamp >> 32), 4);
  putValue(p.data, static_cast<uint32_t>(timestamp), 4);
  uint8_t base = type >= 5 ? static_cast<uint8_t>(type - 4) : type;
  putValue(p.data, value, base == 3 ? 4 : base);
  p.data.push_back(0);
  return p;
}

SimPacket SimUEI::samplePart(uint8_t address, uint8_t c, uint8_t o, uint8_t i, uint8_t trailer) {
  return {address, {c, o, static_cast<uint8_t>(0x40 | i), 4, 0xAA, 0xBB, trailer}};
}

// Encodes the packet once and joins the copies in one buffer, so that they leave in a single
// sendRaw.
void SimUEI::flood(const SimPacket& packet, size_t count) {
  Bytes all;
  Bytes one = packet.wire();
  all.reserve(one.size() * count);
  for (size_t k = 0; k < count; ++k) all.insert(all.end(), one.begin(), one.end());
  sim_.sendRaw(all);
}

}  // namespace vxsim
