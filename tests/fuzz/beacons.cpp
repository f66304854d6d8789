// Sharing servers' answers as a discovery takes them: beacon contents and loopback
// multicast replies of any length, in local mode or not, judged one after another
// against what the discovery has already taken. Compared with a plain model of the
// rule: exactly one 128-byte record, a serial number not yet taken, and in local mode
// the loopback address or the beacon's own.
#include <cstring>
#include <set>

#include "FuzzInput.h"
#include "qDiscoveryInternal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t steer = in.Byte();
  const bool localMode = steer & 1;
  const uint32_t ownAddress = steer & 2 ? in.Word() : 0;
  const uint8_t loopbackBytes[4] = {127, 0, 0, 1};
  uint32_t loopback = 0;
  std::memcpy(&loopback, loopbackBytes, sizeof loopback);

  qDiscoveryTaken taken;
  std::set<uint32_t> serials;
  while (in.Left() > 0) {
    // A length byte: up to 255 bytes, 128 and 129 (a record and one byte more) often.
    const uint8_t pick = in.Byte();
    const size_t length = pick < 0x40 ? sizeof(linkSpec) : pick < 0x48 ? sizeof(linkSpec) + 1 : pick;
    // The content in a buffer of its own size, so that a read past it is seen.
    const std::vector<uint8_t> content = in.Bytes(length);
    const qServerAnswer judged =
        qDiscovery_JudgeServerAnswer(content.data(), content.size(), localMode, ownAddress, taken);

    bool expected = content.size() == sizeof(linkSpec);
    linkSpec spec{};
    if (expected) {
      std::memcpy(&spec, content.data(), sizeof spec);
      const uint32_t serial = spec.serialNumber, address = spec.ipAddress;
      expected = serials.count(serial) == 0 && (!localMode || address == loopback || address == ownAddress);
    }
    FUZZ_CHECK(judged.taken == expected);
    if (!judged.taken) {
      const linkSpec zero{};
      FUZZ_CHECK(std::memcmp(&judged.spec, &zero, sizeof zero) == 0);
      continue;
    }
    FUZZ_CHECK(std::memcmp(&judged.spec, content.data(), sizeof(linkSpec)) == 0);
    // What the discovery takes it remembers, as the enumerations do; a second answer
    // from the same server is then refused.
    taken.remember(judged.spec);
    const uint32_t serial = judged.spec.serialNumber;  // the record is packed
    serials.insert(serial);
    FUZZ_CHECK(!taken.isNew(judged.spec));
  }
  return 0;
}
