// Option parser: each case parses a real, writable argument vector and checks every
// entry handed out and the vector's order afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "SimpleOpt.h"

namespace {

// Numbering starts at 1, so no id equals the -1 that ends a table and that an unmatched word
// reports.
enum { ID_d = 1, ID_D, ID_OVERRIDE, ID_o, ID_help, ID_hello, ID_a, ID_b, ID_c, ID_x };

// The last number in a row tells how the option takes a value: 0 takes none, and 1 takes one from
// the next word or after an equals sign. "-OVERRIDE" and "-o" differ in case, which the prefix
// cases rely on. The row with a null text ends the table.
const CSimpleOpt::SOption kTable[] = {
    {ID_d, "-d", 1}, {ID_D, "-D", 0},        {ID_OVERRIDE, "-OVERRIDE", 0},
    {ID_o, "-o", 1}, {ID_help, "--help", 0}, {-1, nullptr, 0},
};

// Rows sharing a prefix, and single letters for clumping and joined values.
const CSimpleOpt::SOption kOtherTable[] = {
    {ID_help, "--help", 0}, {ID_hello, "--hello", 0}, {ID_a, "-a", 0}, {ID_b, "-b", 0},
    {ID_c, "-c", 2},        {ID_x, "-x", 3},          {ID_d, "-d", 1}, {-1, nullptr, 0},
};

// One expected result of Next. The cases below use error 0 for success, -1 for an unknown option,
// -2 for an ambiguous prefix, -3 for a value that is not allowed, -4 for "-d=1" under flag 0x40,
// -5 for a missing value and -6 for a value that looks like an option. The text is the table's
// spelling when a row matched, so "-OVER" reports "-OVERRIDE"; otherwise it is what was typed.
struct Entry {
  int error;
  int id;
  const char* text;
  const char* value;  // nullptr: no value
};

struct Case {
  // Becomes part of the GoogleTest test name, so it may hold only letters, digits and underscores
  // and must be unique.
  const char* name;
  std::vector<std::string> args;  // argv[0] included
  std::vector<Entry> entries = {};
  std::vector<std::string> after = {};  // vector after parsing; empty: not checked
  int flags = 0;
  const CSimpleOpt::SOption* table = kTable;
};

// GoogleTest finds this function through the namespace of Case and prints the name when a case
// fails; without it the output would be a dump of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<std::string> Words(const char* prefix, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(std::string(prefix).append(std::to_string(i)));
  return out;
}

std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<Case> Cases() {
  // "-d=12" leaves just "-d" in the vector because the word is cut at the equals sign in place.
  // Words that are not options move behind the options in their old order: in the long case, w0 to
  // w54 and v0 to v2 end up after "-D", "-d" and "7". A prefix picks the row that shares most with
  // it, so "--hell" finds "--hello", while "--hel" fits "--help" equally well and is ambiguous.
  // Under flag 0x8, "-abc9" splits into "-a", "-b" and "-c" with the value 9.
  return {
      {"ValueFromNextWord", {"prog", "-d", "12"}, {{0, ID_d, "-d", "12"}}, {"prog", "-d", "12"}},
      {"ValueAfterEquals", {"prog", "-d=12"}, {{0, ID_d, "-d", "12"}}, {"prog", "-d"}},
      {"ValueMissingAtEnd", {"prog", "-d"}, {{-5, ID_d, "-d", nullptr}}},
      {"ValueLooksLikeOption",
       {"prog", "-d", "-D"},
       {{-6, ID_d, "-d", nullptr}, {0, ID_D, "-D", nullptr}},
       {"prog", "-d", "-D"}},
      {"ValueRefused", {"prog", "-D=1"}, {{-3, ID_D, "-D", "1"}}},
      {"PrefixOVER", {"prog", "-OVER"}, {{0, ID_OVERRIDE, "-OVERRIDE", nullptr}}},
      {"PrefixOIsCaseSensitive",
       {"prog", "-O", "-o", "5"},
       {{0, ID_OVERRIDE, "-OVERRIDE", nullptr}, {0, ID_o, "-o", "5"}}},
      {"LongPrefix", {"prog", "--he"}, {{0, ID_help, "--help", nullptr}}},
      {"DashCountsDiffer", {"prog", "-h", "-help"}, {{-1, -1, "-h", nullptr}, {-1, -1, "-help", nullptr}}},
      {"NoClumping", {"prog", "-DG"}, {{-1, -1, "-DG", nullptr}}},
      {"NoJoinedValue", {"prog", "-d12"}, {{-1, -1, "-d12", nullptr}}},
      {"LongerThanRow", {"prog", "-OVERRIDEX"}, {{-1, -1, "-OVERRIDEX", nullptr}}},
      {"SingleDash", {"prog", "-"}, {{-1, -1, "-", nullptr}}},
      {"NonOptionsMoveBehind",
       {"prog", "a", "-D", "b", "-d", "1", "c=3"},
       {{0, ID_D, "-D", nullptr}, {0, ID_d, "-d", "1"}},
       {"prog", "-D", "-d", "1", "a", "b", "c=3"}},
      {"WordZeroNeverLooked", {"-D", "x"}, {}, {"-D", "x"}},
      {"WordZeroUnderFlag", {"-D", "x"}, {{0, ID_D, "-D", nullptr}}, {"-D", "x"}, 0x10},
      {"EmptyVector", {}, {}},
      {"MoreThanFiftyWords",
       Concat({{"prog"}, Words("w", 55), {"-D"}, Words("v", 3), {"-d", "7"}}),
       {{0, ID_D, "-D", nullptr}, {0, ID_d, "-d", "7"}},
       Concat({{"prog", "-D", "-d", "7"}, Words("w", 55), Words("v", 3)})},
      {"Ambiguous", {"prog", "--hel"}, {{-2, -1, "--hel", nullptr}}, {}, 0, kOtherTable},
      {"LongestPrefixWins", {"prog", "--hell"}, {{0, ID_hello, "--hello", nullptr}}, {}, 0, kOtherTable},
      {"ExactOnly", {"prog", "-OVER", "-D"}, {{-1, -1, "-OVER", nullptr}, {0, ID_D, "-D", nullptr}}, {}, 0x1},
      {"Pedantic", {"prog", "-d=1"}, {{-4, ID_d, "-d", "1"}}, {}, 0x40},
      {"NoErrorsTreatsUnknownAsWord",
       {"prog", "-q", "-d", "-x"},
       {{0, ID_d, "-d", "-x"}},
       {"prog", "-d", "-x", "-q"},
       0x20},
      {"CaseFoldShort", {"prog", "-O", "3"}, {{0, ID_o, "-o", "3"}}, {}, 0x100},
      {"CaseFoldLong", {"prog", "--HELP"}, {{0, ID_help, "--help", nullptr}}, {}, 0x200},
      {"JoinedValue",
       {"prog", "-c12", "-x", "-d7"},
       {{0, ID_c, "-c", "12"}, {0, ID_x, "-x", nullptr}, {-1, -1, "-d7", nullptr}},
       {},
       0x4,
       kOtherTable},
      {"JoinedKindNeedsValue", {"prog", "-c"}, {{-5, ID_c, "-c", nullptr}}, {}, 0x4, kOtherTable},
      {"Clump",
       {"prog", "w", "-abc9", "-aqb"},
       {{0, ID_a, "-a", nullptr},
        {0, ID_b, "-b", nullptr},
        {0, ID_c, "-c", "9"},
        {0, ID_a, "-a", nullptr},
        {-1, -1, "-q", nullptr},
        {0, ID_b, "-b", nullptr}},
       {"prog", "-abc9", "-aqb", "w"},
       0x8,
       kOtherTable},
      {"ClumpSkipsFailuresWithoutErrors",
       {"prog", "-aqb"},
       {{0, ID_a, "-a", nullptr}, {0, ID_b, "-b", nullptr}},
       {},
       0x8 | 0x20,
       kOtherTable},
      {"ClumpLetterNeedingValue",
       {"prog", "-ad"},
       {{0, ID_a, "-a", nullptr}, {-5, -1, "-d", nullptr}},
       {},
       0x8,
       kOtherTable},
  };
}

class ParserCase : public ::testing::TestWithParam<Case> {};

TEST_P(ParserCase, Entries) {
  const Case& c = GetParam();
  std::vector<std::vector<char>> storage;
  // The parser writes into the words, so each gets a writable copy; the + 1 takes the terminating
  // NUL along. These buffers must outlive the parser and the check of the final order.
  for (const auto& a : c.args) storage.emplace_back(a.c_str(), a.c_str() + a.size() + 1);
  std::vector<char*> argv;
  for (auto& s : storage) argv.push_back(s.data());
  // As in main, a null pointer follows the last word. It also gives the case with no words a valid
  // vector to pass.
  argv.push_back(nullptr);

  CSimpleOpt parser(static_cast<int>(c.args.size()), argv.data(), c.table, c.flags);
  size_t n = 0;
  // Bounded: a parser that never ends fails here instead of hanging.
  while (n <= c.entries.size() + 1 && parser.Next()) {
    // This has to be an ASSERT: it leaves the test before an entry past the end of the list is
    // read.
    ASSERT_LT(n, c.entries.size()) << "unexpected entry " << parser.OptionText();
    const Entry& e = c.entries[n];
    SCOPED_TRACE("entry " + std::to_string(n));
    EXPECT_EQ(parser.LastError(), e.error);
    EXPECT_EQ(parser.OptionId(), e.id);
    ASSERT_NE(parser.OptionText(), nullptr);
    EXPECT_STREQ(parser.OptionText(), e.text);
    if (e.value) {
      ASSERT_NE(parser.OptionArg(), nullptr);
      EXPECT_STREQ(parser.OptionArg(), e.value);
    } else {
      EXPECT_EQ(parser.OptionArg(), nullptr);
    }
    ++n;
  }
  EXPECT_EQ(n, c.entries.size());
  EXPECT_FALSE(parser.Next()) << "exhausted parser must stay exhausted";

  // The order is final only once Next has returned false, so the vector is compared after the
  // loop.
  if (!c.after.empty()) {
    std::vector<std::string> got;
    for (size_t i = 0; i < c.args.size(); ++i) got.emplace_back(argv[i]);
    EXPECT_EQ(got, c.after);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ParserCase, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimpleOpt, MultiArgTakesWordsUpToTheEnd) {
  // Kind 4 means that Next reports only the option itself, and the caller then asks for as many
  // values as it wants through MultiArg.
  const CSimpleOpt::SOption table[] = {{1, "-m", 4}, {-1, nullptr, 0}};
  char w0[] = "prog", w1[] = "-m", w2[] = "a", w3[] = "b", w4[] = "-c";
  char* argv[] = {w0, w1, w2, w3, w4, nullptr};
  CSimpleOpt parser(5, argv, table, 0);
  ASSERT_TRUE(parser.Next());
  EXPECT_EQ(parser.OptionId(), 1);
  // A failed request uses up nothing: the next call still gets "a" and "b".
  EXPECT_EQ(parser.MultiArg(3), nullptr);
  EXPECT_EQ(parser.LastError(), -6);  // "-c" would be the third value
  char** values = parser.MultiArg(2);
  ASSERT_NE(values, nullptr);
  EXPECT_STREQ(values[0], "a");
  EXPECT_STREQ(values[1], "b");
  // Only "-c" is left, so two values cannot be had. The shortage is reported as -5 before the
  // leading dash of "-c" matters.
  EXPECT_EQ(parser.MultiArg(2), nullptr);
  EXPECT_EQ(parser.LastError(), -5);
}

TEST(SimpleOpt, InitRestartsOverANewVector) {
  char a0[] = "prog", a1[] = "-D";
  char* first[] = {a0, a1, nullptr};
  char b0[] = "prog", b1[] = "-o", b2[] = "9";
  char* second[] = {b0, b1, b2, nullptr};
  CSimpleOpt parser(2, first, kTable, 0);
  ASSERT_TRUE(parser.Next());
  EXPECT_EQ(parser.OptionId(), ID_D);
  // Init has to forget the position reached in the first vector; a parser that went on from there
  // would miss "-o" at index 1.
  ASSERT_TRUE(parser.Init(3, second, kTable, 0));
  ASSERT_TRUE(parser.Next());
  EXPECT_EQ(parser.OptionId(), ID_o);
  EXPECT_STREQ(parser.OptionArg(), "9");
  EXPECT_FALSE(parser.Next());
}

}  // namespace
