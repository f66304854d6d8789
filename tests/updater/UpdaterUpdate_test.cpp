// The update command end to end: the built Updater against the simulated device and
// its loader, on the tests' virtual USB bus and over TCP/IP between two test hosts,
// with images from files and from the test update server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BuildNumber.h"
#include "DeviceSimulator.h"
#include "ModuleFixtures.h"
#include "NetHosts.h"
#include "ScratchDir.h"
#include "SimLoader.h"
#include "SimSystem.h"
#include "SimulatorDiscovery.h"
#include "UpdateServer.h"
#include "UpdaterProcess.h"
#include "UpdaterUpdate.h"
#include "UsbBus.h"
#include "VraxFile.h"
#include "VraxWriter.h"
#include "qDefs.h"

namespace {

using vxsim::Bytes;
using vxsim::DeviceSimulator;
using vxsim::SimLoader;
using vxsim::SimModule;
using Fault = SimLoader::Fault;
using Step = SimLoader::Step;

constexpr uint32 kSerial = 0x1234ABCD;
constexpr uint8 kModel = 13;
const char* const kSerialText = "1234ABCD";
constexpr uint32 kFirmwareBase = 0x00008000;
constexpr uint32 kSerialAddress = kFirmwareBase + 0x40;  // a word inside the image

Bytes pattern(size_t n, uint8 seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8>(seed + i * 13 + (i >> 8));
  return b;
}

struct ImageOptions {
  std::string model = qDefs_GetModelName(kModel);
  std::string serial = "00000000";
  bool offsets = true;
  size_t firmwareBytes = 3000;
  uint32 serialAddress = kSerialAddress;
  uint32 descriptorAddress = 0;
};

vxtest::VraxWriter image(const ImageOptions& o = {}) {
  vxtest::VraxWriter w;
  w.Descriptor("100", "1.2.3", o.serial, o.model);
  if (o.offsets) w.Offsets(o.serialAddress, o.descriptorAddress);
  w.Loader(0x20000000, pattern(300, 1));
  w.Firmware(kFirmwareBase, pattern(o.firmwareBytes, 2));
  w.Firmware(0x00040000, pattern(700, 3), 1);
  return w;
}

// The firmware images the device should hold, made without the tool's image code: the
// default image's firmware with the serial number, little-endian, at its offset.
std::map<uint32_t, Bytes> expectedFirmware() {
  Bytes first = pattern(ImageOptions{}.firmwareBytes, 2);
  for (int i = 0; i < 4; ++i)
    first[kSerialAddress - kFirmwareBase + i] = static_cast<uint8>(kSerial >> (8 * i));
  return {{kFirmwareBase, first}, {0x00040000, pattern(700, 3)}};
}

// What a successful update shows and records: its time to four decimals, and the
// transfer with the date as ctime writes it.
void expectRecorded(const std::string& out, const std::string& settings, const std::string& transfer) {
  EXPECT_TRUE(std::regex_search(out, std::regex("\\nUpdate time: [0-9]+\\.[0-9]{4} sec\\n"))) << out;
  EXPECT_NE(settings.find("LATEST_TRANSFER=" + transfer + "\n"), std::string::npos) << settings;
  EXPECT_TRUE(std::regex_search(
      settings, std::regex("(^|\\n)LAST_TRANSFER_DATE=[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] "
                           "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\\n")))
      << settings;
}

// What the device holds and did, read alike on either transport.
struct DeviceReport {
  SimLoader::Counts counts;
  bool holdsImage = false;      // exactly the default image's firmware
  bool holdsEachBlock = false;  // each of its firmware blocks, whatever else it holds
  bool rebooted = false;        // a REBOOT made it leave and come back
  bool loaderAsked = false;     // any loader request reached it
};

DeviceReport reportOf(const DeviceSimulator& sim, uint8 address, const SimLoader& loader) {
  DeviceReport r;
  r.counts = loader.counts();
  const std::map<uint32_t, Bytes> holds = loader.firmware();
  r.holdsImage = holds == expectedFirmware();
  r.holdsEachBlock = true;
  for (const auto& [at, bytes] : expectedFirmware())
    r.holdsEachBlock = r.holdsEachBlock && holds.count(at) && holds.at(at) == bytes;
  r.rebooted = loader.waitRebooted(0);
  r.loaderAsked = !vxsim::requestsTo(sim, address, vxsim::kLoaderCommand).empty();
  return r;
}

// The report as one line of numbers, and back, for a device in another process.
std::string reportText(const DeviceReport& r) {
  const SimLoader::Counts& c = r.counts;
  std::string text;
  for (int n : {c.init, c.prepare, c.data, c.dataUei, c.sum, c.write, c.load, c.reboot, c.resentChunks,
                int(r.holdsImage), int(r.holdsEachBlock), int(r.rebooted), int(r.loaderAsked)})
    text += std::to_string(n) + " ";
  return text;
}

DeviceReport reportFrom(const std::string& text) {
  std::istringstream in(text);
  DeviceReport r;
  SimLoader::Counts& c = r.counts;
  in >> c.init >> c.prepare >> c.data >> c.dataUei >> c.sum >> c.write >> c.load >> c.reboot >>
      c.resentChunks >> r.holdsImage >> r.holdsEachBlock >> r.rebooted >> r.loaderAsked;
  return r;
}

// How the device is played before the tool runs.
struct DeviceSetup {
  uint32 reportedSerial = kSerial;         // the serial number the device reports
  std::function<void(SimLoader&)> loader;  // its faults, set before it is reachable
};

// One simulated device the built Updater reaches, and the store and files of a test.
class Device {
 public:
  virtual ~Device() = default;
  // "" when the device is reachable.
  virtual std::string error() const = 0;
  // Runs the Updater with args and the test's store; with during(pid) on a thread of its
  // own while it runs, when given.
  virtual ProcessResult run(std::vector<std::string> args, StdoutKind kind = StdoutKind::Pipe, int bound = 60,
                            const std::function<void(int pid)>& during = {}) = 0;
  virtual DeviceReport report() = 0;
  // SimLoader's hold on DATA replies.
  virtual void holdDataAt(int n) = 0;
  virtual bool waitDataHeld(int timeoutMs) = 0;
  virtual void releaseData() = 0;

  std::string settings() const {
    return ScratchDir::read(store.at(std::string("updater/") + kSerialText + "/.settings"));
  }

  ScratchDir store;
  ScratchDir files;
};

// The device on the virtual bus: system entity, queries and the loader; a reboot
// unplugs it and plugs it back in. The loader is made after the bus, so that it ends
// first: its thread that plugs the device back in may still run when a test ends.
struct UsbDevice : Device {
  explicit UsbDevice(const DeviceSetup& setup = {})
      : sim({.address = 2, .serial = kSerial, .model = kModel}), module(sim, 2), loader(sim) {
    module.declareStandardOptions(setup.reportedSerial, kModel);
    id = bus.Add(vxtest::UsbBus::FamilyDevice(kSerial), sim);
    loader.setTransportHooks([this] { bus.Unplug(id); }, [this] { bus.Plug(id); });
    if (setup.loader) setup.loader(loader);
  }
  std::string error() const override { return bus.ok() ? "" : bus.error(); }
  ProcessResult run(std::vector<std::string> args, StdoutKind kind = StdoutKind::Pipe, int bound = 60,
                    const std::function<void(int pid)>& during = {}) override {
    std::vector<std::string> command = bus.Command({VX_UPDATER_BINARY});
    command.erase(command.begin());
    command.insert(command.end(), args.begin(), args.end());
    command.insert(command.end(), {"-i", store.path()});
    return RunProcess("/usr/bin/env", command, bound, kind, during);
  }
  // The same, with during(pid) while the Updater runs.
  ProcessResult runDuring(std::vector<std::string> args, StdoutKind kind,
                          const std::function<void(int pid)>& during) {
    return run(std::move(args), kind, 60, during);
  }
  DeviceReport report() override { return reportOf(sim, 2, loader); }
  void holdDataAt(int n) override { loader.holdDataAt(n); }
  bool waitDataHeld(int timeoutMs) override { return loader.waitDataHeld(timeoutMs); }
  void releaseData() override { loader.releaseData(); }

  DeviceSimulator sim;
  SimModule module;
  vxtest::UsbBus bus;
  SimLoader loader;
  int id = 0;
};

// Reads one line from fd, waiting at most boundMs; "" when none came.
std::string readLine(int fd, int boundMs) {
  std::string line;
  for (int i = 0; i < 4096; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, boundMs) <= 0) return "";
    char c = 0;
    if (read(fd, &c, 1) != 1) return "";
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

void writeLine(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return;
}

// The same device over TCP/IP: the simulator answers discovery on the device host and
// obeys the test through a pair of pipes; the Updater runs on the tool host, whose USB
// bus is empty, so that USB gives qErrNotFound and the tool falls back to TCP/IP.
class TcpDevice : public Device {
 public:
  explicit TcpDevice(const DeviceSetup& setup = {}) {
    if (!hosts_.ok()) {
      error_ = hosts_.error();
      return;
    }
    int request[2], reply[2];
    if (pipe2(request, O_CLOEXEC) != 0 || pipe2(reply, O_CLOEXEC) != 0) {
      error_ = "pipes";
      return;
    }
    device_ = hosts_.Start(vxtest::NetHosts::kDevice, [&] {
      close(request[1]);
      close(reply[0]);
      DeviceSimulator sim({.address = 2, .serial = kSerial, .model = kModel});
      SimModule module(sim, 2);
      module.declareStandardOptions(setup.reportedSerial, kModel);
      SimLoader loader(sim);
      if (setup.loader) setup.loader(loader);
      sim.listenTcp(vxtest::NetHosts::Address(vxtest::NetHosts::kDevice));
      vxsim::DiscoveryResponder responder(sim);
      if (!responder.ok()) return "responder: " + responder.error();
      vxtest::NetHosts::Ready();
      serve(request[0], reply[1], sim, loader);
      return std::string("served");
    });
    close(request[0]);
    close(reply[1]);
    request_ = request[1];
    reply_ = reply[0];
    if (!device_.WaitReady()) {
      error_ = "device: " + device_.Stop().out;
      return;
    }
    // The bus runs a thread: made only after the fork.
    bus_ = std::make_unique<vxtest::UsbBus>();
    if (!bus_->ok()) error_ = bus_->error();
  }
  ~TcpDevice() override {
    if (request_ >= 0) close(request_);
    if (device_.started()) {
      EXPECT_EQ(device_.Stop().out, "served");
    }
    if (reply_ >= 0) close(reply_);
  }

  std::string error() const override { return error_; }
  ProcessResult run(std::vector<std::string> args, StdoutKind kind = StdoutKind::Pipe, int bound = 60,
                    const std::function<void(int pid)>& during = {}) override {
    std::vector<std::string> command{"--net=" + hosts_.NamespacePath(vxtest::NetHosts::kTool), "--"};
    for (const std::string& a : bus_->Command({VX_UPDATER_BINARY})) command.push_back(a);
    command.insert(command.end(), args.begin(), args.end());
    command.insert(command.end(), {"-i", store.path()});
    return RunProcess("/usr/bin/nsenter", command, bound, kind, during);
  }
  DeviceReport report() override { return reportFrom(ask("report")); }
  void holdDataAt(int n) override { ask("hold " + std::to_string(n)); }
  bool waitDataHeld(int timeoutMs) override { return ask("wait " + std::to_string(timeoutMs)) == "1"; }
  void releaseData() override { ask("release"); }

 private:
  // In the device's process: answers the test's requests until it closes its end.
  static void serve(int in, int out, const DeviceSimulator& sim, SimLoader& loader) {
    for (int i = 0; i < 1000; ++i) {
      const std::string line = readLine(in, 120000);
      if (line.empty()) return;
      std::istringstream words(line);
      std::string verb;
      int n = 0;
      words >> verb >> n;
      std::string answer = "ok";
      if (verb == "report") answer = reportText(reportOf(sim, 2, loader));
      if (verb == "hold") loader.holdDataAt(n);
      if (verb == "wait") answer.assign(1, loader.waitDataHeld(n) ? '1' : '0');
      if (verb == "release") loader.releaseData();
      writeLine(out, answer);
    }
  }
  std::string ask(const std::string& line) {
    writeLine(request_, line);
    return readLine(reply_, 60000);
  }

  vxtest::NetHosts hosts_;
  vxtest::SideProcess device_;
  std::unique_ptr<vxtest::UsbBus> bus_;
  int request_ = -1, reply_ = -1;
  std::string error_;
};

enum class Transport { Usb, Tcp };

// The tests that hold on either transport: the device on the virtual bus, or over TCP/IP.
class UpdateOverEither : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    if (GetParam() == Transport::Tcp && !vxtest::NetHosts::Unavailable().empty())
      GTEST_SKIP() << vxtest::NetHosts::Unavailable();
  }
  std::unique_ptr<Device> device(const DeviceSetup& setup = {}) const {
    if (GetParam() == Transport::Usb) return std::make_unique<UsbDevice>(setup);
    return std::make_unique<TcpDevice>(setup);
  }
};

TEST(UpdateOverUsb, ImageFileEndsUpOnTheDeviceWithItsSerialNumber) {
  UsbDevice d;
  ASSERT_TRUE(d.bus.ok()) << d.bus.error();
  const std::string path = d.files.at("image.vrax");
  image().Write(path);
  // Standard output into a file, as a user's redirection makes it.
  const std::string outFile = d.files.at("out.txt");
  std::vector<std::string> command =
      d.bus.Command({VX_UPDATER_BINARY, "-U", "-d", kSerialText, "-f", path, "-i", d.store.path()});
  command.insert(command.begin(), {"-c", "exec \"$@\" >\"$0\"", outFile});
  ProcessResult r = RunProcess("/bin/sh", command, 60);
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(d.loader.firmware(), expectedFirmware());
  EXPECT_EQ(d.loader.loaderImages().at(0x20000000), pattern(300, 1));
  r.out = ScratchDir::read(outFile);
  expectRecorded(r.out, d.settings(), path);
  // Nothing but the lines: no bar, no spinner.
  const std::string lines =
      std::regex_replace(r.out, std::regex("Update time: [0-9.]+ sec"), "Update time: T sec");
  EXPECT_EQ(lines.substr(lines.find('\n') + 1), "Updating from Vraxfile: " + path +
                                                    "\nTransferring loader to device\n"
                                                    "Transferring loader block 1 of 1, 304 bytes\n"
                                                    "Transferred 1 blocks, 304 total bytes\n"
                                                    "Starting Load on Device\n"
                                                    "Transferring firmware block 1 of 2, 3004 bytes\n"
                                                    "Transferring firmware block 2 of 2, 704 bytes\n"
                                                    "Transferred 2 blocks, 3708 total bytes\n"
                                                    "Update time: T sec\n");
  EXPECT_EQ(d.loader.counts().reboot, 1);
}

TEST(UpdateOverUsb, DownloadThenUpdateInstallsTheServersBuild) {
  UsbDevice d;
  ASSERT_TRUE(d.bus.ok()) << d.bus.error();
  vxtest::UpdateServer server;
  const Bytes file = image().File();
  server.AddBuild(kSerial, "100", "1.2.3", file);
  server.SetLatest(kSerial, "100", "FW1");
  const ProcessResult r = d.run({"-G", "-U", "-d", kSerialText, "-u", server.Url(), "-m", "1"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::filesystem::exists(d.store.at(std::string("updater/") + kSerialText + "/100.vrax")));
  EXPECT_EQ(d.loader.firmware(), expectedFirmware());
  EXPECT_NE(r.out.find("Updating firmware with build: 100"), std::string::npos) << r.out;
  expectRecorded(r.out, d.settings(), "100.vrax");
}

TEST(UpdateOverUsb, BulkUeiTransferWhenTheDeviceOffersIt) {
  UsbDevice d;
  ASSERT_TRUE(d.bus.ok()) << d.bus.error();
  d.module.declare(45, SimModule::Kind::U32, 0x80000000, false);
  d.loader.setBlockSize(1024);
  const std::string path = d.files.at("image.vrax");
  image().Write(path);
  // The loader offers option 10 for setting: the one module query the update makes.
  d.module.replaceNextReply(0x49, {{0x49, 0x01, 95, 10, 0, 0}});
  const ProcessResult r = d.run({"-U", "-d", kSerialText, "-f", path, "-m", "1", "-X", "0x10501"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(d.loader.firmware(), expectedFirmware());
  EXPECT_GT(d.loader.counts().dataUei, 0);
  // The protocol's diagnostic lines, with the packages asked for.
  for (const char* line :
       {"NETWORK: CheckUEIDataSupport: Error: 0\n", "NETWORK: Protocol Version: -2147483648 Error: 0\n",
        "NETWORK: Loader validated start\n", "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n",
        " Serial Number inserted into firmware.\n"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line;
}

TEST(UpdateOverUsb, ProgressBarsAndSpinnerOnATerminal) {
  UsbDevice d;
  ASSERT_TRUE(d.bus.ok()) << d.bus.error();
  const std::string path = d.files.at("image.vrax");
  image().Write(path);
  const ProcessResult r = d.run({"-U", "-d", kSerialText, "-f", path}, StdoutKind::Terminal);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("] (100% ) "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r (Verifying Update) ."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r" + std::string(88, ' ') + "\r"), std::string::npos);
}

// Each failure ends with status 1, its line, and no hang; the loader's own lines that
// always print show where the transfer broke.
TEST(UpdateOverUsb, FailuresEndWithStatusOneAndTheirLine) {
  const char* const failed = "NETWORK: Failed to transfer firmware\n";
  struct Row {
    const char* name;
    ImageOptions image;
    Step step;
    Fault fault;
    int times;
    int after;
    const char* line;  // on standard error
    const char* log;   // also on standard error ("" for none to look for)
    bool loads;        // whether the loader stage began
  } rows[] = {
      {"refused prepare",
       {},
       Step::Prepare,
       Fault::Refuse,
       -1,
       1,
       "Error firmware transfer block 1 failed [29",
       "",
       true},
      {"wrong sum",
       {},
       Step::Sum,
       Fault::WrongSum,
       -1,
       1,
       "Error firmware transfer block 1 failed [29",
       "NETWORK: Unable to validate transfer [00] [",
       true},
      {"vanishes mid-transfer",
       {},
       Step::Data,
       Fault::Vanish,
       -1,
       40,
       "Error firmware transfer block 1 failed",
       failed,
       true},
      {"block size 0",
       {},
       Step::Prepare,
       Fault::ZeroBlock,
       -1,
       1,
       "Error firmware transfer block 1 failed [14",
       failed,
       true},
      {"endless miscount",
       {},
       Step::Data,
       Fault::Miscount,
       -1,
       20,
       "Error firmware transfer block 1 failed [24",
       failed,
       true},
      {"init refused", {}, Step::Init, Fault::Short, -1, 0, "Error starting loader [24", "", true},
      {"loader prepare refused",
       {},
       Step::Prepare,
       Fault::Refuse,
       1,
       0,
       "Error Preparing transfer [29",
       "",
       true},
      {"loader block unanswered",
       {},
       Step::Data,
       Fault::Silent,
       -1,
       3,
       "Error loader transfer [24",
       "",
       true},
      {"serial number not patched",
       {.serialAddress = 0, .descriptorAddress = 0x7FFFFFF0},
       Step::Reboot,
       Fault::Silent,
       0,
       0,
       "Unable to modify serial number in vrax file",
       "",
       false},
  };
  for (const Row& row : rows) {
    UsbDevice d;
    ASSERT_TRUE(d.bus.ok()) << d.bus.error();
    const std::string path = d.files.at("image.vrax");
    image(row.image).Write(path);
    d.loader.fault(row.step, row.fault, row.times, row.after);
    const ProcessResult r = d.run({"-U", "-d", kSerialText, "-f", path});
    EXPECT_FALSE(r.timedOut) << row.name;
    EXPECT_EQ(r.status, 1) << row.name << r.out << r.err;
    EXPECT_NE(r.err.find(row.line), std::string::npos) << row.name << "\n" << r.err;
    EXPECT_NE(r.err.find(row.log), std::string::npos) << row.name << "\n" << r.err;
    EXPECT_EQ(r.out.find("Update time"), std::string::npos) << row.name;
    EXPECT_EQ(d.settings().find("LATEST_TRANSFER"), std::string::npos) << row.name;
    EXPECT_EQ(d.loader.counts().init > 0, row.loads) << row.name;
    EXPECT_EQ(d.loader.counts().reboot, 0) << row.name;
  }
}

TEST(UpdateOverUsb, OverrideSendsAForeignImage) {
  UsbDevice d;
  ASSERT_TRUE(d.bus.ok()) << d.bus.error();
  const std::string path = d.files.at("image.vrax");
  image({.model = "Elsewhere"}).Write(path);
  const ProcessResult r = d.run({"-U", "-OVERRIDE", "-d", kSerialText, "-f", path});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(d.loader.firmware(), expectedFirmware());
}

TEST(UpdateOverUsb, ABlockFailingFourTimesSucceedsOnItsFifthTry) {
  UsbDevice d;
  ASSERT_TRUE(d.bus.ok()) << d.bus.error();
  const std::string path = d.files.at("image.vrax");
  image().Write(path);
  d.loader.fault(Step::Write, Fault::Refuse, 4);
  const ProcessResult r = d.run({"-U", "-d", kSerialText, "-f", path});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (int i = 1; i <= 4; ++i)
    EXPECT_NE(r.out.find("  Retry " + std::to_string(i) + "\n"), std::string::npos);
  EXPECT_EQ(r.out.find("  Retry 5"), std::string::npos);
  EXPECT_EQ(d.loader.firmware(), expectedFirmware());
}

TEST_P(UpdateOverEither, ADeviceThatNeverComesBackFailsAfterTheBoundedWait) {
  std::unique_ptr<Device> d = device({.loader = [](SimLoader& l) { l.fault(Step::Load, Fault::Vanish); }});
  ASSERT_EQ(d->error(), "");
  const std::string path = d->files.at("image.vrax");
  image().Write(path);
  const ProcessResult r = d->run({"-U", "-d", kSerialText, "-f", path}, StdoutKind::Pipe, 90);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Error firmware transfer block 1 failed [25, qErrConnection]\n"
                       "Reason: the device did not return after starting its loader\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(d->report().counts.reboot, 0);
  EXPECT_EQ(d->settings().find("LATEST_TRANSFER"), std::string::npos);
}

// An image for another model or serial number, or a device that reports another serial
// number than the one named, is not sent, and the lines say both sides.
TEST_P(UpdateOverEither, AForeignImageOrDeviceIsRefusedWithBothSides) {
  const struct {
    const char* name;
    ImageOptions image;
    uint32 reportedSerial;
    const char* line;  // on standard error
  } rows[] = {
      {"model mismatch",
       {.model = "Elsewhere"},
       kSerial,
       "Connected device model and Vrax file model do not match [Tessic] (0)\nVraxfile failed validation\n"
       "Reason: the image is for model Elsewhere, the device is a Tessic\n"},
      {"image for another serial number",
       {.serial = "0BADF00D", .offsets = false},
       kSerial,
       "Vraxfile failed validation\n"
       "Reason: the image names serial number 0BADF00D, the device to update is 1234ABCD\n"},
      {"device reports another serial number",
       {},
       0x0BADF00D,
       "Vraxfile failed validation\n"
       "Reason: the device reports serial number 0BADF00D, not 1234ABCD\n"},
  };
  for (const auto& row : rows) {
    std::unique_ptr<Device> d = device({.reportedSerial = row.reportedSerial, .loader = {}});
    ASSERT_EQ(d->error(), "") << row.name;
    const std::string path = d->files.at("image.vrax");
    image(row.image).Write(path);
    const ProcessResult r = d->run({"-U", "-d", kSerialText, "-f", path});
    EXPECT_FALSE(r.timedOut) << row.name;
    EXPECT_EQ(r.status, 1) << row.name << r.out << r.err;
    EXPECT_NE(r.err.find(row.line), std::string::npos) << row.name << "\n" << r.err;
    EXPECT_EQ(r.out.find("Update time"), std::string::npos) << row.name;
    EXPECT_EQ(d->settings().find("LATEST_TRANSFER"), std::string::npos) << row.name;
    const DeviceReport dev = d->report();
    EXPECT_EQ(dev.counts.init, 0) << row.name;
    EXPECT_EQ(dev.counts.reboot, 0) << row.name;
  }
}

// An image that holds no firmware, or whose block list is cut short, never reaches the
// device, not even under -OVERRIDE.
TEST_P(UpdateOverEither, AMalformedImageIsRefusedBeforeAnythingIsSent) {
  vxtest::VraxWriter noFirmware;
  noFirmware.Descriptor("100", "1.2.3", "00000000", qDefs_GetModelName(kModel))
      .Offsets(kSerialAddress, 0)
      .Loader(0x20000000, pattern(300, 1));
  Bytes payload = image().Payload();
  payload.resize(payload.size() - 204);  // the checksum and the end of the last firmware block
  const struct {
    const char* name;
    Bytes file;
    bool override;
    const char* reason;
  } rows[] = {
      {"no firmware block", noFirmware.File(), false, "holds no firmware block"},
      {"no firmware block, override", noFirmware.File(), true, "holds no firmware block"},
      {"cut short", vxtest::VraxWriter::Wrap(payload), false, "block list does not match"},
      {"cut short, override", vxtest::VraxWriter::Wrap(payload), true, "block list does not match"},
  };
  for (const auto& row : rows) {
    std::unique_ptr<Device> d = device();
    ASSERT_EQ(d->error(), "") << row.name;
    const std::string path = d->files.at("image.vrax");
    vxtest::VraxWriter::WriteBytes(path, row.file);
    const bool storedBefore = std::filesystem::exists(d->store.at("updater"));
    std::vector<std::string> args{"-U", "-d", kSerialText, "-f", path};
    if (row.override) args.push_back("-OVERRIDE");
    const ProcessResult r = d->run(args);
    EXPECT_FALSE(storedBefore) << row.name;
    EXPECT_EQ(r.status, 1) << row.name << r.out << r.err;
    EXPECT_NE(r.err.find("Failed to load vrax file\nReason: " + path + " "), std::string::npos)
        << row.name << r.err;
    EXPECT_NE(r.err.find(row.reason), std::string::npos) << row.name << r.err;
    EXPECT_EQ(r.out.find("Update time"), std::string::npos) << row.name;
    const DeviceReport dev = d->report();
    EXPECT_EQ(dev.counts.init, 0) << row.name;
    EXPECT_FALSE(dev.loaderAsked) << row.name;
    EXPECT_EQ(d->settings().find("LATEST_TRANSFER"), std::string::npos) << row.name;
    EXPECT_FALSE(std::filesystem::exists(d->store.at(std::string("updater/") + kSerialText))) << row.name;
  }
}

// A device that takes REBOOT but stays in its loader holds the firmware and is not
// reported updated.
TEST_P(UpdateOverEither, ADeviceThatDoesNotRestartIsNotReportedUpdated) {
  std::unique_ptr<Device> d = device({.loader = [](SimLoader& l) { l.fault(Step::Reboot, Fault::Silent); }});
  ASSERT_EQ(d->error(), "");
  const std::string path = d->files.at("image.vrax");
  image().Write(path);
  const ProcessResult r = d->run({"-U", "-d", kSerialText, "-f", path}, StdoutKind::Pipe, 90);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("The firmware was written, but the device did not restart within 20 s\n"),
            std::string::npos)
      << r.err;
  const DeviceReport dev = d->report();
  EXPECT_TRUE(dev.holdsImage);
  EXPECT_EQ(dev.counts.reboot, 1);
  EXPECT_FALSE(dev.rebooted);
  EXPECT_EQ(r.out.find("Update time"), std::string::npos) << r.out;
  EXPECT_EQ(d->settings().find("LATEST_TRANSFER"), std::string::npos) << d->settings();
}

// A device that answers LOAD and re-enumerates 1 ms later, back after 2 s, is awaited
// and updated.
TEST(UpdateOverUsb, ADeviceThatReenumeratesAfterLoadIsAwaited) {
  UsbDevice d;
  ASSERT_TRUE(d.bus.ok()) << d.bus.error();
  const std::string path = d.files.at("image.vrax");
  image().Write(path);
  d.loader.setRebootAbsenceMs(2000);
  d.loader.fault(Step::Load, Fault::Reenumerate, 1);
  const ProcessResult r = d.run({"-U", "-d", kSerialText, "-f", path});
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(d.loader.firmware(), expectedFirmware());
  EXPECT_EQ(d.loader.counts().reboot, 1);
  EXPECT_GE(d.bus.Claims(d.id), 2);
  expectRecorded(r.out, d.settings(), path);
}

// Waits until pid has ended (a zombie, or reaped).
void awaitGone(int pid) {
  for (int i = 0; i < 2000; ++i) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status) return;
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("State:", 0) == 0 && line.find('Z') != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// SIGINT or SIGTERM in the middle of the firmware blocks: the tool stops at a packet
// boundary, clears its bar, says what the device holds, records nothing and ends with
// 128 + the signal.
TEST_P(UpdateOverEither, AnInterruptStopsTheUpdateAtAPacketBoundary) {
  const struct {
    int sig;
    int status;
  } rows[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const auto& row : rows) {
    // The loader takes 12 DATA packets; the 40th is well inside the first firmware block.
    std::unique_ptr<Device> d = device({.loader = [](SimLoader& l) { l.holdDataAt(40); }});
    ASSERT_EQ(d->error(), "");
    const std::string path = d->files.at("image.vrax");
    image().Write(path);
    bool held = false;
    const ProcessResult r =
        d->run({"-U", "-d", kSerialText, "-f", path}, StdoutKind::Terminal, 60, [&](int pid) {
          held = d->waitDataHeld(30000);
          kill(pid, row.sig);
          AwaitSignalTaken(pid, row.sig);
          d->releaseData();
        });
    EXPECT_TRUE(held) << row.sig;
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, row.status) << row.sig << r.out << r.err;
    EXPECT_NE(r.err.find("Update interrupted: the device holds an incomplete update; run the same -U "
                         "command again to restore it\n"),
              std::string::npos)
        << r.err;
    // Stopped within a packet or two of the signal: part of the first block, no reboot.
    const DeviceReport stopped = d->report();
    EXPECT_LE(stopped.counts.data, 42) << stopped.counts.data;
    EXPECT_EQ(stopped.counts.reboot, 0);
    EXPECT_FALSE(stopped.holdsImage);
    // The bar was cleared after it was last drawn.
    const std::string clear = "\r" + std::string(88, ' ') + "\r";
    ASSERT_NE(r.out.rfind("% ) "), std::string::npos) << r.out;
    EXPECT_GT(r.out.rfind(clear), r.out.rfind("% ) ")) << r.out;
    EXPECT_EQ(r.out.find("Update time"), std::string::npos);
    EXPECT_EQ(d->settings().find("LATEST_TRANSFER"), std::string::npos);
    // The same command again, as the line says, puts the whole firmware on the device.
    d->holdDataAt(0);
    const ProcessResult again = d->run({"-U", "-d", kSerialText, "-f", path});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    const DeviceReport restored = d->report();
    EXPECT_TRUE(restored.holdsEachBlock);
    EXPECT_EQ(restored.counts.reboot, 1);
    expectRecorded(again.out, d->settings(), path);
  }
}

// A second Ctrl+C ends the tool at once, even while it waits for the device.
TEST(UpdateOverUsb, ASecondInterruptEndsAtOnce) {
  UsbDevice d;
  ASSERT_TRUE(d.bus.ok()) << d.bus.error();
  const std::string path = d.files.at("image.vrax");
  image().Write(path);
  d.loader.holdDataAt(40);
  const ProcessResult r = d.runDuring({"-U", "-d", kSerialText, "-f", path}, StdoutKind::Pipe, [&](int pid) {
    d.loader.waitDataHeld(30000);
    kill(pid, SIGINT);
    AwaitSignalTaken(pid, SIGINT);
    kill(pid, SIGINT);
    AwaitSignalTaken(pid, SIGINT);
    // Released only once the tool has gone: it must not need the reply to end.
    awaitGone(pid);
    d.loader.releaseData();
  });
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.signal, SIGINT) << r.status << r.out << r.err;
  EXPECT_EQ(d.loader.counts().data, 40);
  EXPECT_EQ(d.settings().find("LATEST_TRANSFER"), std::string::npos);
}

// A standard output whose reader has gone does not stop the update, and the status
// still reports it.
TEST_P(UpdateOverEither, AClosedStandardOutputDoesNotStopTheUpdate) {
  std::unique_ptr<Device> d = device();
  ASSERT_EQ(d->error(), "");
  const std::string path = d->files.at("image.vrax");
  image().Write(path);
  const ProcessResult r = d->run({"-U", "-d", kSerialText, "-f", path}, StdoutKind::Broken);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 0) << r.err;
  const DeviceReport dev = d->report();
  EXPECT_TRUE(dev.holdsImage);
  EXPECT_EQ(dev.counts.reboot, 1);
  EXPECT_NE(d->settings().find("LATEST_TRANSFER=" + path + "\n"), std::string::npos);
  // A failed update through the same closed output still ends with 1.
  std::unique_ptr<Device> e =
      device({.loader = [](SimLoader& l) { l.fault(Step::Prepare, Fault::Refuse, -1, 1); }});
  ASSERT_EQ(e->error(), "");
  image().Write(e->files.at("image.vrax"));
  const ProcessResult f =
      e->run({"-U", "-d", kSerialText, "-f", e->files.at("image.vrax")}, StdoutKind::Broken);
  EXPECT_EQ(f.signal, 0);
  EXPECT_EQ(f.status, 1) << f.err;
}

// A latest download past 32 bits in the settings names no build, not the stored one it
// would wrap to.
TEST_P(UpdateOverEither, ALatestDownloadPastThirtyTwoBitsIsNoBuild) {
  std::unique_ptr<Device> d = device();
  ASSERT_EQ(d->error(), "");
  const std::string dir = d->store.at(std::string("updater/") + kSerialText);
  std::filesystem::create_directories(dir);
  vxtest::VraxWriter::WriteBytes(dir + "/100.vrax", image().File());
  const std::string settings = "LATEST_DOWNLOAD=4294967396.vrax\n";
  vxtest::VraxWriter::WriteBytes(dir + "/.settings", Bytes(settings.begin(), settings.end()));
  const ProcessResult r = d->run({"-U", "-d", kSerialText, "-u", "http://127.0.0.1:9/cgi/u"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("build: 100"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Could not find valid build for this device."), std::string::npos) << r.err;
  // The device was not touched, and the settings hold what they held.
  EXPECT_FALSE(d->report().loaderAsked);
  EXPECT_EQ(d->settings(), settings);
}

// With no build given, no -f and a server that does not answer, the latest download in
// the device's settings is installed and recorded.
TEST(UpdateOverUsb, TheLatestDownloadIsInstalledWhenNoBuildIsGiven) {
  UsbDevice d;
  ASSERT_TRUE(d.bus.ok()) << d.bus.error();
  const std::string dir = d.store.at(std::string("updater/") + kSerialText);
  std::filesystem::create_directories(dir);
  vxtest::VraxWriter::WriteBytes(dir + "/100.vrax", image().File());
  vxtest::VraxWriter::WriteBytes(dir + "/.settings",
                                 Bytes{'L', 'A', 'T', 'E', 'S', 'T', '_', 'D', 'O', 'W', 'N', 'L', 'O',
                                       'A', 'D', '=', '1', '0', '0', '.', 'v', 'r', 'a', 'x', '\n'});
  const ProcessResult r = d.run({"-U", "-d", kSerialText, "-u", "http://127.0.0.1:9/cgi/u"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Updating with the Latest Download\nUpdating firmware with build: 100\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(d.loader.firmware(), expectedFirmware());
  EXPECT_NE(d.settings().find("LATEST_TRANSFER=100.vrax\n"), std::string::npos) << d.settings();
}

constexpr uint32 kRouterSerial = 0xD272031D;
constexpr uint8 kBehind = 0x10;  // the device's address on the router's bus

// A router on the virtual bus with the device behind it on its I2C bus; the device's
// reboot leaves the router's connection up.
struct RoutedDevice {
  RoutedDevice()
      : sim({.address = 6, .serial = kRouterSerial, .model = 19}),
        router(sim, 6),
        device(sim, kBehind),
        loader(sim, kBehind) {
    router.declareStandardOptions(kRouterSerial, 19);
    router.enableI2C();
    router.addI2CDevice(kBehind, {});
    device.declareStandardOptions(kSerial, kModel);
    loader.setTransportHooks([] {}, [] {});
    bus.Add(vxtest::UsbBus::FamilyDevice(kRouterSerial), sim);
  }
  DeviceSimulator sim;
  SimModule router, device;
  SimLoader loader;
  vxtest::UsbBus bus;
  ScratchDir store, files;
};

TEST(UpdateThroughRouter, TheDeviceIsFoundOnTheRoutersBusAndUpdated) {
  RoutedDevice d;
  ASSERT_TRUE(d.bus.ok()) << d.bus.error();
  const std::string path = d.files.at("image.vrax");
  image().Write(path);
  const ProcessResult r =
      d.bus.RunUpdater({"-U", "-d", kSerialText, "-r", "D272031D", "-f", path, "-i", d.store.path()});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(d.loader.firmware(), expectedFirmware());
  EXPECT_EQ(d.loader.counts().reboot, 1);
  expectRecorded(r.out, ScratchDir::read(d.store.at(std::string("updater/") + kSerialText + "/.settings")),
                 path);
  // Every loader request went to the device's address on the router's bus.
  EXPECT_FALSE(vxsim::requestsTo(d.sim, kBehind, vxsim::kLoaderCommand).empty());
  EXPECT_TRUE(vxsim::requestsTo(d.sim, 6, vxsim::kLoaderCommand).empty());
}

TEST(UpdateThroughRouter, ADeviceNotOnTheRoutersBus) {
  RoutedDevice d;
  ASSERT_TRUE(d.bus.ok()) << d.bus.error();
  const std::string path = d.files.at("image.vrax");
  image().Write(path);
  const ProcessResult r =
      d.bus.RunUpdater({"-U", "-d", "0BADF00D", "-r", "D272031D", "-f", path, "-i", d.store.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Module address required for indirect firmware update, could not find serial number "
                       "[0x0BADF00D] on network"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(d.loader.counts().init, 0);
}

TEST(UpdateCommand, WithoutASerialNumber) {
  ScratchDir store;
  const ProcessResult r = RunUpdater({"-U", "-i", store.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Must specify the specific device to be updated"), std::string::npos) << r.err;
}

TEST(BuildNumberText, LeadingUnsignedDecimalThatFits) {
  const struct {
    const char* text;
    std::optional<uint32> build;
  } rows[] = {
      {"100", 100u},
      {"12abc", 12u},
      {" 7", 7u},
      {"4294967295", 4294967295u},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-5", std::nullopt},
      {"4294967396", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(_parse_build_number(row.text), row.build) << row.text;
}

// A latest build from the server past 32 bits names no build, not the stored one it
// would wrap to.
TEST(UpdateCommand, AServersBuildPastThirtyTwoBitsIsNoBuild) {
  ScratchDir store;
  const std::string dir = store.at(std::string("updater/") + kSerialText);
  std::filesystem::create_directories(dir);
  vxtest::VraxWriter::WriteBytes(dir + "/100.vrax", image().File());
  vxtest::UpdateServer server;
  server.SetLatest(kSerial, "4294967396", "FW1");
  const ProcessResult r =
      RunUpdater({"-U", "-d", kSerialText, "-i", store.path(), "-u", server.Url(), "-X", "0x1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("build: 100"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Error: Could not convert 4294967396 to int.\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Could not find valid build for this device."), std::string::npos) << r.err;
}

TEST(UpdateCommand, NoBuildToInstall) {
  ScratchDir store;
  const ProcessResult r =
      RunUpdater({"-U", "-d", kSerialText, "-i", store.path(), "-u", "http://127.0.0.1:9/cgi/u"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Could not find valid build for this device."), std::string::npos) << r.err;
}

// Over TCP/IP: the Updater on the tool host (its USB bus empty, so USB gives
// qErrNotFound), the simulated device on the device host answering discovery.
void runOverTcp(SimLoader::Drop drop, bool viaServer, bool viaRouter = false, bool reenumerate = false) {
  const std::string why = vxtest::NetHosts::Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  vxtest::NetHosts hosts;
  ASSERT_TRUE(hosts.ok()) << hosts.error();
  ScratchDir files, store;
  const std::string path = files.at("image.vrax");
  image().Write(path);
  const std::map<uint32_t, Bytes> expected = expectedFirmware();

  vxtest::SideProcess device = hosts.Start(vxtest::NetHosts::kDevice, [&] {
    // Through a router the simulator plays the router and the device sits behind it.
    const uint8 address = viaRouter ? 0x10 : 2;
    DeviceSimulator sim({.address = static_cast<uint8_t>(viaRouter ? 6 : 2),
                         .serial = viaRouter ? kRouterSerial : kSerial,
                         .model = kModel});
    SimModule module(sim, address);
    module.declareStandardOptions(kSerial, kModel);
    std::unique_ptr<SimModule> router;
    if (viaRouter) {
      router = std::make_unique<SimModule>(sim, 6);
      router->declareStandardOptions(kRouterSerial, 19);
      router->enableI2C();
      router->addI2CDevice(address, {});
    }
    SimLoader loader(sim, address);
    loader.setDrop(drop);
    if (reenumerate) {
      // Closes its socket 1 ms after answering LOAD and accepts again 1.5 s later.
      loader.setRebootAbsenceMs(1500);
      loader.fault(Step::Load, Fault::Reenumerate, 1);
    }
    if (viaRouter) loader.setTransportHooks([] {}, [] {});
    sim.listenTcp(vxtest::NetHosts::Address(vxtest::NetHosts::kDevice));
    vxsim::DiscoveryResponder responder(sim);
    if (!responder.ok()) return "responder: " + responder.error();
    vxtest::NetHosts::Ready();
    vxtest::NetHosts::AwaitStop();
    if (loader.firmware() != expected) return std::string("firmware differs");
    return std::string(loader.counts().reboot == 1 ? "ok" : "no reboot");
  });
  ASSERT_TRUE(device.WaitReady()) << device.Stop().out;

  // With the loader's lines, which tell how the reboot wait ended.
  std::vector<std::string> args{VX_UPDATER_BINARY, "-U", "-d",   kSerialText, "-i",
                                store.path(),      "-X", "0x400"};
  vxtest::SideProcess server;
  if (viaServer) {
    // The update server runs on the tool host's own loopback; its URL comes back in a file.
    const std::string urlFile = files.at("url");
    server = hosts.Start(vxtest::NetHosts::kTool, [&] {
      vxtest::UpdateServer s;
      s.AddBuild(kSerial, "100", "1.2.3", image().File());
      s.SetLatest(kSerial, "100", "FW1");
      const std::string url = s.Url();
      vxtest::VraxWriter::WriteBytes(urlFile, Bytes(url.begin(), url.end()));
      vxtest::NetHosts::Ready();
      vxtest::NetHosts::AwaitStop();
      return std::string("served");
    });
    ASSERT_TRUE(server.WaitReady()) << server.Stop().out;
    args.insert(args.end(), {"-G", "-u", ScratchDir::read(urlFile)});
  } else {
    args.insert(args.end(), {"-f", path});
  }
  if (viaRouter) args.insert(args.end(), {"-r", "D272031D"});
  // The bus runs a thread: made only after the last fork of a body, which must not
  // inherit a process whose other threads may hold its allocator's locks.
  vxtest::UsbBus emptyBus;
  ASSERT_TRUE(emptyBus.ok()) << emptyBus.error();
  vxtest::SideProcess tool = hosts.Spawn(vxtest::NetHosts::kTool, emptyBus.Command(args));
  const vxtest::SideResult t = tool.Wait(60000);
  // The server's child holds the device's stop pipe it inherited: it goes first.
  if (viaServer) {
    EXPECT_EQ(server.Stop().out, "served");
  }
  const vxtest::SideResult dev = device.Stop();
  EXPECT_FALSE(t.timedOut);
  EXPECT_EQ(t.status, 0) << t.out << t.err;
  EXPECT_EQ(dev.out, "ok");
  // The device's leaving ended the wait, not its time limit.
  EXPECT_NE(t.err.find("NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n"), std::string::npos)
      << t.err;
  EXPECT_EQ(t.err.find("NETWORK: Link did not drop within"), std::string::npos) << t.err;
  expectRecorded(t.out, ScratchDir::read(store.at(std::string("updater/") + kSerialText + "/.settings")),
                 viaServer ? "100.vrax" : path);
}

TEST(UpdateOverTcp, ImageFileThroughTheUsbFallback) { runOverTcp(SimLoader::Drop::Reset, false); }

// A device whose stack closes the socket cleanly still ends the reboot wait.
TEST(UpdateOverTcp, DownloadThenUpdateToADeviceThatClosesItsSocket) {
  runOverTcp(SimLoader::Drop::Graceful, true);
}

TEST(UpdateOverTcp, ThroughARouter) { runOverTcp(SimLoader::Drop::Reset, false, true); }

// A device that closes its socket after answering LOAD is awaited and updated.
TEST(UpdateOverTcp, ADeviceThatReenumeratesAfterLoadIsAwaited) {
  runOverTcp(SimLoader::Drop::Graceful, false, false, true);
}

INSTANTIATE_TEST_SUITE_P(Update, UpdateOverEither, ::testing::Values(Transport::Usb, Transport::Tcp),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return info.param == Transport::Usb ? "Usb" : "Tcp";
                         });

}  // namespace
