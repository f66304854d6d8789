/*
 * Checks the file-backed streams against real files in a scratch directory: copying one file to
 * another, the error a stream gives for an operation its direction lacks, and failed creation. The
 * copy test prepares and inspects its files with code outside the stream layer, while the read and
 * write test reads back through a second stream. In both, the output stream has to be destroyed
 * before its file is read, because closing it is what puts the data on disk.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "qStream.h"

namespace {

class FileStreams : public testing::Test {
 protected:
  std::string Path(const char* name) const { return dir_.at(name); }
  // The ofstream closes on leaving scope, so the file is complete before a test opens it. Binary
  // mode keeps a byte such as 0x0A from being translated on platforms that do so for text.
  void WriteFile(const std::string& path, const std::vector<uint8>& data) const {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  static std::vector<uint8> ReadFile(const std::string& path) {
    const std::string bytes = ScratchDir::read(path);
    return std::vector<uint8>(bytes.begin(), bytes.end());
  }

  ScratchDir dir_;
};

TEST_F(FileStreams, FlushCopiesTheWholeFile) {
  // Size 0 shows that an empty source is a success and leaves an empty file; 5000 bytes run
  // through the whole 0 to 255 pattern nineteen times and a part of a twentieth.
  for (size_t size : {size_t(0), size_t(1), size_t(5000)}) {
    std::vector<uint8> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = uint8(i % 256);  // zeros and 0xFF included
    const std::string from = Path("from.bin");
    const std::string to = Path("to.bin");
    WriteFile(from, data);
    qStream* source = nullptr;
    qStream* destination = nullptr;
    ASSERT_EQ(qStream_CreateFileInput(from.c_str(), &source), qErrNone);
    ASSERT_EQ(qStream_CreateFileOutput(to.c_str(), &destination), qErrNone);
    EXPECT_EQ(qStream_Flush(source, destination), qErrNone) << size;
    EXPECT_EQ(qStream_Destroy(&source), qErrNone);
    EXPECT_EQ(qStream_Destroy(&destination), qErrNone);  // closing puts the data on disk
    EXPECT_EQ(ReadFile(to), data) << size;
  }
}

TEST_F(FileStreams, ReadsWritesAndTheirDirections) {
  const std::string path = Path("data.bin");
  qStream* out = nullptr;
  ASSERT_EQ(qStream_CreateFileOutput(path.c_str(), &out), qErrNone);
  const uint8 block[4] = {1, 2, 3, 4};
  EXPECT_EQ(qStream_Write(out, block, 4), qErrNone);
  EXPECT_EQ(qStream_Write(out, block, 1), qErrNone);
  uint8 byte = 0;
  EXPECT_EQ(qStream_Read(out, &byte, 1), qErrMode);       // an output has no get
  EXPECT_EQ(qStream_WaitReadable(out, 60000), qErrNone);  // no descriptor to wait on
  ASSERT_EQ(qStream_Destroy(&out), qErrNone);

  qStream* in = nullptr;
  ASSERT_EQ(qStream_CreateFileInput(path.c_str(), &in), qErrNone);
  EXPECT_EQ(qStream_Write(in, block, 1), qErrMode);  // an input has neither put nor write
  uint8 got[8] = {};
  // The file holds five bytes, four from the first write and one from the second. Asking for eight
  // delivers those five along with qErrEOF; the sixth value compared below is the untouched zero
  // of got.
  EXPECT_EQ(qStream_Read(in, got, 8), qErrEOF);
  EXPECT_EQ(std::vector<uint8>(got, got + 6), (std::vector<uint8>{1, 2, 3, 4, 1, 0}));
  EXPECT_EQ(qStream_Read(in, got, 1), qErrEOF);
  ASSERT_EQ(qStream_Destroy(&in), qErrNone);
}

TEST_F(FileStreams, CreationFailuresGiveResource) {
  // The junk value is never dereferenced. It shows that a failed creation sets the caller's
  // pointer to null instead of leaving it as it was.
  qStream* s = reinterpret_cast<qStream*>(0x1);
  const std::string missing = Path("missing.bin");
  EXPECT_EQ(qStream_CreateFileInput(missing.c_str(), &s), qErrResource);
  EXPECT_EQ(s, nullptr);
  const std::string noDir = Path("no/such/dir.bin");
  s = reinterpret_cast<qStream*>(0x1);
  EXPECT_EQ(qStream_CreateFileOutput(noDir.c_str(), &s), qErrResource);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(qStream_CreateFileInput(nullptr, &s), qErrResource);
  EXPECT_EQ(qStream_CreateFileOutput(nullptr, &s), qErrResource);
  EXPECT_EQ(qStream_CreateFileInput(missing.c_str(), nullptr), qErrResource);
  // This path could be created, so the null result pointer alone causes the failure.
  EXPECT_EQ(qStream_CreateFileOutput(Path("x.bin").c_str(), nullptr), qErrResource);

  uint8 byte = 0;
  // The callbacks are called directly here, since a stream that was created successfully would not
  // hand them a null ref.
  EXPECT_EQ(sFileStreamGet(&byte, nullptr), qErrIO);
  EXPECT_EQ(sFileStreamPut(&byte, nullptr), qErrIO);
  EXPECT_EQ(sFileStreamWrite(&byte, 1, nullptr), qErrIO);
  EXPECT_EQ(sFileStreamDelete(nullptr), qErrIO);
}

}  // namespace
