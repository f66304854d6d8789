// -G, -B and -L as a user meets them: the built Updater against the test update server
// and a hand-made store, each case one row: the lines printed, the exit status, the
// requests made and the store's entries byte for byte before and after.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "UpdateServer.h"
#include "UpdaterProcess.h"
#include "VraxWriter.h"

namespace {

namespace fs = std::filesystem;
using vxtest::UpdateServer;
typedef std::vector<std::string> Words;
// Store entry (path below the store directory) to what it holds: a file's bytes with
// every time stamp written as <time>, "<dir>" or "<fifo>".
typedef std::map<std::string, std::string> Snapshot;

// The same serial number in two forms: the number goes to the test server, the hex text to the
// command line and the store's directory name. Change both together.
const uint32_t kSerial = 0x40F5849A;
const std::string kDevice = "40F5849A";
const std::string kVersionLine = "Updater (Version: 2.11.5 Oct 13 2025)\n";
const std::string kNoticeLine = "Copyright (c) 2025 Quendrix. All rights reserved.\n";
// In the store before each case is arranged. It names 100.vrax as the latest download, so fetching
// build 200 must change that entry.
const std::string kSettings =
    "CREATED_TIME=Thu Jan  1 00:00:00 2026\n"
    "LAST_DOWNLOAD_DATE=Thu Jan  1 00:00:00 2026\n"
    "LATEST_DOWNLOAD=100.vrax\n"
    "UPDATED_TIME=Thu Jan  1 00:00:00 2026\n";
// The settings after a download of build 200 over kSettings.
const std::string kSettingsAfter200 =
    "CREATED_TIME=<time>\n"
    "LAST_DOWNLOAD_DATE=<time>\n"
    "LATEST_DOWNLOAD=200.vrax\n"
    "UPDATED_TIME=<time>\n";
// Cases whose image is refused or cut short expect this whole text too: the "is valid" line is
// printed before the image has been accepted, so it does not mean that the download worked.
const std::string kGetLatest =
    "Retrieving firmware for device with serial number 40F5849A\n"
    "No build specified\n"
    "Using Latest build\n"
    "Retrieving build 200\n"
    "Validating build 200 with server\n"
    "Build 200 is valid\n";
const std::string kGet100 =
    "Retrieving firmware for device with serial number 40F5849A\n"
    "Retrieving firmware build 100\n"
    "Retrieving build 100\n"
    "Validating build 100 with server\n"
    "Build 100 is valid\n";
// Both columns are padded to 15 characters, with a tab between them; the rows in the cases follow
// the same widths.
const std::string kTableHead = "Build List for device [40F5849A]:\n\nBuild          \tVersion        \n";

std::string Text(const vxtest::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Must give the same bytes for the same arguments: the server's copy and the copy expected in the
// store come from separate calls.
vxtest::Bytes Image(const std::string& build, const std::string& version) {
  return vxtest::VraxWriter()
      .Descriptor(build, version, kDevice, "Model")
      .Firmware(0x1000, vxtest::Bytes(64, 0x5A))
      .File();
}

// Has to stay below kDevice, which Image reads: constants of one file that are set up at run time
// are initialised in the order of their definition.
const std::string kImage100 = Text(Image("100", "1.2.3"));
const std::string kImage200 = Text(Image("200", "1.10.0"));

// A file that cannot be opened gives the empty text, not an error; a missing usage file therefore
// shows up as a difference in the expected error text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Matches stamps such as "Thu Jan  1 00:00:00 2026", where the day is padded with a space. The
// expected texts then hold whenever the test runs, but a wrong time in the right form goes
// unnoticed.
std::string WithoutTimes(const std::string& text) {
  static const std::regex stamp(
      "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}");
  return std::regex_replace(text, stamp, "<time>");
}

// Looks at each entry without opening anything but regular files.
Snapshot Take(const std::string& store) {
  Snapshot s;
  std::error_code ec;
  // The error-code forms keep a failed walk from throwing. The loop ends at the first failure, so
  // a store that does not exist gives an empty snapshot.
  for (auto it = fs::recursive_directory_iterator(store, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = fs::relative(it->path(), store).string();
    // The status of the entry itself, not of a link's target, so a symbolic link is recorded as
    // "<other>". Reading a FIFO that has no writer would block the test, which is why the type is
    // settled first.
    const fs::file_status st = it->symlink_status(ec);
    if (fs::is_regular_file(st)) {
      s[name] = WithoutTimes(ReadFile(it->path().string()));
    } else if (fs::is_directory(st)) {
      s[name] = "<dir>";
    } else {
      s[name] = fs::is_fifo(st) ? "<fifo>" : "<other>";
    }
  }
  return s;
}

// What a case may alter before the run. The url is kept apart from the server, so a case can send
// the Updater elsewhere while the usual server goes on recording; its list of requests must then
// stay empty.
struct Fixture {
  UpdateServer& server;
  std::string store;  // the store directory, "<-i>/updater"
  std::string url;

  // Makes missing parent directories and replaces an existing file. The temporary stream closes at
  // the end of its statement, so the bytes are written out before the Updater starts.
  void File(const std::string& name, const std::string& bytes) const {
    fs::create_directories(fs::path(store + "/" + name).parent_path());
    std::ofstream(store + "/" + name, std::ios::binary) << bytes;
  }
  void Dir(const std::string& name) const { fs::create_directories(store + "/" + name); }
  // The parent directory must exist already. A failed assertion here leaves only this function;
  // the test itself goes on.
  void Fifo(const std::string& name) const { ASSERT_EQ(mkfifo((store + "/" + name).c_str(), 0600), 0); }
  void Remove(const std::string& name) const { fs::remove_all(store + "/" + name); }
};

// The changes are relative to the store as arranged. An entry not listed must keep its content, so
// an empty map demands an untouched store. Only err goes through Expand; the other texts are
// compared as written.
struct UserCase {
  const char* name;
  std::function<void(Fixture&)> arrange;  // after the usual store and server are set up
  Words args;                             // -u and -i are appended
  std::string out;
  std::string err;  // <url>, <store> and <usage> stand for the server URL, the store and the short usage
  int status;
  Words ops;                                                  // the requests, in order
  std::map<std::string, std::optional<std::string>> changes;  // entries written (or removed: nullopt)
};

// googletest finds this function by its name and signature when it prints a parameter; without it
// a failure would show the raw bytes of the case.
void PrintTo(const UserCase& c, std::ostream* os) { *os << c.name; }

std::string Expand(std::string text, const Fixture& f) {
  const std::string usage = ReadFile(std::string(VX_TEST_SOURCE_DIR) + "/updater/golden/usage_short.txt");
  for (const auto& [mark, value] :
       {std::pair<std::string, std::string>{"<url>", f.url}, {"<store>", f.store}, {"<usage>", usage}}) {
    // The search goes on behind the inserted value, so a value that contains its own mark cannot
    // keep the loop running forever.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

const std::string kRefusedOut = kVersionLine + kNoticeLine;

// The build number 4294967396 is 2^32 + 100. Cut to 32 bits it would name build 100, which the
// server has, so that case tells a refusal from a silent wrap. In FailedDownloadThenB the table of
// -B is still printed after -G has failed, and the exit status stays 1.
std::vector<UserCase> UserCases() {
  const std::string dev = kDevice + "/";
  // The URL of a server that has stopped: nothing listens there.
  const auto serverGone = [](Fixture& f) {
    UpdateServer gone;
    f.url = gone.Url();
  };
  return {
      {"CrLfReplies",
       [](Fixture& f) { f.server.SetLineEnding("\r\n"); },
       {"-G", "-d", kDevice},
       kVersionLine + kGetLatest,
       "",
       0,
       {"hi", "qu", "builds", "vrax"},
       {{dev + "200.vrax", kImage200}, {dev + ".settings", kSettingsAfter200}}},
      {"ImageThatIsNotVrax",
       [](Fixture& f) {
         // Valid base64 of twelve bytes that are no image: the run passes the decoding and stops
         // at the image check. The next case sends the bare words, whose space and "!" already
         // fail the decoding.
         f.server.SetImageText(kSerial, "100",
                               vxtest::Base64({'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '!'}));
       },
       {"-G", "-d", kDevice, "-b", "100"},
       kVersionLine + kGet100,
       "The server's data for build 100 is not a VRAX image\n",
       1,
       {"hi", "qu", "builds", "vrax"},
       {}},
      {"ImageThatIsNotBase64",
       [](Fixture& f) { f.server.SetImageText(kSerial, "100", "hello world!"); },
       {"-G", "-d", kDevice, "-b", "100"},
       kVersionLine + kGet100,
       "The server's text for build 100 is not valid base64\n",
       1,
       {"hi", "qu", "builds", "vrax"},
       {}},
      {"ImageCutShort",
       [](Fixture& f) { f.server.SetFault("vrax", UpdateServer::Fault::Truncated); },
       {"-G", "-d", kDevice},
       kVersionLine + kGetLatest,
       "Download failed\nReason: Transferred a partial file\nFailed to retrieve a valid VRAX file\n",
       1,
       {"hi", "qu", "builds", "vrax"},
       {}},
      {"ServerOutOfReachForB",
       serverGone,
       {"-B", "-d", kDevice},
       kVersionLine + "No builds found for device [40F5849A]\n",
       "Server request failed for <url>\nReason: Couldn't connect to server\n",
       1,
       {},
       {}},
      {"ServerOutOfReachForG",
       serverGone,
       {"-G", "-d", kDevice},
       kVersionLine + "Retrieving firmware for device with serial number 40F5849A\nNo build specified\nUsing "
                      "Latest build\n",
       "Server request failed for <url>\nReason: Couldn't connect to server\n",
       1,
       {},
       {}},
      {"FailedDownloadThenB",
       [](Fixture& f) { f.server.SetFault("vrax", UpdateServer::Fault::NoOk); },
       {"-G", "-B", "-d", kDevice},
       kVersionLine + kGetLatest + kTableHead +
           "200            \t1.10.0         \n100            \t1.2.3          \n",
       "Download failed\nReason: the server's reply does not begin with \"ok\"\nFailed to retrieve a valid "
       "VRAX file\n",
       1,
       {"hi", "qu", "builds", "vrax", "hi", "builds"},
       {}},
      {"LocalListOpensOnlyRegularFiles",
       [](Fixture& f) {
         // The FIFO and the directory bear image names, yet the expected table has no row for
         // either.
         f.Fifo(kDevice + "/5.vrax");
         f.Dir(kDevice + "/6.vrax");
         // Regular files are listed whatever their extension; this one gets a row with a blank
         // version.
         f.File(kDevice + "/notes.txt", "not an image");
       },
       {"-L", "-d", kDevice},
       kVersionLine + kTableHead + "100            \t1.2.3          \nnotes.txt      \t               \n",
       "",
       0,
       {},
       {}},
      {"StrayFileHoldingTheSerial",
       [](Fixture& f) {
         // With the directory gone, the only entry containing the serial number is a plain file.
         // The run must make a new directory and new settings, and leave that file alone.
         f.Remove(kDevice);
         f.File("notes-" + kDevice + ".txt", "my notes");
       },
       {"-G", "-d", kDevice, "-b", "100"},
       kVersionLine + kGet100,
       "",
       0,
       {"hi", "qu", "builds", "vrax"},
       {{kDevice, "<dir>"},
        {dev + "100.vrax", kImage100},
        {dev + ".settings",
         "CREATED_TIME=<time>\nLAST_DOWNLOAD_DATE=<time>\nLATEST_DOWNLOAD=100.vrax\nUPDATED_TIME=<time>\n"}}},
      {"FileNamedAsTheDevice",
       [](Fixture& f) {
         // The file occupies the name the directory needs. The run must stop after the "hi"
         // request, before any image is asked for, and keep the file.
         f.Remove(kDevice);
         f.File(kDevice, "a plain file");
       },
       {"-G", "-d", kDevice},
       kVersionLine + "Retrieving firmware for device with serial number 40F5849A\nNo build specified\nUsing "
                      "Latest build\n",
       "Could not create directory for storing VRAX file\nReason: UpdaterStore: <store>/40F5849A exists and "
       "is a file\n",
       1,
       {"hi"},
       {}},
      {"OverlongSettingsLine",
       [](Fixture& f) {
         f.File(kDevice + "/.settings", "# " + std::string(3000, 'c') + "\n" + kSettings +
                                            "NOTE=" + std::string(2100, 'n') + "\nOWNER=lab 3\n");
       },
       {"-G", "-d", kDevice},
       kVersionLine + kGetLatest,
       "",
       0,
       {"hi", "qu", "builds", "vrax"},
       {{dev + "200.vrax", kImage200},
        {dev + ".settings",
         "CREATED_TIME=<time>\nLAST_DOWNLOAD_DATE=<time>\nLATEST_DOWNLOAD=200.vrax\nOWNER=lab "
         "3\nUPDATED_TIME=<time>\n"}}},
      {"BuildThatIsNotANumber",
       nullptr,
       {"-G", "-d", kDevice, "-b", "abc"},
       kRefusedOut,
       "Build number 'abc' must be an number\n<usage>",
       1,
       {},
       {}},
      {"BuildThatIsAVersion",
       nullptr,
       {"-G", "-d", kDevice, "-b", "1.2.3"},
       kRefusedOut,
       "Build number '1.2.3' must be an number\n<usage>",
       1,
       {},
       {}},
      {"BuildBeyond32Bits",
       nullptr,
       {"-G", "-d", kDevice, "-b", "4294967396"},
       kRefusedOut,
       "Build number '4294967396' must be an number\n<usage>",
       1,
       {},
       {}},
      {"UnknownWordForTheBuild",
       nullptr,
       {"-G", "-d", kDevice, "-build", "100"},
       kRefusedOut,
       "Unknown option: [-build]\n<usage>",
       1,
       {},
       {}},
      {"BuildWithoutItsValue",
       nullptr,
       {"-G", "-d", kDevice, "-b"},
       kRefusedOut,
       "Missing value for option: [-b]\n<usage>",
       1,
       {},
       {}},
  };
}

class UserCaseTest : public ::testing::TestWithParam<UserCase> {};

TEST_P(UserCaseTest, LinesStatusAndStore) {
  const UserCase& c = GetParam();
  UpdateServer server;
  ScratchDir scratch;
  // The store is one level below the directory given with -i; the Updater appends "updater"
  // itself.
  Fixture f{server, scratch.at("updater"), server.Url()};
  server.AddBuild(kSerial, "100", "1.2.3", Image("100", "1.2.3"));
  server.AddBuild(kSerial, "200", "1.10.0", Image("200", "1.10.0"));
  server.SetLatest(kSerial, "200", "fw");
  f.File(kDevice + "/.settings", kSettings);
  // Build 100 is in the store already, yet the cases with "-b 100" expect it to be requested
  // again. Those that fail must leave this copy as it is.
  f.File(kDevice + "/100.vrax", kImage100);
  if (c.arrange) c.arrange(f);
  // Taken after arrange, so a case's own files count as the starting state and not as changes made
  // by the run.
  const Snapshot before = Take(f.store);

  Words args = c.args;
  // Added after arrange, which may have replaced the URL. In BuildWithoutItsValue the word after
  // -b is now -u, and it must not be taken for the build number.
  args.insert(args.end(), {"-u", f.url, "-i", scratch.path()});
  const ProcessResult run = RunUpdater(args);
  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.out, c.out);
  EXPECT_EQ(run.err, Expand(c.err, f));
  EXPECT_EQ(run.status, c.status);
  Words ops;
  for (const auto& r : server.Requests()) ops.push_back(r.op);
  EXPECT_EQ(ops, c.ops);

  // Starting from the earlier snapshot makes the comparison cover the whole store: a leftover file
  // or a lost entry fails the case even though no row mentions it.
  Snapshot after = before;
  for (const auto& [name, content] : c.changes) {
    if (content) {
      after[name] = *content;
    } else {
      after.erase(name);
    }
  }
  EXPECT_EQ(Take(f.store), after);
}

// The case name becomes part of the test's name, so it must be unique and consist of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Table, UserCaseTest, ::testing::ValuesIn(UserCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
