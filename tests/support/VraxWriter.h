// Builds VRAX image files for tests: blocks are added in order, the payload is the
// block count, the blocks and a checksum, compressed with zlib's compress behind the
// "vrax" header. Every field can be bent to make a malformed image on purpose.
#ifndef VRAXWRITER_H
#define VRAXWRITER_H

#include <optional>
#include <string>
#include <vector>

#include "qTypes.h"

namespace vxtest {

using Bytes = std::vector<uint8>;

class VraxWriter {
 public:
  // Loader and firmware blocks: the load address (big-endian) followed by the image.
  VraxWriter& Loader(uint32 address, const Bytes& image, uint8 flags = 0);
  VraxWriter& Firmware(uint32 address, const Bytes& image, uint8 flags = 0);
  // Device addresses of the serial-number word and of the descriptor text.
  VraxWriter& Offsets(uint32 serialAddress, uint32 descriptorAddress);
  // A 64-byte descriptor with each text left-aligned in its space-padded field.
  VraxWriter& Descriptor(const std::string& build, const std::string& version, const std::string& serial,
                         const std::string& model);
  VraxWriter& EntryAddress(uint32 address);
  // Any block: tag = type | flags << 5, payload as given.
  VraxWriter& Block(uint8 type, const Bytes& payload, uint8 flags = 0);
  // Overrides the block count written at the start (default: the real count).
  VraxWriter& Count(uint32 n);
  VraxWriter& Checksum(uint32 checksum);

  // The uncompressed payload.
  Bytes Payload() const;
  // The whole file: header and the compressed payload.
  Bytes File() const { return Wrap(Payload()); }
  // Writes File() to path.
  void Write(const std::string& path) const { WriteBytes(path, File()); }

  // Header ("vrax" or another magic, version) followed by the compressed payload.
  static Bytes Wrap(const Bytes& payload, uint16 version = 0x0101, const std::string& magic = "vrax");
  static Bytes Compress(const Bytes& payload);
  // A file whose payload is prefix followed by count copies of fill, compressed in
  // pieces so that a payload of any size never sits in memory whole.
  static Bytes WrapFilled(const Bytes& prefix, uint8 fill, size_t count);
  static void WriteBytes(const std::string& path, const Bytes& bytes);
  static Bytes ReadBytes(const std::string& path);
  static void PutInt(Bytes& out, uint32 v);

 private:
  Bytes body;
  uint32 blocks = 0;
  std::optional<uint32> count;
  uint32 checksum = 0x12345678;
};

}  // namespace vxtest

#endif
