/*
 * Exercises a store of key=value lines against real files in a scratch directory. Constructing a
 * store reads its file into a sorted map, setters change the map and raise the dirty flag, and
 * Save writes the map out and clears the flag when the write succeeds. Nothing reaches the disk
 * between construction and Save. The later tests hold both ends together: what a setter accepts
 * and Save writes must load again as the same entries, and a save that fails must leave the old
 * file as it was.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>

#include "FileLimit.h"
#include "KeyValueStore.h"
#include "Log.h"
#include "LogCapture.h"
#include "ScratchDir.h"

using vxtest::LogCapture;

namespace {

using Entries = std::map<std::string, std::string>;

// The layout is that of ctime without its newline: the day is padded with a blank, so the fifth is
// written " 5", which is why the first day character may be a blank.
const std::regex kTimeStamp(
    R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4})");

// GoogleTest builds a new fixture for each test, so each starts with its own directory and no
// settings file. The member dir has to come before file, whose initialiser uses it.
struct KeyValueStoreTest : ::testing::Test {
  ScratchDir dir;
  std::string file = dir.at(".settings");
};

TEST_F(KeyValueStoreTest, ReadsTheLineSyntax) {
  // The line is 3003 bytes with its newline, well over the limit. It is used once as an entry and
  // once behind a # as a comment.
  const std::string longLine = "b=" + std::string(3000, 'x') + "\n";
  struct Case {
    const char* name;
    std::string text;
    Entries entries;
  } cases[] = {
      {"blanks around key and value", "name = some value \r\n", {{"name", "some value"}}},
      {"last duplicate wins", "a = 1\na=2\n", {{"a", "2"}}},
      {"equals signs in the value", "x=y=z\n", {{"x", "y=z"}}},
      {"empty key", "=v\n", {{"", "v"}}},
      {"empty value", "k=\n", {{"k", ""}}},
      {"short lines and comments", "ab\n#k=v\n\n", {}},
      {"comment only at the first character", " #k=v\n\t# c = d\n", {{"#k", "v"}, {"# c", "d"}}},
      {"tabs and vertical blanks", "\t key\t=\t v w \t\v\f\n", {{"key", "v w"}}},
      {"line without equals sign", "noequals\nq=1\n", {{"q", "1"}}},
      {"last line without newline", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"three characters without newline", "a=b", {{"a", "b"}}},
      {"two characters without newline", "a=", {}},
      {"blanks and an equals sign alone", "  =\nk=v\n \t=\t\n", {{"k", "v"}}},
      {"a line over 2048 bytes is skipped", "a=1\n" + longLine + "c=3\n", {{"a", "1"}, {"c", "3"}}},
      {"an over-long last line", "a=1\n#" + longLine, {{"a", "1"}}},
      {"a line of 2048 bytes is skipped", "a=" + std::string(2045, 'y') + "\nc=3\n", {{"c", "3"}}},
      {"a line holding a NUL byte is skipped",
       std::string("a=1\nb\0x=2\nb=3\n", 15),
       {{"a", "1"}, {"b", "3"}}},
      {"a line of 2047 bytes still fits",
       "a=" + std::string(2044, 'y') + "\nc=3\n",
       {{"a", std::string(2044, 'y')}, {"c", "3"}}},
  };
  // The length limit counts the newline: "a=" with 2044 letters and a newline is 2047 bytes and
  // loads, one letter more makes 2048 and the line is dropped. At the short end "a=b" loads with
  // three characters, while "a=" without a newline has two and is ignored. The # test looks at the
  // first character before blanks are trimmed, so " #k=v" yields the key "#k". The NUL case passes
  // an explicit length because a plain C string would end at the NUL.
  for (const Case& c : cases) {
    dir.write(".settings", c.text);
    KeyValueStore store(file.c_str());
    EXPECT_EQ(store.entries, c.entries) << c.name;
    // Loading must leave the store clean, or the next Save would add an UPDATED_TIME stamp to a
    // file nobody changed.
    EXPECT_FALSE(store.dirty) << c.name;
    EXPECT_EQ(store.path, file) << c.name;
  }
}

TEST_F(KeyValueStoreTest, LoadingAMissingFileCreatesIt) {
  LogCapture log(DEBUG_Attributes);
  // The constructor fails to open the file, adds the two stamps and saves them at once, so the
  // store has entries and is still clean. The 2 in the log line is ENOENT.
  KeyValueStore store(file.c_str());
  EXPECT_FALSE(store.dirty);
  ASSERT_EQ(store.entries.size(), 2u);
  const std::string created = store.entries.at("CREATED_TIME");
  EXPECT_TRUE(std::regex_match(created, kTimeStamp)) << created;
  EXPECT_TRUE(std::regex_match(store.entries.at("UPDATED_TIME"), kTimeStamp));
  std::string text = ScratchDir::read(file);
  std::regex twoLines("CREATED_TIME=([^\n]+)\nUPDATED_TIME=([^\n]+)\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, twoLines)) << text;
  EXPECT_EQ(m[1].str(), created);
  EXPECT_TRUE(log.Contains("Attibutes: Error - cannot open attributes file: '" + file + "' (2)\n"))
      << log.Text();
}

TEST_F(KeyValueStoreTest, SaveWritesSortedLinesAndStampsOnlyWhenDirty) {
  dir.write(".settings", "zeta = 1\n# comment\na = 1\na=2\nmid=x y\n");
  KeyValueStore store(file.c_str());
  // Saving a clean store still rewrites the file: the comment, the first "a" and the blanks around
  // the equals signs go, but no stamp is added.
  store.Save(nullptr);
  EXPECT_EQ(ScratchDir::read(file), "a=2\nmid=x y\nzeta=1\n");
  store.Add("b", "new");
  EXPECT_TRUE(store.dirty);
  store.Save(nullptr);
  EXPECT_FALSE(store.dirty);
  std::string text = ScratchDir::read(file);
  std::smatch m;
  // The stamp comes first because upper-case letters sort before lower-case ones. The match
  // results point into text, so text has to be a named string that outlives them.
  ASSERT_TRUE(std::regex_match(text, m, std::regex("UPDATED_TIME=([^\n]+)\na=2\nb=new\nmid=x y\nzeta=1\n")))
      << text;
  EXPECT_TRUE(std::regex_match(m[1].str(), kTimeStamp));
}

TEST_F(KeyValueStoreTest, SaveToAnotherPathRebindsTheStore) {
  dir.write(".settings", "k=v\n");
  KeyValueStore store(file.c_str());
  std::string other = dir.at("other");
  store.Save(other.c_str());
  // The new path replaces the old one, so a later Save(nullptr) on this store writes to the other
  // file.
  EXPECT_EQ(store.path, other);
  EXPECT_EQ(ScratchDir::read(other), "k=v\n");
}

TEST_F(KeyValueStoreTest, NumericGetterAddsAnAbsentKeyWithoutDirtying) {
  dir.write(".settings", "a=1\n");
  KeyValueStore store(file.c_str());
  // The default 5 is returned but not stored: the key goes in with an empty value. As the store
  // stays clean, the following Save writes "LATEST_TRANSFER=" without a stamp.
  EXPECT_EQ(store.GetInt("LATEST_TRANSFER", 5), 5);
  EXPECT_FALSE(store.dirty);
  EXPECT_STREQ(store["LATEST_TRANSFER"], "");
  store.Save(nullptr);
  EXPECT_EQ(ScratchDir::read(file), "LATEST_TRANSFER=\na=1\n");
}

TEST_F(KeyValueStoreTest, Getters) {
  KeyValueStore store(nullptr);
  store.entries = {{"file", "12345.vrax"}, {"hex", "0x1F"}, {"bare", "1f"}, {"zero", "0"},  {"two", "2"},
                   {"neg", " -7x"},        {"real", "2.5"}, {"empty", ""},  {"text", "abc"}};
  // Numbers are read from the front of the text and stop at the first character that does not fit,
  // so "12345.vrax" gives 12345. Text without a number gives 0, not the default; the default 9 is
  // for an empty value.
  EXPECT_EQ(store.GetInt("file", 9), 12345);
  EXPECT_EQ(store.GetInt("neg", 9), -7);
  EXPECT_EQ(store.GetInt("text", 9), 0);
  EXPECT_EQ(store.GetInt("empty", 9), 9);
  EXPECT_EQ(store.GetHex("hex", 0), 31u);
  EXPECT_EQ(store.GetHex("bare", 0), 31u);
  EXPECT_EQ(store.GetHex("empty", 0xAB), 0xABu);
  EXPECT_FALSE(store.GetBOOL("zero", true));
  EXPECT_TRUE(store.GetBOOL("two", false));
  EXPECT_TRUE(store.GetBOOL("empty", true));
  EXPECT_DOUBLE_EQ(store.GetDouble("real", 0), 2.5);
  EXPECT_DOUBLE_EQ(store.GetDouble("empty", 1.25), 1.25);
  EXPECT_EQ(store.GetString("text", "d"), "abc");
  // Unlike the numeric getters, GetString returns a present but empty value as it is and uses the
  // default only for an absent key.
  EXPECT_EQ(store.GetString("empty", "d"), "");
  EXPECT_EQ(store.GetString("absent", "d"), "d");
  EXPECT_EQ(store.GetString("absent", nullptr), "");
  EXPECT_EQ(store["absent"], nullptr);
  EXPECT_STREQ(store["empty"], "");
  EXPECT_EQ(store.entries.count("absent"), 0u) << "GetString and [] never add a key";
  // Checking that these keys are absent first proves that the entries found below were added by
  // the getters.
  for (const char* key : {"i", "h", "b", "d"}) EXPECT_EQ(store.entries.count(key), 0u);
  EXPECT_EQ(store.GetHex("h", 3), 3u);
  EXPECT_EQ(store.GetBOOL("b", true), true);
  EXPECT_DOUBLE_EQ(store.GetDouble("d", 4.5), 4.5);
  for (const char* key : {"h", "b", "d"}) EXPECT_EQ(store.entries.at(key), "") << key;
  EXPECT_FALSE(store.dirty);
}

TEST_F(KeyValueStoreTest, SettersMarkDirtyOnlyOnChange) {
  struct Case {
    const char* name;
    std::function<void(KeyValueStore&)> change;
    const char* key;
    const char* value;
    bool dirty;
  } cases[] = {
      {"new text", [](KeyValueStore& s) { s.Add("k", "v"); }, "k", "v", true},
      {"same text again", [](KeyValueStore& s) { s.Add("same", "old"); }, "same", "old", false},
      {"string text", [](KeyValueStore& s) { s.Add("same", std::string("new")); }, "same", "new", true},
      {"empty text for an absent key", [](KeyValueStore& s) { s.Add("e", ""); }, "e", "", false},
      {"null text for an absent key", [](KeyValueStore& s) { s.Add("e", static_cast<const char*>(nullptr)); },
       "e", "", false},
      {"integer", [](KeyValueStore& s) { s.Add("n", -42); }, "n", "-42", true},
      {"double", [](KeyValueStore& s) { s.Add("x", 1.5); }, "x", "1.500000", true},
      {"hex", [](KeyValueStore& s) { s.AddHex("h", 31); }, "h", "0x0000001F", true},
      {"hex unchanged", [](KeyValueStore& s) { s.AddHex("hexed", 0xABCDEF01); }, "hexed", "0xABCDEF01",
       false},
  };
  // Each case gets a fresh store, and filling the map directly leaves the flag alone, so a dirty
  // store can only come from the setter. An empty or null text for an absent key adds the entry
  // without dirtying. Hex values have eight upper-case digits, so 31 becomes 0x0000001F, and an
  // equal text counts as no change.
  for (const Case& c : cases) {
    KeyValueStore store(nullptr);
    store.entries = {{"same", "old"}, {"hexed", "0xABCDEF01"}};
    c.change(store);
    EXPECT_EQ(store.GetString(c.key), c.value) << c.name;
    EXPECT_EQ(store.entries.count(c.key), 1u) << c.name;
    EXPECT_EQ(store.dirty, c.dirty) << c.name;
  }
}

TEST_F(KeyValueStoreTest, AddStoreAndClear) {
  KeyValueStore a(nullptr), b(nullptr), empty(nullptr);
  a.entries = {{"k", "1"}, {"only", "a"}};
  b.entries = {{"k", "1"}};
  a.Add(b);
  EXPECT_TRUE(a.dirty) << "copying entries dirties even when nothing changed";
  a.dirty = false;
  a.Add(empty);
  EXPECT_FALSE(a.dirty);
  b.entries = {{"k", "2"}, {"new", "n"}};
  // Values from the added store win: "k" goes from 1 to 2 and "new" is added, while "only", which
  // b lacks, stays.
  a.Add(b);
  EXPECT_EQ(a.entries, (Entries{{"k", "2"}, {"new", "n"}, {"only", "a"}}));
  // Clear dirties even a store that had nothing in it.
  empty.Clear();
  EXPECT_TRUE(empty.dirty);
  a.Clear();
  EXPECT_TRUE(a.entries.empty());
}

TEST_F(KeyValueStoreTest, CopiesCarryPathEntriesAndDirt) {
  dir.write(".settings", "a=1\n");
  KeyValueStore store(file.c_str());
  store.Add("b", "2");
  KeyValueStore copy(store);
  EXPECT_EQ(copy.path, file);
  EXPECT_EQ(copy.entries, store.entries);
  EXPECT_TRUE(copy.dirty);
  KeyValueStore assigned(nullptr);
  // Copies share no entries with the source but name the same file, so saving one of them
  // overwrites what another has saved.
  assigned = store;
  EXPECT_EQ(assigned.entries, store.entries);
  EXPECT_EQ(ScratchDir::read(file), "a=1\n") << "nothing is saved implicitly";
}

TEST_F(KeyValueStoreTest, SaveWithoutAPathUsesTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The default name is relative, so the working directory decides where it lands, here at the
  // fixture's file. The directory belongs to the whole process and is changed back before the
  // checks, so that no later test runs inside a scratch directory that is gone.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  LogCapture log(DEBUG_Attributes);
  KeyValueStore store(nullptr);
  store.Add("k", "v");
  store.Save(nullptr);
  EXPECT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(log.Contains("Attibutes: no filename given for attributes, using default:[.settings]\n"));
  EXPECT_EQ(store.path, ".settings");
  EXPECT_TRUE(std::regex_match(ScratchDir::read(file), std::regex("UPDATED_TIME=[^\n]+\nk=v\n")));
}

TEST_F(KeyValueStoreTest, UnwritableFileIsLoggedAndStaysDirty) {
  std::string missing = dir.at("no/such/dir/.settings");
  LogCapture log(DEBUG_Attributes);
  // Reading and then creating the file both fail with ENOENT, as Save does not make missing
  // directories.
  KeyValueStore store(missing.c_str());
  EXPECT_TRUE(log.Contains("Attibutes: Error - cannot open attributes file: '" + missing + "' (2)\n"));
  EXPECT_TRUE(
      log.Contains("Attibutes: Error - cannot open attributes file for writting: '" + missing + "' (2)\n"))
      << log.Text();
  EXPECT_EQ(store.entries.size(), 2u) << "the two stamps stay in memory";
  store.Add("k", "v");
  store.Save(nullptr);
  // The flag survives a failed save, so the change still counts as unsaved and a later Save can
  // try again.
  EXPECT_TRUE(store.dirty);
}

// A save that fails part way must leave the previous file byte for byte.
TEST_F(KeyValueStoreTest, FailedSaveLeavesThePreviousFile) {
  // The comment line would vanish in any completed save, so finding it again shows that the file
  // was not rewritten.
  const std::string before = "a=1\nb=2\n# hand-written\n";
  dir.write(".settings", before);
  // The value of 500 letters cannot fit under the limit of 64, so the write breaks off part way.
  // The lambda reports through its return value, with 0 meaning that the store is still dirty.
  int rc = vxtest::RunWithFileSizeLimit(64, [&] {
    KeyValueStore store(file.c_str());
    store.Add("big", std::string(500, 'z'));
    store.Save(nullptr);
    return store.dirty ? 0 : 1;
  });
  EXPECT_EQ(rc, 0) << "the store stays dirty after a failed save";
  EXPECT_EQ(ScratchDir::read(file), before);
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()),
      1)
      << "no temporary file is left behind";
}

TEST_F(KeyValueStoreTest, FailedSaveIntoReadOnlyDirectory) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const std::string before = "a=1\n";
  dir.write(".settings", before);
  KeyValueStore store(file.c_str());
  // The mode of the file itself is unchanged; what is blocked is creating or renaming entries in
  // the directory. The store has to be loaded before this point.
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  store.Add("a", "2");
  store.Save(nullptr);
  // Write permission comes back before the checks so that the directory can be emptied again.
  chmod(dir.path().c_str(), 0755);
  EXPECT_TRUE(store.dirty);
  EXPECT_EQ(ScratchDir::read(file), before);
}

}  // namespace

namespace {

// Every key a setter takes reads back whole after a save; the others are refused and
// change nothing, so no line can turn into a comment or take another key's place.
TEST_F(KeyValueStoreTest, SetterTakesOnlyEntriesThatReadBack) {
  // The field taken is the expected result of Add. Refused texts are those the loader would alter
  // or split: outer blanks and a final carriage return are trimmed, an equals sign ends the key,
  // and a line feed starts a new line. The longest accepted value follows the loader's limit:
  // "k=", 2044 letters and a newline make 2047 bytes.
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    bool taken;
  } cases[] = {
      {"plain", "LATEST_TRANSFER", "/fw/a b.vrax", true},
      {"key beginning with #", "#k", "v", true},
      {"key with an inner blank and #", "# c", "d", true},
      {"empty key", "", "v", true},
      {"empty value", "k", "", true},
      {"equals signs in the value", "x", "y=z", true},
      {"blanks then #", "  #k", "v", false},
      {"leading blank", " k", "v", false},
      {"trailing tab", "k\t", "v", false},
      {"equals sign in the key", "a=b", "c", false},
      {"line feed in the key", "a\nb", "c", false},
      {"line feed in the value", "k", "1\nLATEST_DOWNLOAD=evil.vrax", false},
      {"carriage return ending the value", "k", "v\r", false},
      {"carriage return inside the key", "a\rb", "c", true},
      {"carriage return inside the value", "k", "1\r2", true},
      {"leading blank in the value", "k", " v", false},
      {"empty key and value", "", "", false},
      {"longest line that fits", "k", std::string(2044, 'v'), true},
      {"one character more", "k", std::string(2045, 'v'), false},
  };
  for (const Case& c : cases) {
    // Without the file, each case starts from the two stamps alone and sees nothing saved by the
    // case before it.
    std::remove(file.c_str());
    KeyValueStore store(file.c_str());
    store.Add("other", "kept");
    const auto before = store.entries;
    EXPECT_EQ(store.Add(c.key.c_str(), c.value), c.taken) << c.name;
    if (!c.taken) {
      // A refused Add must not even leave an empty entry behind.
      EXPECT_EQ(store.entries, before) << c.name;
      continue;
    }
    store.Save(nullptr);
    KeyValueStore reloaded(file.c_str());
    EXPECT_EQ(reloaded.entries, store.entries) << c.name << "\n" << ScratchDir::read(file);
  }
}

// A line holding a carriage return inside its key or value reads as an entry, so a save
// writes it again instead of dropping it.
TEST_F(KeyValueStoreTest, SaveKeepsEntriesWithAnInnerCarriageReturn) {
  dir.write(".settings", "a\rb=1\nk=x\ry\r\n");
  KeyValueStore store(file.c_str());
  // Only the carriage return at the end of the second line belongs to the line ending; the one
  // between x and y is part of the value.
  const Entries read{{"a\rb", "1"}, {"k", "x\ry"}};
  ASSERT_EQ(store.entries, read);
  store.Save(nullptr);
  EXPECT_EQ(KeyValueStore(file.c_str()).entries, read);
}

// Entries put into the map directly are saved only when they read back whole.
TEST_F(KeyValueStoreTest, SaveLeavesOutEntriesThatWouldNotReadBack) {
  LogCapture log(DEBUG_Attributes);
  KeyValueStore store;
  store.entries = {{"a", "1"}, {std::string("a\0b", 3), "2"}, {" x", "3"}, {"#h", "4"}};
  store.Save(file.c_str());
  // "#h" is written behind a blank so that # is not the first character of the line; loading trims
  // the blank and gives "#h" back. The key with a NUL and the key with a leading blank are left
  // out.
  EXPECT_EQ(ScratchDir::read(file), " #h=4\na=1\n");
  EXPECT_EQ(KeyValueStore(file.c_str()).entries, (Entries{{"#h", "4"}, {"a", "1"}}));
  EXPECT_TRUE(log.Contains("Attibutes: not saving key [ x]: it would not read back\n")) << log.Text();
}

// A hand-edited file with one over-long line loses only that line on a save.
TEST_F(KeyValueStoreTest, SaveAfterAnOverlongLineKeepsEveryOtherKey) {
  // The over-long line has to be skipped up to its newline, so that reading resumes exactly at "
  // #k=v". That line is an entry, as its # is not in the first column.
  dir.write(".settings", "a=1\n# " + std::string(5000, 'c') + "\n  #k=v\nz=26\n");
  LogCapture log(DEBUG_Attributes);
  KeyValueStore store(file.c_str());
  EXPECT_TRUE(log.Contains("Attibutes: skipping a line longer than 2047 characters in '" + file + "'\n"))
      << log.Text();
  store.Add("b", "2");
  store.Save(nullptr);
  const Entries kept = KeyValueStore(file.c_str()).entries;
  EXPECT_EQ(kept.at("a"), "1");
  EXPECT_EQ(kept.at("#k"), "v");
  EXPECT_EQ(kept.at("z"), "26");
  EXPECT_EQ(kept.at("b"), "2");
}

}  // namespace
