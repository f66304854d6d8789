#include "Link.h"

#include <bit>

namespace Quendrix::Vexilonix {

namespace {

// 127.0.0.1 as it lies in memory in network byte order.
constexpr uint32 kLoopbackInterface =
    std::endian::native == std::endian::little ? 0x0100007Fu : 0x7F000001u;

}  // namespace

qEtherConfig::qEtherConfig()
    : enabled(1), fallback(1), localOnly(1), port(0), networkInterface(kLoopbackInterface) {}

class Link::impl {};

UEIWirePacket ueiEncodeRequest(const uei&) { return UEIWirePacket{}; }
UEIWirePacket ueiEncodeSubindexSet(const uei&, uint8) { return UEIWirePacket{}; }
uint64 ueiBytesPacketCount(uint64) { return 1; }
UEIWirePacket ueiEncodeBytesPacket(const uei&, uint64) { return UEIWirePacket{}; }
uint8 ueiBytesTrailer(bool more, uint8 sequence) {
  return static_cast<uint8>((more ? 0x80 : 0) | (sequence & 0x7F));
}
bool ueiReplyMatches(const qPacket*, const uei&) { return false; }
void ueiDecodeReply(const qPacket*, uei*) {}
uint64 ueiReplyTimeoutMs(const uei&) { return kLinkReplyTimeoutMs; }

Link::Link(const char*) : p(new impl) {}
Link::Link(linkSpec, const char*) : p(new impl) {}
Link::~Link() { delete p; }
qErr Link::getConfig(qEtherConfig*) const { return qErrUnimplemented; }
qErr Link::setConfig(qEtherConfig) { return qErrUnimplemented; }
qErr Link::getLinkSpecifier(linkSpec*) const { return qErrUnimplemented; }
qErr Link::setLinkSpecifier(linkSpec) { return qErrUnimplemented; }
const char* Link::getName() const { return ""; }
qErr Link::discoverAndConnect(linkType, uint32, uint8) { return qErrUnimplemented; }
qErr Link::connect() { return qErrUnimplemented; }
qErr Link::connectThroughLinkModule(Link&) { return qErrUnimplemented; }
qErr Link::disconnect() { return qErrNone; }
qErr Link::reset() { return qErrNone; }
bool Link::isConnected() const { return false; }
qLinkStatus Link::getStatus() const { return kLinkStatusError; }
qErr Link::getModuleAddress(uint8*) { return qErrUnimplemented; }
qErr Link::enablePooledPackets(bool) { return qErrUnimplemented; }
qErr Link::sendPacket(uint8, uint8, uint8, const uint8*) { return qErrUnimplemented; }
qErr Link::receivePacket(uint8, const uint8*, uint8*, uint8*) { return qErrUnimplemented; }
qErr Link::sendUEI(uei) { return qErrUnimplemented; }
qErr Link::sendUEI(uei, uint8) { return qErrUnimplemented; }
qErr Link::receiveUEI(uint8, uint8, uint8, uint8, uei*) { return qErrUnimplemented; }
qErr Link::receiveUEI(uint8, uint8, uint8, uint8, uei*, qPacketFifoFilter) {
  return qErrUnimplemented;
}
qErr Link::dropMatchingUEIPackets(uint8, uint8, uint8, uint8) { return qErrUnimplemented; }
uint8 Link::sUEIFilter(const qPacket*, const void*) { return 0; }
qErr Link::registerStreamCallback(uint8, uint8, uint8, uint8, bool, StreamCallback, void*) {
  return qErrUnimplemented;
}
qErr Link::enableStream(uint8, uint8, uint8, uint8, bool) { return qErrUnimplemented; }
qErr Link::isLinkStreaming(uint8, uint8*) { return qErrUnimplemented; }
qErr Link::getStreamValue(uint8, uint8, uint8, uint8, uint8, uint32*) {
  return qErrUnimplemented;
}
qErr Link::getStreamStatus(uint8, uint8, uint8, uint8, uint8, StreamStatusEntry*, size_t,
                           size_t*) {
  return qErrUnimplemented;
}
std::vector<uint64> Link::filterActiveStreamKeys(uint8, uint8, uint8, uint8, uint8, bool) {
  return {};
}
uint8 Link::linkStreamFilter(const qPacket*, void*) { return 0; }
bool Link::getStreamPacketType(const qPacket*, STREAM_PACKET*) { return false; }
bool Link::isStreamPacket(const qPacket* packet) { return qUEI_isStreamPacket(packet); }
bool Link::isStreamSample(const qPacket*) { return false; }
bool Link::isSubindexType(STREAM_PACKET type) { return type >= 5 && type <= 7; }
qErr Link::getStreamSample(const qPacket*, uint64*, uint32*, uint8*) {
  return qErrUnimplemented;
}
uint64 Link::createStreamKey(uint8 module, uint8 command, uint8 option, uint8 index,
                             uint8 subindex) {
  return (uint64{subindex} << 32) | (uint64{module} << 24) | (uint64{command} << 16) |
         (uint64{option} << 8) | uint64{index};
}
uint8 Link::getStreamKeyElement(uint64, STREAM_KEY) { return 0; }
void Link::getTimestampParts(uint64, uint32*, uint32*) {}

}  // namespace Quendrix::Vexilonix
