// The sharing server's broker decisions, apart from the sockets and the link that carry
// them: each client's requests queued for its turn, multi-packet UEI writes assembled
// from their 7-bit sequence numbers, and the device's replies matched to the request
// they answer, so that a reply reaches only the client that asked. Used by the broker
// actor alone (one thread); times are the caller's millisecond ticks.
#ifndef QSERVERBROKER_H
#define QSERVERBROKER_H

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qServer.h"
#include "qTypes.h"

enum : size_t {
  kServerQueueLimit = 1024,    // requests one client may have waiting
  kServerRepliesLimit = 4096,  // replies one request may have
  kServerTaggedReplyMax = 4 + qPACKET_MAX_WIRE,
};

// A reply captured for the request with that tag (never 0): the tag big-endian, then the
// reply in wire form.
struct qServerTaggedReply {
  uint8 bytes[kServerTaggedReplyMax];
  size_t size;
};
qServerTaggedReply qServer_TagReply(uint32 tag, const qPacket* reply);

// Whether a reply answers a request for command (-1: any packet does): a UEI reply must
// name that command, any other packet answers. False for NULL.
bool qServer_Answers(const qPacket* reply, int command);

// Whether a reply announces more replies to the same request (a full UEI packet that
// continues).
bool qServer_AnnouncesMore(const qPacket* reply);

// Packets that go to the device back to back, for the client that sent them.
struct qServerJob {
  std::string client;
  std::vector<std::string> packets;  // wire forms, the last one the request proper
};

// What became of a client's packet: queued for its turn, kept as part of a write not yet
// complete, dropped (not one whole packet, force-route, or a write's packet out of
// sequence), or refused because the client has kServerQueueLimit requests waiting. For a
// refused UEI request busy holds the reply to send back (busy.made false otherwise).
enum class qServerTake { kQueued, kPooled, kDropped, kRefused };
struct qServerOffer {
  qServerTake taken;
  qServerBusyReply busy;
};

// The next job for the device, with the tag its replies will carry and the command a UEI
// reply must name (-1: any packet answers). any is false when none is due.
struct qServerNext {
  bool any;
  qServerJob job;
  uint32 tag;
  int command;
};

// What to do with a captured reply: deliver its wire bytes (reply, size, which lie
// inside the captured frame) to client; done when the request has had its last reply
// and the next job may go.
struct qServerRoute {
  bool deliver;
  std::string client;
  const uint8* reply;
  size_t size;
  bool done;
};

class qServerBroker {
 public:
  // One whole packet of a client (wire form, size its length), as cut from its frame.
  // The client's queue is left as it was when the packet is dropped or refused; a
  // completed write that is refused is gone with its packets.
  qServerOffer Take(const std::string& client, const uint8* wire, size_t size);

  // The oldest job of the next client in turn, removed from its queue; any false while a
  // job is with the device or none waits. Every job given out must be followed by
  // Started, before the next Next.
  qServerNext Next();

  // The job from Next is on the link; owed when the device now owes it a reply, which is
  // then awaited until now plus the reply wait (4 s). Without one the next job may go.
  void Started(bool owed, uint64 now);

  // A captured frame (the tag and a reply; any length, any content): routed only when it
  // is one whole packet tagged for the job with the device; a late, mismatched or
  // malformed frame changes nothing and goes to no one. After Flush the job's replies go
  // to no one either, though they still end it.
  qServerRoute Reply(const uint8* frame, size_t size, uint64 now);

  // Gives up the job with the device once its wait has passed: true when it did.
  bool GiveUpWhenDue(uint64 now);

  // How long the broker may wait before the next GiveUpWhenDue (at most 1 s).
  int WaitMs(uint64 now) const;

  // Forgets every waiting request; the job with the device finishes unheard. Open writes
  // stay.
  void Flush();

  bool Busy() const { return busy_; }
  size_t Waiting(const std::string& client) const;

 private:
  struct Pool {
    std::vector<std::string> packets;
    uint8 lastSequence = 0;
    int32 timeToLive = 0;
  };
  qServerOffer Queue(const std::string& client, qServerJob job, const qPacket* last);
  // Empty when the packet is no part of a multi-packet write.
  std::optional<qServerOffer> PoolPacket(const std::string& client, const qPacket* packet, const uint8* wire,
                                         size_t size);
  void AgePools();

  std::map<std::string, std::deque<qServerJob>> waiting_;  // per client, oldest first
  std::deque<std::string> turns_;                          // clients with waiting jobs, next first
  std::map<std::string, Pool> pools_;                      // open writes, per client
  bool busy_ = false;                                      // a job is with the device
  std::string current_;                                    // whom its replies go to
  bool routed_ = false;                                    // false once flushed
  uint32 tag_ = 0;                                         // the last job's tag
  uint64 deadline_ = 0;                                    // when its reply is given up
  size_t replies_ = 0;                                     // its replies so far
};

#endif
