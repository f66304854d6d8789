// VRAX image files as the tool reads them: the header check of a downloaded image, then
// the file loaded from disk, its descriptor read, the firmware descrambled with a chip
// fingerprint, serial and vector checksum patched, and the patterns searched.
#include <zlib.h>

#include <cstring>

#include "FuzzInput.h"
#include "VraxFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first 22 bytes steer the calls; the rest is the file, or with bit 0 of the
  // last steering byte set, the payload that the target wraps into a file as the
  // release tooling does (so that mutations reach the block grammar past zlib).
  FuzzInput in(data, size);
  const uint32_t key[4] = {in.Word(), in.Word(), in.Word(), in.Word()};
  const uint32_t serial = in.Word();
  const uint8_t patternLength = in.Byte() % 8;
  const bool wrap = in.Byte() & 1;
  std::vector<uint8_t> file = in.Rest();
  if (wrap) {
    const std::vector<uint8_t> payload = file;
    uLongf length = compressBound(payload.size());
    file = {'v', 'r', 'a', 'x', 0x01, 0x01};
    file.resize(6 + length);
    if (compress2(file.data() + 6, &length, payload.data(), payload.size(), Z_BEST_SPEED) != Z_OK)
      std::abort();
    file.resize(6 + length);
  }

  const bool image = VraxFile::VerifyImage(file.data(), file.size());
  MemoryFile disk(file.data(), file.size());
  if (!VraxFile::VerifyFile(disk.Path())) {
    FUZZ_CHECK(!image);
    return 0;
  }
  VraxFile vrax;
  vrax.path = disk.Path();
  const bool loaded = vrax.Load();
  FUZZ_CHECK(loaded == image);
  if (!loaded) {
    FUZZ_CHECK(vrax.blocks.empty());
    return 0;
  }
  for (const VraxBlock& b : vrax.blocks) {
    // Every record lies inside the payload it points into.
    FUZZ_CHECK(b.data >= vrax.data.get());
    FUZZ_CHECK(b.data + b.length <= vrax.data.get() + vrax.dataSize);
  }
  vrax.FindSerialNumberOffsets();
  const std::string version = vrax.GetVersion();
  vrax.ValidateModel(version.c_str());
  vrax.ValidateSerialNumber(vrax.GetSerialNumber());
  vrax.GetBuild();
  vrax.DecodeFirmwareBlocks(key);
  vrax.ReplaceSerialNumber(serial);
  vrax.ReplaceVectorChecksum();
  // A pattern taken from the payload itself, so that a search can succeed.
  if (vrax.dataSize >= patternLength) vrax.ValidateData(vrax.data.get(), patternLength);
  vrax.FindBlocks(VraxFile::BLOCK_LOADER);
  vrax.FindBlocks(VraxFile::BLOCK_ENTRY_ADDRESS);

  // A moved image keeps its blocks.
  VraxFile moved(std::move(vrax));
  moved.FindBlocks(VraxFile::BLOCK_FIRMWARE);
  return 0;
}
