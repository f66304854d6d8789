// The object form of one device connection. A Link remembers where its device is (a
// linkSpec) and how the network side is used (a qEtherConfig), finds the device,
// creates the engine link, waits until it runs, and then carries raw packets, UEI
// requests and replies, and the device's streamed values. A Link holds one use of one
// engine link; several Links may share one engine link (a module behind a router).
//
// Unless said otherwise operations return a qErr. "Running" means the Link holds a
// link id and the engine reports kLinkStatusRunning for it. Every traffic operation
// first refuses a Link that is not running with qErrConnection, then checks lengths,
// then refuses a device address that is 0 or odd with qErrPacket.
#ifndef LINK_H
#define LINK_H

#include <cstddef>
#include <functional>
#include <vector>

#include "packetfifo.h"
#include "qDiscovery.h"
#include "qError.h"
#include "qLink.h"
#include "qPacket.h"
#include "qTypes.h"
#include "qUEI.h"

namespace Quendrix::Vexilonix {

// Waits of the UEI exchange and the link questions.
inline constexpr uint64 kLinkReplyTimeoutMs = 1000;          // every reply, one packet
inline constexpr uint64 kLinkLargeAckTimeoutMs = 4000;       // ack of a large bytes set
inline constexpr uint64 kLinkLargeAckThresholdBytes = 1000;  // "large" is above this
inline constexpr uint16 kLinkConnectWaitTries = 200;         // 10 ms apart: about 2 s
inline constexpr uint64 kLinkConnectWaitStepMs = 10;

// How a link uses the network side. Copied by value.
struct qEtherConfig {
  uint8 enabled;            // 1: USB goes through a local sharing server; needed for QETHER
  uint8 fallback;           // non-zero: a failed USB or QETHER connect tries the other once
  uint8 localOnly;          // handed to the sharing server: serve loopback only
  uint16 port;              // sharing server's port; its creation writes it back
  uint32 networkInterface;  // IPv4, network byte order; discovery and the server

  // enabled 1, fallback 1, localOnly 1, port 0, interface 127.0.0.1.
  qEtherConfig();
};

// ---- UEI on the wire: pure encodings and decodings -------------------------------
//
// Request data bytes: [command, option, index, value...], the flags of option (0x40
// get, 0x80 set or call) and index (0x20) put in by the caller. Multi-byte values are
// big-endian. A bytes value travels as a run of packets [command, option, index,
// chunk of at most 24 bytes, trailer], the trailer holding the more flag in bit 7 and
// the sequence number (0, 1, ... modulo 128) in bits 0-6; an empty array is the one
// packet [command, option, index, 0x00].

inline constexpr uint8 kUEIBytesChunk = 24;

// The data bytes of one request packet. length 0 is a packet with no data bytes.
struct UEIWirePacket {
  uint8 length;
  uint8 data[qPACKET_MAX_DATA];
};

// A one-packet request (valueType 0, 1, 2 or 4): 3, 4, 5 or 7 data bytes. Any other
// value type (bytes included) gives the packet with no data bytes.
UEIWirePacket ueiEncodeRequest(const uei& request);

// A set with a subindex: [command, option, index, subindex, value...], 4, 5, 6 or 8
// data bytes for valueType 0, 1, 2 or 4; any other type gives no data bytes.
UEIWirePacket ueiEncodeSubindexSet(const uei& request, uint8 subindex);

// Number of packets in the run of a bytes value of size bytes (1 for an empty one).
uint64 ueiBytesPacketCount(uint64 size);

// Packet n (from 0) of the run for request.value.bytes / request.size. n past the
// run, or a missing pointer with a non-zero size, gives no data bytes.
UEIWirePacket ueiEncodeBytesPacket(const uei& request, uint64 n);

// Trailer byte of a bytes-value packet.
uint8 ueiBytesTrailer(bool more, uint8 sequence);

// True when packet answers the record: its address is expected.module, it has at
// least 3 data bytes, data[0] is command, data[1] is option and the low five bits of
// data[2] are index.
bool ueiReplyMatches(const qPacket* packet, const uei& expected);

// Decodes a matching reply into record. data[2] with bit 7 set is an error reply:
// data[2] goes to index, data[3] (0 when absent) to value.raw[0]. Otherwise by data
// length: 3 none, 4 one byte, 5 two bytes, 7 four bytes, setting value and
// valueType; length 6 or above 7 leaves both untouched.
void ueiDecodeReply(const qPacket* packet, uei* record);

// How long receiveUEI waits for a reply to record: 4000 ms for the acknowledgement of
// a bytes value above 1000 bytes, else 1000 ms.
uint64 ueiReplyTimeoutMs(const uei& record);

// ---- Link ---------------------------------------------------------------------------

class Link {
 public:
  // Element numbers of getStreamKeyElement.
  enum STREAM_KEY : uint32 {
    STREAM_KEY_MODULE = 0,    // bits 24-31
    STREAM_KEY_COMMAND = 1,   // bits 16-23
    STREAM_KEY_OPTION = 2,    // bits 8-15
    STREAM_KEY_INDEX = 3,     // bits 0-7
    STREAM_KEY_SUBINDEX = 4,  // bits 32-39
  };

  // Sample types: data byte 3 of a stream sample.
  enum STREAM_PACKET : uint32 {
    STREAM_PACKET_NONE = 0,
    STREAM_PACKET_U8 = 1,
    STREAM_PACKET_U16 = 2,
    STREAM_PACKET_U32 = 3,
    STREAM_PACKET_MULTI = 4,  // part of a multi-packet value
    STREAM_PACKET_U8_SUBINDEX = 5,
    STREAM_PACKET_U16_SUBINDEX = 6,
    STREAM_PACKET_U32_SUBINDEX = 7,
  };

  // One cached streamed value.
  struct StreamStatusEntry {
    uint64 key;
    uint32 value;
  };

  // Called on the Link's async thread with a copy of the sample and the caller's
  // reference; its result is ignored. It may call the Link's stream operations.
  using StreamCallback = std::function<uint8(const qPacket* packet, void* ref)>;

  // ---- construction and settings ----

  // No link id, the default config, a private copy of name (cut at 1024 characters;
  // NULL gives "").
  explicit Link(const char* name);
  // As above, then stores a copy of spec.
  Link(linkSpec spec, const char* name);
  // Stops the stream callbacks, gives back the link's use and frees everything.
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Copies the config out; qErrParam for a missing out.
  qErr getConfig(qEtherConfig* out) const;
  // Stores config; qErrMode while running, nothing changed.
  qErr setConfig(qEtherConfig config);
  // Copies the stored spec out; qErrNotFound when none is stored, qErrParam for a
  // missing out.
  qErr getLinkSpecifier(linkSpec* out) const;
  // Replaces the stored spec with a copy; qErrBusy while running, nothing changed.
  qErr setLinkSpecifier(linkSpec spec);
  // The stored name, owned by the Link.
  const char* getName() const;

  // ---- connection ----

  // Finds the device (serial 0: the first of that model; model 0: any) and connects.
  // qErrNotFound when discovery finds none; qErrConnection when a link id is already
  // held (also after discovery). When the result is qErrNotFound, qErrInitialization
  // or qErrConnection, the type is USB or QETHER and the config's fallback is
  // non-zero, the other of the two is tried once and its result returned.
  qErr discoverAndConnect(linkType type, uint32 serial, uint8 model);

  // Connects from the stored spec and waits up to about 2 s for the link to run. USB
  // with enabled 1 goes through a local sharing server (qLink_CreateServer), whose port
  // and interface are written back into the config; QETHER with enabled 1 is a client
  // link to the server at the link specifier's address and port. qErrConnection when a link id is
  // already held or the engine's creation failed; qErrConfiguration without a stored
  // spec or for QETHER with enabled 0; qErrMode for an unknown transport type; the
  // wait's result (waitForLink) otherwise. A creation that succeeded keeps its use
  // until disconnect, also when the wait fails.
  qErr connect();

  // Takes one more use of the engine link that router holds, from the linkSpec and
  // config copied into this Link beforehand. qErrInitialization when router holds no
  // link id; otherwise as connect. A refused spec leaves this Link holding no id.
  qErr connectThroughLinkModule(Link& router);

  // Gives back the held use, if any. Always 0.
  qErr disconnect();
  // Resets the held engine link, if any; its result is not reported. Always 0.
  qErr reset();
  // True while running.
  bool isConnected() const;
  // The engine status of the link id; kLinkStatusError when none is held.
  qLinkStatus getStatus() const;

  // Asks the device at the other end for its module address (cmdMAGIC) and waits up
  // to 1000 ms for the empty answer. *out = 0 first; qErrNotReady when not running or
  // no answer; qErrParam for a missing out.
  qErr getModuleAddress(uint8* out);

  // Turns the engine's pooled sending on or off; qErrParam without a link id or for an
  // id the engine does not know.
  qErr enablePooledPackets(bool on);

  // ---- packet log ----

  // Records the link's traffic and has a logger thread append it to the file at path,
  // one text line per packet, after a "START" line. qErrConfiguration without a link
  // id; the engine's enable error (qLink_PacketDebug_Enable); qErrResource when the
  // logger cannot be made (a file that cannot be opened) or started: recording is then
  // left off. A later call after disablePacketLog appends to the same file.
  qErr enablePacketLog(const char* path);
  // Stops recording and the logger thread; ring, logger and file stay for a later
  // enable. qErrConfiguration without a link id; qErrParam when logging was never
  // enabled; else the logger stop's result.
  qErr disablePacketLog();

  // ---- traffic ----

  // Queues {address, [command, data[0..length-1]]}. qErrParam for length above 27 or
  // a missing data with length above 0. 0 once queued (a failed put is not reported).
  qErr sendPacket(uint8 address, uint8 command, uint8 length, const uint8* data);

  // Waits up to 1000 ms for the first received packet whose first *length data bytes
  // equal match (*length 0 takes any packet, at most 28), copies its data bytes to
  // out (room for 28) and its data length to *length. Other packets stay queued.
  // qErrParam for a missing length or out, a missing match with *length above 0 or
  // *length above 28; qErrTimeout when none comes.
  qErr receivePacket(uint8 address, const uint8* match, uint8* length, uint8* out);

  // Encodes request (ueiEncodeRequest, or the run of ueiEncodeBytesPacket for
  // ueiValueBytes) to request.module and queues it. The first failing put's result;
  // qErrResource when a packet cannot be made.
  qErr sendUEI(uei request);
  // A set with a subindex (ueiEncodeSubindexSet), one packet.
  qErr sendUEI(uei request, uint8 subindex);

  // Waits (ueiReplyTimeoutMs) for the first received packet that sUEIFilter takes for
  // the keys already in *reply, and decodes it there. Only address is checked (it
  // must be valid); the match keys are reply's. qErrParam for a missing reply;
  // qErrTimeout when none comes.
  qErr receiveUEI(uint8 address, uint8 command, uint8 option, uint8 index, uei* reply);
  // The same with the caller's filter, called with reply as its reference (it
  // decodes into reply itself).
  qErr receiveUEI(uint8 address, uint8 command, uint8 option, uint8 index, uei* reply,
                  qPacketFifoFilter filter);

  // Removes every queued packet that sUEIFilter takes for these four keys. 0 (or the
  // running and address checks' results).
  qErr dropMatchingUEIPackets(uint8 address, uint8 command, uint8 option, uint8 index);

  // The standard reply filter: ref is a uei*; takes the packet when ueiReplyMatches
  // and decodes it (ueiDecodeReply).
  static uint8 sUEIFilter(const qPacket* packet, const void* ref);

  // ---- streams ----

  // Subscribes (enable) or unsubscribes (module, command, option, index; 0xFF in a
  // field is every value) and tells the device with command 93. Subscribing stores
  // callback and ref (an empty callback only caches); unsubscribing removes every
  // matching subscription and cached value. qErrParam for an odd module;
  // qErrConnection without a link id; the send or wait error (qErrTimeout when no
  // acknowledgement comes); the device's error code. On failure the key's entries
  // are removed again.
  qErr registerStreamCallback(uint8 module, uint8 command, uint8 option, uint8 index, bool enable,
                              StreamCallback callback, void* ref);
  // registerStreamCallback with no callback.
  qErr enableStream(uint8 module, uint8 command, uint8 option, uint8 index, bool enable);
  // Asks the device whether it streams: 0 with *out set; the device's error code (an
  // error answer of code 0 is success and leaves *out alone); send and wait errors.
  qErr isLinkStreaming(uint8 module, uint8* out);

  // The cached value of exactly that key: 0 when fresh (the mark is then cleared),
  // qErrStreamStale with the value when read before, qErrNotFound when not cached.
  // qErrParam for a missing out.
  qErr getStreamValue(uint8 module, uint8 command, uint8 option, uint8 index, uint8 subindex, uint32* out);

  // The cached values matching the pattern, in key order. qErrConnection unless
  // running; qErrParam when entries or count is missing or capacity is 0; qErrSize
  // when more match than fit (the first capacity are written); *count the number
  // written.
  qErr getStreamStatus(uint8 module, uint8 command, uint8 option, uint8 index, uint8 subindex,
                       StreamStatusEntry* entries, size_t capacity, size_t* count);

  // The keys in the subscription map matching the pattern, ascending. lock false: the
  // caller holds the stream mutex (from inside the Link only).
  std::vector<uint64> filterActiveStreamKeys(uint8 module, uint8 command, uint8 option, uint8 index,
                                             uint8 subindex, bool lock);

  // The packet filter the Link adds to its engine link while it has subscriptions; ref
  // is the Link's private record. 1 (consumed) for a stream packet that matches one of
  // this Link's subscriptions or cached values; 0 for any other packet, which goes on
  // to the other Links' filters on that engine link (and is dropped by the engine when
  // no filter takes it).
  static uint8 linkStreamFilter(const qPacket* packet, void* ref);
  // True for a stream packet of a known type, with the type stored (type may be none).
  static bool getStreamPacketType(const qPacket* packet, STREAM_PACKET* type);
  // qUEI_isStreamPacket.
  static bool isStreamPacket(const qPacket* packet);
  // A complete single sample: trailer 0, type 1-3 or 5-7, the type's exact length.
  static bool isStreamSample(const qPacket* packet);
  // True for types 5, 6 and 7.
  static bool isSubindexType(STREAM_PACKET type);
  // Timestamp, value and subindex of a single sample (each output may be none).
  // qErrPacket for a packet that is not a stream packet or not a complete single
  // sample; qErrSize for a part of a multi-packet value.
  static qErr getStreamSample(const qPacket* packet, uint64* timestamp, uint32* value, uint8* subindex);
  // subindex << 32 | module << 24 | command << 16 | option << 8 | index.
  static uint64 createStreamKey(uint8 module, uint8 command, uint8 option, uint8 index, uint8 subindex);
  // The key's byte for element; 0 for an element above 4.
  static uint8 getStreamKeyElement(uint64 key, STREAM_KEY element);
  // High and low 32 bits of a timestamp (either pointer may be none).
  static void getTimestampParts(uint64 timestamp, uint32* high, uint32* low);

  // ---- store slots and factory data ----
  //
  // Raw exchanges with the module at address (not checked), replies matched by their
  // leading data bytes. Each first refuses a Link that is not running with
  // qErrConnection, then a missing pointer with qErrParam, before anything is sent.
  // A device's refusal comes back as its own code (qErrUnknown when it names none);
  // a missing reply is qErrTimeout, except for a slot's close; a request that cannot
  // be queued ends the operation with the queue's failure. Replies are waited for
  // 1000 ms each, a slot's open 3000 ms. Every slot opened is closed again, also
  // after a failure.

  // The capacity of store's slot in bytes, or the number of bytes it holds.
  // qErrUnknown for a malformed reply; the output is left alone on failure.
  qErr storeSlotCapacity(uint8 address, uint8 store, uint8 slot, size_t* capacity);
  qErr storeSlotSize(uint8 address, uint8 store, uint8 slot, size_t* size);

  // Writes length bytes into the slot, 25 a packet, each acknowledgement's sum
  // checked (qErrIO when it differs). qErrMedia when the slot does not open (nothing
  // else sent); the first write's failure; else the close's result.
  qErr loadStoreSlot(uint8 address, uint8 store, uint8 slot, const uint8* data, size_t length);

  // Reads the slot's contents into buffer, at most capacity bytes; *received the
  // number written (also on failure). The size query's failure; qErrMedia when the
  // slot does not open; qErrTimeout or qErrIO when the reading is cut short; the
  // close's failure; qErrOverrun when the slot held more than capacity; else 0.
  qErr unloadStoreSlot(uint8 address, uint8 store, uint8 slot, uint8* buffer, size_t capacity,
                       size_t* received);

  // Reads factory-data bank (0 to 15) into buffer and confirms the count to the
  // device; *received the number written (also on failure). qErrParam for a bank
  // above 15; qErrOverrun when the bank does not fit with a byte to spare (a bank as
  // long as the buffer overruns it too) or holds more than 65535 bytes; the device's
  // code; else the confirmation's result.
  qErr getFactoryData(uint8 address, uint8 bank, uint8* buffer, size_t capacity, size_t* received);

  // Writes length bytes into factory-data bank (0 to 15), 26 a packet, then their
  // number. qErrParam for a bank above 15; qErrSize for more than 65535 bytes
  // (nothing sent) or a malformed acknowledgement; the device's code; else the
  // length step's result.
  qErr setFactoryData(uint8 address, uint8 bank, const uint8* data, size_t length);

  class impl;  // the private record

 private:
  impl* p;  // owned
};

}  // namespace Quendrix::Vexilonix

#endif
