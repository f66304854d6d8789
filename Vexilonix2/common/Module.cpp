/*
 * Forwards connection work, settings and raw queries to one owned Link, checking first that the
 * Link is there. Connecting by discovery, from a spec or again ends in _autoNetwork, which may
 * replace moduleAddress; going through a router keeps the caller's address and turns that step
 * off. The raw queries read moduleAddress at the moment of sending, so a changed address redirects
 * the next request. They share sQuery for the exchange, and each then checks the reply's length
 * itself before it takes an answer from it.
 */
#include "Module.h"

#include <cstdio>
#include <cstring>

#include "qDebugging.h"
#include "qTime.h"

namespace Quendrix::Vexilonix {

namespace {

// A sleep follows each failed try, so four failures add 4 * 5 = 20 ms to whatever the address
// requests themselves take.
constexpr int kAddressTries = 4;
constexpr uint64 kAddressRetryMs = 5;
constexpr uint32 kDebugAutoNetwork = 0x40;

constexpr uint8 kQueryCommand = 0x49;
constexpr uint8 kQueryBuild = 0xFF;
constexpr uint8 kQueryHasUEI = 0x01;
constexpr uint8 kQueryClassQuantity = 0x04;
constexpr uint8 kQuerySubClassQuantity = 0x05;
constexpr uint8 kQueryEntityGroup = 0x06;
constexpr uint8 kEchoCommand = 0x17;
// With the command byte in front, the longest echo request is 28 bytes, and its reply must be 28
// bytes too.
constexpr uint8 kMaxEcho = 27;

// hasUEI takes no access flag (any UEI), get access or set access, and nothing else.
bool sValidAccessFlags(uint8 flags) {
  // The low six bits must be clear, which leaves 0, 0x40, 0x80 and 0xC0. The next line refuses
  // 0xC0, which asks for both accesses at once. 0x41 already fails here.
  if (flags & 0x3F) return false;
  return (flags & 0xC0) != 0xC0;
}

// length and data count only when result is qErrNone; after a failed send they are still zero.
struct Reply {
  qErr result;
  uint8 length;
  uint8 data[qPACKET_MAX_DATA];
};

// One raw query: the request to the module's address and the first reply whose
// leading matchLength data bytes equal the request's.
Reply sQuery(Link* link, uint8 address, const uint8* request, uint8 length, uint8 matchLength) {
  // length includes the command byte, so it must be at least 1. sendPacket takes the command apart
  // from the data: getBuild's two bytes go out as command 0x49 with one data byte, 0xFF. In the
  // reply the command is back at data[0], so request and reply can be compared from index 0.
  Reply r{};
  r.result = link->sendPacket(address, request[0], static_cast<uint8>(length - 1), request + 1);
  if (r.result != qErrNone) return r;
  // The same field carries two meanings: it goes in as the number of bytes to match, and callers
  // read it afterwards as the reply's length.
  r.length = matchLength;
  r.result = link->receivePacket(address, request, &r.length, r.data);
  return r;
}

}  // namespace

Module::Module(uint8 address, uint8 model) : Module(address, true, model) {}

Module::Module(uint8 address, bool networking, uint8 model)
    : link(new Link("Link")), moduleAddress(address), networkingMode(networking), modelFilter(model) {}

Module::~Module() {
  delete link;
  link = nullptr;
}

// ---- connection ----------------------------------------------------------------------

qErr Module::connect(linkType type, uint32 serial) {
  // Discovery would take 0 as a wildcard, so it is refused here to keep this call tied to one
  // particular device.
  if (serial == 0) return qErrParam;
  return discoverAndConnect(type, serial);
}

qErr Module::discoverAndConnect(linkType type, uint32 serial) {
  if (!link) return qErrInitialization;
  qErr e = link->discoverAndConnect(type, serial, modelFilter);
  if (e != qErrNone) return e;
  return _autoNetwork();
}

qErr Module::connectFromSpec(linkSpec spec) {
  if (!link) return qErrInitialization;
  if (link->isConnected()) return qErrBusy;
  qErr e = link->setLinkSpecifier(spec);
  if (e != qErrNone) return e;
  e = link->connect();
  if (e != qErrNone) return e;
  return _autoNetwork();
}

qErr Module::reconnect() {
  if (!link) return qErrInitialization;
  qErr e = link->connect();
  if (e != qErrNone) return e;
  return _autoNetwork();
}

qErr Module::connectThroughLinkModule(Module* router) {
  if (!link) return qErrInitialization;
  // This test comes before router is looked at, so a connected module returns success even for a
  // null router and keeps its networking mode.
  if (link->isConnected()) return qErrNone;
  if (!router || !router->link) return qErrInitialization;
  linkSpec spec;
  if (router->link->getLinkSpecifier(&spec) != qErrNone) return qErrNotFound;
  // The router's settings are copied while the own Link is still unconnected, because setConfig is
  // refused on a connected one.
  qEtherConfig config;
  qErr e = router->link->getConfig(&config);
  if (e == qErrNone) e = link->setConfig(config);
  if (e != qErrNone) return e;
  // Only the local copy of the spec is redirected; the router's stored one stays as it is. With
  // any other value of enabled the spec is used just as the router holds it.
  if (config.enabled == 1) {
    // The router's USB link is shared through its sharing server: go there too.
    spec.type = QETHER;
    spec.ipAddress = config.networkInterface;
    spec.port = config.port;
  }
  e = link->setLinkSpecifier(spec);
  if (e != qErrNone) return e;
  e = link->connectThroughLinkModule(*router->link);
  if (e != qErrNone) return e;
  // The address request would reach the router, not the device behind it.
  networkingMode = false;
  return qErrNone;
}

qErr Module::disconnect() {
  if (!link) return qErrInitialization;
  link->disconnect();
  return qErrNone;
}

bool Module::isConnected() { return link && link->isConnected(); }

qLinkStatus Module::getStatus() { return link ? link->getStatus() : kLinkStatusError; }

qErr Module::_autoNetwork() {
  // Callers return this result as their own, so having nothing to adopt must count as success.
  if (!networkingMode || !link) return qErrNone;
  uint8 address = 0;
  qErr e = qErrNotReady;
  int tries = 0;
  while (tries < kAddressTries) {
    ++tries;
    e = link->getModuleAddress(&address);
    if (e == qErrNone) break;
    qTime_MSSleep(kAddressRetryMs);
    if (e != qErrNotReady) break;
  }
  // A different error on an early try leaves the loop with tries below four and prints nothing.
  // Success on the fourth try is silent too, because e is tested first.
  if (e != qErrNone && tries == kAddressTries && qDebugging_On(kDebugAutoNetwork))
    printf("BOO! Failed to autoNetwork\n");
  // An answer of 0 is ignored but still reported as success, so qErrNone does not prove that the
  // address changed.
  if (e == qErrNone && address != 0 && address != moduleAddress) moduleAddress = address;
  return e;
}

// ---- settings -------------------------------------------------------------------------

Link* Module::getLink() const { return link; }

uint8 Module::getModuleAddress() const { return moduleAddress; }

void Module::setModuleAddress(uint8 address) { moduleAddress = address; }

void Module::setNetworkingMode(bool on) { networkingMode = on; }

qErr Module::setConfig(qEtherConfig config) {
  if (!link) return qErrNotReady;
  return link->setConfig(config);
}

qErr Module::getConfig(qEtherConfig* out) {
  if (!link) return qErrNotReady;
  if (!out) return qErrParam;
  return link->getConfig(out);
}

qErr Module::getLinkSpecifier(linkSpec* out) {
  if (!link) return qErrNotReady;
  return link->getLinkSpecifier(out);
}

qErr Module::enablePacketLog(const char* name) {
  return link != nullptr ? link->enablePacketLog(name) : qErrConfiguration;
}

qErr Module::disablePacketLog() { return link != nullptr ? link->disablePacketLog() : qErrConfiguration; }

// ---- raw queries ------------------------------------------------------------------------

qErr Module::getBuild(uint32* out) {
  if (!out) return qErrParam;
  if (!link) return qErrInitialization;
  if (!link->isConnected()) return qErrConnection;
  const uint8 request[] = {kQueryCommand, kQueryBuild};
  // Both request bytes must match, so replies to other 0x49 queries are passed over while waiting.
  Reply r = sQuery(link, moduleAddress, request, sizeof request, 2);
  if (r.result != qErrNone) return r.result;
  // Two echoed bytes and a four-byte number make 6; the number starts at index 2.
  if (r.length != 6) return qErrSize;
  *out = qUEI_RetrieveInt(r.data + 2);
  return qErrNone;
}

qErr Module::hasUEI(uint8 command, uint8 option, uint8 index, uint8 flags) {
  if (!sValidAccessFlags(flags)) return qErrParam;
  if (!link || !link->isConnected()) return qErrConnection;
  const uint8 request[] = {kQueryCommand, kQueryHasUEI, command, option, index, flags};
  Reply r = sQuery(link, moduleAddress, request, sizeof request, 1);
  if (r.result != qErrNone) return r.result;
  // The reply repeats the first five request bytes, and the answer stands at index 5, where the
  // request had flags. That is why only five of the six bytes are compared.
  if (r.length != 6 || memcmp(r.data, request, 5) != 0) return qErrUnknown;
  return static_cast<qErr>(r.data[5]);
}

// The expected size follows from the request: classQuantity sends 3 bytes, so its reply must have
// 4 with the count at index 3, while the two four-byte queries expect 5 with the answer at index
// 4. Clearing *out before the connection check means that a failed query reads as 0.
qErr Module::countQuery(const uint8* request, uint8 length, uint8* out) {
  if (!out) return qErrParam;
  *out = 0;
  if (!link || !link->isConnected()) return qErrConnection;
  Reply r = sQuery(link, moduleAddress, request, length, 1);
  if (r.result != qErrNone) return r.result;
  // The request's bytes come back, followed by the answer.
  if (r.length != length + 1 || memcmp(r.data, request, length) != 0) return qErrUnknown;
  *out = r.data[length];
  return qErrNone;
}

qErr Module::classQuantity(uint8 entityClass, uint8* out) {
  const uint8 request[] = {kQueryCommand, kQueryClassQuantity, entityClass};
  return countQuery(request, sizeof request, out);
}

qErr Module::subClassQuantity(uint8 entityClass, uint8 subClass, uint8* out) {
  const uint8 request[] = {kQueryCommand, kQuerySubClassQuantity, entityClass, subClass};
  return countQuery(request, sizeof request, out);
}

qErr Module::entityGroup(uint8 entityClass, uint8 index, uint8* out) {
  const uint8 request[] = {kQueryCommand, kQueryEntityGroup, entityClass, index};
  return countQuery(request, sizeof request, out);
}

qErr Module::debug(const uint8* data, uint8 length) {
  if (!link || !link->isConnected()) return qErrConnection;
  // Length 0 is allowed even with null data; the request is then the command byte alone, and one
  // byte must come back.
  if (length > kMaxEcho || (length > 0 && !data)) return qErrParam;
  uint8 request[1 + kMaxEcho] = {kEchoCommand};
  if (length > 0) memcpy(request + 1, data, length);
  // Matching only the command byte lets an altered echo through to the comparison below, which
  // reports it as qErrIO. Matching all the bytes would turn it into a timeout.
  Reply r = sQuery(link, moduleAddress, request, static_cast<uint8>(length + 1), 1);
  if (r.result != qErrNone) return r.result;
  if (r.length != length + 1 || memcmp(r.data, request, length + 1u) != 0) return qErrIO;
  return qErrNone;
}

}  // namespace Quendrix::Vexilonix
