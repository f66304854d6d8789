#include "qDiscovery.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "qDiscoveryInternal.h"

namespace {

uint32 sLittleEndian(const uint8* bytes, size_t count) {
  uint32 value = 0;
  // Starts at the last byte, so 0x34, 0x12 gives 0x1234 whatever the host's byte order.
  for (size_t i = count; i-- > 0;) value = (value << 8) | bytes[i];
  return value;
}

int sHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

struct Lookup {
  linkSpec* result;
  bool any;  // true: the first non-zero serial number; false: result->serialNumber
};

bool sTake(const linkSpec* candidate, bool* counted, void* ref) {
  auto* lookup = static_cast<Lookup*>(ref);
  bool wanted =
      lookup->any ? candidate->serialNumber != 0 : candidate->serialNumber == lookup->result->serialNumber;
  if (!wanted) return true;
  // The candidate is valid only during this call, so the whole record is copied. That also
  // overwrites the serial number being matched, which is why the enumeration must stop here.
  std::memcpy(lookup->result, candidate, sizeof(linkSpec));
  *counted = true;
  return false;
}

linkSpec* sFind(linkType type, uint32 serialNumber, uint32 networkInterface, bool any) {
  linkSpec* result = qLinkSpec_Create(type);
  if (result == nullptr) return nullptr;
  result->serialNumber = serialNumber;
  Lookup lookup{result, any};
  // sTake counts only a match, so zero means the record holds nothing but the request. Destroying
  // it also sets result to NULL, which becomes the return value.
  if (qDiscovery_EnumerateModules(type, sTake, &lookup, networkInterface) == 0) qLinkSpec_Destroy(&result);
  return result;
}

}  // namespace

linkSpec* qLinkSpec_Create(linkType type) {
  auto* spec = static_cast<linkSpec*>(std::calloc(1, sizeof(linkSpec)));
  if (spec != nullptr) spec->type = type;
  return spec;
}

linkSpec* qLinkSpec_Copy(linkSpec spec) {
  auto* copy = static_cast<linkSpec*>(std::malloc(sizeof(linkSpec)));
  if (copy != nullptr) std::memcpy(copy, &spec, sizeof(linkSpec));
  return copy;
}

qErr qLinkSpec_Destroy(linkSpec** spec) {
  if (spec == nullptr || *spec == nullptr) return qErrParam;
  std::free(*spec);
  *spec = nullptr;
  return qErrNone;
}

linkSpec* qDiscovery_FindModule(linkType type, uint32 serialNumber, uint32 networkInterface) {
  return sFind(type, serialNumber, networkInterface, false);
}

linkSpec* qDiscovery_FindFirstModule(linkType type, uint32 networkInterface) {
  return sFind(type, 0, networkInterface, true);
}

std::array<uint8, kTCPIPRequestSize> qDiscovery_TCPIPRequest() {
  std::array<uint8, kTCPIPRequestSize> request{};
  request[0] = 1;
  return request;
}

linkSpec qDiscovery_TCPIPCandidate(const uint8* reply, size_t length, uint32 sourceAddress) {
  // Bytes the reply does not cover read as zero, the model as unknown.
  uint8 image[kTCPIPReplySize] = {};
  image[12] = 0xFF;
  if (reply != nullptr) std::memcpy(image, reply, length < sizeof image ? length : sizeof image);
  linkSpec spec{};
  spec.type = TCPIP;
  spec.module = image[1];
  spec.router = image[1];
  spec.port = sLittleEndian(image + 2, 2);
  spec.serialNumber = sLittleEndian(image + 4, 4);
  spec.routerSerialNumber = spec.serialNumber;
  spec.model = image[12];
  spec.ipAddress = sourceAddress;
  return spec;
}

qUSBSerial qDiscovery_ParseUSBSerial(const char* text, int length) {
  // A negative length, the USB library's error, fails this test too, so text is read only when it
  // has all eight characters.
  if (text == nullptr || length != static_cast<int>(kUSBSerialLength)) return {false, 0};
  uint32 serial = 0;
  for (size_t i = 0; i < kUSBSerialLength; ++i) {
    int digit = sHexDigit(text[i]);
    if (digit < 0) return {false, 0};
    // Eight digits of four bits fill the 32 bits exactly; "0000001F" gives 31.
    serial = (serial << 4) | static_cast<uint32>(digit);
  }
  return {serial != 0, serial};
}

linkSpec qDiscovery_USBCandidate(uint32 serial, uint16 productId) {
  linkSpec spec{};
  spec.type = USB;
  spec.serialNumber = serial;
  spec.usbId = serial;
  // Only the low byte counts: 0x0113 gives model 19.
  spec.model = productId & 0xFF;
  return spec;
}

bool qDiscovery_Offer(qDiscoveryCallback callback, const linkSpec& candidate, void* ref, uint8& tally) {
  if (candidate.serialNumber == 0) return true;
  bool counted = false;
  bool goOn = callback(&candidate, &counted, ref);
  // Counting and stopping are independent: sTake does both at once, so the tally is updated even
  // when goOn is false.
  if (counted) ++tally;
  return goOn;
}

bool qDiscoveryTaken::isNew(const linkSpec& spec) const {
  for (const linkSpec& s : specs_)
    if (s.serialNumber == spec.serialNumber) return false;
  return true;
}

void qDiscoveryTaken::remember(const linkSpec& spec) { specs_.push_back(spec); }

qServerAnswer qDiscovery_JudgeServerAnswer(const uint8* content, size_t size, bool localMode,
                                           uint32 ownAddress, const qDiscoveryTaken& taken) {
  qServerAnswer answer{{}, false};
  if (content == nullptr || size != sizeof(linkSpec)) return answer;
  linkSpec spec;
  std::memcpy(&spec, content, sizeof spec);
  // 127.0.0.1 as it stands in memory in network byte order, whatever the host's order.
  const uint8 loopbackBytes[4] = {127, 0, 0, 1};
  uint32 loopback = 0;
  std::memcpy(&loopback, loopbackBytes, sizeof loopback);
  if (!taken.isNew(spec)) return answer;
  if (localMode && spec.ipAddress != loopback && spec.ipAddress != ownAddress) return answer;
  answer.taken = true;
  answer.spec = spec;
  return answer;
}
