// A small program on the device library (and so on the real libusb) for the virtual-bus
// tests: it lists the family's USB devices, then opens the one named on the command line,
// sends it a sync request and prints the device's answer. With a second argument it then
// sends a second sync and keeps reading until the device fails (at most 20 reads of up to 1 s each) and
// prints how the reads ended.
#include <cstdio>
#include <cstdlib>

#include "qDiscovery.h"
#include "qStream.h"

namespace {

bool sPrint(const linkSpec* candidate, bool* counted, void*) {
  std::printf("device %08X\n", static_cast<unsigned>(candidate->serialNumber));
  *counted = true;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qDiscovery_EnumerateModules(USB, sPrint, nullptr, 0);
  if (argc < 2) return 0;
  qStream* stream = nullptr;
  qErr e = qStream_CreateUSB(static_cast<uint32>(std::strtoul(argv[1], nullptr, 16)), &stream);
  std::printf("open %d\n", static_cast<int>(e));
  if (e != qErrNone) return 1;
  const uint8 sync[] = {0xAD, 0};
  e = qStream_Write(stream, sync, sizeof sync);
  std::printf("write %d\n", static_cast<int>(e));
  uint8 answer[2] = {};
  for (int tries = 0; tries < 5 && e == qErrNone; ++tries) {
    e = qStream_Read(stream, answer, sizeof answer);
    if (e == qErrNotReady)
      e = qErrNone;
    else
      break;
  }
  std::printf("answer %d %02X %02X\n", static_cast<int>(e), answer[0], answer[1]);
  // The second sync tells the device that the answer arrived.
  if (argc > 2 && e == qErrNone) e = qStream_Write(stream, sync, sizeof sync);
  for (int reads = 0; argc > 2 && e == qErrNone && reads < 20; ++reads) {
    e = qStream_Read(stream, answer, 1);
    if (e == qErrNotReady) e = qErrNone;
  }
  if (argc > 2) std::printf("ended %d\n", static_cast<int>(e));
  qStream_Destroy(&stream);
  return 0;
}
