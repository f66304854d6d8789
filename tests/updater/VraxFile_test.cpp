/*
 * Checks how VraxFile loads, verifies, reads and patches vrax images. A typical test builds an
 * image with VraxWriter, puts it in the fixture's scratch directory, constructs a VraxFile from
 * that path, then compares block bytes, return values and captured log text. An image is a 6-byte
 * header (four of magic, two of version) followed by a zlib stream. Its payload is a 4-byte block
 * count, blocks with 5-byte headers, and a 4-byte checksum. Where the log matters, the LogCapture
 * has to be created before the call that writes it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>

#include "Log.h"
#include "LogCapture.h"
#include "ScratchDir.h"
#include "VraxFile.h"
#include "VraxWriter.h"

using vxtest::Bytes;
using vxtest::LogCapture;
using vxtest::VraxWriter;

namespace {

// Mask that turns on the logging of VraxFile. A capture opened with other bits must stay empty,
// which NothingIsLoggedWithoutThePackage relies on.
const uint32 kVraxLog = DEBUG_VraxFile;

// Neighbouring bytes differ, so a copy that is shifted or cut shows up in a comparison. Values
// wrap at 256: Sequence(3, 0xFF) gives FF, 00, 01.
Bytes Sequence(size_t n, uint8 start = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8(start + i);
  return b;
}

// Drops the four address bytes that lead the data of loader and firmware blocks. Use it only on
// those types: a block shorter than four bytes would give a reversed range.
Bytes Image(const VraxBlock& b) { return Bytes(b.data + 4, b.data + b.length); }

// Each test gets a fresh fixture and so its own directory object; files put there under the same
// name replace one another within a test.
struct VraxFileTest : ::testing::Test {
  ScratchDir dir;
  std::string Put(const Bytes& file, const std::string& name = "image.vrax") {
    std::string p = dir.at(name);
    VraxWriter::WriteBytes(p, file);
    return p;
  }
  // Uses the default name, so a second call in the same test overwrites the first image. Pass a
  // name when both files have to exist at once.
  std::string Put(const VraxWriter& w) { return Put(w.File()); }
};

// Turns the constructor's exception into text that can be compared. An empty result means the load
// succeeded; an exception that is not a runtime_error passes through and fails the test.
std::string LoadError(const std::string& path) {
  try {
    VraxFile f(path.c_str());
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// The writer gets seven blocks, two of them firmware and one of the bare type 3, so both file
// order and lookup by type can be checked.
TEST_F(VraxFileTest, ReadsEveryBlockTypeInFileOrder) {
  VraxWriter w;
  w.Loader(0x20000000, Sequence(8), 3)
      .Firmware(0x1000, Sequence(40, 0x80), 5)
      .Offsets(0x1010, 0x1020)
      .Descriptor("4711", "2.11.5", "0000ABCD", "ModelX")
      .EntryAddress(0x20001234)
      .Block(3, {1, 2})
      .Firmware(0x2000, Sequence(4))
      .Checksum(0xCAFEBABE);
  VraxFile f(Put(w).c_str());
  // The magic is read with its first byte most significant: 'v' 'r' 'a' 'x' is 76 72 61 78.
  EXPECT_EQ(f.magic, 0x76726178u);
  EXPECT_EQ(f.version, 0x0101u);
  EXPECT_EQ(f.fileChecksum, 0xCAFEBABEu);
  ASSERT_EQ(f.blockCount, 7u);
  ASSERT_EQ(f.blocks.size(), 7u);
  EXPECT_EQ(f.dataSize, w.Payload().size());
  EXPECT_TRUE(f.hasOffsetsBlock);
  EXPECT_EQ(f.serialNumberOffset, 0x1010u);
  EXPECT_EQ(f.descriptorOffset, 0x1020u);

  const VraxBlock& loader = f.blocks[0];
  EXPECT_EQ(loader.type, VraxFile::BLOCK_LOADER);
  EXPECT_EQ(loader.flags, 3);
  // The length covers the address as well as the image: 4 + 8 = 12.
  EXPECT_EQ(loader.length, 12u);
  EXPECT_EQ(loader.address, 0x20000000u);
  EXPECT_EQ(Image(loader), Sequence(8));
  EXPECT_EQ(f.blocks[1].flags, 5);
  EXPECT_EQ(f.blocks[2].address, 0u) << "only loader and firmware blocks carry an address";
  EXPECT_EQ(f.blocks[5].type, 3);

  auto firmware = f.FindBlocks(VraxFile::BLOCK_FIRMWARE);
  ASSERT_EQ(firmware.size(), 2u);
  EXPECT_EQ(firmware[0].address, 0x1000u);
  EXPECT_EQ(firmware[1].address, 0x2000u);
  EXPECT_EQ(firmware[0].data, f.blocks[1].data) << "records point into the payload, not into copies";
  EXPECT_TRUE(f.FindBlocks(VraxFile::BLOCK_TYPE(9)).empty());

  EXPECT_EQ(f.GetBuild(), 4711u);
  EXPECT_EQ(f.GetVersion(), "2.11.5");
  // The serial number text is hexadecimal, "0000ABCD", while the build text "4711" above is
  // decimal.
  EXPECT_EQ(f.GetSerialNumber(), 0xABCDu);
  EXPECT_TRUE(f.ValidateSerialNumber(0xABCD));
  EXPECT_FALSE(f.ValidateSerialNumber(0xABCE));
}

TEST_F(VraxFileTest, UnreadableFilesThrow) {
  Bytes good = VraxWriter().Firmware(0, Sequence(64)).File();
  Bytes corrupt = good;
  // Starting at 8 spares the 6-byte file header and the 2-byte zlib header, so the damage lies in
  // the compressed data itself.
  for (size_t i = 8; i < corrupt.size(); i += 3) corrupt[i] ^= 0x5A;
  // A zlib stream ends in a 4-byte Adler-32, so cutting six bytes removes that and the last two
  // bytes of compressed data.
  Bytes truncated(good.begin(), good.end() - 6);
  // A valid file header, but 'h' 'e' is no zlib header: read as a 16-bit number it is 0x6865 =
  // 26725, which leaves 3 when divided by 31, and zlib requires 0.
  Bytes notZlib = {'v', 'r', 'a', 'x', 1, 1, 'h', 'e', 'l', 'l', 'o'};
  struct Case {
    const char* name;
    std::optional<Bytes> file;  // none: no file at all
    const char* logLine;
  } cases[] = {
      {"missing", std::nullopt, "VRAXFILE: VRAX file not found ["},
      {"empty", Bytes{}, "VRAXFILE: Loading File ["},
      {"six bytes", Bytes{'v', 'r', 'a', 'x', 1, 1}, "VRAXFILE: Loading File ["},
      {"corrupt stream", corrupt, "VRAXFILE: Error (-3) decompressing vrax file.\n"},
      {"truncated stream", truncated, "VRAXFILE: Error (-3) decompressing vrax file.\n"},
      {"not zlib", notZlib, "VRAXFILE: Error (-3) decompressing vrax file.\n"},
  };
  // Every failure throws the same text, so only the log line tells the causes apart. Error -3 is
  // zlib's Z_DATA_ERROR.
  for (const Case& c : cases) {
    std::string p = dir.at(c.name);
    if (c.file) VraxWriter::WriteBytes(p, *c.file);
    LogCapture log(kVraxLog);
    EXPECT_EQ(LoadError(p), "Failed to load vrax data") << c.name;
    EXPECT_TRUE(log.Contains(c.logLine)) << c.name << "\n" << log.Text();
  }
}

// A directory exists and on Linux can even be opened for reading, so testing for existence alone
// would not refuse it.
TEST_F(VraxFileTest, DirectoryIsNotAFile) {
  LogCapture log(kVraxLog);
  EXPECT_EQ(LoadError(dir.path()), "Failed to load vrax data");
  EXPECT_TRUE(log.Contains("VRAXFILE: VRAX file not found [" + dir.path() + "]\n"));
}

// Only a regular file is opened: a FIFO without a writer would block the open for ever.
TEST_F(VraxFileTest, FifoIsNeverOpened) {
  const std::string fifo = dir.at("5.vrax");
  // No process opens the write end. If the file type check were lost, this test would hang rather
  // than fail.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  LogCapture log(kVraxLog);
  EXPECT_EQ(LoadError(fifo), "Failed to load vrax data");
  EXPECT_TRUE(log.Contains("VRAXFILE: VRAX file not found [" + fifo + "]\n")) << log.Text();
  // VerifyFile needs the same check as the load, since it opens the path too. It returns false and
  // logs its own message instead of throwing.
  EXPECT_FALSE(VraxFile::VerifyFile(fifo.c_str()));
  EXPECT_TRUE(log.Contains("VRAXFILE: Error - cannot open vrax file: '" + fifo + "'\n")) << log.Text();
}

// Downloaded bytes are checked as the store will read them back: header and load.
TEST_F(VraxFileTest, VerifyImageChecksHeaderAndLoad) {
  const Bytes good = VraxWriter().Descriptor("7", "1.2.3", "00001A2B", "M").File();
  Bytes badStream = good;
  // Byte 8 is the first byte of compressed data, after 6 bytes of file header and 2 of zlib
  // header.
  badStream[8] ^= 0xFF;
  const std::string hello = "hello world!";
  struct Case {
    const char* name;
    Bytes bytes;
    bool accepted;
  } cases[] = {
      {"an image", good, true},
      {"text", Bytes(hello.begin(), hello.end()), false},
      {"header only", Bytes(good.begin(), good.begin() + 6), false},
      {"corrupt stream", badStream, false},
      {"other magic", VraxWriter::Wrap(VraxWriter().Payload(), 0x0101, "VRAX"), false},
      {"version with a zero byte", VraxWriter::Wrap(VraxWriter().Payload(), 0x0100), false},
      {"cut short", Bytes(good.begin(), good.end() - 3), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(VraxFile::VerifyImage(c.bytes.data(), c.bytes.size()), c.accepted) << c.name;
  // Length 6 is enough for a header, so the size alone does not rule this call out; the null
  // pointer has to be noticed.
  EXPECT_FALSE(VraxFile::VerifyImage(nullptr, 6));
}

// Calls Load directly, because a throwing constructor would leave no object whose fields could be
// examined.
TEST_F(VraxFileTest, LoadFailureLeavesNoBlocks) {
  VraxFile f;
  // 78 9C is a valid zlib header. In the FF that follows, the block type bits are 11, a reserved
  // value, so inflating fails at once.
  f.path = Put(Bytes{'v', 'r', 'a', 'x', 1, 1, 0x78, 0x9C, 0xFF});
  EXPECT_FALSE(f.Load());
  EXPECT_TRUE(f.blocks.empty());
  EXPECT_EQ(f.blockCount, 0u);
  EXPECT_EQ(f.dataSize, 0u);
}

// Loading is more lenient than VerifyFile and VerifyImage: version 0x0007 has a zero high byte and
// the magic is foreign, yet the blocks are read and both values are reported as found.
TEST_F(VraxFileTest, OtherMagicAndVersionStillLoad) {
  Bytes payload = VraxWriter().Firmware(0, Sequence(8)).Payload();
  VraxFile f(Put(VraxWriter::Wrap(payload, 0x0007, "abcd")).c_str());
  EXPECT_EQ(f.magic, 0x61626364u);
  EXPECT_EQ(f.version, 7u);
  EXPECT_EQ(f.blockCount, 1u);
}

// Payloads the scanner must survive: each still loads, keeps the blocks that lie
// whole inside it and logs why the list does not add up.
TEST_F(VraxFileTest, MismatchedBlockListsLoadWithTheBlocksFound) {
  // The cases below work on copies of this writer, so a changed count or checksum in one does not
  // carry over to the next.
  VraxWriter two;
  two.Firmware(0x100, Sequence(16)).Loader(0x200, Sequence(4));
  Bytes extra = two.Payload();
  // Seven bytes now follow the last block. The logged -2 fits 7 less a 5-byte block header less
  // the 4 bytes kept for the checksum.
  extra.insert(extra.end(), {0xAA, 0xBB, 0xCC});
  Bytes runsPast = two.Payload();
  runsPast.resize(runsPast.size() - 4);  // drop the checksum
  // Builds a block header that claims 1000 bytes with only ten behind it. The block must be left
  // out, while the two before it stay.
  runsPast.push_back(1);
  VraxWriter::PutInt(runsPast, 1000);
  runsPast.insert(runsPast.end(), 10, 0x11);
  Bytes zeroTail = VraxWriter(two).Checksum(0).Payload();
  zeroTail.push_back(0);  // the checksum and this byte read as an empty loader block
  struct Case {
    const char* name;
    Bytes payload;
    uint32 blocks;
    const char* logLine;
  } cases[] = {
      {"count too high", VraxWriter(two).Count(5).Payload(), 2,
       "VRAXFILE: Block parsing mismatch in number of blocks. (2 != 5)\n"},
      {"count too low", VraxWriter(two).Count(1).Payload(), 2,
       "VRAXFILE: Block parsing mismatch in number of blocks. (2 != 1)\n"},
      {"bytes after the checksum", extra, 2,
       "VRAXFILE: Block parsing mismatch in data size. (-2 bytes remaining)\n"},
      {"block runs past the payload", runsPast, 2, "VRAXFILE: Block parsing mismatch in data size."},
      {"zero checksum and one byte", zeroTail, 3,
       "VRAXFILE: Block parsing mismatch in number of blocks. (3 != 2)\n"},
      {"three-byte payload", Bytes{0, 0, 0}, 0,
       "VRAXFILE: Block parsing mismatch in data size. (-5 bytes remaining)\n"},
      {"empty payload", Bytes{}, 0, "VRAXFILE: Block parsing mismatch in data size. (-8 bytes remaining)\n"},
      {"count only", Bytes{0, 0, 0, 0}, 0,
       "VRAXFILE: Block parsing mismatch in data size. (-4 bytes remaining)\n"},
  };
  for (const Case& c : cases) {
    LogCapture log(kVraxLog);
    VraxFile f(Put(VraxWriter::Wrap(c.payload), c.name).c_str());
    EXPECT_EQ(f.blockCount, c.blocks) << c.name;
    EXPECT_EQ(f.blocks.size(), c.blocks) << c.name;
    EXPECT_TRUE(log.Contains(c.logLine)) << c.name << "\n" << log.Text();
    // The short payloads yield no blocks, so indexing the list for them would run outside the
    // vector.
    if (c.blocks >= 2) {
      EXPECT_EQ(f.blocks[0].address, 0x100u) << c.name;
      EXPECT_EQ(Image(f.blocks[0]), Sequence(16)) << c.name;
    }
  }
}

// Lengths in the list include the address, so four bytes of firmware appear as 8. A descriptor is
// four 16-character fields, 64 in all, and its texts are logged with their padding.
TEST_F(VraxFileTest, LogsTheBlockListUnderItsPackage) {
  VraxWriter w;
  w.Firmware(0x10, Sequence(4), 2)
      .Offsets(7, 9)
      .Descriptor("12", "1.0", "00000001", "M")
      .Checksum(0x0BADF00D);
  LogCapture log(kVraxLog);
  VraxFile f(Put(w).c_str());
  const std::string text = log.Text();
  for (const char* line : {
           "VRAXFILE:\t\t File reports 3 blocks\n",
           "VRAXFILE: Vrax file objects:\n",
           "VRAXFILE: \t\tType Flags Length\n",
           "VRAXFILE:\t\t 01   02   8\n",
           "VRAXFILE:\t\t 04   00   64\n",
           "VRAXFILE:\t\t \t[12              ]\n",
           "VRAXFILE:\t\t \t[M               ]\n",
           "VRAXFILE:\t\t File checksum 0BADF00D\n",
           "VRAXFILE: Offsets: Serial number: 7, Descriptor: 9\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  // An image whose count and size add up must not trigger either mismatch message.
  EXPECT_EQ(text.find("mismatch"), std::string::npos) << text;
}

TEST_F(VraxFileTest, NothingIsLoggedWithoutThePackage) {
  LogCapture log(0x1 | 0x4);
  VraxFile f(Put(VraxWriter().Firmware(0, Sequence(4))).c_str());
  EXPECT_EQ(log.Text(), "");
}

// Guards against sizing the output buffer by a guessed compression ratio. The image is 4 MiB, of
// which only the first 4096 bytes vary.
TEST_F(VraxFileTest, HighlyCompressibleImageLoads) {
  Bytes padded(4 << 20, 0xFF);  // firmware padded with erased flash
  for (size_t i = 0; i < 4096; ++i) padded[i] = uint8(i * 7);
  Bytes file = VraxWriter().Firmware(0, padded).File();
  ASSERT_GT(padded.size() / file.size(), 100u) << "the image must compress better than 100:1";
  VraxFile f(Put(file).c_str());
  ASSERT_EQ(f.blockCount, 1u);
  EXPECT_EQ(Image(f.blocks[0]), padded);
}

TEST_F(VraxFileTest, PayloadPastTheCapFailsLikeAZlibError) {
  // The prefix is 9 bytes: the count 1, a block type byte and the block length. The cap's worth of
  // zeros behind it puts the payload 9 bytes over the limit while the block itself stays
  // consistent.
  Bytes prefix;
  VraxWriter::PutInt(prefix, 1);
  prefix.push_back(1);
  VraxWriter::PutInt(prefix, uint32(VraxFile::VRAX_MAX_PAYLOAD));
  Bytes file = VraxWriter::WrapFilled(prefix, 0, VraxFile::VRAX_MAX_PAYLOAD);
  LogCapture log(kVraxLog);
  EXPECT_EQ(LoadError(Put(file)), "Failed to load vrax data");
  // Error -5 is Z_BUF_ERROR, which zlib reports when the output room runs out.
  EXPECT_TRUE(log.Contains("VRAXFILE: Error (-5) decompressing vrax file.\n")) << log.Text();
}

// A file too long to inflate within the cap is refused before it is read into memory
// (sparse here, so it takes no room on disk).
TEST_F(VraxFileTest, OverlongFileIsRefusedUnread) {
  const std::string p = Put(Bytes{'v', 'r', 'a', 'x', 1, 1, 0x78, 0x9C});
  // compressBound gives the largest stream zlib's compress would make from a payload at the cap.
  // Adding the 6-byte header gives the longest file accepted, so + 7 is one byte too many.
  ASSERT_EQ(truncate(p.c_str(), off_t(compressBound(VraxFile::VRAX_MAX_PAYLOAD) + 7)), 0);
  LogCapture log(kVraxLog);
  EXPECT_EQ(LoadError(p), "Failed to load vrax data");
  EXPECT_TRUE(log.Contains("VRAXFILE: Error (-5) decompressing vrax file.\n")) << log.Text();
}

// n empty loader blocks (5 zero bytes each) behind their count, and a zero checksum.
Bytes EmptyBlocksFile(uint32 n) {
  Bytes prefix;
  VraxWriter::PutInt(prefix, n);
  // For n = 2 the payload is 4 + 10 + 4 = 18 bytes. A block of five zeros reads as type loader,
  // length 0.
  return VraxWriter::WrapFilled(prefix, 0, 5 * size_t(n) + 4);
}

// A tiny file of empty blocks would otherwise unpack into records many times its
// payload; past the bound the load fails like any other.
TEST_F(VraxFileTest, BlockCountIsBounded) {
  const uint32 cap = VraxFile::VRAX_MAX_BLOCKS;
  // Exactly at the bound the load still succeeds; one block more is refused below.
  VraxFile full(Put(EmptyBlocksFile(cap), "full.vrax").c_str());
  EXPECT_EQ(full.blockCount, cap);
  EXPECT_EQ(full.blocks.size(), size_t(cap));

  const std::string over = Put(EmptyBlocksFile(cap + 1), "over.vrax");
  LogCapture log(kVraxLog);
  EXPECT_EQ(LoadError(over), "Failed to load vrax data");
  // A very long scratch path may cut this line short, but what is left is still a prefix that
  // Contains can find.
  char line[128];
  snprintf(line, sizeof line, "VRAXFILE: Error - more than %u blocks in vrax file [%s]\n", cap, over.c_str());
  EXPECT_TRUE(log.Contains(line)) << log.Text().substr(0, 2000);
  EXPECT_FALSE(log.Contains("File reports")) << "refused before the block list is logged";

  // Load is called by hand to see the state after the refusal: the records already gathered must
  // be gone.
  VraxFile f;
  f.path = over;
  EXPECT_FALSE(f.Load());
  EXPECT_TRUE(f.blocks.empty());
  EXPECT_EQ(f.dataSize, 0u);

  // The same block list uncompressed, handed to the scanner without a file. Unlike Load, the scan
  // keeps the records it made before it stopped.
  Bytes payload;
  VraxWriter::PutInt(payload, cap + 1);
  payload.resize(payload.size() + 5 * size_t(cap + 1) + 4, 0);
  VraxFile scanned;
  EXPECT_FALSE(scanned.ScanBlocks(payload.data(), uint32(payload.size())));
  EXPECT_EQ(scanned.blocks.size(), size_t(cap)) << "a direct scan records no more than the bound";
}

// Both version bytes must be non-zero and the magic must match. What follows is not looked at: the
// two zero bytes in "header and more" are no zlib stream, yet the file is accepted.
TEST_F(VraxFileTest, VerifyFileChecksOnlyTheHeader) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool accepted;
  } cases[] = {
      {"current version", {'v', 'r', 'a', 'x', 0x01, 0x01}, true},
      {"header and more", {'v', 'r', 'a', 'x', 0x02, 0x07, 0, 0}, true},
      {"low byte zero", {'v', 'r', 'a', 'x', 0x01, 0x00}, false},
      {"high byte zero", {'v', 'r', 'a', 'x', 0x00, 0x01}, false},
      {"other magic", {'V', 'R', 'A', 'X', 0x01, 0x01}, false},
      {"five bytes", {'v', 'r', 'a', 'x', 0x01}, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    std::string p = Put(c.bytes, c.name);
    LogCapture log(kVraxLog);
    EXPECT_EQ(VraxFile::VerifyFile(p.c_str()), c.accepted) << c.name;
    // A refused header is silent; only a file that cannot be opened is logged, as checked after
    // the loop.
    EXPECT_EQ(log.Text(), "") << c.name;
  }
  LogCapture log(kVraxLog);
  std::string missing = dir.at("missing.vrax");
  EXPECT_FALSE(VraxFile::VerifyFile(missing.c_str()));
  EXPECT_EQ(log.Text(), "VRAXFILE: Error - cannot open vrax file: '" + missing + "'\n");
}

// Firmware image at A = 0x1000 of 64 bytes: device addresses 0x1000 to 0x103F.
struct SerialCase {
  const char* name;
  uint32 serialAt;
  uint32 descriptorAt;
  bool withOffsets;
  bool result;
  int wordAt;  // payload offset of the patched word, -1 for none
  int textAt;  // payload offset of the patched text, -1 for none
};

TEST_F(VraxFileTest, ReplaceSerialNumberPatchesExactOffsets) {
  // The offset into the block is address - 0x1000 + 4, as the block starts with its address:
  // 0x1010 gives 0x14 and 0x103C gives 0x40. A word takes 4 bytes and a text spans 16, so 0x103C
  // and 0x1030 are the last addresses that fit. Result and patch are separate columns: a word
  // outside the image still returns true, a text outside returns false.
  const SerialCase cases[] = {
      {"word inside", 0x1010, 0, true, true, 0x14, -1},
      {"word at the first address", 0x1000, 0, true, true, 4, -1},
      {"word ending at the image end", 0x103C, 0, true, true, 0x40, -1},
      {"word past the image end", 0x103D, 0, true, true, -1, -1},
      {"word below the image", 0x0FFE, 0, true, true, -1, -1},
      {"text inside", 0, 0x1020, true, true, -1, 0x24},
      {"text ending at the image end", 0, 0x1030, true, true, -1, 0x34},
      {"text past the image end", 0, 0x1031, true, false, -1, -1},
      {"both", 0x1004, 0x1010, true, true, 8, 0x14},
      {"no offsets block", 0, 0, false, false, -1, -1},
      {"offsets of zero", 0, 0, true, false, -1, -1},
  };
  const Bytes original = Sequence(64, 0x40);
  for (const SerialCase& c : cases) {
    VraxWriter w;
    // The loader covers the same addresses as the firmware, so a patch that ignored the block type
    // would show in it.
    w.Loader(0x1000, Sequence(64)).Firmware(0x1000, original);
    if (c.withOffsets) w.Offsets(c.serialAt, c.descriptorAt);
    VraxFile f(Put(w).c_str());
    LogCapture log(kVraxLog);
    EXPECT_EQ(f.ReplaceSerialNumber(0x12345678), c.result) << c.name;
    Bytes expected(original);
    // The address in front of the image is stored most significant byte first, whereas the serial
    // number word is written least significant byte first.
    expected.insert(expected.begin(), {0, 0, 0x10, 0});
    if (c.wordAt >= 0) {
      const uint8 le[] = {0x78, 0x56, 0x34, 0x12};
      std::copy(le, le + 4, expected.begin() + c.wordAt);
      char line[96];
      // The old value is logged as a number, so its bytes appear in reverse order. For wordAt 0x14
      // they are original[19] down to original[16], printed as 53525150.
      snprintf(line, sizeof line, "VRAXFILE: updating serial number from %02X%02X%02X%02X ==> 12345678\n",
               original[c.wordAt - 1], original[c.wordAt - 2], original[c.wordAt - 3],
               original[c.wordAt - 4]);
      EXPECT_TRUE(log.Contains(line)) << c.name << "\n" << log.Text();
    } else {
      EXPECT_FALSE(log.Contains("updating serial number")) << c.name;
    }
    if (c.textAt >= 0) {
      // The eight hex digits go into every second byte and the bytes between keep their old value.
      // At 0x24 the '1' lands on 0x24 and the '8' on 0x32.
      for (int i = 0; i < 8; ++i) expected[c.textAt + 2 * i] = uint8("12345678"[i]);
    }
    const VraxBlock& fw = f.blocks[1];
    EXPECT_EQ(Bytes(fw.data, fw.data + fw.length), expected) << c.name;
    EXPECT_EQ(Image(f.blocks[0]), Sequence(64)) << c.name << ": loader blocks are never patched";
  }
}

// The image ends exactly at 2^32, so an end address computed in 32 bits wraps to 0. The word at
// 0xFFFFFFFC fits at image offset 28, but 16 bytes of text from 0xFFFFFFF8 do not.
TEST_F(VraxFileTest, ReplaceSerialNumberNearTheTopOfTheAddressSpace) {
  VraxWriter w;
  w.Firmware(0xFFFFFFE0, Bytes(32, 0)).Offsets(0xFFFFFFFC, 0xFFFFFFF8);
  VraxFile f(Put(w).c_str());
  EXPECT_TRUE(f.ReplaceSerialNumber(0xA1B2C3D4));
  Bytes image = Image(f.blocks[0]);
  EXPECT_EQ(Bytes(image.begin() + 28, image.end()), (Bytes{0xD4, 0xC3, 0xB2, 0xA1}));
  EXPECT_EQ(Bytes(image.begin() + 24, image.begin() + 28), Bytes(4, 0)) << "the text would run past the end";
}

TEST_F(VraxFileTest, ReplaceSerialNumberWithoutFirmwareBlocks) {
  VraxWriter w;
  // Both offsets lie inside the loader image, which must not count as a place to patch.
  w.Loader(0, Sequence(64)).Offsets(8, 16);
  VraxFile f(Put(w).c_str());
  EXPECT_FALSE(f.ReplaceSerialNumber(1));
}

// Lays the words out least significant byte first, the order in which the vector table is summed.
Bytes Words(std::initializer_list<uint32> words) {
  Bytes b;
  for (uint32 w : words)
    for (int i = 0; i < 4; ++i) b.push_back(uint8(w >> (8 * i)));
  return b;
}

TEST_F(VraxFileTest, ReplaceVectorChecksum) {
  // Word 5 stands out because the sum leaves it out, word 7 receives the checksum, and word 8
  // shows that nothing behind the table is touched.
  const Bytes vectors = Words({0x20001000, 0x00000101, 0x00000201, 0x00000301, 0x00000401, 0xDEADBEEF,
                               0x00000601, 0x11111111, 0xAABBCCDD});
  VraxWriter w;
  // The second image is at another address, and the third has 31 bytes, one short of the eight
  // words needed.
  w.Firmware(0, vectors).Firmware(0x4000, vectors).Firmware(0, Bytes(vectors.begin(), vectors.begin() + 31));
  VraxFile f(Put(w).c_str());
  LogCapture log(kVraxLog);
  EXPECT_TRUE(f.ReplaceVectorChecksum());
  // The sum is 0x20002005, so word 7 becomes its negative, 0xDFFFDFFB, and all the words added up
  // with it give 0 in 32 bits.
  uint32 sum = 0x20001000u + 0x101 + 0x201 + 0x301 + 0x401 + 0x601;
  Bytes expected = vectors;
  Bytes word7 = Words({0u - sum});
  std::copy(word7.begin(), word7.end(), expected.begin() + 28);
  EXPECT_EQ(Image(f.blocks[0]), expected);
  EXPECT_EQ(Image(f.blocks[1]), vectors) << "only images loaded at 0";
  EXPECT_EQ(Image(f.blocks[2]), Bytes(vectors.begin(), vectors.begin() + 31))
      << "too short for a vector table";
  char line[80];
  snprintf(line, sizeof line, "VRAXFILE: updating vector checksum from 11111111 ==> %08X\n", 0u - sum);
  // Comparing the whole log also proves that just one block was updated.
  EXPECT_EQ(log.Text(), line);
}

// Each decoded byte is the input XOR the decoded byte before it XOR a key byte. With a zero key 10
// 20 30 becomes 10, 20^10 = 30, 30^30 = 00. Chaining on the input byte instead would give 10 in
// third place.
TEST_F(VraxFileTest, DecodeFirmwareBlocks) {
  const Bytes image = {0x10, 0x20, 0x30, 0x40, 0x50};
  struct Case {
    const char* name;
    uint32 key[4];
    Bytes input;
    Bytes decoded;
  } cases[] = {
      {"zero key chains each byte to the one before", {0, 0, 0, 0}, image, {0x10, 0x30, 0x00, 0x40, 0x10}},
      {"key bytes most significant first", {0x01020304, 0, 0, 0}, image, {0x11, 0x33, 0x00, 0x44, 0x14}},
      {"key wraps after sixteen bytes",
       {0xAA000000, 0, 0, 0},
       Bytes(17, 0),
       {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA,
        0x00}},
      {"last key word",
       {0, 0, 0, 0x000000FF},
       Bytes(16, 0),
       []() {
         Bytes b(16, 0);
         b[15] = 0xFF;
         return b;
       }()},
  };
  for (const Case& c : cases) {
    VraxWriter w;
    w.Firmware(0xA0B0C0D0, c.input).Loader(0, c.input).Firmware(0, c.input).Descriptor("1", "1", "1", "M");
    VraxFile f(Put(w).c_str());
    EXPECT_TRUE(f.DecodeFirmwareBlocks(c.key));
    EXPECT_EQ(Image(f.blocks[0]), c.decoded) << c.name;
    EXPECT_EQ(Image(f.blocks[2]), c.decoded) << c.name << ": each block starts afresh";
    EXPECT_EQ(Image(f.blocks[1]), c.input) << c.name << ": loader untouched";
    EXPECT_EQ(f.blocks[0].address, 0xA0B0C0D0u);
    // Decoding starts behind the address, which is stored in the clear.
    EXPECT_EQ(Bytes(f.blocks[0].data, f.blocks[0].data + 4), (Bytes{0xA0, 0xB0, 0xC0, 0xD0})) << c.name;
    EXPECT_EQ(f.GetBuild(), 1u) << c.name << ": other blocks untouched";
  }
}

TEST_F(VraxFileTest, ValidateDataSearchesWholeFirmwarePayloads) {
  VraxWriter w;
  // Firmware data is 01 02 03 04 AA BB CC AA BB, so logged positions count from the address: the
  // image's first byte is at 4.
  w.Loader(0, {0xC0, 0xFF, 0xEE}).Firmware(0x01020304, {0xAA, 0xBB, 0xCC, 0xAA, 0xBB});
  VraxFile f(Put(w).c_str());
  struct Case {
    const char* name;
    Bytes pattern;
    bool found;
    const char* log;
  } cases[] = {
      {"twice in the image", {0xAA, 0xBB}, true, "Found data at 4\nFound data at 7\n"},
      {"over the address bytes", {0x03, 0x04, 0xAA}, true, "Found data at 2\n"},
      {"whole payload", {1, 2, 3, 4, 0xAA, 0xBB, 0xCC, 0xAA, 0xBB}, true, "Found data at 0\n"},
      {"past the end", {0xBB, 0x00}, false, ""},
      {"longer than the block", Bytes(10, 0xAA), false, ""},
      {"only in a loader", {0xC0, 0xFF}, false, ""},
  };
  for (const Case& c : cases) {
    LogCapture log(kVraxLog);
    EXPECT_EQ(f.ValidateData(c.pattern.data(), uint32(c.pattern.size())), c.found) << c.name;
    EXPECT_EQ(log.Text(), "VRAXFILE: looking for data pattern in [" + f.path + "]\n" + c.log + "\n")
        << c.name;
  }
}

// The name has to be a prefix of the model text, case included. The blank padding of the field is
// not part of that text, so "ABC " fails, and an empty name matches any descriptor.
TEST_F(VraxFileTest, ValidateModelMatchesLeadingParts) {
  VraxFile f(Put(VraxWriter().Descriptor("1", "1", "1", "ABC")).c_str());
  struct Case {
    const char* name;
    bool match;
  } cases[] = {{"ABC", true},   {"AB", true},   {"", true},    {"ABC ", false},
               {"ABCD", false}, {"abc", false}, {"BC", false}, {"ABC0123456789ABCD", false}};
  for (const Case& c : cases) {
    LogCapture log(kVraxLog);
    EXPECT_EQ(f.ValidateModel(c.name), c.match) << "[" << c.name << "]";
    EXPECT_EQ(log.Text(),
              c.match ? "Model matches model number ([ABC] == [" + std::string(c.name) + "])\n" : "");
  }
  // A model of 16 characters fills its field with no padding or terminator, so the comparison has
  // to stop at the field's end.
  VraxFile full(Put(VraxWriter().Descriptor("1", "1", "1", "0123456789ABCDEF")).c_str());
  EXPECT_TRUE(full.ValidateModel("0123456789ABCDEF"));
  EXPECT_FALSE(full.ValidateModel("0123456789ABCDEFG"));
  VraxFile none(Put(VraxWriter().Firmware(0, Sequence(4))).c_str());
  // Without a descriptor there is no model, so even the empty name fails.
  EXPECT_FALSE(none.ValidateModel(""));
}

// Build, version and serial number sit at offsets 0, 16 and 32 of the descriptor. Each reader
// checks that the block is long enough for its own field and otherwise returns 0 or an empty
// string, so a short descriptor still yields the fields it does contain.
TEST_F(VraxFileTest, DescriptorReaders) {
  auto descriptor = [](const std::string& text) {
    Bytes b(text.begin(), text.end());
    return VraxWriter().Block(VraxFile::BLOCK_DESCRIPTOR, b);
  };
  const std::string pad16 = "                ";
  struct Case {
    const char* name;
    VraxWriter image;
    uint32 build;
    std::string version;
    uint32 serial;
    bool anyModel;
  } cases[] = {
      {"usual", VraxWriter().Descriptor("12345", "1.2.3 beta", "0000ABCD", "M"), 12345, "1.2.3", 0xABCD,
       true},
      {"leading blanks and text",
       VraxWriter().Descriptor("  42xyz", std::string("7.0\0x", 5), "  1F zz", "M"), 42, "7.0", 0x1F, true},
      {"byte 15 is never read", descriptor("0000000000000019" + pad16 + "ffffffff" + pad16 + pad16), 1, "",
       0xFFFFFFFF, true},
      {"version fills its field", descriptor("1" + std::string(15, ' ') + "1.2.3.4.5.6.7.8X"), 1,
       "1.2.3.4.5.6.7.8", 0, true},
      {"too short for the serial",
       descriptor("77" + std::string(14, ' ') + "3.1" + std::string(13, ' ') + "0000"), 77, "3.1", 0, true},
      {"too short for the version", descriptor("88" + std::string(20, ' ')), 88, "", 0, true},
      {"shorter than a field", descriptor("99"), 0, "", 0, true},
      {"no descriptor", VraxWriter().Firmware(0, Sequence(4)), 0, "", 0, false},
  };
  for (Case& c : cases) {
    VraxFile f(Put(c.image.File(), c.name).c_str());
    EXPECT_EQ(f.GetBuild(), c.build) << c.name;
    EXPECT_EQ(f.GetVersion(), c.version) << c.name;
    EXPECT_EQ(f.GetSerialNumber(), c.serial) << c.name;
    EXPECT_EQ(f.ValidateModel(""), c.anyModel) << c.name;
  }
}

TEST_F(VraxFileTest, MoveKeepsBlockRecordsValid) {
  VraxWriter w;
  w.Firmware(0x10, Sequence(32)).Offsets(0x14, 0).Descriptor("9", "9.9", "00000009", "M");
  VraxFile target;
  EXPECT_TRUE(target.blocks.empty());
  EXPECT_EQ(target.dataSize, 0u);
  {
    // The source is destroyed at the end of this scope, so the records in target are valid only if
    // the buffer they point into moved along with them.
    VraxFile source(Put(w).c_str());
    target = std::move(source);
    EXPECT_TRUE(source.blocks.empty());
    EXPECT_EQ(source.dataSize, 0u);
  }
  ASSERT_EQ(target.blockCount, 3u);
  EXPECT_EQ(Image(target.blocks[0]), Sequence(32));
  EXPECT_EQ(target.GetBuild(), 9u);
  EXPECT_TRUE(target.ReplaceSerialNumber(0x01020304));
  // The serial number address 0x14 lies 4 bytes into the image at 0x10, plus 4 for the address
  // bytes, so byte 8 holds the low byte of the new number.
  EXPECT_EQ(target.blocks[0].data[8], 0x04);
  VraxFile constructed(std::move(target));
  EXPECT_EQ(constructed.GetVersion(), "9.9");
  EXPECT_TRUE(target.blocks.empty());
}

// Redirects the file descriptor itself, so output is caught whichever stdio call wrote it.
std::string CaptureStdout(const std::function<void()>& body) {
  // Text still buffered from earlier would otherwise end up in the sink.
  fflush(stdout);
  FILE* sink = tmpfile();
  int saved = dup(fileno(stdout));
  dup2(fileno(sink), fileno(stdout));
  body();
  // Has to come before stdout is restored, or the tail of the captured text would go to the real
  // output.
  fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  std::string text;
  // The sink shares its file offset with the redirected stdout, so it stands at the end of the
  // text until rewound.
  rewind(sink);
  for (int ch; (ch = fgetc(sink)) != EOF;) text += char(ch);
  fclose(sink);
  return text;
}

TEST_F(VraxFileTest, DumpBlocksWritesRowsOfFifty) {
  // Four address bytes and 46 letters fill the first row of fifty exactly.
  Bytes row(46, 'a');
  row.insert(row.end(), {0x01, 'Z', '~', 0x7F, 'q'});  // payload bytes 50 to 54 start a second row
  VraxWriter w;
  w.Loader(0x41424344, {'x', 0x00}).Firmware(0x30313233, row).Loader(0, {});
  VraxFile f(Put(w).c_str());
  std::string out = CaptureStdout([&] { EXPECT_TRUE(f.DumpBlocks(VraxFile::BLOCK_LOADER)); });
  EXPECT_EQ(out, "VRAXFILE: BLOCK DUMP [" + f.path + "]\n" + " \r\n000000: 41 42 43 44 78 00  ABCDx \n" +
                     " \r\n000000: 00 00 00 00 " + "     \n" + "\n");
  out = CaptureStdout([&] { f.DumpBlocks(VraxFile::BLOCK_FIRMWARE); });
  std::string first = " \r\n000000: 30 31 32 33 ";
  for (int i = 0; i < 46; ++i) first += "61 ";
  std::string expected = "VRAXFILE: BLOCK DUMP [" + f.path + "]\n" + first + " 0123" + std::string(46, 'a') +
                         "\r\n000050: 01 5A 7E 7F 71  " + " Z~ q\n\n";
  EXPECT_EQ(out, expected);
}

// Outside input: no payload or stream, however malformed, may crash the loader or
// make any later operation read or write outside the buffer (run under ASan).
TEST_F(VraxFileTest, MalformedImagesNeverCrash) {
  // A fixed seed makes every run use the same sequence, so a failing round can be repeated.
  std::mt19937 rng(20251013);
  VraxWriter base;
  base.Loader(0, Sequence(20)).Firmware(0x100, Sequence(48)).Offsets(0x104, 0x110);
  base.Descriptor("5", "5.0", "00000005", "M").EntryAddress(0x100);
  const Bytes payload = base.Payload();
  const Bytes file = base.File();
  const uint32 key[4] = {1, 2, 3, 4};
  const uint8 pattern[] = {1, 2};
  for (int round = 0; round < 400; ++round) {
    Bytes p = payload;
    Bytes raw;
    // Even rounds damage the payload and compress it afresh, so the stream is valid and the damage
    // reaches the block scanner. Odd rounds damage the file behind its 6-byte header and so
    // exercise inflating.
    if (round % 2 == 0) {
      int edits = 1 + int(rng() % 6);
      for (int i = 0; i < edits; ++i) p[rng() % p.size()] = uint8(rng());
      if (round % 8 == 0) p.resize(rng() % p.size());
      raw = VraxWriter::Wrap(p);
    } else {
      raw = file;
      int edits = 1 + int(rng() % 4);
      for (int i = 0; i < edits; ++i) raw[6 + rng() % (raw.size() - 6)] = uint8(rng());
      // May leave the bare 6-byte header, which has to fail like any other broken file.
      if (round % 6 == 1) raw.resize(6 + rng() % (raw.size() - 6));
    }
    std::string path = Put(raw, "fuzz.vrax");
    try {
      VraxFile f(path.c_str());
      // The patching calls come first, so the readers after them work on a buffer that has been
      // changed as well.
      f.ReplaceSerialNumber(0xFFFFFFFF);
      f.ReplaceVectorChecksum();
      f.DecodeFirmwareBlocks(key);
      f.ValidateData(pattern, sizeof pattern);
      f.ValidateModel("M");
      f.GetBuild();
      f.GetVersion();
      f.GetSerialNumber();
      for (const VraxBlock& b : f.blocks) {
        // A block may end exactly at the end of the payload, hence the inclusive comparison below.
        ASSERT_GE(b.data, f.data.get());
        ASSERT_LE(b.data + b.length, f.data.get() + f.dataSize);
      }
    } catch (const std::runtime_error& e) {
      // The one exception allowed is the documented load failure; anything else a damaged image
      // causes fails the test.
      EXPECT_STREQ(e.what(), "Failed to load vrax data");
    }
  }
}

}  // namespace
