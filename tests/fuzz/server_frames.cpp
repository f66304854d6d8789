// A sharing server's broker as it judges and routes its clients' frames and the device's
// replies: several clients send frames of any content (whole packets, torn ones,
// multi-packet writes, floods), the device answers late, wrongly or not at all, and
// frames of any length come back captured. What must hold: a frame is cut into packets
// that lie within it; a reply reaches only the client whose request it answers, and a
// late or mismatched one reaches no one; no client has more than its limit waiting, and
// past it a UEI request gets the busy reply; the clients take turns; a write's packets go
// to the device together with their sequence numbers running on modulo 128; every
// judgement reads only the bytes its frame holds.
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "FuzzInput.h"
#include "qPacket.h"
#include "qServer.h"
#include "qServerBroker.h"
#include "qUEI.h"

namespace {

constexpr uint64 kStepMs = 50;  // the time one "time passes" unit stands for
const std::string kClients[] = {"A", std::string("\0B", 2), "client-C"};

using Bytes = std::vector<uint8_t>;

struct Rig {
  qServerBroker broker;
  uint64 now = 1;
  // The capture the stream filter is armed with, as the broker's side sets it.
  uint32 captureTag = 0;
  int captureCommand = -1;
  // The request with the device: its tag, its client and its last packet.
  uint32 outstanding = 0;
  std::string owner;
  std::string request;
  bool routed = false;
  // Per client, the last packets of its queued jobs, oldest first.
  std::map<std::string, std::deque<std::string>> queued;
  // Per client, the others that were waiting when it last had its turn.
  std::map<std::string, std::set<std::string>> owedTurns;
  // Captured replies not yet handed to the broker: the late ones.
  std::deque<Bytes> late;
};

qPacket _packet(const std::string& wire) {
  qPacket p = PACK;
  p.address = static_cast<uint8>(wire[0]);
  p.length = static_cast<uint8>(wire[1]);
  std::memcpy(p.data, wire.data() + 2, p.length);
  p.fill = static_cast<uint8>(p.length + 2);
  return p;
}

void _checkJob(const qServerJob& job) {
  FUZZ_CHECK(!job.packets.empty());
  for (const std::string& wire : job.packets)
    FUZZ_CHECK(qServer_LeadingPacketSize(reinterpret_cast<const uint8*>(wire.data()), wire.size()) ==
               wire.size());
  if (job.packets.size() == 1) return;
  // A multi-packet write: full packets announcing more, sequences 0, 1, ... modulo 128,
  // the last one ending it.
  for (size_t i = 0; i < job.packets.size(); ++i) {
    qPacket p = _packet(job.packets[i]);
    FUZZ_CHECK(qUEI_isUEIPayload(&p));
    FUZZ_CHECK(qUEI_getBytesSequence(&p) == i % 128);
    FUZZ_CHECK(qServer_AnnouncesMore(&p) == (i + 1 < job.packets.size()));
  }
  FUZZ_CHECK(_packet(job.packets[0]).length == qPACKET_MAX_DATA);
}

void _jobDone(Rig& rig) {
  rig.outstanding = 0;
  rig.captureTag = 0;
}

// As the broker's dispatch does: every job that is due goes to the device.
void _dispatch(Rig& rig) {
  for (qServerNext next = rig.broker.Next(); next.any; next = rig.broker.Next()) {
    FUZZ_CHECK(rig.outstanding == 0 && next.tag != 0);
    const std::string& who = next.job.client;
    std::deque<std::string>& mine = rig.queued[who];
    FUZZ_CHECK(!mine.empty() && mine.front() == next.job.packets.back());
    mine.pop_front();
    _checkJob(next.job);
    FUZZ_CHECK(rig.owedTurns[who].empty());  // every other waiting client went first
    for (auto& [other, owed] : rig.owedTurns) owed.erase(who);
    for (const std::string& other : kClients)
      if (other != who && rig.broker.Waiting(other) > 0) rig.owedTurns[who].insert(other);
    qPacket last = _packet(next.job.packets.back());
    FUZZ_CHECK(next.command == (qUEI_isUEIPayload(&last) ? last.data[0] : -1));
    const bool owed = qServer_IsResponseRequired(&last, true);
    rig.captureTag = owed ? next.tag : 0;
    rig.captureCommand = next.command;
    rig.broker.Started(owed, rig.now);
    FUZZ_CHECK(rig.broker.Busy() == owed);
    if (!owed) continue;
    rig.outstanding = next.tag;
    rig.owner = who;
    rig.request = next.job.packets.back();
    rig.routed = true;
  }
}

// One captured frame to the broker, in a buffer of exactly its size.
void _reply(Rig& rig, const Bytes& captured, bool fromFilter) {
  std::vector<uint8> frame(captured.begin(), captured.end());
  const uint32 tag = frame.size() >= 4 ? uint32{frame[0]} << 24 | uint32{frame[1]} << 16 |
                                             uint32{frame[2]} << 8 | uint32{frame[3]}
                                       : 0;
  const bool whole =
      frame.size() > 4 && qServer_LeadingPacketSize(frame.data() + 4, frame.size() - 4) == frame.size() - 4;
  const bool answers = whole && tag != 0 && tag == rig.outstanding;
  qServerRoute route = rig.broker.Reply(frame.data(), frame.size(), rig.now);
  FUZZ_CHECK(route.deliver == (answers && rig.routed));
  if (route.deliver) {
    FUZZ_CHECK(route.client == rig.owner);
    FUZZ_CHECK(route.reply == frame.data() + 4 && route.size == frame.size() - 4);
    qPacket reply = _packet(std::string(frame.begin() + 4, frame.end()));
    qPacket request = _packet(rig.request);
    // Matched by command: a UEI reply answers a UEI request for the same command.
    if (fromFilter && qUEI_isUEIPayload(&request) && qUEI_isUEIPayload(&reply))
      FUZZ_CHECK(reply.data[0] == request.data[0]);
  }
  if (!answers) FUZZ_CHECK(!route.done);
  if (route.done) {
    _jobDone(rig);
    _dispatch(rig);
  }
  FUZZ_CHECK(rig.broker.Busy() == (rig.outstanding != 0));
}

// A packet from the device: the stream filter takes it for the broker when it answers
// the armed capture, then hands it over now or later.
void _devicePacket(Rig& rig, FuzzInput& in, bool handOverNow) {
  qPacket p = PACK;
  p.address = in.Byte();
  p.length = static_cast<uint8>(in.Byte() % (qPACKET_MAX_DATA + 1));
  // A UEI reply for the request's command, often.
  Bytes data = in.Bytes(p.length);
  data.resize(p.length);
  if (!data.empty() && (data[0] & 0x80) != 0 && rig.captureCommand >= 0)
    data[0] = static_cast<uint8>(rig.captureCommand);
  if (!data.empty()) std::memcpy(p.data, data.data(), data.size());
  p.fill = static_cast<uint8>(p.length + 2);
  if (rig.captureTag == 0 || !qServer_Answers(&p, rig.captureCommand)) return;  // to the receive FIFO
  const qServerTaggedReply tagged = qServer_TagReply(rig.captureTag, &p);
  FUZZ_CHECK(tagged.size == 6u + p.length && tagged.size <= sizeof tagged.bytes);
  if (!qServer_AnnouncesMore(&p)) rig.captureTag = 0;
  Bytes frame(tagged.bytes, tagged.bytes + tagged.size);
  if (handOverNow)
    _reply(rig, frame, true);
  else
    rig.late.push_back(frame);
}

void _take(Rig& rig, const std::string& client, const uint8* wire, size_t n) {
  const size_t before = rig.broker.Waiting(client);
  FUZZ_CHECK(before <= kServerQueueLimit);
  qServerOffer offer = rig.broker.Take(client, wire, n);
  const size_t after = rig.broker.Waiting(client);
  qPacket p = _packet(std::string(reinterpret_cast<const char*>(wire), n));
  switch (offer.taken) {
    case qServerTake::kQueued:
      FUZZ_CHECK(after == before + 1 && after <= kServerQueueLimit);
      rig.queued[client].emplace_back(reinterpret_cast<const char*>(wire), n);
      break;
    case qServerTake::kRefused:
      FUZZ_CHECK(before == kServerQueueLimit && after == before);
      FUZZ_CHECK(offer.busy.made == (qUEI_isUEIPayload(&p) && p.length >= 3));
      if (offer.busy.made) {
        FUZZ_CHECK(offer.busy.packet.address == p.address && offer.busy.packet.length == 4);
        FUZZ_CHECK(offer.busy.packet.data[0] == p.data[0] && offer.busy.packet.data[3] == qErrBusy);
      }
      break;
    default: FUZZ_CHECK(after == before); break;
  }
  if (offer.taken != qServerTake::kRefused) FUZZ_CHECK(!offer.busy.made);
  if (offer.taken == qServerTake::kQueued) _dispatch(rig);
}

// A client's frame: every whole packet at its front, in order, each within the frame.
void _clientFrame(Rig& rig, const std::string& client, const Bytes& frame) {
  const uint8* bytes = frame.data();
  size_t left = frame.size();
  while (size_t n = qServer_LeadingPacketSize(bytes, left)) {
    FUZZ_CHECK(n >= 2 && n <= qPACKET_MAX_WIRE && n <= left && n == size_t(bytes[1]) + 2);
    // The broker's judgements of the packet, each reading only its own bytes.
    const Bytes wire(bytes, bytes + n);
    qPacket p = _packet(std::string(wire.begin(), wire.end()));
    if (qServer_IsStreamEnable(&p)) FUZZ_CHECK(wire[1] == 7 && wire[2] == 0x5D && wire[3] == 0x81);
    const bool answer = qServer_IsResponseRequired(&p, true);
    if (wire[0] == 0xAF) FUZZ_CHECK(!answer);
    if (!qServer_IsResponseRequired(&p, false)) FUZZ_CHECK(!answer);
    FUZZ_CHECK(!qServer_IsCommand(wire.data(), wire.size()) || (n == 3 && wire[0] <= 1));
    _take(rig, client, wire.data(), n);
    bytes += n;
    left -= n;
  }
  if (left > 0) FUZZ_CHECK(left < 2 || size_t(bytes[1]) > qPACKET_MAX_DATA || size_t(bytes[1]) + 2 > left);
}

// A multi-packet write of count packets, the sequence numbers from first on.
void _write(Rig& rig, const std::string& client, uint8 command, size_t count, uint8 first) {
  for (size_t i = 0; i < count; ++i) {
    Bytes wire(qPACKET_MAX_WIRE, 0x5A);
    wire[0] = 2;
    wire[1] = qPACKET_MAX_DATA;
    wire[2] = command;
    wire[3] = qUEI_FLAG_SET | 1;
    const bool more = i + 1 < count;
    if (!more) wire.resize(10), wire[1] = 8;
    wire.back() = static_cast<uint8>(((first + i) & 0x7F) | (more ? 0x80 : 0));
    _take(rig, client, wire.data(), wire.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  Rig rig;
  while (in.Left() > 0) {
    const uint8_t op = in.Byte();
    const std::string& client = kClients[(op >> 4) % 3];
    switch (op % 8) {
      case 0: _clientFrame(rig, client, in.Bytes(in.Byte() % 96)); break;
      case 1: _devicePacket(rig, in, true); break;
      case 2: _devicePacket(rig, in, false); break;
      case 3:  // a late reply, or a captured frame of any length and content
        if (!rig.late.empty() && (op & 0x80) != 0) {
          Bytes frame = rig.late.front();
          rig.late.pop_front();
          _reply(rig, frame, true);
        } else {
          _reply(rig, in.Bytes(in.Byte() % 40), false);
        }
        break;
      case 4: {  // time passes
        rig.now += kStepMs * in.Byte();
        const int wait = rig.broker.WaitMs(rig.now);
        FUZZ_CHECK(wait >= 0 && wait <= 1000);
        const bool wasBusy = rig.broker.Busy();
        if (rig.broker.GiveUpWhenDue(rig.now)) {
          FUZZ_CHECK(wasBusy && wait == 0);
          _jobDone(rig);
          _dispatch(rig);
        }
        break;
      }
      case 5:
        rig.broker.Flush();
        for (auto& [who, jobs] : rig.queued) {
          jobs.clear();
          FUZZ_CHECK(rig.broker.Waiting(who) == 0);
        }
        rig.owedTurns.clear();
        rig.routed = false;
        break;
      case 6: {  // a flood of one request, past the limit
        const Bytes request = {static_cast<uint8_t>(in.Byte() | 2), 3, in.Byte(), in.Byte(), in.Byte()};
        const size_t count = size_t(in.Byte()) * 9;
        for (size_t i = 0; i < count; ++i) _take(rig, client, request.data(), request.size());
        break;
      }
      default: {  // a multi-packet write, long enough to wrap its sequence
        const uint8 command = in.Byte();
        _write(rig, client, command, 1 + size_t(in.Byte()) * 2, (op & 0x80) != 0 ? in.Byte() : 0);
        break;
      }
    }
  }
  return 0;
}
