#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "ScratchDir.h"
#include "UpdateServer.h"
#include "UpdaterProcess.h"
#include "VraxWriter.h"

namespace {

using vxtest::UpdateServer;
typedef ProcessResult UpdaterRun;

const char* const kVersionLine = "Updater (Version: 2.11.5 Oct 13 2025)\n";
const uint32_t kSerial = 0x40F5849A;
const char* const kDeviceDir = "40F5849A";
const std::string kBlank88 = "\r" + std::string(88, ' ') + "\r";

std::vector<uint8_t> Image(const std::string& build, const std::string& version) {
  return vxtest::VraxWriter()
      .Descriptor(build, version, "40F5849A", "Model")
      .Firmware(0x1000, vxtest::Bytes(64, 0x5A))
      .File();
}

std::map<std::string, std::string> ReadSettings(const std::string& path) {
  std::map<std::string, std::string> settings;
  std::ifstream in(path);
  std::string line;
  for (int i = 0; i < 1000 && std::getline(in, line); i++) {
    const size_t eq = line.find('=');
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

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

class Download : public ::testing::Test {
 protected:
  UpdateServer server;
  ScratchDir scratch;
  std::vector<uint8_t> image100 = Image("100", "1.2.3");
  std::vector<uint8_t> image200 = Image("200", "1.10.0");

  void SetUp() override {
    server.AddBuild(kSerial, "100", "1.2.3", image100);
    server.AddBuild(kSerial, "200", "1.10.0", image200);
    server.SetLatest(kSerial, "200", "FW&ID 7");
  }

  UpdaterRun Run(std::vector<std::string> args, StdoutKind output = StdoutKind::Pipe) {
    args.insert(args.end(), {"-u", server.Url(), "-i", scratch.path()});
    return RunUpdater(args, output);
  }
  std::string Device(const std::string& name = "") const {
    return scratch.at("updater/" + std::string(kDeviceDir) + (name.empty() ? "" : "/" + name));
  }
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
  EXPECT_EQ(Sent(), (Words{"hi", "qu", "builds", "vrax"}));
  EXPECT_EQ(server.Requests().back().query, "bld=200&fw=FW%26ID%207&no_cal=false&op=vrax&sn=40F5849A&");
  const std::string stored = ScratchDir::read(Device("200.vrax"));
  EXPECT_EQ(stored, std::string(image200.begin(), image200.end()));
  const auto settings = ReadSettings(Device(".settings"));
  EXPECT_EQ(settings.at("LATEST_DOWNLOAD"), "200.vrax");
  EXPECT_TRUE(std::regex_match(settings.at("LAST_DOWNLOAD_DATE"),
                               std::regex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}")))
      << settings.at("LAST_DOWNLOAD_DATE");
  EXPECT_EQ(settings.count("CREATED_TIME"), 1u);
  EXPECT_EQ(settings.count("UPDATED_TIME"), 1u);
}

TEST_F(Download, NamedBuildIsStored) {
  const UpdaterRun run = Run({"-G", "-d", kDeviceDir, "-b", "100"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Retrieving firmware build 100\nRetrieving build 100\n"), std::string::npos) << run.out;
  EXPECT_EQ(ScratchDir::read(Device("100.vrax")), std::string(image100.begin(), image100.end()));
  EXPECT_FALSE(Exists(Device("200.vrax")));
  EXPECT_EQ(ReadSettings(Device(".settings")).at("LATEST_DOWNLOAD"), "100.vrax");
}

TEST_F(Download, BuildMissingFromTheListIsNotFetched) {
  const UpdaterRun run = Run({"-G", "-d", kDeviceDir, "-b", "999"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "No valid build 999\n");
  EXPECT_EQ(Sent(), (Words{"hi", "qu", "builds"}));
  EXPECT_EQ(ReadSettings(Device(".settings")).count("LATEST_DOWNLOAD"), 0u);
}

TEST_F(Download, OverrideSkipsTheListAndReportsAFailedFetch) {
  const UpdaterRun run = Run({"-G", "-d", kDeviceDir, "-b", "999", "-OVERRIDE"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("Override specified, skipping validation of build 999\n"), std::string::npos);
  EXPECT_EQ(run.err, "Download failed\nFailed to retrieve a valid VRAX file\n");
  EXPECT_EQ(Sent(), (Words{"hi", "qu", "vrax"}));
}

TEST_F(Download, SerialNumberIsRequired) {
  for (const auto& args : {Words{"-G"}, Words{"-G", "-d"}}) {
    const UpdaterRun run = Run(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "-G must specify a specific device via -d\n--help for usage information\n");
  }
  const UpdaterRun zero = Run({"-G", "-d", "0"});
  EXPECT_EQ(zero.status, 1);
  EXPECT_NE(zero.err.find("Invalid serial number obtained from argument [0]\n"), std::string::npos);
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(Download, ServerThatIsDown) {
  std::string gone;
  {
    UpdateServer stopped;
    gone = stopped.Url();
  }
  server.SetFault("", UpdateServer::Fault::ServerError);
  for (const std::string& url : {gone, server.Url()}) {
    const UpdaterRun run = RunUpdater({"-G", "-d", kDeviceDir, "-u", url, "-i", scratch.path()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Server request failed for " + url + "\n");
    EXPECT_FALSE(Exists(Device()));
  }
}

TEST_F(Download, LatestBuildTextFromTheServerNamesNoPath) {
  server.SetLatest(kSerial, "../../../escaped", "fw");
  const UpdaterRun run = Run({"-G", "-d", kDeviceDir, "-OVERRIDE"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("Retrieving build 0\n"), std::string::npos) << run.out;
  EXPECT_EQ(server.Requests().back().params.find("bld")->second, "0");
  EXPECT_FALSE(Exists(scratch.at("escaped.vrax")));
  EXPECT_FALSE(Exists(scratch.at("updater/escaped.vrax")));
}

TEST_F(Download, NoBuildInformation) {
  server.SetFault("qu", UpdateServer::Fault::NoOk);
  const UpdaterRun run = Run({"-G", "-d", kDeviceDir});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "No build information for device\n");
}

TEST_F(Download, InvalidBase64LeavesTheStoreAsItWas) {
  ASSERT_EQ(Run({"-G", "-d", kDeviceDir, "-b", "100"}).status, 0);
  const std::string settingsBefore = ScratchDir::read(Device(".settings"));
  for (const char* text : {"!!!!", "TWFuT", "TW=u"}) {
    server.SetImageText(kSerial, "200", text);
    const UpdaterRun run = Run({"-G", "-d", kDeviceDir});
    EXPECT_EQ(run.status, 1) << text;
    EXPECT_FALSE(Exists(Device("200.vrax"))) << text;
    EXPECT_EQ(ScratchDir::read(Device(".settings")), settingsBefore) << text;
  }
}

TEST_F(Download, FailedWriteIsNotRecorded) {
  ASSERT_EQ(Run({"-G", "-d", kDeviceDir, "-b", "100"}).status, 0);
  ASSERT_EQ(mkdir(Device("200.vrax").c_str(), 0755), 0);  // the image file cannot be written
  const UpdaterRun run = Run({"-G", "-d", kDeviceDir});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Failed to write file with "), std::string::npos) << run.err;
  EXPECT_EQ(ReadSettings(Device(".settings")).at("LATEST_DOWNLOAD"), "100.vrax");
}

TEST_F(Download, SpinnerTurnsOnATerminalOnly) {
  server.SetDelay("vrax", std::chrono::milliseconds(600));
  const UpdaterRun tty = Run({"-G", "-d", kDeviceDir}, StdoutKind::Terminal);
  EXPECT_EQ(tty.status, 0) << tty.err;
  size_t frames = 0;
  for (size_t pos = tty.out.find("\r (Downloading) "); pos != std::string::npos;
       pos = tty.out.find("\r (Downloading) ", pos + 1)) {
    frames++;
  }
  EXPECT_GE(frames, 3u) << "one redraw per 100 ms wait";
  EXPECT_NE(tty.out.find("\r (Downloading) .      \r"), std::string::npos);
  EXPECT_NE(tty.out.find("\r (Downloading) ..      \r"), std::string::npos);
  EXPECT_NE(tty.out.find(kBlank88), std::string::npos);
  EXPECT_LT(tty.out.rfind("\r (Downloading) "), tty.out.find(kBlank88)) << "cleared after the last frame";

  const UpdaterRun file = Run({"-G", "-d", kDeviceDir});
  EXPECT_EQ(file.status, 0);
  EXPECT_EQ(file.out.find('\r'), std::string::npos);
}

class BuildLists : public Download {};

TEST_F(BuildLists, ServerListNewestFirst) {
  server.AddBuild(kSerial, "300", "junk", {});
  const UpdaterRun run = Run({"-B", "-d", kDeviceDir});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, Table("200            \t1.10.0         \n"
                           "100            \t1.2.3          \n"
                           "300            \tjunk           \n"));
  EXPECT_EQ(Sent(), (Words{"hi", "builds"}));
}

TEST_F(BuildLists, ServerFailuresListNothing) {
  server.SetFault("builds", UpdateServer::Fault::Truncated);
  UpdaterRun run = Run({"-B", "-d", "1234"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "Failed to retrieve builds for 00001234\n");
  EXPECT_EQ(run.out, std::string(kVersionLine) + "No builds found for device [00001234]\n");
  server.SetFault("", UpdateServer::Fault::NotFound);
  run = Run({"-B", "-d", "1234"});
  EXPECT_EQ(run.err, "Server request failed for " + server.Url() + "\n");
}

TEST_F(BuildLists, HostileServerListIsPrintedCut) {
  server.SetRawReply("builds", 200, "ok\n" + std::string(100000, '9') + ";" + std::string(5000, '.') + "\n;\n\x01\x02\x03\n");
  const UpdaterRun run = Run({"-B", "-d", kDeviceDir});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find(std::string(15, '9') + "\t" + std::string(15, '.') + "\n"), std::string::npos);
}

TEST_F(BuildLists, LocalListReadsVersionsFromTheImages) {
  ASSERT_EQ(Run({"-G", "-d", kDeviceDir, "-b", "100"}).status, 0);
  ASSERT_EQ(Run({"-G", "-d", kDeviceDir, "-b", "200"}).status, 0);
  scratch.write("updater/40F5849A/notes.txt", "not an image");
  const UpdaterRun run = Run({"-L", "-d", kDeviceDir});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, Table("200            \t1.10.0         \n"
                           "100            \t1.2.3          \n"
                           "notes.txt      \t               \n"));
}

TEST_F(BuildLists, LocalListOfAnUnknownDevice) {
  const UpdaterRun run = Run({"-L", "-d", "ABCD"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, std::string(kVersionLine) + "No builds found for device [0000ABCD]\n");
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
    EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << run.err;
    EXPECT_NE(run.err.find("Application Usage:\n"), std::string::npos) << c.command;
  }
}

}  // namespace
