/*
 * Runs the updater program against a test HTTP server and checks its exit status, both output
 * streams, the requests that reached the server and the files left in a scratch directory. Each
 * test starts from a server that offers builds 100 and 200, changes the replies where it needs to,
 * and then runs the program with that server's URL and the scratch directory appended to its
 * arguments. Downloads made earlier in a test stay in the store, so later runs in the same test
 * build on them. One test drives the updater class directly, because it needs a file-size limit
 * around a single call.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ErrorLines.h"
#include "FileLimit.h"
#include "ScratchDir.h"
#include "UpdateServer.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"
#include "UpdaterProcess.h"
#include "VraxWriter.h"

namespace {

using vxtest::UpdateServer;
typedef ProcessResult UpdaterRun;

// Expected output is compared whole, so this text must match the program's version line to the
// last character, or the tests that compare standard output in full fail.
const char* const kVersionLine = "Updater (Version: 2.11.5 Oct 13 2025)\n";
const uint32_t kSerial = 0x40F5849A;
// Serves both as the -d argument and as the directory name, so it must stay the eight-digit
// upper-case hex form of kSerial.
const char* const kDeviceDir = "40F5849A";
// Return to column 0, overwrite 88 columns with spaces and return again: this wipes the spinner's
// line from a terminal.
const std::string kBlank88 = "\r" + std::string(88, ' ') + "\r";

// Build and version go into the descriptor, so two builds differ in their bytes and a stored file
// can be matched to the build it came from. The local list reads the version back out of this
// descriptor.
std::vector<uint8_t> Image(const std::string& build, const std::string& version) {
  return vxtest::VraxWriter()
      .Descriptor(build, version, "40F5849A", "Model")
      .Firmware(0x1000, vxtest::Bytes(64, 0x5A))
      .File();
}

// A missing file gives an empty map, so a count() of 0 also holds when no settings were written.
// With at(), a missing key throws and fails the test.
std::map<std::string, std::string> ReadSettings(const std::string& path) {
  std::map<std::string, std::string> settings;
  std::ifstream in(path);
  std::string line;
  // The bound on lines ends the loop even if a faulty program writes a runaway file.
  for (int i = 0; i < 1000 && std::getline(in, line); i++) {
    const size_t eq = line.find('=');
    // Splits at the first '=', so a value may itself contain one; a repeated key keeps its last
    // value.
    if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

// The table of -B and -L for the test device: its header and one line per row.
std::string Table(const std::string& rows) {
  return std::string(kVersionLine) +
         "Build List for device [40F5849A]:\n\n"
         "Build          \tVersion        \n" +
         rows;
}

// True for directories as well as files; some tests rely on this to check that no device directory
// was made.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The names in a directory, sorted, "." and ".." left out.
std::vector<std::string> Listed(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // When the directory cannot be opened the loop does not start, so a missing directory lists the
  // same as an empty one.
  for (dirent* e = d ? readdir(d) : nullptr; e; e = readdir(d)) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  }
  if (d) closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest builds a new fixture for each test, so no request, build or stored file carries over
// from one test to the next. The images are members because tests compare stored files with them
// byte for byte.
class Download : public ::testing::Test {
 protected:
  UpdateServer server;
  ScratchDir scratch;
  std::vector<uint8_t> image100 = Image("100", "1.2.3");
  std::vector<uint8_t> image200 = Image("200", "1.10.0");

  void SetUp() override {
    server.AddBuild(kSerial, "100", "1.2.3", image100);
    // Version 1.10.0 is newer than 1.2.3 by number but sorts before it as text, so the ordering
    // checks can tell the two comparisons apart.
    server.AddBuild(kSerial, "200", "1.10.0", image200);
    // The '&' and the space in the firmware id would break the query string if they were sent
    // unescaped.
    server.SetLatest(kSerial, "200", "FW&ID 7");
  }

  // Adds the server and store arguments after the test's own. A test that needs another URL or
  // store calls RunUpdater itself.
  UpdaterRun Run(std::vector<std::string> args, StdoutKind output = StdoutKind::Pipe) {
    args.insert(args.end(), {"-u", server.Url(), "-i", scratch.path()});
    return RunUpdater(args, output);
  }
  // With no name this is the device directory itself, otherwise a file in it. The program puts
  // "updater" below the directory given with -i.
  std::string Device(const std::string& name = "") const {
    return scratch.at("updater/" + std::string(kDeviceDir) + (name.empty() ? "" : "/" + name));
  }
  // The operations in the order the server recorded them, for every run made so far in the test,
  // not just the last one.
  std::vector<std::string> Sent() const {
    std::vector<std::string> ops;
    for (const auto& r : server.Requests()) ops.push_back(r.op);
    return ops;
  }
};

typedef std::vector<std::string> Words;

TEST_F(Download, LatestBuildIsStoredAndRecorded) {
  const UpdaterRun run = Run({"-G", "-d", kDeviceDir});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, std::string(kVersionLine) +
                         "Retrieving firmware for device with serial number 40F5849A\n"
                         "No build specified\n"
                         "Using Latest build\n"
                         "Retrieving build 200\n"
                         "Validating build 200 with server\n"
                         "Build 200 is valid\n");
  EXPECT_EQ(run.err, "");
  // The parentheses around the braced list keep the preprocessor from taking its commas as
  // separators between macro arguments.
  EXPECT_EQ(Sent(), (Words{"hi", "qu", "builds", "vrax"}));
  // The parameters appear in alphabetical order with a trailing '&'. In the id, '&' becomes %26
  // and the space %20, so "FW&ID 7" is sent as FW%26ID%207.
  EXPECT_EQ(server.Requests().back().query, "bld=200&fw=FW%26ID%207&no_cal=false&op=vrax&sn=40F5849A&");
  const std::string stored = ScratchDir::read(Device("200.vrax"));
  EXPECT_EQ(stored, std::string(image200.begin(), image200.end()));
  const auto settings = ReadSettings(Device(".settings"));
  EXPECT_EQ(settings.at("LATEST_DOWNLOAD"), "200.vrax");
  // The shape of ctime: weekday, month, day padded with a space or a digit, time, year. The clock
  // decides the value, so only its form can be checked.
  EXPECT_TRUE(
      std::regex_match(settings.at("LAST_DOWNLOAD_DATE"),
                       std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}")))
      << settings.at("LAST_DOWNLOAD_DATE");
  EXPECT_EQ(settings.count("CREATED_TIME"), 1u);
  EXPECT_EQ(settings.count("UPDATED_TIME"), 1u);
}

// A latest build past 32 bits names no build: not the one its low 32 bits would name.
TEST_F(Download, AServersBuildPastThirtyTwoBitsIsNoBuild) {
  // 4294967396 is 2^32 + 100. Cut to 32 bits it would name build 100, which this server does
  // offer, so a truncating parse would download the wrong image and exit with 0.
  server.SetLatest(kSerial, "4294967396", "FW1");
  const UpdaterRun run = Run({"-G", "-d", kDeviceDir});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.out.find("Retrieving build 100"), std::string::npos) << run.out;
  EXPECT_FALSE(Exists(Device("100.vrax")));
  for (const std::string& op : Sent()) EXPECT_NE(op, "vrax");
  EXPECT_EQ(ReadSettings(Device(".settings")).count("LATEST_DOWNLOAD"), 0u);
}

// SIGINT while the image is on its way: no file, nothing recorded, status 130.
TEST_F(Download, AnInterruptLeavesNoPartialFile) {
  // The delay holds back the image reply, which leaves a wide window in which the program is
  // waiting when the signal arrives.
  server.SetDelay("vrax", std::chrono::milliseconds(30000));
  std::vector<std::string> args{"-G", "-d", kDeviceDir, "-u", server.Url(), "-i", scratch.path()};
  bool asked = false;
  // RunProcess is called directly because this test needs the hook that receives the process id
  // while the program runs.
  const UpdaterRun run = RunProcess(VX_UPDATER_BINARY, args, 30, StdoutKind::Pipe, [&](int pid) {
    // Polls for about 10 seconds at most (2000 times 5 ms), well inside the 30-second delay. The
    // signal goes out even if the request was never seen, so the program is still told to stop and
    // the check of asked reports the cause.
    for (int i = 0; i < 2000 && !asked; ++i) {
      for (const std::string& op : Sent()) asked = asked || op == "vrax";
      if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGINT);
  });
  EXPECT_TRUE(asked);
  EXPECT_FALSE(run.timedOut);
  // 130 is 128 + 2, the shell convention for a program ended by SIGINT.
  EXPECT_EQ(run.status, 130) << run.out << run.err;
  EXPECT_NE(run.err.find("Download interrupted: nothing was stored\n"), std::string::npos) << run.err;
  // The settings file is already there before the image arrives, so it remains; an image or
  // temporary file beside it would show up in this listing.
  EXPECT_EQ(Listed(Device()), (std::vector<std::string>{".settings"}));
  EXPECT_EQ(ReadSettings(Device(".settings")).count("LATEST_DOWNLOAD"), 0u);
}

TEST_F(Download, NamedBuildIsStored) {
  const UpdaterRun run = Run({"-G", "-d", kDeviceDir, "-b", "100"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Retrieving firmware build 100\nRetrieving build 100\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(ScratchDir::read(Device("100.vrax")), std::string(image100.begin(), image100.end()));
  // Build 200 is the server's latest, so its absence shows that -b took precedence.
  EXPECT_FALSE(Exists(Device("200.vrax")));
  EXPECT_EQ(ReadSettings(Device(".settings")).at("LATEST_DOWNLOAD"), "100.vrax");
}

TEST_F(Download, BuildMissingFromTheListIsNotFetched) {
  const UpdaterRun run = Run({"-G", "-d", kDeviceDir, "-b", "999"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "No valid build 999\n");
  // The request for the image is missing: the build is looked up in the server's list first, and
  // the run ends there.
  EXPECT_EQ(Sent(), (Words{"hi", "qu", "builds"}));
  EXPECT_EQ(ReadSettings(Device(".settings")).count("LATEST_DOWNLOAD"), 0u);
}

TEST_F(Download, OverrideSkipsTheListAndReportsAFailedFetch) {
  const UpdaterRun run = Run({"-G", "-d", kDeviceDir, "-b", "999", "-OVERRIDE"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("Override specified, skipping validation of build 999\n"), std::string::npos);
  EXPECT_EQ(run.err,
            "Download failed\nReason: the server's reply does not begin with \"ok\"\nFailed to retrieve a "
            "valid VRAX file\n");
  // Without the list check there is no "builds" request, and the unknown build is only found out
  // from the server's reply to the image request.
  EXPECT_EQ(Sent(), (Words{"hi", "qu", "vrax"}));
}

TEST_F(Download, SerialNumberIsRequired) {
  const UpdaterRun run = Run({"-G"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "-G must specify a specific device via -d\n--help for usage information\n");
  // A -d without its value is refused before any command runs.
  const UpdaterRun missing = Run({"-G", "-d"});
  // Run appends -u after the bare -d, so the option is followed by another option rather than by
  // the end of the arguments, and still counts as having no value.
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err.rfind("Missing value for option: [-d]\n\nApplication Usage:\n", 0), 0u)
      << missing.err;
  const UpdaterRun zero = Run({"-G", "-d", "0"});
  EXPECT_EQ(zero.status, 1);
  EXPECT_NE(zero.err.find("Invalid serial number obtained from argument [0]\n"), std::string::npos);
  // The server keeps the requests of all three runs, so this covers each of them: the serial
  // number is checked before anything is sent.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(Download, ServerThatIsDown) {
  std::string gone;
  {
    // A server that is started and destroyed within the block leaves behind a well-formed URL at
    // which nothing listens any more.
    UpdateServer stopped;
    gone = stopped.Url();
  }
  server.SetFault("", UpdateServer::Fault::ServerError);
  const struct {
    std::string url;
    const char* reason;
  } cases[] = {
      {gone, "Couldn't connect to server"},  // libcurl's own text
      {server.Url(), "the server answered with HTTP status 500"},
  };
  for (const auto& c : cases) {
    // Run would append the fixture's own URL, so the arguments are spelled out here.
    const UpdaterRun run = RunUpdater({"-G", "-d", kDeviceDir, "-u", c.url, "-i", scratch.path()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Server request failed for " + c.url + "\nReason: " + c.reason + "\n");
    // A failure of the first request must leave the store untouched, without even an empty device
    // directory.
    EXPECT_FALSE(Exists(Device()));
  }
}

TEST_F(Download, LatestBuildTextFromTheServerNamesNoPath) {
  server.SetLatest(kSerial, "../../../escaped", "fw");
  // Override skips the lookup in the build list, which would otherwise stop the run before the
  // build text is used in a request.
  const UpdaterRun run = Run({"-G", "-d", kDeviceDir, "-OVERRIDE"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("Retrieving build 0\n"), std::string::npos) << run.out;
  // The text does not begin with a digit, so it is read as build 0, and that number, not the
  // server's text, goes into the request.
  EXPECT_EQ(server.Requests().back().params.find("bld")->second, "0");
  EXPECT_FALSE(Exists(scratch.at("escaped.vrax")));
  EXPECT_FALSE(Exists(scratch.at("updater/escaped.vrax")));
}

TEST_F(Download, NoBuildInformation) {
  // Only the "qu" reply is spoiled; the "hi" before it still succeeds, so the message is about
  // build information and not about the server request.
  server.SetFault("qu", UpdateServer::Fault::NoOk);
  const UpdaterRun run = Run({"-G", "-d", kDeviceDir});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "No build information for device\nReason: the server's reply does not begin with \"ok\"\n");
}

TEST_F(Download, InvalidBase64LeavesTheStoreAsItWas) {
  // Stores build 100 first, so there is an earlier state that the failing downloads could damage.
  ASSERT_EQ(Run({"-G", "-d", kDeviceDir, "-b", "100"}).status, 0);
  const std::string settingsBefore = ScratchDir::read(Device(".settings"));
  // Three different faults: characters outside the alphabet, five characters where the length must
  // be a multiple of four, and padding in the middle of a group.
  for (const char* text : {"!!!!", "TWFuT", "TW=u"}) {
    server.SetImageText(kSerial, "200", text);
    const UpdaterRun run = Run({"-G", "-d", kDeviceDir});
    EXPECT_EQ(run.status, 1) << text;
    EXPECT_FALSE(Exists(Device("200.vrax"))) << text;
    // The comparison covers the whole file, so a failed download may not even refresh a time stamp
    // in it.
    EXPECT_EQ(ScratchDir::read(Device(".settings")), settingsBefore) << text;
  }
}

TEST_F(Download, FailedWriteIsNotRecorded) {
  ASSERT_EQ(Run({"-G", "-d", kDeviceDir, "-b", "100"}).status, 0);
  // A directory under the image's name blocks the write even when the tests run as root, which
  // permission bits would not do.
  ASSERT_EQ(mkdir(Device("200.vrax").c_str(), 0755), 0);  // the image file cannot be written
  const UpdaterRun run = Run({"-G", "-d", kDeviceDir});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Failed to write file with "), std::string::npos) << run.err;
  EXPECT_EQ(ReadSettings(Device(".settings")).at("LATEST_DOWNLOAD"), "100.vrax");
}

TEST_F(Download, SpinnerTurnsOnATerminalOnly) {
  // At one redraw per 100 ms, 600 ms leaves room for about six frames; asking for three below
  // tolerates a slow machine.
  server.SetDelay("vrax", std::chrono::milliseconds(600));
  const UpdaterRun tty = Run({"-G", "-d", kDeviceDir}, StdoutKind::Terminal);
  EXPECT_EQ(tty.status, 0) << tty.err;
  size_t frames = 0;
  // Each search starts one past the previous hit, so every frame is counted once and the loop
  // ends.
  for (size_t pos = tty.out.find("\r (Downloading) "); pos != std::string::npos;
       pos = tty.out.find("\r (Downloading) ", pos + 1)) {
    frames++;
  }
  EXPECT_GE(frames, 3u) << "one redraw per 100 ms wait";
  EXPECT_NE(tty.out.find("\r (Downloading) .      \r"), std::string::npos);
  EXPECT_NE(tty.out.find("\r (Downloading) ..      \r"), std::string::npos);
  EXPECT_NE(tty.out.find(kBlank88), std::string::npos);
  // The last frame must come before the first blanking, otherwise a stray frame would stay on the
  // user's line.
  EXPECT_LT(tty.out.rfind("\r (Downloading) "), tty.out.find(kBlank88)) << "cleared after the last frame";

  // This run writes to a pipe, Run's default, where carriage returns would only clutter captured
  // output.
  const UpdaterRun file = Run({"-G", "-d", kDeviceDir});
  EXPECT_EQ(file.status, 0);
  EXPECT_EQ(file.out.find('\r'), std::string::npos);
}

TEST_F(Download, BuildTextsNameNoPathOutsideTheDeviceDirectory) {
  struct Case {
    const char* latest;  // build text the server names as the latest
    Words extra;         // further arguments
    // Null marks a refused case and selects the first branch of the loop below. Those cases must
    // have "-b" and its value in extra, since the checks read extra[1].
    const char* stored;  // the one image the device directory then holds; none when refused
  } cases[] = {
      {"7/../../../escaped", {"-OVERRIDE"}, "7.vrax"},
      {"200", {"-b", "../../../escaped"}, nullptr},  // not a number: refused
      {"200", {"-b", "/tmp/escaped"}, nullptr},
  };
  // The first case is cut to its leading number, 7, so the server must offer that build for the
  // download to succeed.
  server.AddBuild(kSerial, "7", "0.0.7", Image("7", "0.0.7"));
  for (const auto& c : cases) {
    // A new store for each case, so the listings below can be compared exactly.
    ScratchDir store;
    server.SetLatest(kSerial, c.latest, "fw");
    Words args{"-G", "-d", kDeviceDir, "-u", server.Url(), "-i", store.path()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const UpdaterRun run = RunUpdater(args);
    if (!c.stored) {
      EXPECT_EQ(run.status, 1) << c.extra[1];
      EXPECT_EQ(run.err.rfind("Build number '" + c.extra[1] + "' must be an number\n", 0), 0u) << run.err;
      // The argument is refused before the program creates anything, not even the "updater"
      // directory.
      EXPECT_EQ(Listed(store.path()), Words{}) << c.extra[1];
      continue;
    }
    EXPECT_EQ(run.status, 0) << c.latest << run.err;
    // Lists the store level by level, so a file written beside any of the expected directories is
    // found too.
    EXPECT_EQ(Listed(store.path()), Words{"updater"}) << c.latest;
    EXPECT_EQ(Listed(store.at("updater")), Words{kDeviceDir}) << c.latest;
    EXPECT_EQ(Listed(store.at("updater/" + std::string(kDeviceDir))), (Words{".settings", c.stored}))
        << c.latest;
  }
}

TEST_F(Download, LogLinesOfADownload) {
  // The entry "--" is not a number. It is logged as a failed conversion, and the download of build
  // 200 goes on regardless.
  server.SetRawReply("builds", 200, "ok\n--;0.0.1\n200;1.10.0\n");
  // 0x10021 is 0x10000 + 0x20 + 0x1: the bits combine, so one run yields the lines of several log
  // packages.
  const UpdaterRun run = Run({"-G", "-d", kDeviceDir, "-X", "0x10021"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string url = server.Url();
  // The reply "ok\n" is logged right-aligned in 100 columns: 97 spaces and its 3 characters.
  for (const std::string& line : Words{
           "Could not find device in our update history.\n",
           "GET(" + url + "?op=hi&rv=2&)\n",
           "GET(" + url + "?op=qu&sn=40F5849A&)\n",
           "GET(" + url + "?op=builds&sn=40F5849A&)\n",
           "GET(" + url + "?bld=200&fw=FW%26ID%207&no_cal=false&op=vrax&sn=40F5849A&)\n",
           "rcv_data called (..., 1, 3, ",
           std::string("[").append(97, ' ').append("ok\n]\n"),
           "rcv_data returns 3\n",
           "GetBuildList processing entry: [--;0.0.1]\n",
           "GetBuildList [--][0.0.1]\n",
           "GetBuildList processing entry: [200;1.10.0]\n",
           "GetBuildList [200][1.10.0]\n",
           "Error: Could not convert -- to int.\n",
       }) {
    // Exactly once: a missing line fails, and so does one logged twice.
    EXPECT_EQ(Occurrences(run.err, line), 1u) << line << "\n" << run.err;
  }
  // Known now: the directory is not made again.
  const UpdaterRun again = Run({"-G", "-d", kDeviceDir, "-X", "0x10000"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(Occurrences(again.err, "update history"), 0u) << again.err;
  // Without the packages nothing but the lines.
  EXPECT_EQ(Run({"-G", "-d", kDeviceDir}).err, "");
}

// Keeps the error lines; shows nothing.
using SilentDisplay = vxtest::ErrorLines;

TEST_F(Download, WriteThatFailsPartWayKeepsTheEarlierImage) {
  // Declared before the updater, which works with it, so it also outlives the updater.
  SilentDisplay display;
  const std::string url = server.Url();
  Updater updater(url.c_str(), scratch.path().c_str(), display);
  // Download_Firmware returns the build number it stored and 0 on failure. This first call puts
  // the good image in place.
  ASSERT_EQ(updater.Download_Firmware(kSerial, "100", false, false), 100u);
  // The class uses the directory it is given as it stands, so here the device directory lies
  // directly in the scratch directory, without "updater" between.
  const std::string device = scratch.at(kDeviceDir);
  const std::string settingsBefore = ScratchDir::read(device + "/.settings");

  // Incompressible, so the image is far larger than the file-size limit below.
  vxtest::Bytes noise(256 * 1024);
  // A fixed seed gives the same bytes on every run. The top byte is taken because the low bits of
  // such a generator repeat after short cycles.
  uint32_t x = 12345;
  for (auto& b : noise) b = uint8_t((x = x * 1103515245u + 12345u) >> 24);
  // Same build number as the stored image, so the new one would have to replace that very file.
  server.AddBuild(kSerial, "100", "1.2.3", vxtest::VraxWriter().Firmware(0x1000, noise).File());
  // 0: refused after the write error; 1: refused for another reason; 2: taken.
  const int result = vxtest::RunWithFileSizeLimit(64 * 1024, [&] {
    // A non-zero result means the limit did not stop the write, and the checks after it would then
    // prove nothing.
    if (updater.Download_Firmware(kSerial, "100", false, false) != 0) return 2;
    const bool writeFailed =
        display.errors.size() == 1 && display.errors[0].rfind("Failed to write file with ", 0) == 0;
    return writeFailed ? 0 : 1;
  });
  EXPECT_EQ(result, 0);
  EXPECT_EQ(ScratchDir::read(device + "/100.vrax"), std::string(image100.begin(), image100.end()));
  EXPECT_EQ(ScratchDir::read(device + "/.settings"), settingsBefore);
  EXPECT_EQ(Listed(device), (Words{".settings", "100.vrax"})) << "no temporary left behind";
}

// Shares the fixture's server and store and only gives these tests a suite name of their own.
class BuildLists : public Download {};

TEST_F(BuildLists, ServerListNewestFirst) {
  server.AddBuild(kSerial, "300", "junk", {});
  const UpdaterRun run = Run({"-B", "-d", kDeviceDir});
  EXPECT_EQ(run.status, 0) << run.err;
  // The version decides the order, not the build number: 1.10.0 comes before 1.2.3, and build 300
  // comes last because "junk" is no version.
  EXPECT_EQ(run.out, Table("200            \t1.10.0         \n"
                           "100            \t1.2.3          \n"
                           "300            \tjunk           \n"));
  EXPECT_EQ(Sent(), (Words{"hi", "builds"}));
}

// A failed request is a failed command: status 1, with libcurl's text or the reply's fault.
TEST_F(BuildLists, ServerFailuresListNothing) {
  // The body breaks off early, so the transfer itself fails and the reason is libcurl's text.
  server.SetFault("builds", UpdateServer::Fault::Truncated);
  UpdaterRun run = Run({"-B", "-d", "1234"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Failed to retrieve builds for 00001234\nReason: Transferred a partial file\n");
  // The line for the user still goes to standard output; only the exit status and standard error
  // tell a failure from an empty list.
  EXPECT_EQ(run.out, std::string(kVersionLine) + "No builds found for device [00001234]\n");
  server.SetFault("", UpdateServer::Fault::NotFound);
  run = Run({"-B", "-d", "1234"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Server request failed for " + server.Url() +
                         "\nReason: the server answered with HTTP status 404\n");
}

TEST_F(BuildLists, HostileServerListIsPrintedCut) {
  server.SetRawReply(
      "builds", 200,
      "ok\n" + std::string(100000, '9') + ";" + std::string(5000, '.') + "\n;\n\x01\x02\x03\n");
  // The raw reply holds an oversized entry, an entry with both fields empty and a line of control
  // bytes. None of them may stop the listing, so the status stays 0.
  const UpdaterRun run = Run({"-B", "-d", kDeviceDir});
  EXPECT_EQ(run.status, 0);
  // Each column is cut to 15 characters, so 100000 digits and 5000 dots print as 15 of each.
  EXPECT_NE(run.out.find(std::string(15, '9') + "\t" + std::string(15, '.') + "\n"), std::string::npos);
}

TEST_F(BuildLists, LocalListReadsVersionsFromTheImages) {
  ASSERT_EQ(Run({"-G", "-d", kDeviceDir, "-b", "100"}).status, 0);
  ASSERT_EQ(Run({"-G", "-d", kDeviceDir, "-b", "200"}).status, 0);
  // A file without a readable version is still listed, with an empty version column, and sorts
  // after the real versions.
  scratch.write("updater/40F5849A/notes.txt", "not an image");
  const UpdaterRun run = Run({"-L", "-d", kDeviceDir});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, Table("200            \t1.10.0         \n"
                           "100            \t1.2.3          \n"
                           "notes.txt      \t               \n"));
  const UpdaterRun logged = Run({"-L", "-d", kDeviceDir, "-X", "1"});
  // Log lines go to standard error, so turning them on may not change the table.
  EXPECT_EQ(logged.out, run.out);
  for (const std::string& line : Words{
           "Found VERSION in vraxfile: " + Device("100.vrax") + " - Version: 1.2.3\n",
           "Found VERSION in vraxfile: " + Device("200.vrax") + " - Version: 1.10.0\n",
           "Could NOT file VERSION in vraxfile: " + Device("notes.txt") + "\n",
       }) {
    EXPECT_EQ(Occurrences(logged.err, line), 1u) << line << "\n" << logged.err;
  }
}

TEST_F(BuildLists, LocalListOfAnUnknownDevice) {
  const UpdaterRun run = Run({"-L", "-d", "ABCD"});
  // Unlike a failed server request, an unknown device is an empty result, so the status is 0.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string(kVersionLine) + "No builds found for device [0000ABCD]\n");
  // The local list is read from disk alone and must work without a server.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(BuildLists, SerialNumberIsRequired) {
  struct Case {
    const char* command;
    const char* error;
  } cases[] = {
      {"-B", "Error must supply a serial number for the List Builds command\n"},
      {"-L", "Error must supply a serial number for the List Local Builds command\n"},
  };
  for (const auto& c : cases) {
    const UpdaterRun run = Run({c.command});
    EXPECT_EQ(run.status, 1) << c.command;
    // The error has to come first and the usage text after it, so the cause is not buried.
    EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << run.err;
    EXPECT_NE(run.err.find("Application Usage:\n"), std::string::npos) << c.command;
  }
}

}  // namespace
