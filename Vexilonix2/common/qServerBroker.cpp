// The sharing server's broker decisions, apart from the sockets and the link.
#include "qServerBroker.h"

#include <algorithm>
#include <cstring>

#include "qUEI.h"

namespace {

// As long as the longest wait of a client (a large byte-array acknowledgement), so that a
// reply the client still waits for is never left for the next request.
constexpr uint64 kReplyWaitMs = 4000;
constexpr uint64 kPollMs = 1000;
// UEI packets (of any client) after which a write that was never completed is dropped.
constexpr int32 kPoolTimeToLive = 2000;
constexpr uint8 kSequenceMask = 0x7F;  // packet sequence numbers have 7 bits
constexpr size_t kTagSize = 4;
constexpr uint8 kForceRouteAddress = 0xAF;

// A frame holding exactly one packet in wire form; NULL for anything else.
qPacket* sWireToPacket(const uint8* bytes, size_t size) {
  if (size == 0 || qServer_LeadingPacketSize(bytes, size) != size) return nullptr;
  return qPacket_CreateWithData(bytes[0], bytes[1], bytes + 2);
}

}  // namespace

qServerTaggedReply qServer_TagReply(uint32 tag, const qPacket* reply) {
  qServerTaggedReply tagged{{static_cast<uint8>(tag >> 24), static_cast<uint8>(tag >> 16),
                             static_cast<uint8>(tag >> 8), static_cast<uint8>(tag)},
                            kTagSize};
  if (!qVALIDPACKET(reply) || reply->length > qPACKET_MAX_DATA) return tagged;
  tagged.bytes[kTagSize] = reply->address;
  tagged.bytes[kTagSize + 1] = reply->length;
  std::memcpy(tagged.bytes + kTagSize + 2, reply->data, reply->length);
  tagged.size = kTagSize + 2 + reply->length;
  return tagged;
}

bool qServer_Answers(const qPacket* reply, int command) {
  if (!qVALIDPACKET(reply)) return false;
  return command < 0 || !qUEI_isUEIPayload(reply) || reply->data[0] == command;
}

bool qServer_AnnouncesMore(const qPacket* reply) {
  return qUEI_isUEIPayload(reply) && qUEI_getBytesFullPacket(reply) && qUEI_getBytesContinue(reply) != 0;
}

qServerOffer qServerBroker::Queue(const std::string& client, qServerJob job, const qPacket* last) {
  std::deque<qServerJob>& jobs = waiting_[client];
  if (jobs.size() >= kServerQueueLimit) return qServerOffer{qServerTake::kRefused, qServer_BusyReply(last)};
  if (jobs.empty()) turns_.push_back(client);
  job.client = client;
  jobs.push_back(std::move(job));
  return qServerOffer{qServerTake::kQueued, {false, PACK}};
}

void qServerBroker::AgePools() {
  for (auto it = pools_.begin(); it != pools_.end();) {
    if (it->second.timeToLive == 0) {
      it = pools_.erase(it);
    } else {
      --it->second.timeToLive;
      ++it;
    }
  }
}

std::optional<qServerOffer> qServerBroker::PoolPacket(const std::string& client, const qPacket* packet,
                                                      const uint8* wire, size_t size) {
  AgePools();
  const uint8 sequence = qUEI_getBytesSequence(packet);
  auto found = pools_.find(client);
  if (found != pools_.end()) {
    Pool& pool = found->second;
    // Out of sequence: dropped, and the write left to age away.
    if (sequence != ((pool.lastSequence + 1) & kSequenceMask))
      return qServerOffer{qServerTake::kDropped, {false, PACK}};
    pool.packets.emplace_back(reinterpret_cast<const char*>(wire), size);
    if (qServer_AnnouncesMore(packet)) {
      pool.lastSequence = static_cast<uint8>((pool.lastSequence + 1) & kSequenceMask);
      return qServerOffer{qServerTake::kPooled, {false, PACK}};
    }
    // The write is complete: its packets go to the device back to back, as one job.
    qServerJob job;
    job.packets = std::move(pool.packets);
    pools_.erase(found);
    return Queue(client, std::move(job), packet);
  }
  if (packet->length == qPACKET_MAX_DATA && qServer_AnnouncesMore(packet) && sequence == 0) {
    Pool& pool = pools_[client];
    pool.packets.emplace_back(reinterpret_cast<const char*>(wire), size);
    pool.timeToLive = kPoolTimeToLive;
    return qServerOffer{qServerTake::kPooled, {false, PACK}};
  }
  return std::nullopt;
}

qServerOffer qServerBroker::Take(const std::string& client, const uint8* wire, size_t size) {
  qPacket* packet = sWireToPacket(wire, size);
  if (packet == nullptr) return qServerOffer{qServerTake::kDropped, {false, PACK}};
  std::optional<qServerOffer> pooled;
  if (qUEI_isUEIPayload(packet)) pooled = PoolPacket(client, packet, wire, size);
  qServerOffer offer{qServerTake::kDropped, {false, PACK}};
  if (pooled) {
    offer = *pooled;
  } else if (!(wire[0] == kForceRouteAddress && wire[1] == 1)) {  // force-route never reaches the device
    qServerJob job;
    job.packets.emplace_back(reinterpret_cast<const char*>(wire), size);
    offer = Queue(client, std::move(job), packet);
  }
  qPacket_Destroy(&packet);
  return offer;
}

qServerNext qServerBroker::Next() {
  qServerNext next{false, {}, 0, -1};
  while (!busy_ && !turns_.empty()) {
    std::string who = std::move(turns_.front());
    turns_.pop_front();
    auto found = waiting_.find(who);
    if (found == waiting_.end() || found->second.empty()) continue;
    next.job = std::move(found->second.front());
    found->second.pop_front();
    if (found->second.empty())
      waiting_.erase(found);
    else
      turns_.push_back(who);
    const std::string& lastWire = next.job.packets.back();
    qPacket* last = sWireToPacket(reinterpret_cast<const uint8*>(lastWire.data()), lastWire.size());
    tag_ = tag_ == UINT32_MAX ? 1 : tag_ + 1;
    next.any = true;
    next.tag = tag_;
    next.command = qUEI_isUEIPayload(last) ? last->data[0] : -1;
    qPacket_Destroy(&last);
    current_ = std::move(who);
    break;
  }
  return next;
}

void qServerBroker::Started(bool owed, uint64 now) {
  if (!owed) return;
  busy_ = true;
  routed_ = true;
  replies_ = 0;
  deadline_ = now + kReplyWaitMs;
}

qServerRoute qServerBroker::Reply(const uint8* frame, size_t size, uint64 now) {
  qServerRoute route{false, {}, nullptr, 0, false};
  if (frame == nullptr || size <= kTagSize || !busy_) return route;
  const uint32 tag =
      (uint32{frame[0]} << 24) | (uint32{frame[1]} << 16) | (uint32{frame[2]} << 8) | uint32{frame[3]};
  if (tag == 0 || tag != tag_) return route;
  qPacket* reply = sWireToPacket(frame + kTagSize, size - kTagSize);
  if (reply == nullptr) return route;
  if (routed_) {
    route.deliver = true;
    route.client = current_;
    route.reply = frame + kTagSize;
    route.size = size - kTagSize;
  }
  ++replies_;
  if (!qServer_AnnouncesMore(reply) || replies_ >= kServerRepliesLimit) {
    busy_ = false;
    route.done = true;
  } else {
    deadline_ = now + kReplyWaitMs;  // each packet of a run gets the wait
  }
  qPacket_Destroy(&reply);
  return route;
}

bool qServerBroker::GiveUpWhenDue(uint64 now) {
  if (!busy_ || now < deadline_) return false;
  busy_ = false;
  return true;
}

int qServerBroker::WaitMs(uint64 now) const {
  if (!busy_) return static_cast<int>(kPollMs);
  return deadline_ <= now ? 0 : static_cast<int>(std::min<uint64>(kPollMs, deadline_ - now));
}

void qServerBroker::Flush() {
  waiting_.clear();
  turns_.clear();
  routed_ = false;
}

size_t qServerBroker::Waiting(const std::string& client) const {
  auto found = waiting_.find(client);
  return found == waiting_.end() ? 0 : found->second.size();
}
