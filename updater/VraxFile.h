// A VRAX firmware image file: header "vrax" + version, then one zlib stream whose
// payload is a count, typed blocks and a trailing checksum (all big-endian).
// A VraxFile owns the decompressed payload; its block records point into it.
#ifndef VRAXFILE_H
#define VRAXFILE_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "qTypes.h"

// One block of the payload. `data` points at the block's first payload byte inside
// the owning VraxFile's buffer and is valid only as long as that object.
struct VraxBlock {
  uint8 type = 0;
  uint8 flags = 0;
  uint32 length = 0;   // payload length, address bytes included
  uint32 address = 0;  // load address of loader and firmware blocks, else 0
  uint8* data = nullptr;
};

class VraxFile {
 public:
  enum BLOCK_TYPE : uint8 {
    BLOCK_LOADER = 0,
    BLOCK_FIRMWARE = 1,
    BLOCK_OFFSETS = 2,
    BLOCK_DESCRIPTOR = 4,
    BLOCK_ENTRY_ADDRESS = 5,
  };

  static const uint8 VRAX_FILE_SIGNATURE[4];
  static constexpr uint16 VRAX_FILE_VERSION = 0x0101;
  static constexpr uint8 VRAX_FILE_TYPE_MASK = 0x1F;
  static constexpr uint8 VRAX_FILE_FLAG_MASK = 0xE0;
  // No image inflates beyond this; a larger payload fails like a zlib error, so a
  // hostile file cannot exhaust memory.
  static constexpr size_t VRAX_MAX_PAYLOAD = 256u * 1024u * 1024u;
  // A real image holds a handful of blocks, each sent by its own loader exchange. A
  // record takes 24 bytes but an empty block only 5 payload bytes, so without a bound
  // a small file would unpack into gigabytes of records; more blocks fail the load.
  static constexpr uint32 VRAX_MAX_BLOCKS = 65536;

  // An empty object: no path, no blocks, no buffer.
  VraxFile();
  // Loads the file at path; throws std::runtime_error "Failed to load vrax data"
  // when it cannot be loaded.
  explicit VraxFile(const char* path);
  VraxFile(VraxFile&& other) noexcept;
  VraxFile& operator=(VraxFile&& other) noexcept;
  VraxFile(const VraxFile&) = delete;
  VraxFile& operator=(const VraxFile&) = delete;
  ~VraxFile();

  // Reads the file named by `path`. False (and no blocks) when it is not a regular
  // file or cannot be read, its stream does not inflate or it holds more than
  // VRAX_MAX_BLOCKS blocks; block-list mismatches are only logged.
  bool Load();
  // Inflates the zlib stream src[0..len) into the payload buffer, replacing any
  // earlier one (and its blocks). False on a zlib error or past VRAX_MAX_PAYLOAD.
  bool DecompressData(const uint8* src, size_t len);
  // Records the blocks of payload[0..size). False on a count or size mismatch or a
  // block cut off by the end of the payload (or past VRAX_MAX_BLOCKS); the blocks
  // before it stay recorded.
  bool ScanBlocks(const uint8* payload, uint32 size);
  // Reads the serial-number and descriptor addresses from the first offsets block.
  bool FindSerialNumberOffsets();
  // Copies of the records of the given type, in file order.
  std::vector<VraxBlock> FindBlocks(BLOCK_TYPE type) const;
  // Quick header check without loading: 6 bytes, "vrax" and a non-zero version pair.
  // Only a regular file is opened; anything else fails like a file that cannot be.
  static bool VerifyFile(const char* path);
  // True when bytes[0..size) pass the header check of VerifyFile and load as an image,
  // so that a file holding them would be read back by the store.
  static bool VerifyImage(const uint8* bytes, size_t size);

  // Writes serial into every firmware image at the recorded addresses (in memory).
  // True when a serial-number address is recorded and a firmware block exists, or
  // when a descriptor text was written.
  bool ReplaceSerialNumber(uint32 serial);
  // Sets word 7 of the vector table of images loaded at 0; always true.
  bool ReplaceVectorChecksum();
  // Descrambles the firmware images with a chip fingerprint; always true.
  bool DecodeFirmwareBlocks(const uint32 key[4]);
  // True when pattern[0..n) occurs in a firmware block's payload.
  bool ValidateData(const uint8* pattern, uint32 n);
  // True when name is a leading part of the descriptor's model text.
  bool ValidateModel(const char* name);

  uint32 GetSerialNumber() const;  // 0 without a descriptor
  bool ValidateSerialNumber(uint32 serial) const;
  uint32 GetBuild() const;         // 0 without a descriptor
  std::string GetVersion() const;  // empty without a descriptor
  // The descriptor's model text without its trailing blanks; empty without a descriptor.
  std::string GetModel() const;
  // Hexadecimal dump of the blocks of one type to standard output; always true.
  bool DumpBlocks(BLOCK_TYPE type) const;

  std::string path;
  uint32 magic = 0;
  uint32 version = 0;
  uint32 fileChecksum = 0;
  uint32 blockCount = 0;
  // The last load's block list parsed whole: every block within the payload, the count
  // and the checksum where the payload says (the load itself only logs a mismatch).
  bool blockListWhole = false;
  std::vector<VraxBlock> blocks;
  bool hasOffsetsBlock = false;
  uint32 serialNumberOffset = 0;
  uint32 descriptorOffset = 0;
  std::unique_ptr<uint8[]> data;
  uint32 dataSize = 0;

 private:
  // The load's steps after the file is read: header fields, payload and blocks.
  bool LoadBytes(const uint8* bytes, size_t size);
  void Reset();
  void ClearPayload();
  const VraxBlock* Descriptor() const;
  // width bytes at offset of the descriptor, empty unless it holds the field whole.
  std::string DescriptorField(size_t offset, size_t width, size_t fieldEnd) const;
};

#endif
