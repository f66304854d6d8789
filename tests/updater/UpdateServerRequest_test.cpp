/*
 * Drives the updater's server requests against a local test server and checks four things: the
 * query that arrives, the outputs parsed from the reply, the stored failure reason and the log
 * lines. A test sets a raw reply or a fault for an operation, makes the call, then compares the
 * results, so the setup must come before the call it is meant for. The last tests need no server:
 * they cover splitting a version into parts and ordering builds by version.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "UpdateServer.h"
#include "UpdateServerRequest.h"
#include "UpdaterProcess.h"

namespace {

using vxtest::UpdateServer;
using Fault = UpdateServer::Fault;
// Key and version pairs in sorted order. A vector is needed because the order under test is by
// version, not by key.
typedef std::vector<std::pair<std::string, std::string>> Sorted;

class ServerRequests : public ::testing::Test {
 protected:
  UpdateServer server;
  // Must stay below server: members are initialized in declaration order and this one asks server
  // for its address.
  std::string url = server.Url();

  // The placeholder makes a request that never arrived fail as a plain text mismatch, since back()
  // on an empty vector is undefined.
  std::string LastTarget() {
    auto targets = server.Targets();
    return targets.empty() ? "<none>" : targets.back();
  }
};

TEST_F(ServerRequests, EachRequestSendsItsExactQuery) {
  std::string build, fw, data;
  BuildList builds;
  uint32 sn = 0, bld = 0;
  const uint32 fp[4] = {1, 2, 3, 4};

  // The return values are ignored because only the outgoing query matters here. Parameters are
  // expected in alphabetical order, each followed by an ampersand, and serial numbers as eight
  // upper-case hex digits, so 0x1A2B becomes 00001A2B.
  UpdateServerRequest::ping(url.c_str());
  EXPECT_EQ(LastTarget(), "/cgi/u?op=hi&rv=2&");
  UpdateServerRequest::QueryBuild(0x1A2B, build, fw, url.c_str());
  EXPECT_EQ(LastTarget(), "/cgi/u?op=qu&sn=00001A2B&");
  UpdateServerRequest::GetBuild(0xABCDEF01, "FW-1", "100", data, url.c_str(), false);
  EXPECT_EQ(LastTarget(), "/cgi/u?bld=100&fw=FW-1&no_cal=false&op=vrax&sn=ABCDEF01&");
  UpdateServerRequest::GetBuild(0xABCDEF01, "FW-1", "100", data, url.c_str(), true);
  EXPECT_EQ(LastTarget(), "/cgi/u?bld=100&fw=FW-1&no_cal=true&op=vrax&sn=ABCDEF01&");
  UpdateServerRequest::GetBuildList(0x40F5849A, builds, url.c_str());
  EXPECT_EQ(LastTarget(), "/cgi/u?op=builds&sn=40F5849A&");
  UpdateServerRequest::GetRecoveryInfo(fp, &sn, &bld, url.c_str());
  EXPECT_EQ(LastTarget(), "/cgi/u?brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix&");
  const std::string query = server.Requests().back().query;
  const std::string fpValue = query.substr(query.find("fp=") + 3, query.find("&op") - query.find("fp=") - 3);
  // Four words of 8 hex digits make 32 characters, and three separators written as %20 add 9,
  // which gives 41.
  EXPECT_EQ(fpValue.size(), 41u);
}

TEST_F(ServerRequests, FirmwareIdentifierFromTheServerCannotChangeTheRequest) {
  std::string data;
  // Each character that could end the value or start a new parameter has to be percent-encoded.
  // The embedded op=builds then stays inside fw, and the server decodes the same text that was
  // passed in.
  UpdateServerRequest::GetBuild(1, "a&op=builds#x y", "7", data, url.c_str(), false);
  EXPECT_EQ(LastTarget(), "/cgi/u?bld=7&fw=a%26op%3Dbuilds%23x%20y&no_cal=false&op=vrax&sn=00000001&");
  const auto req = server.Requests().back();
  EXPECT_EQ(req.params.count("op"), 1u);
  EXPECT_EQ(req.params.find("fw")->second, "a&op=builds#x y");
}

TEST_F(ServerRequests, QueryBuildSkipsEmptyLinesAndCutsTheCarriageReturn) {
  // After the status line, the first non-empty line is the build and the next one the firmware. A
  // line that is missing leaves its output untouched, even though the call succeeds. The okay case
  // shows that the status line only has to begin with ok.
  struct Case {
    const char* body;
    const char* build;
    const char* fw;
  } cases[] = {
      {"ok\n\n1234\nABC\r\n", "1234", "ABC"},
      {"ok\n1234\r\nABC\r\n", "1234", "ABC"},  // CR LF ends a line as LF does
      {"ok\n1234\n", "1234", "<old>"},
      {"ok", "<old>", "<old>"},
      {"okay\n\n\n\n5\n\n\nF\n", "5", "F"},
  };
  for (const auto& c : cases) {
    server.SetRawReply("qu", 200, c.body);
    std::string build = "<old>", fw = "<old>";
    EXPECT_TRUE(UpdateServerRequest::QueryBuild(1, build, fw, url.c_str())) << c.body;
    EXPECT_EQ(build, c.build) << c.body;
    EXPECT_EQ(fw, c.fw) << c.body;
  }
}

TEST_F(ServerRequests, BuildListLinesShortLinesAndDuplicates) {
  struct Case {
    const char* body;
    BuildList expected;
  } cases[] = {
      {"ok\n1;1.2.3\n2\n3;2.0.0\n3;9.9.9\n", {{"1", "1.2.3"}, {"3", "2.0.0"}}},
      // CR LF lines read as LF lines: 12 is as short as 2 above.
      {"ok\r\n10;1.0.0\r\n11;\r\n12\r\n;;;\r\n", {{"10", "1.0.0"}, {"11", ""}}},
      {"ok\n;;4;;5.0.0;x\n\r\r\r\n", {{"4", "5.0.0"}}},
      {"ok\n", {}},
  };
  for (const auto& c : cases) {
    server.SetRawReply("builds", 200, c.body);
    // The stale entry must be gone afterwards, because the call replaces the list rather than
    // adding to it.
    BuildList builds{{"stale", "0.0.0"}};
    EXPECT_TRUE(UpdateServerRequest::GetBuildList(1, builds, url.c_str())) << c.body;
    EXPECT_EQ(builds, c.expected) << c.body;
  }
}

TEST_F(ServerRequests, BuildImageIsLineTwo) {
  server.SetRawReply("vrax", 200, "ok\nTWFu\n");
  std::string data = "<old>";
  EXPECT_TRUE(UpdateServerRequest::GetBuild(1, "fw", "1", data, url.c_str(), false));
  EXPECT_EQ(data, "TWFu");
  // A reply without a second line still counts as success and empties data, so true alone does not
  // mean that an image arrived.
  server.SetRawReply("vrax", 200, "ok\n");
  EXPECT_TRUE(UpdateServerRequest::GetBuild(1, "fw", "1", data, url.c_str(), false));
  EXPECT_EQ(data, "");
}

TEST_F(ServerRequests, RecoveryInfoNumbers) {
  // The serial is read as hex with or without 0x. The build follows its prefix: 123 is decimal,
  // 0x10 is 16 and 010 is octal 8. Unreadable text gives 0, a missing line keeps the old value,
  // and a number that is too wide keeps its low 32 bits, so 99999999999 becomes 1215752191.
  struct Case {
    const char* body;
    uint32 serial;
    uint32 build;
  } cases[] = {
      {"ok\n40F5849A\n123\n", 0x40F5849A, 123},
      {"ok\n0x1F\n0x10\n", 0x1F, 16},
      {"ok\nzz\n010\n", 0, 8},
      {"ok\nFFFFFFFFFF\n99999999999\n", 0xFFFFFFFF, uint32(99999999999ull)},
      {"ok\nAB\n", 0xAB, 77},
      {"ok\n", 66, 77},
  };
  const uint32 fp[4] = {1, 2, 3, 4};
  for (const auto& c : cases) {
    server.SetRawReply("fix", 200, c.body);
    uint32 serial = 66, build = 77;
    EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(fp, &serial, &build, url.c_str())) << c.body;
    EXPECT_EQ(serial, c.serial) << c.body;
    EXPECT_EQ(build, c.build) << c.body;
  }
}

TEST_F(ServerRequests, EveryFailureIsFalseAndLeavesOutputsAlone) {
  // The raw replies show that ok must be the very first two characters: a leading space or a line
  // break between the letters is a failure.
  struct Case {
    Fault fault;
    const char* body;  // raw reply when fault is None
  } cases[] = {
      {Fault::NotFound, nullptr}, {Fault::ServerError, nullptr},
      {Fault::NoOk, nullptr},     {Fault::Truncated, nullptr},
      {Fault::None, ""},          {Fault::None, "\n\n\n"},
      {Fault::None, "o\nk\n"},    {Fault::None, " ok\n1\n"},
  };
  const uint32 fp[4] = {1, 2, 3, 4};
  for (const auto& c : cases) {
    // A new server for each case keeps one case's fault or reply from answering the next.
    UpdateServer s;
    s.SetFault("", c.fault);
    if (c.body) s.SetRawReply("", 200, c.body);
    const std::string u = s.Url();
    std::string build = "<b>", fw = "<f>", data = "<d>";
    BuildList builds{{"1", "1.0.0"}};
    uint32 sn = 5, bld = 6;
    EXPECT_FALSE(UpdateServerRequest::ping(u.c_str()));
    EXPECT_FALSE(UpdateServerRequest::QueryBuild(1, build, fw, u.c_str()));
    EXPECT_FALSE(UpdateServerRequest::GetBuild(1, "f", "1", data, u.c_str(), false));
    EXPECT_FALSE(UpdateServerRequest::GetBuildList(1, builds, u.c_str()));
    EXPECT_FALSE(UpdateServerRequest::GetRecoveryInfo(fp, &sn, &bld, u.c_str()));
    EXPECT_EQ(build + fw, "<b><f>");
    // Unlike the build, firmware and number outputs, data and the build list come back empty after
    // a failure.
    EXPECT_EQ(data, "");
    EXPECT_TRUE(builds.empty());
    EXPECT_EQ(sn + bld, 11u);
  }
}

// The reason a caller shows after a failed request; a success clears it, and each
// thread keeps its own.
TEST_F(ServerRequests, LastFailureSaysWhy) {
  std::string gone;
  {
    // The server ends with this scope, which leaves an address where nothing listens any more.
    UpdateServer stopped;
    gone = stopped.Url();
  }
  const struct {
    Fault fault;
    const char* body;  // a raw reply, or NULL for the table's
    std::string url;
    const char* reason;
  } cases[] = {
      {Fault::None, nullptr, gone, "Couldn't connect to server"},
      {Fault::NotFound, nullptr, url, "the server answered with HTTP status 404"},
      {Fault::None, "error\r\n", url, "the server's reply does not begin with \"ok\""},
      {Fault::None, "", url, "the server's reply does not begin with \"ok\""},
      {Fault::Truncated, nullptr, url, "Transferred a partial file"},
      {Fault::None, "ok\r\n", url, ""},
  };
  // The success case runs last, straight after a failure, so its empty reason proves that the old
  // one was cleared.
  for (const auto& c : cases) {
    server.SetFault("hi", c.fault);
    if (c.body) {
      server.SetRawReply("hi", 200, c.body);
    } else {
      // Puts a good reply back. Otherwise the truncation case would run with the empty body left
      // by the case before it.
      server.SetRawReply("hi", 200, "ok\n");
    }
    EXPECT_EQ(UpdateServerRequest::ping(c.url.c_str()), std::string(c.reason).empty()) << c.reason;
    EXPECT_EQ(std::string(UpdateServerRequest::LastFailure()), c.reason);
    std::string other = "<unset>";
    // The new thread has made no request, so it must see an empty reason whatever this thread
    // holds. The join makes it safe to read other afterwards.
    std::thread([&] { other = UpdateServerRequest::LastFailure(); }).join();
    EXPECT_EQ(other, "") << "another thread's reason";
  }
}

TEST_F(ServerRequests, FailuresAreLoggedWithTheirCause) {
  vxtest::LogCapture log(0x20);
  server.SetFault("hi", Fault::NotFound);
  EXPECT_FALSE(UpdateServerRequest::ping(url.c_str()));
  // The body still says ok, so the HTTP status alone makes this request fail.
  EXPECT_EQ(Occurrences(log.Text(), "PING ==> [404] [ok\n]\n"), 1u);
  server.SetFault("qu", Fault::ServerError);
  std::string b, f;
  EXPECT_FALSE(UpdateServerRequest::QueryBuild(1, b, f, url.c_str()));
  EXPECT_EQ(Occurrences(log.Text(), "QueryBuild ==> [500] [ok\n]\n"), 1u);
  server.SetFault("builds", Fault::NoOk);
  BuildList builds;
  EXPECT_FALSE(UpdateServerRequest::GetBuildList(0xAB, builds, url.c_str()));
  EXPECT_EQ(
      Occurrences(log.Text(), "ServerCommClass: GetBuildList failed [" + url + "?op=builds&sn=000000AB&]\n"),
      1u);
  server.SetFault("vrax", Fault::Truncated);
  std::string d;
  EXPECT_FALSE(UpdateServerRequest::GetBuild(1, "f", "1", d, url.c_str(), false));
  // A broken transfer logs the transport's error text in place of a status and body.
  EXPECT_EQ(Occurrences(log.Text(), "GetBuild ==> [Transferred a partial file]\n"), 1u);
}

TEST_F(ServerRequests, SuccessAndTransportFailureLogLines) {
  vxtest::LogCapture log(0x20);
  // The serial has 30 characters but the log line shows only its first 20.
  server.SetRawReply("fix", 200, "ok\n" + std::string(30, 'F') + "\n0x10\n");
  const uint32 fp[4] = {1, 2, 3, 4};
  uint32 sn = 0, bld = 0;
  EXPECT_TRUE(UpdateServerRequest::GetRecoveryInfo(fp, &sn, &bld, url.c_str()));
  EXPECT_EQ(Occurrences(log.Text(), "GetRecoveryInfo [ok][" + std::string(20, 'F') + "][0x10]\n"), 1u)
      << log.Text();
  std::string gone;
  {
    UpdateServer stopped;
    gone = stopped.Url();
  }
  std::string build, fw;
  EXPECT_FALSE(UpdateServerRequest::ping(gone.c_str()));
  EXPECT_FALSE(UpdateServerRequest::QueryBuild(1, build, fw, gone.c_str()));
  EXPECT_EQ(Occurrences(log.Text(), "ping ==> [Couldn't connect to server]\n"), 1u) << log.Text();
  EXPECT_EQ(Occurrences(log.Text(), "QueryBuild ==> [Couldn't connect to server]\n"), 1u) << log.Text();
}

TEST_F(ServerRequests, HostileRepliesAreHandled) {
  const std::string longLine(1 << 20, 'A');
  // The explicit length 11 covers the text up to the second line break. The zero byte is appended
  // separately, and the entry after it is expected to be ignored.
  const std::string withNul = std::string("ok\n1;1.0.0\n", 11) + std::string(1, '\0') + "2;2.0.0\n";
  server.SetRawReply("builds", 200,
                     "ok\n" + longLine + ";" + longLine + "\n" + std::string(5000, ';') + "\n");
  // The million-character key must arrive whole, while the line of 5000 semicolons adds no entry.
  BuildList builds;
  EXPECT_TRUE(UpdateServerRequest::GetBuildList(1, builds, url.c_str()));
  ASSERT_EQ(builds.size(), 1u);
  EXPECT_EQ(builds.begin()->first.size(), longLine.size());
  server.SetRawReply("builds", 200, withNul);
  EXPECT_TRUE(UpdateServerRequest::GetBuildList(1, builds, url.c_str()));
  EXPECT_EQ(builds, (BuildList{{"1", "1.0.0"}}));
}

// Only the number of dots decides: exactly two give three parts, which may be empty or
// non-numeric, and any other count gives an empty result.
TEST(VersionSplit, ThreePartsOrNothing) {
  typedef std::vector<std::string> Parts;
  EXPECT_EQ(SplitVexilonixVersion("1.2.3"), (Parts{"1", "2", "3"}));
  EXPECT_EQ(SplitVexilonixVersion("1..3"), (Parts{"1", "", "3"}));
  EXPECT_EQ(SplitVexilonixVersion(".."), (Parts{"", "", ""}));
  EXPECT_EQ(SplitVexilonixVersion("a.b.c"), (Parts{"a", "b", "c"}));
  EXPECT_TRUE(SplitVexilonixVersion("1.2").empty());
  EXPECT_TRUE(SplitVexilonixVersion("1.2.3.4").empty());
  EXPECT_TRUE(SplitVexilonixVersion("").empty());
  EXPECT_TRUE(SplitVexilonixVersion("1.2.3.").empty());
}

TEST(VersionSort, ComparisonCases) {
  // before means that a is newer than b, compared as numbers, so 1.10.0 precedes 1.2.3. Parts are
  // compared as single bytes: 256 wraps to 0, which makes 1.256.0 equal to 1.0.0. An unreadable
  // version against a readable one is false in both directions and logs once, while two that do
  // not split into three parts are equal and log nothing.
  struct Case {
    const char* a;
    const char* b;
    bool before;
    size_t logged;
  } cases[] = {
      {"2.0.0", "1.9.9", true, 0},
      {"1.9.9", "2.0.0", false, 0},
      {"1.2.3", "1.2.3", false, 0},
      {"1.10.0", "1.2.3", true, 0},
      {"1.256.0", "1.0.0", false, 0},
      {"1.0.0", "1.256.0", false, 0},
      {"1.2.4", "1.2.3", true, 0},
      {"x", "1.0.0", false, 1},
      {"1.0.0", "x", false, 1},
      {"1.a.0", "1.0.0", false, 1},
      {"", "", false, 0},
      {"1.2", "3.4", false, 0},
      {"99999999999.0.0", "1.0.0", false, 1},
      {"1..0", "1.0.0", false, 1},
  };
  for (const auto& c : cases) {
    vxtest::LogCapture log(0x20);
    EXPECT_EQ(_sortVersion({"a", c.a}, {"b", c.b}), c.before) << c.a << " vs " << c.b;
    EXPECT_EQ(Occurrences(log.Text(), "_sortVersion: Exception converting version: "), c.logged)
        << c.a << " vs " << c.b;
  }
}

TEST(VersionSort, NewestFirstUnreadableLast) {
  vxtest::LogCapture log(0x20);
  // The comparison is false both ways for x, so it cannot place x by itself; the sort has to put
  // unreadable versions last.
  const Sorted sorted = SortBuildsByVersion({{"10", "1.2.3"}, {"11", "1.10.0"}, {"12", "x"}});
  EXPECT_EQ(sorted, (Sorted{{"11", "1.10.0"}, {"10", "1.2.3"}, {"12", "x"}}));
  // A lower bound, because how often a sort compares an entry is not fixed.
  EXPECT_GE(Occurrences(log.Text(), "_sortVersion: Exception converting version: "), 1u);
}

TEST(VersionSort, ManyMixedEntriesStayWhole) {
  // A third of the 300 entries are unreadable and many versions repeat. With such a mix the
  // comparison alone is no consistent ordering, which std::sort requires.
  BuildList builds;
  for (int i = 0; i < 300; i++) {
    const std::string version =
        i % 3 == 0 ? "junk" : std::to_string(i % 7) + "." + std::to_string(i % 11) + ".0";
    builds[std::to_string(1000 + i)] = version;
  }
  const Sorted sorted = SortBuildsByVersion(builds);
  ASSERT_EQ(sorted.size(), builds.size());
  for (size_t i = 1; i < sorted.size(); i++) {
    // No readable entry may be newer than the one before it, and once an unreadable entry appears,
    // all the rest must be unreadable too.
    EXPECT_FALSE(_sortVersion(sorted[i], sorted[i - 1]) && sorted[i].second != "junk") << i;
    if (sorted[i - 1].second == "junk") {
      EXPECT_EQ(sorted[i].second, "junk") << i;
    }
  }
}

}  // namespace
