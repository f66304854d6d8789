// The built Updater run as a subprocess: usage, version and error texts against the
// golden files, the store-directory step, and the order of the command frame.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "UpdaterProcess.h"

namespace {

// A missing file is reported by name, and the caller goes on with the empty text.
std::string ReadGolden(const std::string& name) {
  std::ifstream in(std::string(VX_TEST_SOURCE_DIR) + "/updater/golden/" + name, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing golden file " << name;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Golden(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& n : names) text += ReadGolden(n);
  return text;
}

// Lines of a text; a final newline leaves an empty last element, so a missing or
// extra newline at the end shows as a difference too.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  // Here start is at most the size of the text, for which substr gives the empty text. "a\nb\n"
  // ends with start at 4 and gives "a", "b" and ""; "a\nb" gives just "a" and "b".
  lines.push_back(text.substr(start));
  return lines;
}

// Comparing by line makes a failure name the line that differs. The loop stops at the end of the
// shorter text; the count check catches what the longer one has beyond it.
void ExpectSameLines(const char* stream, const std::string& got, const std::string& want) {
  const auto g = Lines(got);
  const auto w = Lines(want);
  for (size_t i = 0; i < g.size() && i < w.size(); ++i) {
    EXPECT_EQ(g[i], w[i]) << stream << " line " << i + 1;
  }
  EXPECT_EQ(g.size(), w.size()) << stream << " line count";
}

// The option goes in front because -h ends the parsing: placed behind it, the store directory
// would not be read.
std::vector<std::string> With(std::vector<std::string> args, const std::string& storeDir) {
  args.insert(args.begin(), {"-i", storeDir});
  return args;
}

// The order matters: is_empty throws for a path that does not exist.
bool IsEmptyDir(const std::string& path) {
  return std::filesystem::is_directory(path) && std::filesystem::is_empty(path);
}

// The golden files in err are joined in the given order to make up the whole of standard error.
// Standard output has no field, as each case expects version.txt there. NoArguments is the one
// case without the store option, since its command line has to be empty.
struct GoldenCase {
  const char* name;
  std::vector<std::string> args;
  bool storeOption;  // prepend -i <scratch>
  std::vector<std::string> err;
  int status;
};

void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> kHelp = {"usage_short.txt", "usage_full.txt", "usage_samples.txt"};

// The position of a switch counts: -X 1 before -h adds the extended text, after -h it has no
// effect. A refused option does not end the parsing, so a later -h still prints the full help and
// turns the status from 1 into 0, with the short usage printed once.
std::vector<GoldenCase> GoldenCases() {
  return {
      {"NoArguments", {}, false, {"usage_short.txt"}, 0},
      {"Help", {"-h"}, true, kHelp, 0},
      {"ExtendedHelp",
       {"-X", "1", "-h"},
       true,
       {"usage_short.txt", "usage_full.txt", "usage_extended.txt", "usage_samples.txt"},
       0},
      {"HelpStopsParsing", {"-h", "-X", "1"}, true, kHelp, 0},
      {"BadSerial", {"-D", "-d", "12G4"}, true, {"error_bad_serial.txt", "usage_short.txt"}, 1},
      {"BadSerialThenHelp",
       {"-d", "12G4", "-h"},
       true,
       {"error_bad_serial.txt", "usage_short.txt", "usage_full.txt", "usage_samples.txt"},
       0},
      {"RefusedY", {"-Y"}, true, {"error_refused_Y.txt", "usage_short.txt"}, 1},
      // Skipped, a mistyped switch would leave a command to run with something other
      // than what was asked.
      {"UnknownSwitch", {"-Q"}, true, {"error_unknown_Q.txt", "usage_short.txt"}, 1},
      {"UnknownSwitchThenHelp",
       {"-Q", "-h"},
       true,
       {"error_unknown_Q.txt", "usage_short.txt", "usage_full.txt", "usage_samples.txt"},
       0},
  };
}

class GoldenTest : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GoldenTest, MatchesGoldenFiles) {
  const GoldenCase& c = GetParam();
  ScratchDir dir;
  const ProcessResult r = RunUpdater(c.storeOption ? With(c.args, dir.path()) : c.args);
  ASSERT_FALSE(r.timedOut);
  ExpectSameLines("stdout", r.out, ReadGolden("version.txt"));
  ExpectSameLines("stderr", r.err, Golden(c.err));
  EXPECT_EQ(r.status, c.status);
  // Usage and parse errors end the run before the store directory is made.
  EXPECT_TRUE(IsEmptyDir(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Table, GoldenTest, ::testing::ValuesIn(GoldenCases()),
                         [](const auto& info) { return std::string(info.param.name); });

const char* const kVersionLine = "Updater (Version: 2.11.5 Oct 13 2025)\n";

TEST(StoreDirectory, MadeWithMode0755UnderTheOption) {
  ScratchDir dir;
  // Neither level exists yet, so the run has to make "a", "b" and "updater".
  const std::string base = dir.at("a/b");
  const ProcessResult r = RunUpdater({"-I", "-i", base});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kVersionLine);
  EXPECT_EQ(r.err, "");
  struct stat st {};
  ASSERT_EQ(stat((base + "/updater").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask drops the file type but keeps the set-id and sticky bits, so these must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(StoreDirectory, TrailingSeparatorIsKept) {
  ScratchDir dir;
  const ProcessResult r = RunUpdater({"-I", "-i", dir.path() + "/"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(std::filesystem::is_directory(dir.at("updater")));
}

TEST(StoreDirectory, FileAboveFails) {
  ScratchDir dir;
  // A plain file cannot hold a directory, so the store cannot be made. Standard output ends after
  // the version line: -D must not have begun its search.
  const std::string file = dir.write("plain", "x");
  const ProcessResult r = RunUpdater({"-D", "-i", file});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kVersionLine);
  EXPECT_EQ(r.err, "Could not find updater directory at " + file + "/updater\n");
}

TEST(StoreDirectory, FileInPlaceFails) {
  ScratchDir dir;
  dir.write("updater", "x");
  const ProcessResult r = RunUpdater({"-D", "-i", dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Could not find updater directory at " + dir.at("updater") + "\n");
}

TEST(StoreDirectory, PathBeyondTheSystemLimitFailsWithoutMakingLevels) {
  ScratchDir dir;
  // Linux refuses a path this long as a whole, but its first levels could be made one by one. The
  // last check of the test demands that none of them is left behind.
  std::string deep = dir.path();
  while (deep.size() < 5000) deep += "/a";
  const ProcessResult r = RunUpdater({"-D", "-i", deep});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kVersionLine);
  // The line is cut to the display's 2047 characters.
  const std::string line = "Could not find updater directory at " + deep + "/updater";
  // The cut falls inside the long path, so "/updater" does not appear; the newline comes on top of
  // the 2047 characters.
  EXPECT_EQ(r.err, line.substr(0, 2047) + "\n");
  EXPECT_TRUE(IsEmptyDir(dir.path()));
}

struct FrameCase {
  const char* name;
  std::vector<std::string> args;
  std::string ran;  // the first error line of the one command whose branch ran
};

const char kNoPort[] = "Must specify the serial port used for connecting\n";

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class FrameTest : public ::testing::TestWithParam<FrameCase> {};

// Without a serial number (or a serial port) each branch fails with its own first line:
// the one that ran shows the order of the frame.
TEST_P(FrameTest, FirstCommandRuns) {
  const FrameCase& c = GetParam();
  ScratchDir dir;
  const ProcessResult r = RunUpdater(With(c.args, dir.path()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kVersionLine);
  // Just the beginning is compared, so a command may print more after its first line. A shorter
  // error text fails as well, as substr then returns less than c.ran.
  EXPECT_EQ(r.err.substr(0, c.ran.size()), c.ran);
  // The directory is there although the command failed: it is made before the commands run, unlike
  // after a usage error.
  EXPECT_TRUE(std::filesystem::is_directory(dir.at("updater")));
}

// Together the cases fix the order -N, -G, -U, -B, -L. Where several commands are given, the one
// expected to run is typed last, so running them in typed order would fail.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameTest,
    ::testing::Values(
        FrameCase{"FingerprintFirst", {"-D", "-G", "-N"}, kNoPort},
        FrameCase{"DownloadBeforeMain", {"-U", "-G"}, "-G must specify a specific device via -d\n"},
        FrameCase{
            "UpdateBeforeBuilds", {"-L", "-B", "-U"}, "Must specify the specific device to be updated\n"},
        FrameCase{"ServerBeforeLocal",
                  {"-L", "-B"},
                  "Error must supply a serial number for the List Builds command\n"},
        FrameCase{
            "LocalBuilds", {"-L"}, "Error must supply a serial number for the List Local Builds command\n"},
        FrameCase{"Recover", {"-U", "-t", "RECOVER"}, kNoPort}),
    [](const auto& info) { return std::string(info.param.name); });

// -D runs before -U, -B and -L, and returns 0.
TEST(Frame, DiscoverBeforeUpdate) {
  ScratchDir dir;
  const ProcessResult r = RunUpdater(With({"-L", "-B", "-U", "-D"}, dir.path()));
  // The other three commands would each fail with 1 for lack of a serial number, so 0 shows that
  // none of them ran.
  EXPECT_EQ(r.status, 0);
  const std::string start = std::string(kVersionLine) + "Searching for Vexilonix devices\n";
  // What follows this start depends on what the search finds.
  EXPECT_EQ(r.out.substr(0, start.size()), start);
}

TEST(Frame, AcceptedCommandsAloneSucceed) {
  ScratchDir dir;
  // Both commands share one scratch directory, so -C runs with the store directory that -I has
  // already made.
  for (const char* command : {"-I", "-C"}) {
    const ProcessResult r = RunUpdater(With({command}, dir.path()));
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_EQ(r.out, kVersionLine) << command;
    EXPECT_EQ(r.err, "") << command;
  }
}

TEST(Frame, ParametersLoggedInParsedOrder) {
  ScratchDir dir;
  // With -X 0x10000 the parameters are listed on standard error, where -I alone prints nothing.
  // Options and their values come first in the list, then the words belonging to no option, in
  // typed order; "first" moves behind -i although it was typed before it.
  const ProcessResult r = RunUpdater({"first", "-X", "0x10000", "-I", "second", "-i", dir.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, std::string("\nApplication parameters:[Updater]\n\t[") + VX_UPDATER_BINARY +
                       "]\n\t[-X]\n\t[0x10000]\n\t[-I]\n\t[-i]\n\t[" + dir.path() +
                       "]\n\t[first]\n\t[second]\n");
}

}  // namespace
