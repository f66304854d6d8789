/*
 * Runs the qFile functions against real files, directories, links and a fifo, and checks result
 * codes, output values and what is left on disk. Each test gets a fresh ScratchDir from the
 * fixture, prepares entries in it, drives one handle through open, use and close, and then often
 * reads the file back by a route that bypasses qFile. Output variables usually start at a value
 * the call must not leave behind, such as 99 or -1, so an unwritten result shows up. The tables of
 * ReadLine and Seek depend on row order, because a handle keeps its position from one step to the
 * next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "qFile.h"

namespace {

class FileTest : public ::testing::Test {
 protected:
  // Declared as a fixture member, so each test has its own directory and can reuse short names
  // such as "f" without meeting another test's files.
  ScratchDir dir;

  // A path of exactly `length` characters below the scratch directory, its
  // directories made; the file itself is not made.
  std::string pathOfLength(size_t length) {
    // The length must exceed that of the scratch path by at least 2, for the slash and one
    // character. A smaller one wraps around in the unsigned subtractions below.
    std::string path = dir.path();
    // Each pass adds 200 characters and runs only with at least 202 still to go, so 2 to 201
    // remain afterwards. With a 24-character scratch path and length 1024, the remainder goes
    // 1000, 800, 600, 400, 200 and the loop stops after four directories.
    while (length - path.size() > 201) {
      path.append("/").append(199, 'd');
      // Only the last component is new at each pass, so creating a single level is enough. A
      // directory left by an earlier call is accepted, which lets the 1024 and 1025 paths of one
      // test share their parents.
      std::filesystem::create_directory(path);
    }
    // One character is kept for the slash. The name is then 1 to 200 characters long, below the
    // usual limit of 255 for one component, so only the total length is put to the test.
    size_t rest = length - path.size() - 1;
    path.append("/").append(rest, 'f');
    return path;
  }

  // Collects from the current position up to the first result other than qErrNone. It relies on a
  // short last read still reporting qErrNone with its count, since bytes delivered along with an
  // error would be dropped.
  std::string readAll(qFile* file) {
    std::string text;
    // An odd, small size makes most contents span several reads: 14 bytes take two full chunks and
    // then a third call that meets the end.
    uint8 chunk[7];
    size_t got = 0;
    // The bound ends the test even if a read kept succeeding without ever reaching the end of the
    // file.
    for (int guard = 0; guard < 10000; ++guard) {
      if (qFile_Read(file, chunk, sizeof chunk, &got) != qErrNone) break;
      text.append(reinterpret_cast<char*>(chunk), got);
    }
    return text;
  }
};

TEST_F(FileTest, OpenRefusals) {
  // The bad mode values are tried on a file that exists, so the mode alone can be the reason for
  // the refusal.
  std::string existing = dir.write("f", "data");
  std::string missingDir = dir.at("nowhere/f");
  std::string missingFile = dir.at("missing");
  struct {
    const char* what;
    const char* path;
    uint32 mode;
  } const cases[] = {
      {"null path", nullptr, qFileModeRead},
      {"empty path", "", qFileModeWrite},
      {"mode 3", existing.c_str(), 3},
      {"mode 0xFFFFFFFF", existing.c_str(), 0xFFFFFFFFu},
      {"missing file", missingFile.c_str(), qFileModeRead},
      {"append in missing directory", missingDir.c_str(), qFileModeAppend},
      {"append on a directory", dir.path().c_str(), qFileModeAppend},
      {"read on a directory", dir.path().c_str(), qFileModeRead},
      {"write on a directory", dir.path().c_str(), qFileModeWrite},
  };
  for (const auto& c : cases) {
    qFile* file = qFile_Open(c.path, c.mode);
    EXPECT_EQ(file, nullptr) << c.what;
    // Releases the handle should an open succeed against expectation, so one failed row does not
    // leak into the next. For the expected null handle the call just returns an error, which is
    // ignored here.
    qFile_Close(&file);
  }
}

TEST_F(FileTest, PathLimitIs1024Characters) {
  std::string longest = pathOfLength(1024);
  std::string tooLong = pathOfLength(1025);
  ASSERT_EQ(longest.size(), 1024u);
  ASSERT_EQ(tooLong.size(), 1025u);
  {
    std::FILE* made = std::fopen(tooLong.c_str(), "wb");  // exists, so only the length refuses it
    ASSERT_NE(made, nullptr);
    std::fclose(made);
  }
  // Opening for writing creates the file, so this also shows that a path of exactly 1024
  // characters is still accepted.
  qFile* file = qFile_Open(longest.c_str(), qFileModeWrite);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(qFile_Close(&file), qErrNone);
  EXPECT_TRUE(qFile_Exists(longest.c_str()));

  EXPECT_EQ(qFile_Open(tooLong.c_str(), qFileModeRead), nullptr);
  EXPECT_FALSE(qFile_Exists(tooLong.c_str()));
  // Delete has a code of its own for the length, whereas open can only answer null and exists only
  // false. The check after it confirms that the refused delete left the file alone.
  EXPECT_EQ(qFile_Delete(tooLong.c_str()), qErrFileNameLength);
  EXPECT_TRUE(std::filesystem::exists(tooLong));
  EXPECT_EQ(qFile_Delete(longest.c_str()), qErrNone);
}

TEST_F(FileTest, ExistsOnlyForNonDirectories) {
  // The file is empty on purpose: existence must not depend on there being content.
  std::string f = dir.write("f", "");
  EXPECT_TRUE(qFile_Exists(f.c_str()));
  EXPECT_FALSE(qFile_Exists(dir.path().c_str()));
  EXPECT_FALSE(qFile_Exists(dir.at("missing").c_str()));
  EXPECT_FALSE(qFile_Exists(nullptr));
}

TEST_F(FileTest, KindOfEntry) {
  const std::string fifo = dir.at("fifo");
  // The fifo has no process at its other end, so an implementation that opened it for reading in
  // the ordinary way would block here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string file = dir.write("f", "x");
  const std::string link = dir.at("link");
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  // The paths are held as std::string rather than as pointers, because several rows build theirs
  // from temporaries.
  const struct {
    std::string path;
    qFileKind kind;
  } cases[] = {
      {file, qFileKindRegular},
      {link, qFileKindRegular},  // links are followed
      {dir.path(), qFileKindDirectory},
      {fifo, qFileKindOther},  // answered without opening it, so no writer is needed
      {"/dev/null", qFileKindOther},
      {dir.at("missing"), qFileKindNone},
      {file + "/below", qFileKindNone},
      {pathOfLength(1025), qFileKindNone},
  };
  for (const auto& c : cases) EXPECT_EQ(qFile_Kind(c.path.c_str()), c.kind) << c.path;
  EXPECT_EQ(qFile_Kind(nullptr), qFileKindNone);
}

TEST_F(FileTest, SyncWritesBufferedOutput) {
  std::string path = dir.at("s");
  qFile* file = qFile_Open(path.c_str(), qFileModeWrite);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(qFile_Printf(file, "buffered"), qErrNone);
  EXPECT_EQ(qFile_Sync(file), qErrNone);
  // Read through the path while the handle is still open, so the text can only have arrived
  // through the sync and not through the flush at close.
  EXPECT_EQ(ScratchDir::read(path), "buffered");
  qFile_Close(&file);
  file = qFile_Open(path.c_str(), qFileModeRead);
  ASSERT_NE(file, nullptr);
  // A handle opened for reading has no output to sync and reports the mode error, while a null
  // handle is a parameter error.
  EXPECT_EQ(qFile_Sync(file), qErrMode);
  qFile_Close(&file);
  EXPECT_EQ(qFile_Sync(nullptr), qErrParam);
}

TEST_F(FileTest, WriteThenReadBackByteForByte) {
  // The explicit length keeps the embedded zero byte: without it the string would end after
  // "a\r\nb", 4 bytes instead of 7. The carriage return, line feed and 0xFF would reveal any text
  // translation.
  const std::string bytes("a\r\nb\0c\xff", 7);
  std::string path = dir.at("w");
  qFile* file = qFile_Open(path.c_str(), qFileModeWrite);
  ASSERT_NE(file, nullptr);
  size_t count = 99;
  EXPECT_EQ(qFile_Write(file, reinterpret_cast<const uint8*>(bytes.data()), bytes.size(), &count), qErrNone);
  EXPECT_EQ(count, bytes.size());
  EXPECT_EQ(qFile_Printf(file, "%s=%d\n", "KEY", 42), qErrNone);
  uint8 sink[4];
  // A handle opened with qFileModeWrite cannot read, not even what it has just written, so the
  // content is checked again through a second handle below.
  EXPECT_EQ(qFile_Read(file, sink, sizeof sink, &count), qErrMode);
  EXPECT_EQ(qFile_Close(&file), qErrNone);
  EXPECT_EQ(ScratchDir::read(path), bytes + "KEY=42\n");

  file = qFile_Open(path.c_str(), qFileModeRead);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(readAll(file), bytes + "KEY=42\n");
  qFile_Close(&file);
}

TEST_F(FileTest, ReadCounts) {
  qFile* file = qFile_Open(dir.write("r", "0123").c_str(), qFileModeRead);
  ASSERT_NE(file, nullptr);
  uint8 buffer[10];
  size_t count = 99;
  // A request for zero bytes succeeds and sets the count to 0. It is not taken for the end of the
  // file.
  EXPECT_EQ(qFile_Read(file, buffer, 0, &count), qErrNone);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(qFile_Read(file, buffer, 10, &count), qErrNone);  // short read
  EXPECT_EQ(count, 4u);
  EXPECT_EQ(qFile_Read(file, buffer, 10, &count), qErrEOF);
  EXPECT_EQ(count, 0u);
  // The null buffer is reported even though the file is already at its end, so the parameter check
  // comes before the end-of-file result. The count pointer, in contrast, may be null, as the next
  // call shows.
  EXPECT_EQ(qFile_Read(file, nullptr, 10, &count), qErrParam);
  EXPECT_EQ(qFile_Read(file, buffer, 1, nullptr), qErrEOF);
  qFile_Close(&file);
}

TEST_F(FileTest, ReadModeRefusesOutput) {
  std::string path = dir.write("ro", "keep");
  qFile* file = qFile_Open(path.c_str(), qFileModeRead);
  ASSERT_NE(file, nullptr);
  size_t count = 99;
  const uint8 data[] = {'x'};
  EXPECT_EQ(qFile_Write(file, data, 1, &count), qErrMode);
  // The count is cleared on a refusal too, so a caller that looks only at the count does not
  // believe that a byte was written.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(qFile_Printf(file, "x"), qErrMode);
  EXPECT_EQ(qFile_SetUnbuffered(file), qErrMode);
  EXPECT_EQ(qFile_Close(&file), qErrNone);
  EXPECT_EQ(ScratchDir::read(path), "keep");
}

TEST_F(FileTest, AppendReportsFullSizeAndWritesAtTheEnd) {
  std::string path = dir.write("a", "abc");
  qFile* file = qFile_Open(path.c_str(), qFileModeAppend);
  ASSERT_NE(file, nullptr);
  size_t size = 0;
  EXPECT_EQ(qFile_GetSize(file, &size), qErrNone);
  EXPECT_EQ(size, 3u);
  int64 position = -1;
  EXPECT_EQ(qFile_GetPosition(file, &position), qErrNone);
  // An append handle starts at the end of the existing content: three bytes "abc" give position 3
  // before anything is written.
  EXPECT_EQ(position, 3);
  EXPECT_EQ(qFile_Write(file, reinterpret_cast<const uint8*>("def"), 3, nullptr), qErrNone);
  // Switching between writing and reading on one handle needs no seek from the caller.
  uint8 byte = 0;
  // After "def" the position is 6, which is also the end, so there is nothing to read until the
  // seek back to the start.
  EXPECT_EQ(qFile_Read(file, &byte, 1, nullptr), qErrEOF);
  EXPECT_EQ(qFile_Seek(file, 0, 0), qErrNone);
  EXPECT_EQ(qFile_Read(file, &byte, 1, nullptr), qErrNone);
  EXPECT_EQ(byte, 'a');
  // The read of 'a' left the position at 1, yet "g" lands after "abcdef". In append mode output
  // goes to the end, wherever the last read or seek stopped.
  EXPECT_EQ(qFile_Write(file, reinterpret_cast<const uint8*>("g"), 1, nullptr), qErrNone);
  EXPECT_EQ(qFile_Seek(file, 0, 0), qErrNone);
  EXPECT_EQ(readAll(file), "abcdefg");
  EXPECT_EQ(qFile_Close(&file), qErrNone);
  EXPECT_EQ(ScratchDir::read(path), "abcdefg");

  file = qFile_Open(dir.at("new").c_str(), qFileModeAppend);  // made when missing
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(qFile_GetSize(file, &size), qErrNone);
  EXPECT_EQ(size, 0u);
  qFile_Close(&file);
}

TEST_F(FileTest, UnbufferedWritesReachTheFileAtOnce) {
  std::string path = dir.at("u");
  qFile* file = qFile_Open(path.c_str(), qFileModeWrite);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(qFile_SetUnbuffered(file), qErrNone);
  EXPECT_EQ(qFile_Printf(file, "line %u\n", 7u), qErrNone);
  // The handle is still open and no sync was called, so the text must have been passed on by the
  // print itself.
  EXPECT_EQ(ScratchDir::read(path), "line 7\n");
  qFile_Close(&file);
}

TEST_F(FileTest, ReadLine) {
  struct Step {
    // This is the buffer size handed to the call, terminator included: size 10 holds at most 9
    // characters. "12345678\n" therefore fits exactly, while "12345678901\n" gives "123456789"
    // with qErrOverrun, and the next call continues with "01\n".
    size_t size;
    qErr result;
    const char* text;
  };
  struct {
    const char* content;
    std::vector<Step> steps;
  } const cases[] = {
      {"12345678\nx", {{10, qErrNone, "12345678\n"}, {10, qErrNone, "x"}, {10, qErrEOF, ""}}},
      {"12345678901\nz\n",
       {{10, qErrOverrun, "123456789"}, {10, qErrNone, "01\n"}, {10, qErrNone, "z\n"}, {10, qErrEOF, ""}}},
      {"last", {{10, qErrNone, "last"}, {10, qErrEOF, ""}}},
      // A last line that just fills the buffer is complete, not an overrun.
      {"123456789", {{10, qErrNone, "123456789"}, {10, qErrEOF, ""}}},
      {"\n\n", {{2, qErrNone, "\n"}, {2, qErrNone, "\n"}, {2, qErrEOF, ""}}},
      {"ab", {{1, qErrParam, ""}, {0, qErrParam, ""}}},
      {"", {{10, qErrEOF, ""}}},
  };
  for (const auto& c : cases) {
    qFile* file = qFile_Open(dir.write("lines", c.content).c_str(), qFileModeRead);
    ASSERT_NE(file, nullptr);
    for (const auto& step : c.steps) {
      SCOPED_TRACE(std::string(c.content) + " / " + step.text);
      // The old content makes it visible when a call returns an error or the end of the file
      // without storing an empty string.
      char buffer[16] = "garbage";
      size_t length = 99;
      EXPECT_EQ(qFile_ReadLine(file, buffer, step.size, &length), step.result);
      // With size 0 there is no room even for a terminator, so the buffer content is not checked.
      // The length must still come back as 0.
      if (step.size > 0) {
        EXPECT_STREQ(buffer, step.text);
      }
      EXPECT_EQ(length, strlen(step.text));
    }
    qFile_Close(&file);
  }
  qFile* writer = qFile_Open(dir.at("wo").c_str(), qFileModeWrite);
  char buffer[8];
  EXPECT_EQ(qFile_ReadLine(writer, buffer, sizeof buffer, nullptr), qErrMode);
  qFile_Close(&writer);
}

TEST_F(FileTest, Seek) {
  qFile* file = qFile_Open(dir.write("s", "0123456789").c_str(), qFileModeRead);
  ASSERT_NE(file, nullptr);
  struct {
    int64 offset;
    uint32 origin;
    qErr result;
    // Rows build on each other, since a refused seek leaves the position as it was. From 3, offset
    // 2 with origin 1 gives 5 and then -1 gives 4; offset 1 with origin 2 would be 11 in a file of
    // 10 bytes, so it is refused and 4 stays. The end itself, 10, is a valid position.
    int64 position;  // after the call
  } const cases[] = {
      {3, 0, qErrNone, 3},          {2, 1, qErrNone, 5},          {-1, 1, qErrNone, 4},
      {1, 2, qErrRange, 4},         {0, 2, qErrNone, 10},         {-10, 2, qErrNone, 0},
      {7, 7, qErrNone, 7},          {-1, 0, qErrRange, 7},        {11, 0, qErrRange, 7},
      {INT64_MAX, 1, qErrRange, 7}, {INT64_MIN, 2, qErrRange, 7}, {10, 0, qErrNone, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qFile_Seek(file, c.offset, c.origin), c.result) << c.offset << "@" << c.origin;
    int64 position = -1;
    EXPECT_EQ(qFile_GetPosition(file, &position), qErrNone);
    EXPECT_EQ(position, c.position) << c.offset << "@" << c.origin;
  }
  size_t size = 0;
  EXPECT_EQ(qFile_GetSize(file, &size), qErrNone);
  EXPECT_EQ(size, 10u);
  // GetSize insists on its output pointer, while GetPosition accepts null, as the next test shows.
  EXPECT_EQ(qFile_GetSize(file, nullptr), qErrParam);
  qFile_Close(&file);
}

TEST_F(FileTest, PositionZeroIsReported) {
  qFile* file = qFile_Open(dir.write("p", "x").c_str(), qFileModeRead);
  ASSERT_NE(file, nullptr);
  // Starting at -1 separates a reported zero from a variable that was never written.
  int64 position = -1;
  EXPECT_EQ(qFile_GetPosition(file, &position), qErrNone);
  EXPECT_EQ(position, 0);
  EXPECT_EQ(qFile_GetPosition(file, nullptr), qErrNone);
  qFile_Close(&file);
}

TEST_F(FileTest, CloseTwiceAndForeignRecords) {
  qFile* file = qFile_Open(dir.write("c", "").c_str(), qFileModeRead);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(qFile_Close(&file), qErrNone);
  // Close clears the caller's pointer, and that is what turns a second close into a plain
  // parameter error instead of a use of released memory.
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(qFile_Close(&file), qErrParam);
  EXPECT_EQ(qFile_Close(nullptr), qErrParam);

  // A record without the file check word is refused and never released.
  alignas(16) unsigned char foreign[64] = {};
  qFile* bogus = reinterpret_cast<qFile*>(foreign);
  uint8 byte = 0;
  size_t size = 0;
  int64 position = 0;
  char line[8];
  EXPECT_EQ(qFile_Read(bogus, &byte, 1, nullptr), qErrParam);
  EXPECT_EQ(qFile_Write(bogus, &byte, 1, nullptr), qErrParam);
  EXPECT_EQ(qFile_ReadLine(bogus, line, sizeof line, nullptr), qErrParam);
  EXPECT_EQ(qFile_Seek(bogus, 0, 0), qErrParam);
  EXPECT_EQ(qFile_GetSize(bogus, &size), qErrParam);
  EXPECT_EQ(qFile_GetPosition(bogus, &position), qErrParam);
  EXPECT_EQ(qFile_SetUnbuffered(bogus), qErrParam);
  EXPECT_EQ(qFile_Printf(bogus, "x"), qErrParam);
  EXPECT_EQ(qFile_Close(&bogus), qErrParam);
  // The pointer is cleared although the close was refused, just as after a successful one.
  EXPECT_EQ(bogus, nullptr);
  // All bytes must still be zero: the refusing calls may read the record but not write to it.
  for (unsigned char b : foreign) EXPECT_EQ(b, 0);
  EXPECT_EQ(qFile_Read(nullptr, &byte, 1, nullptr), qErrParam);
}

TEST_F(FileTest, Delete) {
  std::string path = dir.write("d", "x");
  EXPECT_EQ(qFile_Delete(path.c_str()), qErrNone);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(qFile_Delete(path.c_str()), qErrNotFound);
  EXPECT_EQ(qFile_Delete(nullptr), qErrParam);
  EXPECT_EQ(qFile_Delete(dir.path().c_str()), qErrIO);  // a directory is not a file
  EXPECT_TRUE(std::filesystem::exists(dir.path()));
}

}  // namespace
