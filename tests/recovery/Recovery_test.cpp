// The fingerprint (-N) and recovery (-U -t RECOVER) commands end to end: the built
// Updater against a simulated LPC ISP ROM on a pty, and against a simulated i.MX ROM on
// a pty or behind the preloaded hidapi stand-in, whose liveloader then appears on the
// virtual USB bus as DEFAULT_SN and takes the firmware; images come from files and from
// the test update server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DeviceSimulator.h"
#include "ErrorLines.h"
#include "ImxSdpRom.h"
#include "LpcIspRom.h"
#include "Recovery.h"
#include "ScratchDir.h"
#include "SimLoader.h"
#include "SimSystem.h"
#include "UpdateServer.h"
#include "Updater.h"
#include "UpdaterProcess.h"
#include "UsbBus.h"
#include "VraxWriter.h"
#include "fake_hidapi.h"

namespace {

using vxsim::Bytes;
using vxsim::ImxSdpRom;
using vxsim::LpcIspRom;

constexpr uint32 kSerial = 0x1234ABCD;
const char kSerialText[] = "1234ABCD";
constexpr uint32 kLoaderAddress = 0x20000000;
constexpr uint32 kEntry = 0x20000800;
constexpr uint32 kDefaultEntry = 0x20000400;
constexpr uint8 kOptionUniqueId = 39;
constexpr uint8 kOptionReset = 11;

Bytes pattern(size_t n, uint8 seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8>(seed + i * 7 + (i >> 9));
  return b;
}

std::string fingerprintLine(const uint32 id[4]) {
  char line[64];
  std::snprintf(line, sizeof line, "[ %08X %08X %08X %08X ]\n", id[0], id[1], id[2], id[3]);
  return line;
}

// The recovery server's scrambling of plain for the chip key: what the tool's
// descrambling turns back into plain (each byte chained to the previous plain byte).
Bytes scramble(const Bytes& plain, const uint32 key[4]) {
  uint8 k[16];
  for (int w = 0; w < 4; ++w)
    for (int b = 0; b < 4; ++b) k[w * 4 + b] = static_cast<uint8>(key[w] >> (24 - 8 * b));
  Bytes out(plain.size());
  uint8 previous = 0;
  for (size_t i = 0; i < plain.size(); ++i) {
    out[i] = static_cast<uint8>(plain[i] ^ k[i % 16] ^ previous);
    previous = plain[i];
  }
  return out;
}

size_t countOp(const vxtest::UpdateServer& server, const std::string& op) {
  size_t n = 0;
  for (const auto& r : server.Requests()) n += r.op == op;
  return n;
}

// ---- LPC ----------------------------------------------------------------------------

struct LpcRig {
  LpcIspRom rom;
  ScratchDir store;
  ScratchDir files;
  vxtest::UpdateServer server;

  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.end(), {"-s", rom.path(), "-i", store.path(), "-u", server.Url()});
    return RunProcess(VX_UPDATER_BINARY, args, 90);
  }
};

// Two images (5000 bytes at 0, 10000 at 0x10000) and the 4-byte end block, scrambled.
const Bytes kLowImage = pattern(5000, 1);
const Bytes kHighImage = pattern(10000, 2);
constexpr uint32 kHighAddress = 0x10000;
constexpr uint32 kEndBlockAddress = 0x70000;

vxtest::VraxWriter lpcImage(const uint32 key[4]) {
  vxtest::VraxWriter w;
  w.Descriptor("100", "1.2.3", kSerialText, "LPC");
  w.Firmware(0, scramble(kLowImage, key));
  w.Firmware(kHighAddress, scramble(kHighImage, key));
  w.Firmware(kEndBlockAddress, {0x11, 0x22, 0x33, 0x44});
  return w;
}

TEST(LpcFingerprint, ShowsTheFourWordsOfTheDeviceSerialNumber) {
  LpcRig rig;
  const ProcessResult r = rig.run({"-N"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(fingerprintLine(rig.rom.identity().serial)), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(rig.rom.synchronized());
  EXPECT_EQ(rig.server.Requests().size(), 0u);  // an LPC needs no loader
}

TEST(LpcRecovery, FlashHoldsTheDescrambledImageAndTheChipIsStarted) {
  LpcRig rig;
  const uint32* id = rig.rom.identity().serial;
  rig.server.SetRecovery(id, kSerialText, "100");
  rig.server.AddBuild(kSerial, "100", "1.2.3", lpcImage(id).File());
  rig.server.SetLatest(kSerial, "100", "FW1");
  rig.rom.loadFlash(0x40000, Bytes(64, 0x5A));  // old firmware: erased by the recovery
  const ProcessResult r = rig.run({"-U", "-t", "RECOVER"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(rig.rom.flash(0, kLowImage.size()), kLowImage);
  EXPECT_EQ(rig.rom.flash(kHighAddress, kHighImage.size()), kHighImage);
  // Nothing beyond the copies: 5000 bytes end in a copy of 1024 at 0x1000, 10000 in one
  // of 4096 at 0x12000; the end block is never flashed.
  EXPECT_EQ(rig.rom.flash(0x1400, kHighAddress - 0x1400), Bytes(kHighAddress - 0x1400, 0xFF));
  EXPECT_EQ(rig.rom.flash(0x13000, 0x80000 - 0x13000), Bytes(0x80000 - 0x13000, 0xFF));
  EXPECT_EQ(rig.rom.executedAt(), std::optional<uint32_t>(0));
  for (const char* line :
       {"Recovering firmware with build: 100\n", "Transferring firmware block 1 of 2, 5000 bytes\n",
        "Transferring firmware block 2 of 2, 10000 bytes\n", "Transferred 2 blocks, 15000 total bytes\n",
        "Rebooting Device\n", "Update time: "})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  EXPECT_EQ(countOp(rig.server, "fix"), 1u);
  EXPECT_TRUE(rig.rom.echo());  // echo back on before the start
  // 10000 bytes at 0x10000: chunks of 4096, 4096 and 1808 bytes, all in sector 16, each
  // copy of 4096 bytes.
  std::vector<std::string> high;
  for (const auto& h : rig.rom.heard())
    if (h.kind == LpcIspRom::Kind::Command && (h.text.rfind("C 6", 0) == 0 || h.text.rfind("C 7", 0) == 0 ||
                                               h.text.rfind("P 16", 0) == 0 || h.text.rfind("W ", 0) == 0))
      high.push_back(h.text);
  const std::vector<std::string> expected{"W 268439552 1808", "P 1 1",  // the tail of the first image
                                          "W 268439552 4096", "P 16 16", "C 65536 268439552 4096",
                                          "W 268439552 4096", "P 16 16", "C 69632 268439552 4096",
                                          "W 268439552 1808", "P 16 16", "C 73728 268439552 4096"};
  ASSERT_GE(high.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(high.end() - 9, high.end()),
            std::vector<std::string>(expected.end() - 9, expected.end()));
}

TEST(LpcRecovery, GivenBuildWinsOverTheServersAndTheServersSerialIsUsed) {
  LpcRig rig;
  const uint32* id = rig.rom.identity().serial;
  rig.server.SetRecovery(id, kSerialText, "100");
  rig.server.AddBuild(kSerial, "100", "1.2.3", lpcImage(id).File());
  const Bytes other = pattern(256, 9);
  vxtest::VraxWriter w;
  w.Firmware(0x2000, scramble(other, id)).Firmware(0, {0, 0, 0, 0});
  rig.server.AddBuild(kSerial, "101", "1.2.4", w.File());
  rig.server.SetLatest(kSerial, "100", "FW1");
  const ProcessResult r = rig.run({"-U", "-t", "RECOVER", "-b", "101"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Recovering firmware with build: 101\n"), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(rig.store.at(std::string("updater/") + kSerialText + "/101.vrax")));
  EXPECT_EQ(rig.rom.flash(0x2000, other.size()), other);
  EXPECT_EQ(rig.rom.flash(0, 0x2000), Bytes(0x2000, 0xFF));
}

// Replies of the ROM that make no sense end the fingerprint read in time; one that
// holds no ID words (all read as zero) is no fingerprint.
TEST(BadInput, GarbledDeviceSerialRepliesNeitherCrashNorHang) {
  for (const std::string& reply : {std::string(5000, 'Z'), std::string("0\r\n\xff\xfe\x00junk"),
                                   std::string("0\r\n") + std::string(3000, '\n'), std::string()}) {
    LpcRig rig;
    rig.rom.replaceReply('N', reply);
    const ProcessResult r = rig.run({"-N"});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("Got no response from chip\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("[ 00000000 00000000 00000000 00000000 ]"), std::string::npos) << r.out;
  }
}

TEST(LpcRecovery, ImageFileSkipsTheServerAndAnUpdateImageIsRefused) {
  LpcRig rig;
  const std::string path = rig.files.at("update.vrax");
  vxtest::VraxWriter w = lpcImage(rig.rom.identity().serial);
  w.Offsets(0x40, 0);
  w.Write(path);
  const ProcessResult r = rig.run({"-U", "-t", "RECOVER", "-f", path});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Recovering from Vraxfile: " + path), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Updater does not support offline recovery\n"), std::string::npos) << r.err;
  EXPECT_EQ(rig.server.Requests().size(), 0u);
  EXPECT_EQ(rig.rom.count(LpcIspRom::Kind::Data), 0u);
}

TEST(LpcRecovery, BlockWithoutLoadAddressIsRefusedBeforeAnythingIsWritten) {
  LpcRig rig;
  const std::string path = rig.files.at("short.vrax");
  vxtest::VraxWriter().Block(1, {0xAB, 0xCD}).Write(path);
  const ProcessResult r = rig.run({"-U", "-t", "RECOVER", "-f", path});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Firmware block 1 holds no load address (2 bytes)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
  EXPECT_EQ(rig.rom.count(LpcIspRom::Kind::Data), 0u);
  EXPECT_FALSE(rig.rom.executedAt());
}

// A refused ISP step (the erase, or the first copy to flash) ends the recovery with its
// log line and an error line; the chip is not started.
TEST(LpcRecovery, FailedIspStepEndsTheRecoveryWithAnErrorLine) {
  struct Case {
    const char* name;
    Bytes image;
    char refused;
    const char* logLine;
    size_t dataLines;
  };
  const Case cases[] = {{"RefusedErase", kLowImage, 'E', "Could not erase\n", 0},
                        {"RefusedCopy", kLowImage, 'C', "\t Transfer to flash failed\n", 92}};
  for (const Case& c : cases) {
    LpcRig rig;
    const std::string path = rig.files.at("image.vrax");
    vxtest::VraxWriter().Firmware(0, scramble(c.image, rig.rom.identity().serial)).Write(path);
    if (c.refused) rig.rom.refuse(c.refused, LpcIspRom::SECTOR_NOT_PREPARED);
    const ProcessResult r = rig.run({"-U", "-t", "RECOVER", "-f", path, "-X", "0x101"});
    ASSERT_FALSE(r.timedOut) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(c.logLine), std::string::npos) << c.name << r.err;
    EXPECT_NE(r.err.find("Failed to transfer firmware\n"), std::string::npos) << c.name << r.err;
    EXPECT_NE(r.out.find("Update time: "), std::string::npos) << c.name << r.out;
    EXPECT_EQ(rig.rom.count(LpcIspRom::Kind::Data), c.dataLines) << c.name;
    EXPECT_FALSE(rig.rom.executedAt()) << c.name;
  }
}

// The ROM locks its autobaud at the rate it was synchronised at: a recovery at any
// rate of the table restores the image, and the ROM is left at that rate.
TEST(LpcRates, WholeRecoveryAtOtherRatesRestoresTheImage) {
  for (const char* rate : {"57600", "230400"}) {
    SCOPED_TRACE(rate);
    LpcRig rig;
    const uint32* id = rig.rom.identity().serial;
    rig.server.SetRecovery(id, kSerialText, "100");
    rig.server.AddBuild(kSerial, "100", "1.2.3", lpcImage(id).File());
    rig.server.SetLatest(kSerial, "100", "FW1");
    const ProcessResult r = rig.run({"-U", "-t", "RECOVER", "-o", rate});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(rig.rom.flash(0, kLowImage.size()), kLowImage);
    EXPECT_EQ(rig.rom.flash(kHighAddress, kHighImage.size()), kHighImage);
    EXPECT_EQ(rig.rom.executedAt(), std::optional<uint32_t>(0));
    EXPECT_EQ(rig.rom.lockedRate(), std::stoul(rate));
  }
}

// A ROM that a run before (or an earlier command of the same run) left in command
// mode, at its rate and with its echo as it was, is used as it is: no autobaud
// handshake, no i.MX path, and the image restored byte for byte.
TEST(LpcCommandMode, SecondRunOnTheSameRomRestoresTheImage) {
  struct Case {
    const char* name;
    std::vector<std::string> first;  // empty: no first run
    char refusedInFirst;             // a command the ROM refuses during the first run
    std::vector<std::string> second;
  };
  const Case cases[] = {
      {"AfterFingerprint", {"-N"}, 0, {"-U", "-t", "RECOVER"}},
      {"FingerprintAndRecoveryInOneRun", {}, 0, {"-N", "-U", "-t", "RECOVER"}},
      {"AfterFailedFlash", {"-U", "-t", "RECOVER"}, 'C', {"-U", "-t", "RECOVER"}},
      {"AtAnotherRate", {"-N", "-o", "57600"}, 0, {"-U", "-t", "RECOVER", "-o", "230400"}},
      {"BackAtTheDefaultRate", {"-N", "-o", "230400"}, 0, {"-U", "-t", "RECOVER"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LpcRig rig;
    const uint32* id = rig.rom.identity().serial;
    rig.server.SetRecovery(id, kSerialText, "100");
    rig.server.AddBuild(kSerial, "100", "1.2.3", lpcImage(id).File());
    rig.server.SetLatest(kSerial, "100", "FW1");
    if (!c.first.empty()) {
      if (c.refusedInFirst) rig.rom.refuse(c.refusedInFirst, LpcIspRom::SECTOR_NOT_PREPARED);
      const ProcessResult first = rig.run(c.first);
      ASSERT_FALSE(first.timedOut);
      EXPECT_EQ(first.status, c.refusedInFirst ? 1 : 0) << first.out << first.err;
      rig.rom.refuse(c.refusedInFirst, 0);
      ASSERT_TRUE(rig.rom.synchronized());
    }
    const size_t syncs = rig.rom.count(LpcIspRom::Kind::Sync);
    const ProcessResult r = rig.run(c.second);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("Add serial number"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Could not get Device Identifier"), std::string::npos) << r.err;
    if (c.first.empty()) {
      EXPECT_NE(r.out.find(fingerprintLine(id)), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(rig.rom.count(LpcIspRom::Kind::Sync), syncs);  // no second handshake
    }
    EXPECT_EQ(rig.rom.flash(0, kLowImage.size()), kLowImage);
    EXPECT_EQ(rig.rom.flash(kHighAddress, kHighImage.size()), kHighImage);
    EXPECT_EQ(rig.rom.executedAt(), std::optional<uint32_t>(0));
  }
}

// A real chip takes its time over an erase (and a copy); a USB adapter adds latency.
TEST(LpcRecovery, SlowEraseAndCopyAreAwaited) {
  LpcRig rig;
  const uint32* id = rig.rom.identity().serial;
  rig.server.SetRecovery(id, kSerialText, "100");
  rig.server.AddBuild(kSerial, "100", "1.2.3", lpcImage(id).File());
  rig.rom.delayStatus('E', 300);
  rig.rom.delayStatus('C', 150);
  const ProcessResult r = rig.run({"-U", "-t", "RECOVER", "-X", "0x100"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("Could not erase"), std::string::npos) << r.err;
  EXPECT_EQ(rig.rom.flash(0, kLowImage.size()), kLowImage);
  EXPECT_EQ(rig.rom.flash(kHighAddress, kHighImage.size()), kHighImage);
}

// A line that babbles digits and words is no chip: no fingerprint is shown and none
// goes to the server.
TEST(BadInput, BabblingLineGivesNoFingerprint) {
  LpcRig rig;
  rig.rom.babble(true);
  ProcessResult r = rig.run({"-N"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("Got no response from chip\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("[ "), std::string::npos) << r.out;
  r = rig.run({"-U", "-t", "RECOVER"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("Could not get Device Identifier\n"), std::string::npos) << r.err;
  EXPECT_EQ(countOp(rig.server, "fix"), 0u);
}

// Every block of the image is checked before the first command that changes the chip:
// none of U, P, E, A, W, C or G goes out and the old firmware stays.
TEST(LpcRecovery, UnflashableImageIsRefusedBeforeTheChipChanges) {
  struct Case {
    const char* name;
    std::function<void(vxtest::VraxWriter&, const uint32*)> blocks;
    const char* error;
  };
  const Case cases[] = {
      {"ShortBlockAfterAGoodOne",
       [](vxtest::VraxWriter& w, const uint32* key) {
         w.Firmware(0, scramble(pattern(256, 1), key)).Block(1, {0xAB, 0xCD});
       },
       "Firmware block 2 holds no load address (2 bytes)\n"},
      {"OddSize",
       [](vxtest::VraxWriter& w, const uint32* key) { w.Firmware(0, scramble(pattern(4097, 3), key)); },
       "Firmware block 1 cannot be flashed: 4097 bytes at 0x00000000\n"},
      {"Misaligned",
       [](vxtest::VraxWriter& w, const uint32* key) { w.Firmware(0x80, scramble(pattern(256, 3), key)); },
       "Firmware block 1 cannot be flashed: 256 bytes at 0x00000080\n"},
      {"PastTheFlash",
       [](vxtest::VraxWriter& w, const uint32* key) { w.Firmware(0x7F000, scramble(pattern(8192, 3), key)); },
       "Firmware block 1 cannot be flashed: 8192 bytes at 0x0007F000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LpcRig rig;
    const std::string path = rig.files.at("image.vrax");
    vxtest::VraxWriter w;
    c.blocks(w, rig.rom.identity().serial);
    w.Write(path);
    const Bytes old(64, 0x5A);
    rig.rom.loadFlash(0x40000, old);
    const ProcessResult r = rig.run({"-U", "-t", "RECOVER", "-f", path});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
    for (const auto& h : rig.rom.heard()) {
      if (h.kind == LpcIspRom::Kind::Command) {
        EXPECT_EQ(std::string("UPEAWCG").find(h.text.substr(0, 1)), std::string::npos) << h.text;
      }
    }
    EXPECT_EQ(rig.rom.flash(0x40000, old.size()), old);
    EXPECT_FALSE(rig.rom.unlocked());
  }
}

TEST(LpcRecovery, UnknownFingerprintAsksTheServerOnly) {
  LpcRig rig;
  const ProcessResult r = rig.run({"-U", "-t", "RECOVER"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failed to retrieve recovery information from Quendrix server\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(rig.rom.count(LpcIspRom::Kind::Data), 0u);
}

// A line that sends nothing but junk, as fast as it can, while the tool runs.
TEST(BadInput, FloodingSerialLineNeitherCrashesNorHangs) {
  int master = -1, slave = -1;
  char name[256] = {};
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);  // the flood never blocks
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    std::string junk(4096, '\0');
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 37 + 11);
    char sink[4096];
    while (!stop) {
      ssize_t ignored = write(master, junk.data(), junk.size());
      while (read(master, sink, sizeof sink) > 0 && !stop) {
      }
      (void)ignored;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ScratchDir store;
  vxtest::UpdateServer server;
  const ProcessResult r = RunProcess(
      VX_UPDATER_BINARY, {"-U", "-t", "RECOVER", "-s", name, "-i", store.path(), "-u", server.Url()}, 90);
  stop = true;
  flood.join();
  close(master);
  close(slave);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
}

// ---- i.MX ---------------------------------------------------------------------------

// The chip's unique-ID words as the liveloader reports them, subindex 0 to 3, and the
// fingerprint they make (word 3 - j is subindex j).
constexpr uint32 kUid[4] = {0x0102A0A0, 0x0304B0B0, 0x0506C0C0, 0x0708D0D0};
constexpr uint32 kImxFingerprint[4] = {kUid[3], kUid[2], kUid[1], kUid[0]};

const Bytes kLiveloader = pattern(2049, 5);
const Bytes kImxFirmware = pattern(3000, 6);
constexpr uint32 kImxFirmwareAddress = 0x80000000;

// The liveloader: a device of the family with DEFAULT_SN (or the serial number its image
// was made for), off the bus until the ROM jumps to it; it reports the unique ID and runs
// the firmware loader.
struct Liveloader {
  explicit Liveloader(uint32 serial)
      : sim({.address = 2, .serial = serial, .model = 13}), module(sim, 2), loader(sim) {
    module.declareStandardOptions(serial, 13);
    module.declare(kOptionUniqueId, vxsim::SimModule::Kind::Sub32);
    for (uint8 j = 0; j < 4; ++j) module.setSub(kOptionUniqueId, j, kUid[j]);
    module.declare(kOptionReset, vxsim::SimModule::Kind::Call);
    id = bus.Add(vxtest::UsbBus::FamilyDevice(serial), sim);
    bus.Unplug(id);
    loader.setTransportHooks([this] { bus.Unplug(id); }, [this] { bus.Plug(id); });
  }
  vxsim::DeviceSimulator sim;
  vxsim::SimModule module;
  vxsim::SimLoader loader;
  vxtest::UsbBus bus;
  int id = 0;
};

// Plugs the liveloader in once jumped() holds; bounded, and stopped by the destructor.
class JumpWatch {
 public:
  JumpWatch(Liveloader& live, std::function<bool()> jumped)
      : thread_([this, &live, jumped] {
          for (int i = 0; i < 1800 && !stop_; ++i) {  // 90 s at most
            if (jumped()) {
              live.bus.Plug(live.id);
              plugged_ = true;
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}
  ~JumpWatch() {
    stop_ = true;
    thread_.join();
  }
  bool plugged() const { return plugged_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> plugged_{false};
  std::thread thread_;
};

enum class Transport { Serial, Hid };

// The i.MX ROM on a pty (serial) or behind the preloaded hidapi stand-in (HID), whose
// reports the test replays into a ROM of its own.
struct ImxRig {
  explicit ImxRig(Transport t, std::string faults = "", uint32 liveSerial = DEFAULT_SN)
      : transport(t), faults(std::move(faults)), live(liveSerial) {
    if (t == Transport::Serial) {
      serialRom.emplace(ImxSdpRom::Transport::Serial);
      port = serialRom->openPty();
    } else {
      port = "USB";
      record = files.at("reports.bin");
    }
  }
  // What the process wrote to the HID ROM, replayed (fresh each time).
  std::unique_ptr<ImxSdpRom> replayed() const {
    auto rom = std::make_unique<ImxSdpRom>(ImxSdpRom::Transport::Hid);
    fakehid::ReplayRecord(record, *rom);
    return rom;
  }
  std::optional<uint32_t> jumpedTo() const {
    return transport == Transport::Serial ? serialRom->jumpedTo() : replayed()->jumpedTo();
  }
  Bytes memory(uint32 address, size_t n) const {
    return transport == Transport::Serial ? serialRom->memory(address, n) : replayed()->memory(address, n);
  }
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.end(), {"-s", port, "-i", store.path(), "-u", server.Url()});
    std::vector<std::string> env = live.bus.Environment();
    for (std::string& e : env)
      if (e.rfind("LD_PRELOAD=", 0) == 0) e += std::string(":") + VX_FAKE_HIDAPI_PRELOAD;
    env.push_back(std::string(fakehid::kRecordVariable) + "=" + record);
    env.push_back(std::string(fakehid::kFaultsVariable) + "=" + faults);
    env.push_back(VX_UPDATER_BINARY);
    env.insert(env.end(), args.begin(), args.end());
    JumpWatch watch(live, [this] { return jumpedTo().has_value(); });
    ProcessResult r = RunProcess("/usr/bin/env", env, 120);
    plugged = watch.plugged();
    return r;
  }
  // The default recovery image (the liveloader) under DEFAULT_SN, the recovery
  // information of the chip and its recovery image.
  void serve() {
    vxtest::VraxWriter ll;
    ll.Descriptor("7", "1.0.0", "DEADDEAD", "LIVE").Loader(kLoaderAddress, kLiveloader).EntryAddress(kEntry);
    server.AddBuild(DEFAULT_SN, "7", "1.0.0", ll.File());
    server.SetLatest(DEFAULT_SN, "7", "LL");
    server.SetRecovery(kImxFingerprint, kSerialText, "100");
    vxtest::VraxWriter fw;
    fw.Descriptor("100", "2.0.0", kSerialText, "IMX").Firmware(kImxFirmwareAddress, kImxFirmware);
    server.AddBuild(kSerial, "100", "2.0.0", fw.File());
    server.SetLatest(kSerial, "100", "FW1");
  }

  Transport transport;
  std::string faults;
  ScratchDir files;
  ScratchDir store;
  std::optional<ImxSdpRom> serialRom;
  std::string port;
  std::string record;
  vxtest::UpdateServer server;
  Liveloader live;
  bool plugged = false;
};

class ImxTest : public ::testing::TestWithParam<Transport> {};

std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Serial ? "Serial" : "Hid";
}

TEST_P(ImxTest, FingerprintThroughTheDefaultLiveloader) {
  ImxRig rig(GetParam());
  ASSERT_TRUE(rig.live.bus.ok()) << rig.live.bus.error();
  rig.serve();
  const ProcessResult r = rig.run({"-N"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(fingerprintLine(kImxFingerprint)), std::string::npos) << r.out;
  EXPECT_TRUE(rig.plugged);
  EXPECT_EQ(rig.memory(kLoaderAddress, kLiveloader.size()), kLiveloader);
  EXPECT_EQ(rig.jumpedTo(), std::optional<uint32_t>(kEntry));
  // The liveloader came from the server into the store, muted, and was reset afterwards.
  EXPECT_TRUE(std::filesystem::exists(rig.store.at("updater/DEADDEAD/7.vrax")));
  EXPECT_EQ(r.out.find("Retrieving build"), std::string::npos) << r.out;
  const std::vector<uint8_t> calls = rig.live.module.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), kOptionReset), calls.end());
}

TEST_P(ImxTest, RecoveryPutsTheFirmwareOnTheLiveloader) {
  ImxRig rig(GetParam());
  ASSERT_TRUE(rig.live.bus.ok()) << rig.live.bus.error();
  rig.serve();
  const ProcessResult r = rig.run({"-U", "-t", "RECOVER"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(rig.memory(kLoaderAddress, kLiveloader.size()), kLiveloader);
  EXPECT_EQ(rig.jumpedTo(), std::optional<uint32_t>(kEntry));
  const std::map<uint32_t, Bytes> expected{{kImxFirmwareAddress, kImxFirmware}};
  EXPECT_EQ(rig.live.loader.firmware(), expected);
  EXPECT_EQ(rig.live.loader.counts().reboot, 1);
  EXPECT_NE(r.out.find("Recovering firmware with build: 100\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Update time: "), std::string::npos) << r.out;
  EXPECT_TRUE(std::filesystem::exists(rig.store.at(std::string("updater/") + kSerialText + "/100.vrax")));
}

INSTANTIATE_TEST_SUITE_P(Transports, ImxTest, ::testing::Values(Transport::Serial, Transport::Hid),
                         transportName);

// Whatever the HID ROM does wrong (or a loader image it may not have), -N ends in time
// with its error line and no fingerprint.
struct HidFaultCase {
  const char* name;
  std::string faults;
};

class HidFaultTest : public ::testing::TestWithParam<HidFaultCase> {};

TEST_P(HidFaultTest, NoFingerprintAndNoHang) {
  ImxRig rig(Transport::Hid, GetParam().faults);
  ASSERT_TRUE(rig.live.bus.ok()) << rig.live.bus.error();
  rig.serve();
  const ProcessResult r = rig.run({"-N"});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Got no response from chip\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("[ "), std::string::npos) << r.out;
  EXPECT_FALSE(rig.jumpedTo());
}

INSTANTIATE_TEST_SUITE_P(Table, HidFaultTest,
                         ::testing::Values(HidFaultCase{"Absent", "absent"}, HidFaultCase{"Silent", "silent"},
                                           HidFaultCase{"Flood", "flood"}, HidFaultCase{"Chatty", "speak"},
                                           HidFaultCase{"WriteNotConfirmed", "status=0"}),
                         [](const auto& info) { return std::string(info.param.name); });

// An i.MX ROM on the serial line that floods it, or answers with short replies: -N and
// the recovery end in time.
TEST(BadInput, SerialImxRomThatFloodsOrAnswersShortEndsInTime) {
  ImxSdpRom::Faults flood;
  flood.flood = true;
  ImxSdpRom::Faults shortReplies;
  shortReplies.serialReplyLength = 7;
  for (const ImxSdpRom::Faults& faults : {flood, shortReplies}) {
    ImxRig rig(Transport::Serial);
    ASSERT_TRUE(rig.live.bus.ok()) << rig.live.bus.error();
    rig.serve();
    rig.serialRom->setFaults(faults);
    for (const char* command : {"-N", "-U"}) {
      const ProcessResult r = rig.run({command, "-t", "RECOVER"});
      EXPECT_FALSE(r.timedOut) << command;
      EXPECT_EQ(r.status, 1) << command << r.out << r.err;
      EXPECT_FALSE(rig.plugged) << command;
    }
  }
}

TEST(ImxLoaderChoice, ImageFileNeedsASerialNumberAndItsBlocksAnAddress) {
  ImxRig rig(Transport::Hid);
  ASSERT_TRUE(rig.live.bus.ok()) << rig.live.bus.error();
  const std::string path = rig.files.at("short.vrax");
  vxtest::VraxWriter().Block(0, {0x01, 0x02}).Write(path);

  ProcessResult r = rig.run({"-N", "-f", path});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Add serial number or remove the vrax filename to use a default recovery image.\n"),
            std::string::npos)
      << r.err;

  r = rig.run({"-U", "-t", "RECOVER", "-d", kSerialText, "-f", path});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Loader block 0 holds no load address (2 bytes)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Could not get Device Identifier\n"), std::string::npos) << r.err;
  EXPECT_FALSE(rig.jumpedTo());
  EXPECT_EQ(rig.server.Requests().size(), 0u);
}

// A liveloader download that fails leaves no entry in the store, and an entry without
// a usable latest download counts as none: the liveloader is downloaded.
TEST(ImxLoaderChoice, FailedLiveloaderDownloadLeavesNoEntryAndAnEmptyEntryIsDownloadedAgain) {
  {
    ImxRig rig(Transport::Hid);
    ASSERT_TRUE(rig.live.bus.ok()) << rig.live.bus.error();
    const ProcessResult r = rig.run({"-N"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(std::filesystem::exists(rig.store.at("updater/DEADDEAD")));
  }
  for (const char* settings : {"CREATED_TIME=1\n", "LATEST_DOWNLOAD=6.vrax\n"}) {  // no name; a missing file
    SCOPED_TRACE(settings);
    ImxRig rig(Transport::Hid);
    ASSERT_TRUE(rig.live.bus.ok()) << rig.live.bus.error();
    const std::string entry = rig.store.at("updater/DEADDEAD");
    std::filesystem::create_directories(entry);
    FILE* f = std::fopen((entry + "/.settings").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(settings, f);
    std::fclose(f);
    rig.serve();
    const ProcessResult r = rig.run({"-N"});
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(fingerprintLine(kImxFingerprint)), std::string::npos) << r.out;
    EXPECT_TRUE(std::filesystem::exists(entry + "/7.vrax"));
  }
}

// A device's own liveloader enumerates with the device's serial number.
TEST(ImxLoaderChoice, ImageFileWithoutEntryBlockStartsTheLiveloaderAtTheDefault) {
  ImxRig rig(Transport::Hid, "", kSerial);
  ASSERT_TRUE(rig.live.bus.ok()) << rig.live.bus.error();
  const std::string path = rig.files.at("liveloader.vrax");
  vxtest::VraxWriter().Loader(kLoaderAddress, kLiveloader).Write(path);
  const ProcessResult r = rig.run({"-U", "-t", "RECOVER", "-d", kSerialText, "-f", path});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(rig.jumpedTo(), std::optional<uint32_t>(kDefaultEntry));
  EXPECT_EQ(rig.memory(kLoaderAddress, kLiveloader.size()), kLiveloader);
  EXPECT_TRUE(rig.plugged);
  EXPECT_EQ(rig.server.Requests().size(), 0u);
  EXPECT_EQ(r.status, 0) << r.out << r.err;  // an image without firmware blocks: straight to the reboot
}

// The recovery image of a fingerprint: the server's recovery build unless a build is
// given; a build text that is no number counts as none.
TEST(FingerprintDownload, StoresTheRecoveryBuildOfTheServersDevice) {
  const uint32 fp[4] = {1, 2, 3, 4};
  vxtest::UpdateServer server;
  server.SetRecovery(fp, kSerialText, "100");
  server.SetLatest(kSerial, "101", "FW1");
  for (const char* build : {"100", "101"})
    server.AddBuild(kSerial, build, "1.0.0", vxtest::VraxWriter().Firmware(0, pattern(16, 1)).File());
  ScratchDir store;
  vxtest::ErrorLines display;
  const std::string url = server.Url();
  Updater updater(url.c_str(), store.path().c_str(), display);
  const Fingerprint fingerprint{{fp[0], fp[1], fp[2], fp[3]}};
  EXPECT_EQ(updater.Download_Firmware(fingerprint, "", false), 100u);
  EXPECT_EQ(updater.Download_Firmware(fingerprint, "abc", false), 100u);
  EXPECT_EQ(updater.Download_Firmware(fingerprint, "101", false), 101u);
  EXPECT_TRUE(std::filesystem::exists(store.at(std::string(kSerialText) + "/100.vrax")));
  EXPECT_TRUE(display.errors.empty());

  const Fingerprint unknown{{9, 9, 9, 9}};
  EXPECT_EQ(updater.Download_Firmware(unknown, "", false), 0u);
  EXPECT_EQ(display.errors,
            std::vector<std::string>{"Failed to retrieve recovery information from Quendrix update server"});
}

}  // namespace
