/*
 * Exercises the qDirectory functions on the real file system: making, listing and deleting
 * directories, composing paths, and asking for the working, executable and home directories. The
 * tests that touch files share a fixture that moves the process into a scratch directory, and they
 * use std::filesystem to prepare the tree and to check the outcome independently. Path composition
 * and the process queries need no such place and run without it. Working directory and umask
 * belong to the whole process, so fixture tests must not run concurrently in one process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "qDirectory.h"

namespace fs = std::filesystem;

namespace {

// Runs each test inside its own scratch directory with a known umask, so relative
// paths and permission bits are predictable.
class DirectoryTest : public ::testing::Test {
 protected:
  ScratchDir dir;
  // Members are initialised before the constructor body runs, so this still records the directory
  // from before the move.
  std::string oldCwd = fs::current_path().string();
  // umask sets the new mask and returns the old one in a single call. 022 takes nothing away from
  // the modes used here: 0755 and 0700 stay as they are.
  mode_t oldMask = umask(022);

  DirectoryTest() { fs::current_path(dir.path()); }
  ~DirectoryTest() override {
    // Leaves the scratch directory before the member dir is destroyed, which happens after this
    // body.
    fs::current_path(oldCwd);
    umask(oldMask);
  }

  // The mask drops the file type and keeps the permission, set-id and sticky bits: mode 040755
  // gives 0755. A path that cannot be queried gives 0, which no test expects.
  static unsigned permissions(const std::string& path) {
    struct stat status;
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
  }
};

TEST_F(DirectoryTest, EnsureMakesEveryMissingLevel) {
  // The order matters, as the cases share one directory: the second finds the whole path in place,
  // and "a/x/y" finds its first level. Repeated and trailing slashes must add no levels.
  struct {
    const char* path;
    std::vector<const char*> made;
  } const cases[] = {
      {"a/b/c", {"a", "a/b", "a/b/c"}}, {"a/b/c", {"a/b/c"}},  // already there
      {"a/x/y", {"a/x", "a/x/y"}},      {"p//q///r", {"p", "p/q", "p/q/r"}},
      {"s/t/", {"s", "s/t"}},           {"single", {"single"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qDirectory_Ensure(c.path, 0755), qErrNone) << c.path;
    for (const char* level : c.made) {
      EXPECT_TRUE(qDirectory_Exists(level)) << level;
      EXPECT_EQ(permissions(level), 0755u) << level;
    }
  }
  std::string absolute = dir.at("abs/one/two");
  EXPECT_EQ(qDirectory_Ensure(absolute.c_str(), 0700), qErrNone);
  EXPECT_EQ(permissions(absolute), 0700u);
  // The requested mode applies to the levels made on the way too, not just to the last one.
  EXPECT_EQ(permissions(dir.at("abs")), 0700u);
}

TEST_F(DirectoryTest, EnsureFailsWhereAFileStands) {
  dir.write("file", "x");
  fs::create_directory("d");
  dir.write("d/leaf", "x");
  struct {
    const char* path;
    qErr result;
  } const cases[] = {
      {"file/b/c", qErrPermission},                              // a file in place of a level above
      {"file/b", qErrPermission},   {"d/leaf", qErrPermission},  // a file at the full path is no directory
      {"file", qErrPermission},     {nullptr, qErrParam},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qDirectory_Ensure(c.path, 0755), c.result) << (c.path ? c.path : "NULL");
  // The refused call must leave the file as it was, not replace it with a directory.
  EXPECT_TRUE(fs::is_regular_file("d/leaf"));
}

// A path the system cannot make fails as a whole: no level above the limit is left
// behind.
TEST_F(DirectoryTest, EnsureBeyondTheSystemLimitsMakesNothing) {
  // PATH_MAX counts the terminator, so with 4096 the loop stops at 2048 levels and 4096
  // characters, one too many.
  std::string deep;
  while (deep.size() < PATH_MAX) deep += "a/";
  // Here "b" and "b/c" could be made and only the third level is too long, by one character;
  // still, "b" must not appear.
  const std::string longLevel = "b/c/" + std::string(NAME_MAX + 1, 'n') + "/d";
  // A level of exactly NAME_MAX characters is allowed, which pins the limit from the other side.
  const std::string longest = "e/" + std::string(NAME_MAX, 'n');
  struct {
    std::string path;
    qErr result;
    const char* top;  // first level, made only on success
  } const cases[] = {
      {deep, qErrPermission, "a"},
      {longLevel, qErrPermission, "b"},
      {longest, qErrNone, "e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qDirectory_Ensure(c.path.c_str(), 0755), c.result) << c.path.size();
    EXPECT_EQ(fs::exists(c.top), c.result == qErrNone) << c.top;
  }
}

TEST_F(DirectoryTest, ExistsOnlyForDirectories) {
  dir.write("f", "");
  EXPECT_TRUE(qDirectory_Exists(dir.path().c_str()));
  EXPECT_TRUE(qDirectory_Exists("."));
  EXPECT_FALSE(qDirectory_Exists("f"));
  EXPECT_FALSE(qDirectory_Exists("missing"));
  EXPECT_FALSE(qDirectory_Exists(nullptr));
}

// Passed to collect through the ref pointer. A path reported twice would raise calls but not the
// size of entries.
struct Listing {
  std::map<std::string, std::pair<uint32, uint32>> entries;  // path -> size, isDirectory
  size_t calls = 0;
  size_t stopAfter = 1000;
};

bool collect(const qDirectoryListData* entry, void* ref) {
  auto* listing = static_cast<Listing*>(ref);
  listing->entries[entry->path] = {entry->size, entry->isDirectory};
  // False ends the listing. With stopAfter 1 the first call counts to 1, and 1 < 1 is false, so no
  // second entry comes.
  return ++listing->calls < listing->stopAfter;
}

TEST_F(DirectoryTest, ListEntries) {
  Listing missing;
  EXPECT_EQ(qDirectory_List("missing", collect, &missing), qErrNotFound);
  EXPECT_EQ(missing.calls, 0u);

  fs::create_directory("empty");
  Listing empty;
  EXPECT_EQ(qDirectory_List("empty", collect, &empty), qErrNone);
  EXPECT_EQ(empty.calls, 2u);
  EXPECT_EQ(empty.entries.count("empty/."), 1u);
  EXPECT_EQ(empty.entries.count("empty/.."), 1u);
  EXPECT_EQ(empty.entries["empty/."].second, 1u);

  fs::create_directory("full");
  fs::create_directory("full/sub");
  dir.write("full/five", "12345");
  fs::create_symlink("gone", "full/dangling");  // status query fails: skipped
  Listing full;
  EXPECT_EQ(qDirectory_List("full", collect, &full), qErrNone);
  // ".", "..", "five" and "sub"; the dangling link is left out without failing the listing.
  EXPECT_EQ(full.entries.size(), 4u);
  EXPECT_EQ(full.entries["full/five"], std::make_pair(5u, 0u));
  EXPECT_EQ(full.entries["full/sub"].second, 1u);
  EXPECT_EQ(full.entries.count("full/dangling"), 0u);

  Listing stopped;
  stopped.stopAfter = 1;
  // A listing ended by its callback is still a success.
  EXPECT_EQ(qDirectory_List("full", collect, &stopped), qErrNone);
  EXPECT_EQ(stopped.calls, 1u);
  EXPECT_EQ(qDirectory_List("full", nullptr, nullptr), qErrParam);
}

TEST(qDirectoryPath, BuildPath) {
  // The sizes 9 and 8 bracket the limit: "abc/def" has 7 characters and fits 9 but not 8, while
  // "abcdef" with 6 fits 8. Ten parts are accepted, eleven are not, and an empty last part leaves
  // a trailing slash.
  struct {
    std::vector<const char*> parts;
    size_t size;
    qErr result;
    const char* text;
  } const cases[] = {
      {{"abc", "def"}, 16, qErrNone, "abc/def"},
      {{"abc/", "def"}, 16, qErrNone, "abc/def"},
      {{"abc", "/def"}, 16, qErrNone, "abc/def"},
      {{"/", "abc", "d", "e"}, 16, qErrNone, "/abc/d/e"},
      {{"abc", "def"}, 9, qErrNone, "abc/def"},  // size - 2 characters at most
      {{"abc", "def"}, 8, qErrOverrun, ""},
      {{"abcdef"}, 8, qErrNone, "abcdef"},
      {{"abcdefg"}, 8, qErrOverrun, ""},
      {{"abc", ""}, 16, qErrNone, "abc/"},
      {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}, 64, qErrNone, "1/2/3/4/5/6/7/8/9/10"},
      {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}, 64, qErrParam, ""},
      {{}, 16, qErrParam, ""},
  };
  for (const auto& c : cases) {
    std::vector<const char*> p = c.parts;
    // The call below passes twelve parts in each case. The padding supplies the null that ends the
    // list, even after the longest case of eleven.
    p.resize(12, nullptr);
    // Old content shows that a failed call empties the destination: those cases expect "" rather
    // than "stale".
    char out[64] = "stale";
    EXPECT_EQ(qDirectory_BuildPath(out, c.size, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9],
                                   p[10], p[11]),
              c.result)
        << c.text;
    EXPECT_STREQ(out, c.text);
  }
}

TEST(qDirectoryPath, DestinationMayNotBeAPart) {
  char out[32] = "abc";
  EXPECT_EQ(qDirectory_BuildPath(out, sizeof out, "x", out, nullptr), qErrParam);
  EXPECT_EQ(qDirectory_BuildPath(nullptr, 8, "x", nullptr), qErrParam);
  EXPECT_EQ(qDirectory_BuildPath(out, 0, "x", nullptr), qErrParam);
  EXPECT_EQ(qDirectory_JoinPath(out, sizeof out, "abc", "def"), qErrNone);
  EXPECT_STREQ(out, "abc/def");
  EXPECT_EQ(qDirectory_JoinPath(out, sizeof out, out, "def"), qErrParam);
  EXPECT_STREQ(qDIR_PATH_SEP, "/");
}

TEST_F(DirectoryTest, DeleteOnlyEmptyDirectories) {
  fs::create_directories("full/sub");
  fs::create_directory("empty");
  // A directory with content and a missing one (below) give the same error, so the result does not
  // tell them apart.
  EXPECT_EQ(qDirectory_Delete("full"), qErrUnknown);
  EXPECT_EQ(qDirectory_Delete("empty"), qErrNone);
  EXPECT_EQ(qDirectory_Delete("empty"), qErrUnknown);
  EXPECT_EQ(qDirectory_Delete(nullptr), qErrParam);
  EXPECT_TRUE(fs::exists("full/sub"));
}

TEST_F(DirectoryTest, DeleteTreeRemovesEverythingButFollowsNoLinks) {
  fs::create_directories("outside");
  dir.write("outside/keep", "x");
  fs::create_directories("tree/a/b/c");
  dir.write("tree/top", "1");
  dir.write("tree/a/b/deep", "2");
  // A dot file must go too: skipping each name that starts with a dot, not just "." and "..",
  // would leave its directory undeletable.
  dir.write("tree/a/b/c/.hidden", "3");
  // The target is absolute because a relative one would be resolved from tree/a. Following this
  // link would delete outside/keep.
  fs::create_directory_symlink(dir.at("outside"), "tree/a/linkdir");
  fs::create_symlink(dir.at("outside/keep"), "tree/linkfile");
  EXPECT_EQ(qDirectory_DeleteTree("tree"), qErrNone);
  EXPECT_FALSE(fs::exists("tree"));
  EXPECT_TRUE(fs::exists("outside/keep"));
  EXPECT_EQ(qDirectory_DeleteTree("tree"), qErrNotFound);
  EXPECT_EQ(qDirectory_DeleteTree(nullptr), qErrParam);
}

TEST_F(DirectoryTest, WorkingDirectory) {
  char buffer[4096];
  EXPECT_EQ(qDirectory_CWD(buffer, sizeof buffer), qErrNone);
  EXPECT_EQ(fs::path(buffer), fs::current_path());
  char small[2];
  // Two bytes hold one character and the terminator, too little for the scratch path; the call
  // fails instead of cutting it.
  EXPECT_EQ(qDirectory_CWD(small, sizeof small), qErrParam);
  EXPECT_EQ(qDirectory_CWD(nullptr, 0), qErrParam);
}

TEST(qDirectoryProcess, ExecutablePath) {
  char buffer[4096];
  ASSERT_EQ(qDirectory_ExecutableFilePath(buffer, sizeof buffer), qErrNone);
  EXPECT_TRUE(fs::path(buffer).is_absolute());
  // Tied to the name of the test binary: renaming that target means changing this string.
  EXPECT_EQ(fs::path(buffer).filename(), "test_unix_qDirectory");
  char small[4];
  EXPECT_EQ(qDirectory_ExecutableFilePath(small, sizeof small), qErrRead);
}

TEST(qDirectoryProcess, HomeDirectoryCutToFit) {
  char full[4096];
  ASSERT_EQ(qDirectory_GetHomeDirectory(full, sizeof full), qErrNone);
  EXPECT_TRUE(qDirectory_Exists(full)) << full;
  // Room for two characters and the terminator: "/home/u" becomes "/h". Unlike the two queries
  // above, a short buffer is a success here.
  char cut[3];
  EXPECT_EQ(qDirectory_GetHomeDirectory(cut, sizeof cut), qErrNone);
  EXPECT_EQ(std::string(cut), std::string(full).substr(0, 2));
  EXPECT_EQ(qDirectory_GetHomeDirectory(nullptr, 8), qErrParam);
}

}  // namespace
