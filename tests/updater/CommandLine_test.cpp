// Option handlers: each case parses a real argument vector with _get_params and checks
// the parameters, the status and the error lines the display was given.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "BuildPath.h"
#include "CLI_Display.h"
#include "CommandLine.h"
#include "Log.h"
#include "Updater.h"

namespace {

// The terminal display with its lines kept instead of printed.
class RecordingDisplay : public CLI_Display {
 public:
  // The override receives text that is already formatted, so the tests compare finished lines.
  void info_message(const char* text) override { info.emplace_back(text); }
  void error_message(const char* text) override { errors.emplace_back(text); }
  std::vector<std::string> info;
  std::vector<std::string> errors;
};

// Everything a test looks at after a parse, copied out so that it outlives the argument storage.
struct Parsed {
  // Starts at -1, which differs from both expected results, 0 and 1.
  int status = -1;
  Parameters params;
  std::vector<std::string> errors;
  std::vector<std::string> argv;  // the vector as the parser left it
};

// Builds a writable argument vector as main would get it, since the parser reorders the pointers
// in place. The active log packages are not reset here, so they carry over from one call to the
// next within a test.
Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/local/bin/Updater");
  std::vector<std::vector<char>> storage;
  // The extra element copies the terminating zero.
  for (const auto& a : args) storage.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  // The vector ends in a null pointer as in C, and the count passed below leaves it out.
  argv.push_back(nullptr);

  Parsed r;
  RecordingDisplay display;
  r.status = _get_params(display, static_cast<int>(args.size()), argv.data(), &r.params);
  r.errors = display.errors;
  // Strings are copied because the pointers lead into local storage that is gone after the return.
  for (size_t i = 0; i < args.size(); ++i) r.argv.emplace_back(argv[i]);
  return r;
}

// The active log packages and the log output are global state, so they are reset around each test;
// otherwise a -X in one case would change the mask another case expects.
class CommandLineTest : public ::testing::Test {
 protected:
  void SetUp() override { Log::DeactivatePackage(0xFFFFFFFFu); }
  void TearDown() override {
    Log::DeactivatePackage(0xFFFFFFFFu);
    // Drops the pointer to a log file that a test has closed by now.
    Log::SetOutput(nullptr);
  }
};

// One row of the table: the words after the program name, the expected status and error lines, and
// an optional look at the parameters.
struct HandlerCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> errors;
  std::function<void(const Parameters&)> check;
};

// GoogleTest finds this by its name and prints the case name in failure messages instead of the
// raw bytes of the struct.
void PrintTo(const HandlerCase& c, std::ostream* os) { *os << c.name; }

// The message quotes the refused word, so this text fits only cases that pass tcp in lower case.
const char* const kTransportError =
    "Invalid transport type:[tcp]\nMust be one of the following: USB, TCPIP, RECOVER";

std::vector<HandlerCase> HandlerCases() {
  // These makers return checks that capture the expected value by copy, since the checks run long
  // after this function has returned.
  auto serialIs = [](uint32 v) { return [v](const Parameters& p) { EXPECT_EQ(p.serial, v); }; };
  auto transportIs = [](uint32 v) {
    return [v](const Parameters& p) {
      EXPECT_EQ(static_cast<uint32>(p.transport), v);
      EXPECT_TRUE(p.transportGiven);
    };
  };
  // Builds are kept as text but normalised, so 007 becomes 7. A refused build leaves the text
  // empty. Unlike serial numbers, which keep their low 32 bits, a build above 32 bits is refused:
  // 4294967396 would otherwise wrap to 100 and select another build.
  auto buildIs = [](const char* v) { return [v](const Parameters& p) { EXPECT_EQ(p.build, v); }; };
  auto overrideSet = [](const Parameters& p) { EXPECT_TRUE(p.override); };
  // For refused words: -DG must not act as -D and -G, nor -d1A2B as -d with a value, so both the
  // command bits and the serial stay zero.
  auto noCommands = [](const Parameters& p) {
    EXPECT_EQ(p.commands.bits, 0u);
    EXPECT_EQ(p.serial, 0u);
  };
  // Status and error lines are separate results. Parsing goes on after an error, so one run can
  // report several, and the status is then 1. Reaching -h makes it 0 even after an error, with the
  // lines still shown. A malformed log mask is reported too but leaves the status at 0.
  return {
      {"SerialWithPrefix", {"-d", "0x1A2B"}, 0, {}, serialIs(0x1A2B)},
      {"SerialWithUpperPrefix", {"-d", "0X1a2b"}, 0, {}, serialIs(0x1A2B)},
      {"SerialPlain", {"-d", "1A2B"}, 0, {}, serialIs(0x1A2B)},
      {"SerialAfterEquals", {"-d=1A2B"}, 0, {}, serialIs(0x1A2B)},
      {"SerialValueLooksLikeSwitch",
       {"-d", "-D"},
       1,
       {"Missing value for option: [-d]"},
       [](const Parameters& p) {
         // A word that starts with a dash is not taken as the value, so -D is still carried out as
         // a command of its own.
         EXPECT_EQ(p.serial, 0u);
         EXPECT_TRUE(p.commands.IsSet(CMD_DISCOVER));
       }},
      {"SerialMissingValue",
       {"-G", "-d"},
       1,
       {"Missing value for option: [-d]"},
       [](const Parameters& p) {
         // The error does not undo what came before it: -G stays set.
         EXPECT_EQ(p.serial, 0u);
         EXPECT_TRUE(p.commands.IsSet(CMD_GET));
       }},
      {"SerialNotHex",
       {"-d", "12G4"},
       1,
       {"Invalid serial number obtained from argument [12G4]"},
       serialIs(0)},
      {"SerialPrefixOnly", {"-d", "0x"}, 1, {"Invalid serial number obtained from argument []"}, serialIs(0)},
      {"SerialZero", {"-d", "0"}, 1, {"Invalid serial number obtained from argument [0]"}, serialIs(0)},
      {"SerialTwelveDigitsKeepsLow32", {"-d", "123456789ABC"}, 0, {}, serialIs(0x56789ABC)},
      {"SerialTwentyDigitsKeepsLow32", {"-d", "1234567890ABCDEF1234"}, 0, {}, serialIs(0xCDEF1234)},
      {"SerialGivenTwiceKeepsLast", {"-d", "1", "-d", "2"}, 0, {}, serialIs(2)},
      {"RouterWithPrefix",
       {"-r", "0xD272031D"},
       0,
       {},
       [](const Parameters& p) { EXPECT_EQ(p.routerSerial, 0xD272031Du); }},
      {"RouterNotHex",
       {"-r", "zz"},
       1,
       {"Invalid router serial number obtained from argument [zz]"},
       nullptr},
      {"TransportLowerCaseRefused",
       {"-t", "tcp"},
       1,
       {kTransportError},
       [](const Parameters& p) {
         // A refused word replaces the default transport, 1, with 0 and still counts as given, so
         // transportGiven alone does not prove that the transport is usable.
         EXPECT_EQ(static_cast<uint32>(p.transport), 0u);
         EXPECT_TRUE(p.transportGiven);
       }},
      {"TransportTCP", {"-t", "TCP"}, 0, {}, transportIs(2)},
      {"TransportTCPIP", {"-t", "TCPIP"}, 0, {}, transportIs(2)},
      {"TransportUSB", {"-t", "USB"}, 0, {}, transportIs(1)},
      {"TransportRecover", {"-t", "RECOVER"}, 0, {}, transportIs(255)},
      {"LogMaskHex",
       {"-X", "0x400"},
       0,
       {},
       [](const Parameters& p) {
         // The mask goes to two places: the parameters, and at once the global log mask, so that
         // options further on can already log.
         EXPECT_EQ(p.logMask, 0x400u);
         EXPECT_TRUE(p.extendedUsage);
         EXPECT_EQ(Log::package_bitmask, 0x400u);
       }},
      {"LogMaskDecimalWithLeadingZero",
       {"-X", "010"},
       0,
       {},
       [](const Parameters& p) { EXPECT_EQ(p.logMask, 10u); }},
      {"LogMasksAccumulate",
       {"-X", "1", "-X", "0x10000"},
       0,
       {},
       [](const Parameters& p) {
         // The parameter keeps the last mask, while the global mask collects them: 0x1 and 0x10000
         // give 0x10001.
         EXPECT_EQ(p.logMask, 0x10000u);
         EXPECT_EQ(Log::package_bitmask, 0x10001u);
       }},
      {"LogMaskTrailingCharacters",
       {"-X", "12abc"},
       0,
       {"Invalid format for \"-X\" parameter, unprocessed characters [abc]"},
       [](const Parameters& p) {
         // The option still turns on extended usage, but none of the mask is applied, not even the
         // leading 12.
         EXPECT_TRUE(p.extendedUsage);
         EXPECT_EQ(Log::package_bitmask, 0u);
       }},
      {"LogMaskPrefixWithoutDigits",
       {"-X", "0x"},
       0,
       {"Invalid format for \"-X\" parameter, unprocessed characters [x]"},
       [](const Parameters&) { EXPECT_EQ(Log::package_bitmask, 0u); }},
      // Read as 0, a build that is not a number would install the latest build.
      {"BuildNotDecimal", {"-b", "abc"}, 1, {"Build number 'abc' must be an number"}, buildIs("")},
      {"BuildVersionText", {"-b", "1.2.3"}, 1, {"Build number '1.2.3' must be an number"}, buildIs("")},
      {"BuildEmpty", {"-b="}, 1, {"Build number '' must be an number"}, buildIs("")},
      {"BuildSigned", {"-b", "+5"}, 1, {"Build number '+5' must be an number"}, buildIs("")},
      {"BuildBeyond32Bits",
       {"-b", "4294967396"},
       1,
       {"Build number '4294967396' must be an number"},
       buildIs("")},
      {"BuildLargest", {"-b", "4294967295"}, 0, {}, buildIs("4294967295")},
      {"BuildLeadingZeros", {"-b", "007"}, 0, {}, buildIs("7")},
      {"BuildZeroIsTheLatest", {"-b", "0"}, 0, {}, buildIs("0")},
      {"BuildGivenTwiceKeepsLast", {"-b", "1", "-b", "2"}, 0, {}, buildIs("2")},
      {"BaudNotDecimal", {"-o", "fast"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.baud, 0u); }},
      {"BaudDecimal", {"-o", "9600"}, 0, {}, [](const Parameters& p) { EXPECT_EQ(p.baud, 9600u); }},
      {"UeiBytesOff", {"-m", "yes"}, 0, {}, [](const Parameters& p) { EXPECT_FALSE(p.ueiBytes); }},
      {"UeiBytesTrue", {"-m", "true"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.ueiBytes); }},
      {"UeiBytesOne", {"-m", "1x"}, 0, {}, [](const Parameters& p) { EXPECT_TRUE(p.ueiBytes); }},
      {"OverrideShort", {"-O"}, 0, {}, overrideSet},
      {"OverridePrefix", {"-OVER"}, 0, {}, overrideSet},
      {"OverrideWhole", {"-OVERRIDE"}, 0, {}, overrideSet},
      {"HelpPrefix",
       {"--he"},
       0,
       {},
       [](const Parameters& p) {
         EXPECT_TRUE(p.help);
         EXPECT_TRUE(p.commands.IsSet(CMD_HELP));
       }},
      // Words the parser refuses are errors: skipped, they would change what runs.
      {"NoClumping", {"-DG"}, 1, {"Unknown option: [-DG]"}, noCommands},
      {"NoJoinedValue", {"-d1A2B"}, 1, {"Unknown option: [-d1A2B]"}, noCommands},
      {"LongWordForB", {"-G", "-d", "1A2B", "-build", "100"}, 1, {"Unknown option: [-build]"}, buildIs("")},
      {"BuildMissingValue", {"-G", "-b"}, 1, {"Missing value for option: [-b]"}, buildIs("")},
      {"BuildValueLooksLikeSwitch",
       {"-b", "-5"},
       1,
       {"Missing value for option: [-b]", "Unknown option: [-5]"},
       buildIs("")},
      {"ValueToASwitchWithout", {"-D=1"}, 1, {"Option takes no value: [-D]"}, nullptr},
      {"DashesAlone", {"--"}, 1, {"Unknown option: [--]"}, nullptr},
      {"RefusedWordThenHelp",
       {"-Q", "-h"},
       0,
       {"Unknown option: [-Q]"},
       [](const Parameters& p) { EXPECT_TRUE(p.help); }},
      {"RefusedY", {"-Y"}, 1, {"Unhandled command: [-Y]"}, nullptr},
      {"EveryErrorShown",
       {"-Y", "-d", "xyz", "-t", "tcp"},
       1,
       {"Unhandled command: [-Y]", "Invalid serial number obtained from argument [xyz]", kTransportError},
       nullptr},
      {"HelpAfterError",
       {"-d", "xyz", "-h"},
       0,
       {"Invalid serial number obtained from argument [xyz]"},
       [](const Parameters& p) { EXPECT_TRUE(p.help); }},
      {"HelpStopsParsing",
       {"-h", "-X", "1", "-d", "xyz"},
       0,
       {},
       [](const Parameters& p) {
         // Nothing after -h is looked at, so neither the mask nor the malformed serial leaves a
         // trace.
         EXPECT_FALSE(p.extendedUsage);
         EXPECT_EQ(Log::package_bitmask, 0u);
       }},
      {"ExtendedBeforeHelp",
       {"-X", "1", "-h"},
       0,
       {},
       [](const Parameters& p) { EXPECT_TRUE(p.extendedUsage); }},
      {"AcceptedCommands",
       {"-Z", "5", "-I", "-C", "-D", "-U", "-B", "-L", "-G", "-N"},
       0,
       {},
       [](const Parameters& p) { EXPECT_EQ(p.commands.bits, 0x2FFu); }},
      {"StoredTexts",
       {"-i", "/x", "-f", "f.vrax", "-s", "/dev/ttyS0", "-u", "http://h/cgi/u", "-l", "msg", "-k", "k.log",
        "-e", "-n"},
       0,
       {},
       [](const Parameters& p) {
         // These options only store values; none of them counts as a command.
         EXPECT_EQ(p.storeDir, "/x");
         EXPECT_EQ(p.vraxFile, "f.vrax");
         EXPECT_EQ(p.serialPort, "/dev/ttyS0");
         EXPECT_EQ(p.serverUrl, "http://h/cgi/u");
         EXPECT_EQ(p.logMessage, "msg");
         EXPECT_EQ(p.logFile, "k.log");
         EXPECT_TRUE(p.echoBytes);
         EXPECT_TRUE(p.flagN);
         EXPECT_EQ(p.commands.bits, 0u);
       }},
      {"Defaults",
       {},
       0,
       {},
       [](const Parameters& p) {
         EXPECT_EQ(p.commands.bits, 0u);
         EXPECT_EQ(p.serial, 0u);
         EXPECT_EQ(p.routerSerial, 0u);
         EXPECT_EQ(static_cast<uint32>(p.transport), 1u);
         EXPECT_FALSE(p.transportGiven);
         EXPECT_EQ(p.baud, 115200u);
         EXPECT_EQ(p.moduleAddress, 0);
         EXPECT_EQ(p.serverUrl, UPDATER_DEFAULT_SERVER_URL);
         EXPECT_EQ(p.programName, "Updater");
         EXPECT_EQ(p.logFile, "Updater.log");
         EXPECT_TRUE(p.ueiBytes);
         EXPECT_FALSE(p.override);
         EXPECT_FALSE(p.help);
         EXPECT_EQ(p.logMask, 0u);
         // Empty means that no build was given, which differs from the text 0 that an explicit -b
         // 0 stores.
         EXPECT_TRUE(p.build.empty());
         EXPECT_TRUE(p.storeDir.empty());
       }},
  };
}

// Joins the resetting fixture with the table, so each row runs as a separate test with a clean log
// mask.
class HandlerTest : public CommandLineTest, public ::testing::WithParamInterface<HandlerCase> {};

TEST_P(HandlerTest, Parses) {
  const HandlerCase& c = GetParam();
  const Parsed r = Parse(c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.errors, c.errors);
  // Rows without a check hold an empty function, and calling that would throw.
  if (c.check) c.check(r.params);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, HandlerTest, ::testing::ValuesIn(HandlerCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommandLineTest, ProgramNameIsAfterLastSeparator) {
  // Both kinds of slash appear, and the last one of either kind ends the path, on every platform.
  char a0[] = "C:\\tools/bin\\Up.exe";
  char* argv[] = {a0, nullptr};
  Parameters p;
  RecordingDisplay display;
  EXPECT_EQ(_get_params(display, 1, argv, &p), 0);
  EXPECT_EQ(p.programName, "Up.exe");
}

TEST_F(CommandLineTest, PrefixLogObeysEarlierMask) {
  std::FILE* log = std::tmpfile();
  ASSERT_NE(log, nullptr);
  Log::SetOutput(log);
  // The fixture has cleared the mask, so dropping the prefix here is not logged.
  Parse({"-d", "0x1"});  // no package yet: nothing
  // Options act from left to right: -X comes first, so both prefixes after it are logged, the
  // upper-case 0X with the same text.
  Parse({"-X", "1", "-d", "0x1A2B", "-r", "0XD272031D"});
  std::fflush(log);
  std::rewind(log);
  char buf[512] = {};
  // Reading one byte less than the buffer keeps a terminating zero at its end.
  const size_t n = std::fread(buf, 1, sizeof buf - 1, log);
  std::fclose(log);
  EXPECT_EQ(std::string(buf, n),
            "Discarding '0x' serial number prefix\nDiscarding '0x' router serial number prefix\n");
}

TEST_F(CommandLineTest, NonOptionWordsEndUpLast) {
  const Parsed r = Parse({"word", "-D", "other", "-d", "1A2B"});
  // The loose words move behind the options and keep their order, while 1A2B stays beside -d
  // because it was taken as its value.
  EXPECT_EQ(r.argv,
            (std::vector<std::string>{"/usr/local/bin/Updater", "-D", "-d", "1A2B", "word", "other"}));
  EXPECT_EQ(r.params.serial, 0x1A2Bu);
}

struct NumberCase {
  const char* text;
  bool hex;
  uint32 value;
  bool converted;  // end pointer set
};

TEST(NumberArgs, Table) {
  // Conversion is all or nothing: one bad character gives 0 and leaves the end pointer alone, and
  // a 0x prefix counts as bad because it has to be removed first. Too large a value wraps at 32
  // bits, so 4294967297 gives 1. An empty text converts to 0, so the end pointer alone does not
  // tell it from a real number.
  const NumberCase cases[] = {
      {"1A2b", true, 0x1A2B, true},
      {"", true, 0, true},
      {"12G4", true, 0, false},
      {"0x12", true, 0, false},
      {"FFFFFFFF", true, 0xFFFFFFFF, true},
      {"100000000", true, 0, true},
      {"4294967296", false, 0, true},
      {"4294967297", false, 1, true},
      {"007", false, 7, true},
      {"12a", false, 0, false},
      {"-1", false, 0, false},
      {" 1", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The end pointer starts at a known place outside the text, which makes an untouched pointer
    // visible.
    char sentinel = 0;
    char* end = &sentinel;
    const uint32 v = c.hex ? _get_hex_arg(c.text, &end) : _get_int_arg(c.text, &end);
    EXPECT_EQ(v, c.value);
    if (c.converted) {
      EXPECT_EQ(end, c.text + std::string(c.text).size());
    } else {
      EXPECT_EQ(end, &sentinel);
    }
  }
  // Without an end pointer a failure could not be reported, and even valid digits give 0.
  EXPECT_EQ(_get_hex_arg("1A", nullptr), 0u);
  EXPECT_EQ(_get_int_arg("12", nullptr), 0u);
}

TEST(Commands, SetAndIsSet) {
  CommandsClass c;
  EXPECT_FALSE(c.IsSet(CMD_ANY_COMMAND));
  EXPECT_TRUE(c.Set(CMD_HELP));
  // Help is not part of the any-command mask, so asking for help alone does not count as a
  // command.
  EXPECT_FALSE(c.IsSet(CMD_ANY_COMMAND));
  EXPECT_TRUE(c.Set(CMD_LOCAL_BUILDS));
  // A mask of several bits matches when at least one is set: here the local builds bit is set and
  // the discover bit is not.
  EXPECT_TRUE(c.IsSet(static_cast<COMMANDS>(CMD_DISCOVER | CMD_LOCAL_BUILDS)));
  EXPECT_FALSE(c.IsSet(CMD_DISCOVER));
}

TEST(BuildPathJoin, Parts) {
  // The argument list has no count, so the null pointer is what ends it.
  EXPECT_EQ(BuildPath("a", nullptr), "a");
  EXPECT_EQ(BuildPath("/data/fw", "updater", nullptr), "/data/fw/updater");
  // A separator goes between parts without a look at the text, so a trailing slash is doubled.
  EXPECT_EQ(BuildPath("/tmp/s/", "updater", nullptr), "/tmp/s//updater");
  EXPECT_EQ(BuildPath("a", "b", "c.vrax", nullptr), "a/b/c.vrax");
}

TEST(UpdaterObject, Constructor) {
  RecordingDisplay display;
  Updater u("http://h/cgi/u", "/s/updater", display);
  EXPECT_EQ(u.serverUrl, "http://h/cgi/u");
  EXPECT_EQ(u.storeDir, "/s/updater");
  // The updater keeps the address of the display, so the display must outlive it.
  EXPECT_EQ(u.display, &display);
  // Starts false although the command line defaults ueiBytes to true, so the setter has to be
  // called to carry the option over.
  EXPECT_FALSE(u.ueiBytesLoad);
  u.Set_UEIBytes_Load(true);
  EXPECT_TRUE(u.ueiBytesLoad);
}

}  // namespace
