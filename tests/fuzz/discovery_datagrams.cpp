// Discovery answers as the enumerations take them: TCP/IP replies of any length, USB
// serial-number strings, and 128-byte records from sharing servers offered to a
// callback and copied as a caller keeps them.
#include <cstring>

#include "FuzzInput.h"
#include "qDiscovery.h"
#include "qDiscoveryInternal.h"

namespace {

bool _count(const linkSpec* candidate, bool* counted, void* ref) {
  FUZZ_CHECK(candidate->serialNumber != 0);
  *counted = true;
  return ++*static_cast<int*>(ref) < 3;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint32_t source = in.Word();
  // A datagram of up to 64 bytes in its own buffer, so that a read past it is seen.
  const std::vector<uint8_t> reply = in.Bytes(in.Byte() % 65);
  const linkSpec tcpip = qDiscovery_TCPIPCandidate(reply.data(), reply.size(), source);
  FUZZ_CHECK(tcpip.type == TCPIP && tcpip.ipAddress == source);

  const std::vector<uint8_t> text = in.Bytes(in.Byte() % 40);
  std::vector<char> serial(text.begin(), text.end());
  const int length = static_cast<int>(serial.size()) - (in.Byte() & 1 ? 1 : 0);
  const qUSBSerial usb = qDiscovery_ParseUSBSerial(serial.data(), length);
  if (usb.valid) {
    FUZZ_CHECK(usb.serial != 0);
    linkSpec candidate = qDiscovery_USBCandidate(usb.serial, 0x1234);
    FUZZ_CHECK(candidate.serialNumber == usb.serial);
  }

  // The sharing servers' records, taken whole as they arrive.
  int offered = 0;
  uint8 tally = 0;
  while (in.Left() >= sizeof(linkSpec)) {
    const std::vector<uint8_t> record = in.Bytes(sizeof(linkSpec));
    linkSpec spec;
    std::memcpy(&spec, record.data(), sizeof spec);
    qDiscovery_Offer(_count, spec, &offered, tally);
    linkSpec* copy = qLinkSpec_Copy(spec);
    FUZZ_CHECK(copy != nullptr && std::memcmp(copy, &spec, sizeof spec) == 0);
    qLinkSpec_Destroy(&copy);
  }
  return 0;
}
