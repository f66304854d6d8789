/*
 * Builds VRAX files in memory for tests. The block methods append to body and count the blocks;
 * Payload puts the count before them and the checksum after them, and Wrap compresses the result
 * behind the magic and version. Arguments are not checked for consistency, so malformed files can
 * be made as easily as good ones. WrapFilled compresses piece by piece, so a huge payload never
 * has to exist uncompressed.
 */
#include "VraxWriter.h"

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace vxtest {

// Most significant byte first: 0x12345678 is written as 12 34 56 78.
void VraxWriter::PutInt(Bytes& out, uint32 v) {
  const uint8 bytes[4] = {uint8(v >> 24), uint8(v >> 16), uint8(v >> 8), uint8(v)};
  out.insert(out.end(), bytes, bytes + 4);
}

VraxWriter& VraxWriter::Block(uint8 type, const Bytes& payload, uint8 flags) {
  // The type takes the low five bits and the flags the upper three: type 1 with flags 2 gives
  // 0x41. The length that follows leaves out this five-byte header.
  body.push_back(uint8((type & 0x1F) | (flags << 5)));
  PutInt(body, uint32(payload.size()));
  body.insert(body.end(), payload.begin(), payload.end());
  ++blocks;
  return *this;
}

static Bytes _addressed(uint32 address, const Bytes& image) {
  Bytes payload;
  payload.reserve(4 + image.size());
  VraxWriter::PutInt(payload, address);
  payload.insert(payload.end(), image.begin(), image.end());
  return payload;
}

VraxWriter& VraxWriter::Loader(uint32 address, const Bytes& image, uint8 flags) {
  return Block(0, _addressed(address, image), flags);
}

VraxWriter& VraxWriter::Firmware(uint32 address, const Bytes& image, uint8 flags) {
  return Block(1, _addressed(address, image), flags);
}

VraxWriter& VraxWriter::Offsets(uint32 serialAddress, uint32 descriptorAddress) {
  Bytes payload;
  PutInt(payload, serialAddress);
  PutInt(payload, descriptorAddress);
  return Block(2, payload);
}

VraxWriter& VraxWriter::Descriptor(const std::string& build, const std::string& version,
                                   const std::string& serial, const std::string& model) {
  // Short fields stay padded with spaces and long ones are cut at their width. Bytes 40 to 47
  // belong to no field and remain spaces.
  Bytes payload(64, ' ');
  auto field = [&payload](size_t offset, size_t width, const std::string& text) {
    for (size_t i = 0; i < width && i < text.size(); ++i) payload[offset + i] = uint8(text[i]);
  };
  field(0, 16, build);
  field(16, 16, version);
  field(32, 8, serial);
  field(48, 16, model);
  return Block(4, payload);
}

VraxWriter& VraxWriter::EntryAddress(uint32 address) {
  Bytes payload;
  PutInt(payload, address);
  return Block(5, payload);
}

VraxWriter& VraxWriter::Count(uint32 n) {
  count = n;
  return *this;
}

VraxWriter& VraxWriter::Checksum(uint32 value) {
  checksum = value;
  return *this;
}

Bytes VraxWriter::Payload() const {
  Bytes payload;
  payload.reserve(8 + body.size());
  // A count set through Count wins over the real number of blocks, even when it is 0.
  PutInt(payload, count.value_or(blocks));
  payload.insert(payload.end(), body.begin(), body.end());
  // Written as given to Checksum, not computed from the blocks.
  PutInt(payload, checksum);
  return payload;
}

Bytes VraxWriter::Compress(const Bytes& payload) {
  // Starts as the worst-case size; compress replaces it with the real one, to which the buffer is
  // then cut.
  uLongf size = compressBound(uLong(payload.size()));
  Bytes out(size);
  if (compress(out.data(), &size, payload.data(), uLong(payload.size())) != Z_OK)
    throw std::runtime_error("compress failed");
  out.resize(size);
  return out;
}

Bytes VraxWriter::Wrap(const Bytes& payload, uint16 version, const std::string& magic) {
  Bytes file(magic.begin(), magic.end());
  file.push_back(uint8(version >> 8));
  file.push_back(uint8(version));
  Bytes z = Compress(payload);
  file.insert(file.end(), z.begin(), z.end());
  return file;
}

Bytes VraxWriter::WrapFilled(const Bytes& prefix, uint8 fill, size_t count) {
  // The same header as Wrap writes for "vrax" and version 0x0101.
  Bytes file = {'v', 'r', 'a', 'x', 0x01, 0x01};
  z_stream zs{};
  if (deflateInit(&zs, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit failed");
  // One 1 MiB piece is reused: a count of 2.5 MiB takes two full pieces and a half one.
  const Bytes piece(1 << 20, fill);
  uint8 out[1 << 16];
  auto pump = [&](const uint8* in, size_t n, int flush) {
    zs.next_in = const_cast<Bytef*>(in);
    zs.avail_in = uInt(n);
    // A completely filled output buffer may mean that more is pending, so deflate runs again until
    // some room is left.
    do {
      zs.next_out = out;
      zs.avail_out = sizeof out;
      deflate(&zs, flush);
      file.insert(file.end(), out, out + (sizeof out - zs.avail_out));
    } while (zs.avail_out == 0);
  };
  pump(prefix.data(), prefix.size(), Z_NO_FLUSH);
  for (size_t left = count; left > 0;) {
    size_t n = left < piece.size() ? left : piece.size();
    pump(piece.data(), n, Z_NO_FLUSH);
    left -= n;
  }
  // Z_FINISH flushes what deflate still holds and ends the stream, so it must follow all input.
  pump(nullptr, 0, Z_FINISH);
  deflateEnd(&zs);
  return file;
}

void VraxWriter::WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes VraxWriter::ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vxtest
