#include "VraxFile.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Log.h"
#include "SerialText.h"
#include "qFile.h"

namespace {

// Size of the scratch buffer for the counting pass, which overwrites it each round since only the
// number of bytes matters there.
const size_t kInflateChunk = 64 * 1024;

// Reads a big-endian word, the order used for the header, block lengths and block addresses. The
// bytes 00 00 01 02 give 258.
uint32 GetInt(const uint8* p) {
  return (uint32(p[0]) << 24) | (uint32(p[1]) << 16) | (uint32(p[2]) << 8) | uint32(p[3]);
}

uint16 GetShort(const uint8* p) { return uint16((p[0] << 8) | p[1]); }

// Little-endian counterpart, used for words inside the firmware image itself. Mixing it up with
// GetInt would swap the bytes of a patched value.
uint32 _get_le32(const uint8* p) {
  return uint32(p[0]) | (uint32(p[1]) << 8) | (uint32(p[2]) << 16) | (uint32(p[3]) << 24);
}

void _put_le32(uint8* p, uint32 v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8(v >> (8 * i));
}

// A stream longer than this cannot inflate to a payload within the cap (deflate's
// worst-case expansion), so such a file is refused before it is read into memory.
size_t _max_file_size() { return compressBound(VraxFile::VRAX_MAX_PAYLOAD) + 6; }

// One inflate pass over src. With out == nullptr it only counts the payload bytes
// (stopping past the cap); otherwise it fills out[0..capacity), which must be the
// exact size counted before. Returns a zlib code, Z_OK on a complete stream.
int _inflate_pass(const uint8* src, size_t len, uint8* out, size_t capacity, size_t* produced) {
  z_stream zs{};
  int z = inflateInit(&zs);
  if (z != Z_OK) return z;
  std::unique_ptr<uint8[]> scratch(out ? nullptr : new uint8[kInflateChunk]);
  uint8 overflow = 0;
  size_t total = 0;
  size_t inLeft = len;
  zs.next_in = const_cast<Bytef*>(src);
  for (;;) {
    // avail_in is a uInt and may be narrower than size_t, so input is handed over in pieces of at
    // most UINT_MAX bytes, each when the previous one is used up.
    if (zs.avail_in == 0 && inLeft > 0) {
      zs.avail_in = uInt(std::min<size_t>(inLeft, UINT_MAX));
      inLeft -= zs.avail_in;
    }
    if (!out) {
      zs.next_out = scratch.get();
      zs.avail_out = uInt(kInflateChunk);
    } else if (total < capacity) {
      zs.next_out = out + total;
      zs.avail_out = uInt(std::min<size_t>(capacity - total, UINT_MAX));
    } else {
      // The payload may be full before zlib has reported the end of the stream, so inflate still
      // needs somewhere to write. One spare byte lets it finish, or pushes total past capacity and
      // ends the pass below.
      zs.next_out = &overflow;  // any byte landing here means the stream grew
      zs.avail_out = 1;
    }
    uInt before = zs.avail_out;
    z = inflate(&zs, Z_NO_FLUSH);
    total += before - zs.avail_out;
    // Tested before the end of the stream is accepted, so a stream that finishes just past the
    // limit is refused too. In the counting pass this also stops a small input from being inflated
    // without bound.
    if (total > (out ? capacity : VraxFile::VRAX_MAX_PAYLOAD)) {
      z = Z_BUF_ERROR;
      break;
    }
    if (z == Z_STREAM_END) {
      z = Z_OK;
      break;
    }
    // Z_BUF_ERROR with no input left means the stream was cut short. With input still waiting it
    // only means that no progress was made this round, and the loop carries on.
    if (z == Z_NEED_DICT || (z == Z_BUF_ERROR && zs.avail_in == 0 && inLeft == 0)) {
      z = Z_DATA_ERROR;  // incomplete or not ours
      break;
    }
    if (z != Z_OK && z != Z_BUF_ERROR) break;
  }
  // All exits from the loop are breaks, so that zlib's state is released here whatever the result.
  inflateEnd(&zs);
  *produced = total;
  return z;
}

const char* _text(const char* s) { return s ? s : ""; }

// At least 6 bytes, "vrax" and a version whose two bytes are both non-zero.
bool _verify_header(const uint8* header, size_t size) {
  return size >= 6 && memcmp(header, VraxFile::VRAX_FILE_SIGNATURE, 4) == 0 && header[4] != 0 &&
         header[5] != 0;
}

// The number of blocks the scan of payload[0..size) records, counting no further
// than limit; it hops from header to header without touching the block bytes.
uint32 _count_blocks(const uint8* payload, uint32 size, uint32 limit) {
  // The payload starts with the four-byte block count, which is stepped over. For a shorter
  // payload the pointer stops at its end and remaining becomes zero or negative, so the loop does
  // not run.
  const uint8* pos = payload + std::min<uint32>(size, 4);
  int64 remaining = int64(size) - 4;
  uint32 n = 0;
  // Four bytes or fewer cannot hold a block header and are left for the checksum. A payload of 16
  // bytes starts with 12 remaining; a block of 3 bytes takes 5 + 3 and leaves 4, so the count is
  // 1.
  while (n < limit && remaining > 4) {
    int64 length = GetInt(pos + 1);
    // The length is held in 64 bits, so even 0xFFFFFFFF compares correctly and cannot wrap the
    // position.
    if (length > remaining - 5) break;
    pos += 5 + length;
    remaining -= 5 + length;
    ++n;
  }
  return n;
}

}  // namespace

const uint8 VraxFile::VRAX_FILE_SIGNATURE[4] = {'v', 'r', 'a', 'x'};

VraxFile::VraxFile() = default;

VraxFile::VraxFile(const char* p) : path(_text(p)) {
  if (!Load()) throw std::runtime_error("Failed to load vrax data");
}

// The members start at their defaults and are then filled by the move assignment, so both moves
// follow the same rules.
VraxFile::VraxFile(VraxFile&& other) noexcept { *this = std::move(other); }

VraxFile& VraxFile::operator=(VraxFile&& other) noexcept {
  if (this == &other) return *this;
  path = std::move(other.path);
  magic = other.magic;
  version = other.version;
  fileChecksum = other.fileChecksum;
  blockCount = other.blockCount;
  blockListWhole = other.blockListWhole;
  blocks = std::move(other.blocks);  // records stay valid: the buffer moves with them
  hasOffsetsBlock = other.hasOffsetsBlock;
  serialNumberOffset = other.serialNumberOffset;
  descriptorOffset = other.descriptorOffset;
  data = std::move(other.data);
  dataSize = other.dataSize;
  other.Reset();
  return *this;
}

VraxFile::~VraxFile() = default;

void VraxFile::ClearPayload() {
  blocks.clear();
  blockCount = 0;
  blockListWhole = false;
  fileChecksum = 0;
  hasOffsetsBlock = false;
  serialNumberOffset = 0;
  descriptorOffset = 0;
  data.reset();
  dataSize = 0;
}

void VraxFile::Reset() {
  ClearPayload();
  path.clear();
  magic = 0;
  version = 0;
}

namespace {

// Reads the whole open file into bytes; logs and fails like the load does.
bool _read_file(qFile* file, const char* path, std::unique_ptr<uint8[]>& bytes, size_t* size) {
  qErr e = qFile_GetSize(file, size);
  if (e != qErrNone) {
    Log::log(DEBUG_VraxFile, "VRAXFILE: Error (%d) getting vrax file size from %s\n", int(e), path);
    return false;
  }
  // Checked before allocating, so an oversized file costs no memory. The limit includes the six
  // header bytes in front of the stream.
  if (*size > _max_file_size()) {
    Log::log(DEBUG_VraxFile, "VRAXFILE: Error (%d) decompressing vrax file.\n", Z_BUF_ERROR);
    return false;
  }
  bytes = std::make_unique_for_overwrite<uint8[]>(*size + 1);
  size_t got = 0;
  e = qFile_Read(file, bytes.get(), *size, &got);
  if (e != qErrNone) {
    Log::log(DEBUG_VraxFile, "VRAXFILE: Error (%d) reading %s\n", int(e), path);
    return false;
  }
  // A read can succeed and still deliver fewer bytes than the size reported, for example when the
  // file shrinks in between.
  if (got < *size) {
    Log::log(DEBUG_VraxFile, "VRAXFILE: Error reading %s read %zu bytes of %zu byte file\n", path, got,
             *size);
    return false;
  }
  return true;
}

}  // namespace

// Old content is dropped before anything can fail, so a failed load leaves no blocks from an
// earlier file.
bool VraxFile::Load() {
  const char* p = path.c_str();
  ClearPayload();
  Log::log(DEBUG_VraxFile, "VRAXFILE: Loading File [%s]\n", p);
  // Only a regular file is an image: opening a FIFO or a device could block for ever.
  if (qFile_Kind(p) != qFileKindRegular) {
    Log::log(DEBUG_VraxFile, "VRAXFILE: VRAX file not found [%s]\n", p);
    return false;
  }
  qFile* file = qFile_Open(p, qFileModeRead);
  if (!file) {
    Log::log(DEBUG_VraxFile, "VRAXFILE: Error - cannot open vrax file: '%s'\n", p);
    return false;
  }
  std::unique_ptr<uint8[]> bytes;
  size_t size = 0;
  bool ok = _read_file(file, p, bytes, &size);
  // Closed before the result is looked at, so a failed read does not leave the file open.
  qFile_Close(&file);
  return ok && LoadBytes(bytes.get(), size);
}

bool VraxFile::LoadBytes(const uint8* bytes, size_t size) {
  if (size <= 6) return false;
  magic = GetInt(bytes);
  version = GetShort(bytes + 4);
  if (!DecompressData(bytes + 6, size - 6)) return false;
  if (_count_blocks(data.get(), dataSize, VRAX_MAX_BLOCKS + 1) > VRAX_MAX_BLOCKS) {
    Log::log(DEBUG_VraxFile, "VRAXFILE: Error - more than %u blocks in vrax file [%s]\n", VRAX_MAX_BLOCKS,
             path.c_str());
    ClearPayload();
    return false;
  }
  blockListWhole = ScanBlocks(data.get(), dataSize);
  FindSerialNumberOffsets();
  hasOffsetsBlock = !FindBlocks(BLOCK_OFFSETS).empty();
  return true;
}

// Two passes over the same input: the first counts the payload and enforces the cap, the second
// fills a buffer of that size. The result is a copy, so the caller may free src afterwards.
bool VraxFile::DecompressData(const uint8* src, size_t len) {
  ClearPayload();
  // Counting first lets the buffer be sized exactly: no 8:1 guess, no regrowth.
  size_t size = 0;
  int z = src ? _inflate_pass(src, len, nullptr, 0, &size) : Z_STREAM_ERROR;
  if (z == Z_OK) {
    data = std::make_unique_for_overwrite<uint8[]>(size + 1);
    size_t filled = 0;
    z = _inflate_pass(src, len, data.get(), size, &filled);
    // Both passes have to agree on the size, or the end of the buffer would hold bytes that were
    // never written.
    if (z == Z_OK && filled != size) z = Z_DATA_ERROR;
  }
  if (z != Z_OK) {
    Log::log(DEBUG_VraxFile, "VRAXFILE: Error (%d) decompressing vrax file.\n", z);
    data.reset();
    dataSize = 0;
    return false;
  }
  dataSize = uint32(size);
  return true;
}

// Walks payload as a count, then blocks of one tag byte, a four-byte length and the data, then a
// four-byte checksum. It returns true only if the walk ends exactly at the end and the count
// matches, but the records found stay in blocks either way.
bool VraxFile::ScanBlocks(const uint8* payload, uint32 size) {
  blocks.clear();
  blockCount = 0;
  fileChecksum = 0;
  uint32 n = size >= 4 ? GetInt(payload) : 0;
  Log::log(DEBUG_VraxFile, "VRAXFILE:\t\t File reports %d blocks\n", int(n));
  const uint8* pos = payload + std::min<uint32>(size, 4);
  int64 remaining = int64(size) - 4;
  Log::log(DEBUG_VraxFile, "VRAXFILE: Vrax file objects:\n");
  Log::log(DEBUG_VraxFile, "VRAXFILE: \t\tType Flags Length\n");
  blocks.reserve(_count_blocks(payload, size, VRAX_MAX_BLOCKS));
  bool cut = false;
  // The final four bytes belong to the checksum. With one block of 3 bytes the payload has 4 + 5 +
  // 3 + 4 = 16 bytes: remaining goes from 12 to 7 to 4, and the loop ends.
  while (remaining > 4) {
    uint8 tag = pos[0];
    uint32 length = GetInt(pos + 1);
    pos += 5;
    remaining -= 5;
    // Tested before the record is made, so no record reaches past the payload.
    if (int64(length) > remaining || blockCount == VRAX_MAX_BLOCKS) {
      cut = true;
      break;
    }
    // The records point into the caller's buffer, which is this object's own payload.
    VraxBlock b{uint8(tag & VRAX_FILE_TYPE_MASK), uint8((tag & VRAX_FILE_FLAG_MASK) >> 5), length, 0,
                const_cast<uint8*>(pos)};
    // Loader and firmware blocks begin with the device address where their bytes go, and the image
    // proper starts at data + 4. Other types keep address 0.
    if ((b.type == BLOCK_LOADER || b.type == BLOCK_FIRMWARE) && length >= 4) b.address = GetInt(pos);
    Log::log(DEBUG_VraxFile, "VRAXFILE:\t\t %02X   %02X   %d\n", b.type, b.flags, int(length));
    if (b.type == BLOCK_DESCRIPTOR && length >= 64) {
      for (int i = 0; i < 4; ++i) Log::log(DEBUG_VraxFile, "VRAXFILE:\t\t \t[%16.16s]\n", pos + 16 * i);
    }
    pos += length;
    remaining -= length;
    ++blockCount;
    blocks.push_back(b);
  }
  if (remaining >= 4) fileChecksum = GetInt(pos);
  Log::log(DEBUG_VraxFile, "VRAXFILE:\t\t File checksum %08X\n", fileChecksum);
  remaining -= 4;
  bool ok = !cut;
  // The checksum has just been subtracted, so zero means that everything was accounted for. A
  // positive rest is unread data, and a negative one means there was no room for a checksum.
  if (remaining != 0) {
    Log::log(DEBUG_VraxFile, "VRAXFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
             int(remaining));
    ok = false;
  }
  if (blockCount != n) {
    Log::log(DEBUG_VraxFile, "VRAXFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
             int(blockCount), int(n));
    ok = false;
  }
  return ok;
}

// Takes the two offsets from the first offsets block, four bytes each. If there is none, or it is
// shorter than 8 bytes, both stay 0, which ReplaceSerialNumber reads as not present.
bool VraxFile::FindSerialNumberOffsets() {
  if (blockCount == 0) return false;
  std::vector<VraxBlock> offsets = FindBlocks(BLOCK_OFFSETS);
  if (offsets.empty() || offsets[0].length < 8) return false;
  serialNumberOffset = GetInt(offsets[0].data);
  descriptorOffset = GetInt(offsets[0].data + 4);
  Log::log(DEBUG_VraxFile, "VRAXFILE: Offsets: Serial number: %d, Descriptor: %d\n", int(serialNumberOffset),
           int(descriptorOffset));
  return true;
}

// Returns copies of the records in file order. Their data pointers still lead into this object's
// payload, so they must not be used after it is reloaded or destroyed.
std::vector<VraxBlock> VraxFile::FindBlocks(BLOCK_TYPE type) const {
  std::vector<VraxBlock> found;
  for (const VraxBlock& b : blocks) {
    if (b.type == type) found.push_back(b);
  }
  return found;
}

bool VraxFile::VerifyFile(const char* p) {
  qFile* file = qFile_Kind(p) == qFileKindRegular ? qFile_Open(p, qFileModeRead) : nullptr;
  if (!file) {
    Log::log(DEBUG_VraxFile, "VRAXFILE: Error - cannot open vrax file: '%s'\n", _text(p));
    return false;
  }
  uint8 header[6] = {};
  size_t got = 0;
  qFile_Read(file, header, sizeof header, &got);
  qFile_Close(&file);
  // The read's own result is not needed: after a failed or short read got is below six, and the
  // header is refused.
  return _verify_header(header, got);
}

// Goes further than VerifyFile: the whole image is inflated and scanned in a temporary object,
// which is then thrown away.
bool VraxFile::VerifyImage(const uint8* bytes, size_t size) {
  if (!bytes || !_verify_header(bytes, size)) return false;
  VraxFile image;
  return image.LoadBytes(bytes, size);
}

// The two offsets are device addresses, so each firmware block is asked whether it covers them.
// For a block at 0x1000 with length 0x104 the image ends at 0x1100, and an offset of 0x1010 lands
// at data + 0x14, the extra 4 being the address field.
bool VraxFile::ReplaceSerialNumber(uint32 serial) {
  const std::string text = SerialText(serial);
  const int64 s = serialNumberOffset;
  const int64 d = descriptorOffset;
  bool result = false;
  for (VraxBlock& b : blocks) {
    if (b.type != BLOCK_FIRMWARE) continue;
    const int64 a = b.address;
    const int64 end = a + int64(b.length) - 4;  // first device address past the image
    if (s != 0) {
      // All four bytes have to lie within the same block, so nothing is written past its end.
      if (a <= s && s + 4 <= end) {
        uint8* word = b.data + (s - a + 4);
        Log::log(DEBUG_VraxFile, "VRAXFILE: updating serial number from %08X ==> %08X\n", _get_le32(word),
                 serial);
        _put_le32(word, serial);
      }
      result = true;
    }
    if (d != 0 && a <= d && d + 16 <= end) {
      uint8* chars = b.data + (d - a + 4);
      // The eight digits go into every second byte, and the bytes between them are left alone.
      // This is why 16 bytes have to fit for 8 characters.
      for (int i = 0; i < 8; ++i) chars[2 * i] = uint8(text[i]);
      result = true;
    }
  }
  return result;
}

bool VraxFile::ReplaceVectorChecksum() {
  for (VraxBlock& b : blocks) {
    // Only a block loaded at address 0 qualifies, and it needs its address field plus eight 32-bit
    // words.
    if (b.type != BLOCK_FIRMWARE || b.address != 0 || b.length < 4 + 32) continue;
    uint8* image = b.data + 4;
    uint32 sum = 0;
    for (int w : {0, 1, 2, 3, 4, 6}) sum += _get_le32(image + 4 * w);
    Log::log(DEBUG_VraxFile, "VRAXFILE: updating vector checksum from %08X ==> %08X\n", _get_le32(image + 28),
             uint32(0u - sum));
    // Word 7, at byte 28, becomes the negated sum, so that the words added above plus this one
    // wrap to zero. A sum of 0x10 stores 0xFFFFFFF0. Any patch to those words has to come before
    // this call.
    _put_le32(image + 28, 0u - sum);
  }
  return true;
}

// Works in place on the bytes after the address field. Each is XORed with a key byte and with the
// result before it, and both the key position and the chain restart in each block. Input 10 20
// with key bytes 01 02 gives 11, then 20 ^ 02 ^ 11 = 33. A second call does not undo the first, so
// it must run once per load.
bool VraxFile::DecodeFirmwareBlocks(const uint32 key[4]) {
  uint8 k[16];
  for (int w = 0; w < 4; ++w) {
    // The key words are spread with the highest byte first, so 0x01020304 becomes 01 02 03 04
    // whatever the host's byte order.
    for (int i = 0; i < 4; ++i) k[4 * w + i] = uint8(key[w] >> (24 - 8 * i));
  }
  for (VraxBlock& b : blocks) {
    if (b.type != BLOCK_FIRMWARE || b.length <= 4) continue;
    uint8 previous = 0;
    for (uint32 i = 0; i < b.length - 4; ++i) {
      uint8& byte = b.data[4 + i];
      byte = uint8(byte ^ k[i % 16] ^ previous);
      previous = byte;
    }
  }
  return true;
}

bool VraxFile::ValidateData(const uint8* pattern, uint32 n) {
  Log::log(DEBUG_VraxFile, "VRAXFILE: looking for data pattern in [%s]\n", path.c_str());
  bool found = false;
  for (const VraxBlock& b : blocks) {
    // A pattern longer than the block is skipped here, which keeps the comparison below within the
    // block's data.
    if (b.type != BLOCK_FIRMWARE || !pattern || n > b.length) continue;
    for (uint32 i = 0; i + n <= b.length; ++i) {
      if (memcmp(b.data + i, pattern, n) == 0) {
        Log::log(DEBUG_VraxFile, "Found data at %d\n", int(i));
        // The search goes on after a hit, so that each position is logged.
        found = true;
      }
    }
  }
  Log::log(DEBUG_VraxFile, "\n");
  return found;
}

// The pointer leads into blocks and is valid only until the records are cleared or reloaded. If
// there are several descriptors, the first one counts.
const VraxBlock* VraxFile::Descriptor() const {
  for (const VraxBlock& b : blocks) {
    if (b.type == BLOCK_DESCRIPTOR) return &b;
  }
  return nullptr;
}

// fieldEnd is the length the descriptor must reach for the field to exist, and may lie beyond
// offset + width. The build number takes 15 characters but requires 16 bytes. A missing or short
// descriptor gives an empty text, which the numeric getters turn into 0.
std::string VraxFile::DescriptorField(size_t offset, size_t width, size_t fieldEnd) const {
  const VraxBlock* d = Descriptor();
  if (!d || d->length < fieldEnd) return std::string();
  return std::string(reinterpret_cast<const char*>(d->data) + offset, width);
}

uint32 VraxFile::GetBuild() const { return uint32(strtoul(DescriptorField(0, 15, 16).c_str(), nullptr, 10)); }

std::string VraxFile::GetVersion() const {
  std::string v = DescriptorField(16, 15, 32);
  // The set is built with an explicit length of 2, since the zero byte would otherwise end it. The
  // text is cut at the first space or zero byte, or kept whole if it has neither.
  return v.substr(0, v.find_first_of(std::string(" \0", 2)));
}

uint32 VraxFile::GetSerialNumber() const {
  return uint32(strtoul(DescriptorField(32, 8, 40).c_str(), nullptr, 16));
}

bool VraxFile::ValidateSerialNumber(uint32 serial) const { return serial == GetSerialNumber(); }

std::string VraxFile::GetModel() const {
  std::string model = DescriptorField(48, 16, 64);
  model.erase(model.find_last_not_of(' ') + 1);
  return model;
}

bool VraxFile::ValidateModel(const char* name) {
  if (!name || !Descriptor()) return false;
  const std::string model = GetModel();
  size_t n = strlen(name);
  if (n > model.size() || model.compare(0, n, name) != 0) return false;
  Log::log(DEBUG_VraxFile, "Model matches model number ([%s] == [%s])\n", model.c_str(), name);
  return true;
}

bool VraxFile::DumpBlocks(BLOCK_TYPE type) const {
  printf("VRAXFILE: BLOCK DUMP [%s]\n", path.c_str());
  for (const VraxBlock& b : blocks) {
    if (b.type != type) continue;
    std::string text;
    for (uint32 i = 0; i < b.length; ++i) {
      // A new row starts every 50 bytes, and the readable text of the previous row is printed
      // first. At i = 0 that text is still empty, so the dump opens with a blank line.
      if (i % 50 == 0) {
        printf(" %s\r\n%06d: ", text.c_str(), int(i));
        text.clear();
      }
      uint8 c = b.data[i];
      printf("%02X ", c);
      text += isprint(c) ? char(c) : ' ';
    }
    // Prints the text of the last row, which no following row would do.
    printf(" %s\n", text.c_str());
  }
  printf("\n");
  return true;
}
