/*
 * Exercises the updater's on-disk store against a real scratch directory and checks results
 * through return values, captured log text and the files left behind. A store holds one directory
 * per device, named by the serial number as eight hex digits, with a .settings file beside the
 * downloaded images. Tests build an UpdaterStore on a path first, get a device item from
 * AddDevice, and then write, list or load images through that item. Failure tests also compare the
 * directory's contents afterwards, so a partial or stray file counts as a failure.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "FileLimit.h"
#include "Log.h"
#include "LogCapture.h"
#include "ScratchDir.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterStore.h"
#include "VraxWriter.h"

using vxtest::Bytes;
using vxtest::LogCapture;
using vxtest::VraxWriter;
namespace fs = std::filesystem;

namespace {

// Keeps message texts as std::string copies, so they can be checked after the call that passed the
// pointers has returned. Progress and spinner calls are dropped.
struct RecordingDisplay : UpdaterDisplayInterface {
  std::vector<std::string> infos, errors;
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char* text) override { infos.push_back(text); }
  void error_message(const char* text) override { errors.push_back(text); }
};

// The times cannot be predicted, so any non-empty value passes. Used with regex_match, which must
// consume the whole text: an extra line, or the two in the other order, fails.
const std::regex kSettings("CREATED_TIME=[^\n]+\nUPDATED_TIME=[^\n]+\n");

// Includes dot files and does not descend into subdirectories. Returning a set makes comparisons
// independent of listing order, which the file system does not guarantee.
std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// dir must stay declared before base, because members are initialized in declaration order and
// base is computed from dir. Each test gets a new fixture object, so no store carries over between
// tests.
struct UpdaterStoreTest : ::testing::Test {
  ScratchDir dir;
  std::string base = dir.at("updater");
};

TEST_F(UpdaterStoreTest, ConstructorMakesTheStoreDirectory) {
  // Capturing starts before the first constructor, since the expected text includes the line that
  // constructor logs.
  LogCapture log(DEBUG_Updater);
  std::string deep = dir.at("a/b/updater");
  UpdaterStore store(deep.c_str());
  EXPECT_STREQ(store.BasePath(), deep.c_str());
  EXPECT_TRUE(fs::is_directory(deep));
  // A second store on the same path must accept the directory as it is and log that it was there.
  UpdaterStore again(deep.c_str());
  EXPECT_EQ(log.Text(), "UpdaterStore: Created directory [" + deep + "].\n" + "UpdaterStore: [" + deep +
                            "] already exists.\n");
}

TEST_F(UpdaterStoreTest, CreateUpdaterStoreReportsFailures) {
  std::string file = dir.write("plain", "x");
  // The parent of this path is a regular file, so creating the directory has to fail in the system
  // call, unlike the first case, where the path itself is the file.
  std::string below = dir.at("plain/updater");
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {file, "Failed to Create UpdaterStore in: Download_Firmware - Exception: UpdaterStore: " + file +
                 " exists and is a file"},
      {below,
       "Failed to Create UpdaterStore in: Download_Firmware - Exception: UpdaterStore: Could not create "
       "directory " +
           below + " error 12"},
  };
  for (const Case& c : cases) {
    RecordingDisplay display;
    EXPECT_EQ(_createUpdaterStore(display, c.path, "Download_Firmware"), nullptr) << c.path;
    // ASSERT rather than EXPECT, because the next check would index an empty vector if no error
    // had been reported.
    ASSERT_EQ(display.errors.size(), 1u) << c.path;
    EXPECT_EQ(display.errors[0], c.error);
    EXPECT_TRUE(display.infos.empty());
  }
  RecordingDisplay display;
  auto store = _createUpdaterStore(display, base, "load_vrax");
  ASSERT_NE(store, nullptr);
  EXPECT_STREQ(store->BasePath(), base.c_str());
  EXPECT_TRUE(display.errors.empty());
}

TEST_F(UpdaterStoreTest, AddDeviceMakesTheDirectoryAndItsSettings) {
  UpdaterStore store(base.c_str());
  // The number is padded with zeros to eight upper-case hex digits: 0xABCD becomes 0000ABCD.
  UpdaterStoreItem item = store.AddDevice(0xABCD);
  EXPECT_EQ(item.path, base);
  EXPECT_EQ(item.name, "0000ABCD");
  EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
  EXPECT_TRUE(item.IsValid());
  std::string settings = base + "/0000ABCD/.settings";
  EXPECT_TRUE(std::regex_match(ScratchDir::read(settings), kSettings));
  EXPECT_EQ(item.settings.path, settings);
  // Saved through one item and read back through another, so the value has to travel by way of the
  // file. The second call uses the text form of the serial number, which must reach the same
  // directory as the numeric form.
  item.settings.Add("LATEST_DOWNLOAD", "100.vrax");
  item.settings.Save(nullptr);
  UpdaterStoreItem again = store.AddDevice("0000ABCD");
  EXPECT_EQ(again.settings.GetString("LATEST_DOWNLOAD"), "100.vrax") << "an existing directory is kept";
  // Serial number 1 maps to the name 00000001, which a regular file now occupies, so no device
  // directory can be made there.
  dir.write("updater/00000001", "not a directory");
  EXPECT_THROW(store.AddDevice(1u), std::runtime_error);
}

// FindDevice's test relies on this state: an item passed to a search that finds nothing is
// expected to be still invalid.
TEST_F(UpdaterStoreTest, DefaultItemIsNotValid) {
  UpdaterStoreItem item;
  EXPECT_FALSE(item.IsValid());
  EXPECT_EQ(item.kind, STORE_ITEM_UNSET);
  EXPECT_TRUE(item.settings.path.empty());
  EXPECT_TRUE(item.settings.entries.empty());
}

// When found is false, entry and kind are only fillers; the loop moves on before comparing them.
struct FindCase {
  const char* name;
  std::vector<std::string> dirs;  // made in this order
  std::vector<std::string> files;
  bool found;
  const char* entry;  // the entry found
  store_item_t kind;
};

// An entry named exactly by the serial text wins wherever it is listed; failing
// one, the first listed entry whose name holds the text. The store's own path is
// never searched.
TEST_F(UpdaterStoreTest, FindDevice) {
  // Containment works one way: the entry's name must hold the serial text. 0000ABC is one digit
  // short of 0000ABCD, so it does not match.
  const FindCase cases[] = {
      {"exact directory", {"00001111", "0000ABCD"}, {}, true, "0000ABCD", STORE_ITEM_DIRECTORY},
      {"longer name holding the text", {"0000ABCD.old"}, {}, true, "0000ABCD.old", STORE_ITEM_DIRECTORY},
      {"text inside a name", {"x0000ABCDy"}, {}, true, "x0000ABCDy", STORE_ITEM_DIRECTORY},
      {"exact name before a longer one",
       {"0000ABCD.old", "0000ABCD", "x0000ABCDy"},
       {},
       true,
       "0000ABCD",
       STORE_ITEM_DIRECTORY},
      // The device entry is a directory: files never capture the device.
      {"plain file so named", {}, {"0000ABCD"}, false, "", STORE_ITEM_UNSET},
      {"file holding the text", {}, {"notes-0000ABCD.txt"}, false, "", STORE_ITEM_UNSET},
      {"file so named beside a longer directory",
       {"0000ABCD.old"},
       {"0000ABCD", "notes-0000ABCD.txt"},
       true,
       "0000ABCD.old",
       STORE_ITEM_DIRECTORY},
      {"other devices only", {"00001111", "0000ABC"}, {"0000ABC.vrax"}, false, "", STORE_ITEM_UNSET},
      {"empty store", {}, {}, false, "", STORE_ITEM_UNSET},
  };
  for (const FindCase& c : cases) {
    // A fresh directory per row, so entries made for one case cannot satisfy the next.
    ScratchDir scratch;
    std::string storeDir = scratch.at("0000ABCD-store");  // its own path holds the text
    UpdaterStore store(storeDir.c_str());
    for (const std::string& d : c.dirs) fs::create_directory(storeDir + "/" + d);
    for (const std::string& f : c.files) scratch.write("0000ABCD-store/" + f, "x");
    LogCapture log(DEBUG_Updater);
    UpdaterStoreItem item;
    EXPECT_EQ(store.FindDevice(0xABCD, &item), c.found) << c.name;
    // The item pointer may be null when the caller only wants to know whether the device is there.
    EXPECT_EQ(store.FindDevice("0000ABCD", nullptr), c.found) << c.name;
    EXPECT_TRUE(log.Contains(std::string("UpdaterStore: FindDevice ") + (c.found ? "Found" : "Not Found") +
                             " 0000ABCD.\n"))
        << c.name << "\n"
        << log.Text();
    if (!c.found) {
      EXPECT_FALSE(item.IsValid()) << c.name;
      continue;
    }
    EXPECT_EQ(item.path, storeDir) << c.name;
    EXPECT_EQ(item.name, c.entry) << c.name;
    EXPECT_EQ(item.kind, c.kind) << c.name;
    if (c.kind == STORE_ITEM_DIRECTORY) {
      // The row's directory was made bare, so the settings file read here comes from the lookup
      // itself: finding a device can write to disk.
      EXPECT_TRUE(std::regex_match(ScratchDir::read(storeDir + "/" + c.entry + "/.settings"), kSettings))
          << c.name;
    }
  }
}

TEST_F(UpdaterStoreTest, FindDeviceLogsEachListedEntry) {
  UpdaterStore store(base.c_str());
  dir.write("updater/12345678", "abc");
  LogCapture log(DEBUG_Updater);
  EXPECT_FALSE(store.FindDevice(0x12345678, nullptr)) << "a file is no device directory";
  // Shows that the file was visited and turned down for its kind, not overlooked.
  EXPECT_TRUE(log.Contains("_find_item([" + base + "/12345678], 0, 3) searching for 12345678\n"))
      << log.Text();
  EXPECT_FALSE(fs::exists(base + "/12345678/.settings"));
}

TEST_F(UpdaterStoreTest, FindLocalBuildsListsTheDeviceDirectory) {
  UpdaterStore store(base.c_str());
  UpdaterStoreItem device = store.AddDevice(0xABCD);
  dir.write("updater/0000ABCD/100.vrax", "v");
  dir.write("updater/0000ABCD/notes.txt", "n");
  dir.write("updater/0000ABCD/.hidden", "h");
  // Named like an image, so only the entry's type can rule it out.
  fs::create_directory(base + "/0000ABCD/5.vrax");
  // Opening a FIFO for reading blocks until a writer appears, so a listing that opened this entry
  // could hang.
  ASSERT_EQ(mkfifo((base + "/0000ABCD/6.vrax").c_str(), 0600), 0);
  std::vector<UpdaterStoreItem> items;
  LogCapture log(DEBUG_Updater | DEBUG_Attributes);
  EXPECT_TRUE(store.FindLocalBuilds(0xABCD, items));
  // The directory holds six entries: .settings from AddDevice and the five made above. The two dot
  // files, the subdirectory and the FIFO are left out.
  ASSERT_EQ(items.size(), 2u);
  std::set<std::string> names;
  for (const UpdaterStoreItem& i : items) {
    names.insert(i.name);
    EXPECT_EQ(i.path, base + "/0000ABCD");
    EXPECT_EQ(i.kind, STORE_ITEM_FILE);
    EXPECT_TRUE(i.settings.path.empty()) << "an entry has no settings of its own";
    EXPECT_TRUE(i.settings.entries.empty());
  }
  // Only regular files; the subdirectory and the FIFO are listed by the system but left alone.
  EXPECT_EQ(names, (std::set<std::string>{"100.vrax", "notes.txt"}));
  EXPECT_TRUE(log.Contains("_find_items([" + base + "/0000ABCD/notes.txt], 0, 1)\n")) << log.Text();
  EXPECT_TRUE(log.Contains("_find_items([" + base + "/0000ABCD/5.vrax], 1, ")) << log.Text();
  // DEBUG_Attributes is part of this capture, so the line's absence is not down to that flag being
  // off.
  EXPECT_FALSE(log.Contains("Attibutes:")) << log.Text();
  EXPECT_TRUE(fs::is_empty(base + "/0000ABCD/5.vrax")) << "no settings file made inside";
  EXPECT_EQ(ScratchDir::read(base + "/0000ABCD/100.vrax"), "v") << "listing leaves the images alone";

  std::vector<UpdaterStoreItem> none;
  // An unknown device is an empty result, not a failure, and asking about it must not create its
  // directory.
  EXPECT_TRUE(store.FindLocalBuilds(0x1234, none));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(fs::exists(base + "/00001234"));
}

TEST_F(UpdaterStoreTest, WriteFileReplacesTheImageWhole) {
  UpdaterStore store(base.c_str());
  UpdaterStoreItem device = store.AddDevice(0xABCD);
  const std::string dirPath = base + "/0000ABCD";
  const Bytes first = {1, 2, 3};
  const Bytes second(1000, 0xEE);
  // Null data with a non-zero size is refused before any file appears.
  EXPECT_EQ(device.WriteFile("100.vrax", nullptr, 4), qErrNotFound);
  EXPECT_FALSE(fs::exists(dirPath + "/100.vrax"));
  EXPECT_EQ(device.WriteFile("100.vrax", first.data(), first.size()), qErrNone);
  EXPECT_EQ(VraxWriter::ReadBytes(dirPath + "/100.vrax"), first);
  EXPECT_EQ(device.WriteFile("100.vrax", second.data(), second.size()), qErrNone);
  EXPECT_EQ(VraxWriter::ReadBytes(dirPath + "/100.vrax"), second);
  // A size of zero with a valid pointer is a legitimate write and yields an empty file.
  EXPECT_EQ(device.WriteFile("empty.vrax", first.data(), 0), qErrNone);
  EXPECT_EQ(fs::file_size(dirPath + "/empty.vrax"), 0u);
  // The exact set also catches a temporary file left behind by any of the writes.
  EXPECT_EQ(Names(dirPath), (std::set<std::string>{".settings", "100.vrax", "empty.vrax"}));
  // Built by hand on a path that does not exist: WriteFile reports this and does not create the
  // directories.
  UpdaterStoreItem missing(dir.at("gone").c_str(), "0000ABCD", STORE_ITEM_DIRECTORY);
  EXPECT_EQ(missing.WriteFile("1.vrax", first.data(), first.size()), qErrNotFound);
}

// A write that fails part way (the file system full) keeps the previous image.
TEST_F(UpdaterStoreTest, FailedWriteLeavesThePreviousImage) {
  UpdaterStore store(base.c_str());
  UpdaterStoreItem device = store.AddDevice(0xABCD);
  const Bytes old = VraxWriter().Firmware(0, Bytes(300, 0x11)).File();
  const std::string image = base + "/0000ABCD/100.vrax";
  // Written directly rather than through WriteFile, and before the size limit applies.
  VraxWriter::WriteBytes(image, old);
  const Bytes big(64 * 1024, 0x22);
  // The data is 65536 bytes against a limit of 4096, so the write can begin but cannot finish.
  int rc = vxtest::RunWithFileSizeLimit(
      4096, [&] { return int(device.WriteFile("100.vrax", big.data(), big.size())); });
  EXPECT_EQ(rc, int(qErrIO));
  EXPECT_EQ(VraxWriter::ReadBytes(image), old);
  EXPECT_EQ(Names(base + "/0000ABCD"), (std::set<std::string>{".settings", "100.vrax"}));
}

TEST_F(UpdaterStoreTest, FailedWriteIntoReadOnlyDirectory) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  UpdaterStore store(base.c_str());
  UpdaterStoreItem device = store.AddDevice(0xABCD);
  const std::string image = base + "/0000ABCD/100.vrax";
  VraxWriter::WriteBytes(image, {9, 9});
  // Without write permission on the directory no name can be added or replaced in it, though an
  // existing file could still be opened for writing. The expected error therefore shows that
  // WriteFile needs to create an entry instead of overwriting in place.
  ASSERT_EQ(chmod((base + "/0000ABCD").c_str(), 0555), 0);
  const Bytes next = {1};
  EXPECT_EQ(device.WriteFile("100.vrax", next.data(), next.size()), qErrNotFound);
  EXPECT_EQ(VraxWriter::ReadBytes(image), (Bytes{9, 9}));
}

TEST_F(UpdaterStoreTest, ReadVraxFile) {
  UpdaterStore store(base.c_str());
  UpdaterStoreItem device = store.AddDevice(0xABCD);
  const std::string d = base + "/0000ABCD/";
  VraxWriter::WriteBytes(d + "100.vrax", VraxWriter().Descriptor("100", "1.0.0", "0000ABCD", "M").File());
  // This file and the next differ only in their first four bytes. Without the vrax mark the file
  // is rejected as invalid, with its path; with it, loading goes further and fails on the
  // contents, giving the other message.
  VraxWriter::WriteBytes(d + "bad.vrax", {'n', 'o', 'p', 'e', 1, 1, 2, 3});
  VraxWriter::WriteBytes(d + "broken.vrax", {'v', 'r', 'a', 'x', 1, 1, 2, 3});
  VraxFile f = device.ReadVraxFile("100.vrax");
  EXPECT_EQ(f.GetBuild(), 100u);
  EXPECT_EQ(f.path, d + "100.vrax");
  struct Case {
    const char* file;
    std::string error;
  } cases[] = {
      {"bad.vrax", "Invalid vrax " + d + "bad.vrax"},
      {"missing.vrax", "Invalid vrax " + d + "missing.vrax"},
      {"broken.vrax", "Failed to load vrax data"},
  };
  for (const Case& c : cases) {
    try {
      device.ReadVraxFile(c.file);
      // Reached only if nothing was thrown. It is non-fatal, so the remaining rows still run.
      ADD_FAILURE() << c.file << " loaded";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

TEST_F(UpdaterStoreTest, FileExistsNeedsTheWholeName) {
  UpdaterStore store(base.c_str());
  UpdaterStoreItem device = store.AddDevice(0xABCD);
  // The name contains 100.vrax, which would satisfy the looser matching FindDevice uses for
  // directories; here it must not.
  dir.write("updater/0000ABCD/1100.vrax", "x");
  LogCapture log(DEBUG_Updater);
  EXPECT_TRUE(device.FileExists("1100.vrax"));
  // Dot files count here, although FindLocalBuilds leaves them out.
  EXPECT_TRUE(device.FileExists(".settings"));
  EXPECT_FALSE(device.FileExists("100.vrax"));
  // A plain path check would succeed for this name, since every directory has a parent entry.
  EXPECT_FALSE(device.FileExists(".."));
  // FileExists logs under the FindDevice label, with the file name where the serial text would be.
  EXPECT_TRUE(log.Contains("UpdaterStore: FindDevice Found 1100.vrax.\n"));
  EXPECT_TRUE(log.Contains("UpdaterStore: FindDevice Not Found 100.vrax.\n"));
}

}  // namespace
