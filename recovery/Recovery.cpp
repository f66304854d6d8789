#include "Recovery.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BuildNumber.h"
#include "BuildPath.h"
#include "DeviceWait.h"
#include "HID_SDPLoader.h"
#include "Interrupt.h"
#include "Log.h"
#include "Module.h"
#include "NXPSerialClass.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"
#include "SystemClass.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "UpdaterDiscovery.h"
#include "UpdaterStore.h"
#include "UpdaterUpdate.h"
#include "VraxFile.h"
#include "qDirectory.h"
#include "qError.h"
#include "qStream.h"
#include "qTime.h"

using Quendrix::Vexilonix::Module;
using Quendrix::Vexilonix::SystemClass;

namespace {

constexpr auto kInfo = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto kError = UpdaterDisplayInterface::LEVEL_ERROR;

// The port text that names the i.MX ROM over USB HID; any other text is a serial port.
const char kUsbPort[] = "USB";
// NXP's IDs of the i.MX ROM's HID device.
constexpr uint16 kImxRomVendorId = 0x1FC9;
constexpr uint16 kImxRomProductId = 0x0130;
// Where the liveloader starts without an entry-address block.
constexpr uint32 kLiveloaderEntry = 0x20000400;

// The system option holding the unique-ID words, subindex 0 to 3.
constexpr uint8 kOptionUniqueId = 39;

// LPC flashing: every sector prepared and erased first, then chunks staged in RAM.
constexpr uint32 kLpcFirstSector = 0;
constexpr uint32 kLpcLastSector = 29;
constexpr uint32 kLpcChunk = 4096;
// A firmware block this long (an image of 4 bytes) ends the LPC block walk.
constexpr uint32 kLpcEndBlockLength = 8;
// What a block must be to be flashed: RAM writes take whole words, copies to flash
// start on 256-byte boundaries.
constexpr uint32 kLpcWord = 4;
constexpr uint32 kLpcCopyAlignment = 256;

// Loader and firmware blocks begin with their 4-byte load address.
constexpr uint32 kAddressBytes = 4;

uint32 _be32(const uint8* p) {
  return uint32(p[0]) << 24 | uint32(p[1]) << 16 | uint32(p[2]) << 8 | uint32(p[3]);
}

// A ROM that an earlier session synchronised is in command mode and answers no "?":
// taken up at isp's rate, else found at another rate of the table and moved to isp's
// with the ISP baud-rate command. qErrNone when it then listens at isp's rate with echo
// on, as after a sync; else the error of the ISP call that failed.
qErr _resume_lpc(NXPSerialClass& isp, const std::string& port) {
  const uint32 rate = isp.baud;
  qErr rc = isp.Resume();
  for (uint32 index = 0; rc != qErrNone && qStream_SerialRate(index) != 0; ++index) {
    const uint32 other = qStream_SerialRate(index);
    if (other == rate) continue;
    qErr step = isp.Connect(port.c_str(), other);
    if (step != qErrNone) return step;
    if (isp.Resume() != qErrNone) continue;
    Log::log(DEBUG_APP, "ISP in command mode at %u baud, moving it to %u\n", other, rate);
    step = isp.SetBaudRate(rate);
    if (step == qErrNone) step = isp.Connect(port.c_str(), rate);
    if (step == qErrNone) step = isp.Resume();
    if (step != qErrNone) return step;
    rc = qErrNone;
  }
  if (rc != qErrNone || isp.echo) return rc;
  return isp.SetEcho(true);
}

// The chip's ID through its LPC ISP ROM into fp; on success the ROM is left in command
// mode at baud (the table rate Connect picks) with echo on. A failure (fp untouched) is
// the ISP call's error after its log line, or qErrPacket for an ID of four zero words.
qErr _get_fingerprint_lpc(std::string port, uint32 baud, Fingerprint& fp) {
  NXPSerialClass isp;
  qErr rc = isp.Connect(port.c_str(), baud);
  if (rc != qErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", rc);
    return rc;
  }
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  rc = isp.Sync();
  if (rc != qErrNone && _resume_lpc(isp, port) != qErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", rc);
    return rc;
  }
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  rc = isp.GetDeviceID();
  // No chip has an ID of four zero words: that is what a silent or garbled reply leaves.
  if (rc == qErrNone &&
      (isp.deviceSerial[0] | isp.deviceSerial[1] | isp.deviceSerial[2] | isp.deviceSerial[3]) == 0)
    rc = qErrPacket;
  if (rc != qErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    return rc;
  }
  for (int i = 0; i < 4; ++i) fp.id[i] = isp.deviceSerial[i];
  return qErrNone;
}

// Writes every loader block to its load address through the ROM on port, then starts
// the liveloader. qErrNone once every block is confirmed; qErrNotReady when the
// transport did not open; qErrConnection for a block the ROM did not confirm or one too
// short to hold its load address (error shown). Blocks written before stay in its RAM.
qErr _transfer_recovery_loader(UpdaterDisplayInterface& display, VraxFile& image, std::string port) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  SDPLoader sdp;
  if (port == kUsbPort)
    sdp.setLoader(new HID_SDPLoader(kImxRomVendorId, kImxRomProductId));
  else
    sdp.setLoader(new Serial_SDPLoader(port.c_str()));
  if (sdp.init() != qErrNone) return qErrNotReady;

  uint8 number = 0;
  for (const VraxBlock& block : image.FindBlocks(VraxFile::BLOCK_LOADER)) {
    if (block.length < kAddressBytes) {
      display.message(kError, "Loader block %d holds no load address (%u bytes)", number, block.length);
      return qErrConnection;
    }
    std::vector<uint8> bytes(block.data + kAddressBytes, block.data + block.length);
    Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", number, bytes.size(),
             static_cast<int>(block.address));
    if (sdp.writeLoader(std::move(bytes), block.address) != qErrNone) return qErrConnection;
    ++number;
  }

  uint32 entry = kLiveloaderEntry;
  const std::vector<VraxBlock> entries = image.FindBlocks(VraxFile::BLOCK_ENTRY_ADDRESS);
  if (!entries.empty() && entries.front().length >= kAddressBytes) entry = _be32(entries.front().data);
  sdp.startLoader(entry);
  return qErrNone;
}

// The loader image for an i.MX fingerprint read: vraxPath, else the device's latest
// download in the store, downloaded first when the device has none. Throws
// std::runtime_error when the image cannot be read; qErrParam (error shown, image
// untouched) when a file is named for the default recovery image.
qErr _choose_liveloader(UpdaterDisplayInterface& display, Updater& updater, UpdaterStore& store,
                        uint32 serial, const std::string& vraxPath, VraxFile& image) {
  UpdaterStoreItem item;
  const bool found = store.FindDevice(serial, &item);
  const std::string latest = found ? item.settings.GetString("LATEST_DOWNLOAD", "") : "";
  if (!vraxPath.empty()) {
    if (serial == DEFAULT_SN) {
      display.message(kError,
                      "Add serial number or remove the vrax filename to use a default recovery image.");
      return qErrParam;
    }
    image = VraxFile(vraxPath.c_str());
    return qErrNone;
  }
  // An entry without a latest download that is there (one a failed download left, say)
  // counts as none.
  if (found && item.IsValid() && !latest.empty() && item.FileExists(latest.c_str())) {
    image = item.ReadVraxFile(latest.c_str());
    return qErrNone;
  }
  display.mute_messages(true);
  Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
  const uint32 build = updater.Download_Firmware(serial, "", false, false);
  std::string name;
  if (build != 0) {
    name = std::to_string(build) + ".vrax";
    store.FindDevice(serial, &item);
  } else if (!found && store.FindDevice(serial, &item) && item.IsValid()) {
    // A failed download leaves no entry of its own behind.
    qDirectory_DeleteTree(BuildPath(item.path.c_str(), item.name.c_str(), nullptr).c_str());
    item = UpdaterStoreItem();
  }
  display.mute_messages(false);
  image = item.ReadVraxFile(name.c_str());
  return qErrNone;
}

// The chip's ID through the liveloader into fp (the words read so far when a read
// fails). A failure, after its log line, is the step's error: qErrResource without a
// store, _choose_liveloader's refusal, qErrRead for an image that cannot be read, the
// loader transfer's, the network settings', the wait's or the ID read's.
qErr _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, std::string port, uint32 serial,
                          std::string vraxPath, Fingerprint& fp, bool resetAfter) {
  std::unique_ptr<UpdaterStore> store =
      _createUpdaterStore(display, updater.storeDir, "_get_fingerprint_imx");
  if (!store) return qErrResource;
  if (serial == 0) serial = DEFAULT_SN;

  VraxFile image;
  try {
    const qErr chosen = _choose_liveloader(display, updater, *store, serial, vraxPath, image);
    if (chosen != qErrNone) return chosen;
  } catch (const std::runtime_error& e) {
    Log::log(DEBUG_APP, "%s\n", e.what());
    return qErrRead;
  }

  qErr rc = _transfer_recovery_loader(display, image, port);
  if (rc != qErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    return rc;
  }

  Module module(0, static_cast<uint8>(0));
  rc = _disableEther(module, display);
  if (rc != qErrNone) return rc;
  // The liveloader enumerates anew: an old USB context may not see it.
  rc = _await_device(module, {USB, serial, 0, true});
  if (rc != qErrNone) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    return rc;
  }

  SystemClass system;
  system.init(&module, 0);
  for (uint8 j = 0; j < 4; ++j) {
    rc = system.getUEI32(kOptionUniqueId, j, &fp.id[3 - j]);
    if (rc != qErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", j);
      return rc;
    }
  }
  if (resetAfter) system.reset();
  return qErrNone;
}

// The firmware through the liveloader's firmware loader protocol. A failure, after its
// error line, is the network settings', the wait's or the firmware stage's error.
qErr _recover_firmware_imx(UpdaterDisplayInterface& display, VraxFile& image, uint32 serial,
                           bool ueiBytesLoad) {
  Module module(0, static_cast<uint8>(0));
  qErr rc = _disableEther(module, display);
  if (rc == qErrNone) {
    // The liveloader (or the restored device): DEFAULT_SN, else serial. Serial 0 would
    // take any device on the bus: never flash one that was not named.
    const uint32 named = serial != 0 && serial != DEFAULT_SN ? serial : 0;
    rc = _await_device(module, {USB, DEFAULT_SN, named, false});
    if (rc != qErrNone) {
      display.message(kError, "Could not connect to device");
      return rc;
    }
    rc = _transfer_firmware(display, module, image, false, ueiBytesLoad, 0);
    if (rc == qErrNone) return qErrNone;
  }
  display.message(kError, "Failed to transfer firmware");
  return rc;
}

// One firmware image into flash at address, in staged chunks. A failure is the ISP
// call's error after its log line, or qErrCancel when an interrupt ended the walk; the
// chunks flashed before stay.
qErr _flash_lpc_image(UpdaterDisplayInterface& display, NXPSerialClass& isp, const uint8* bytes, uint32 size,
                      uint32 address) {
  uint32 done = 0;
  while (done < size && !Interrupt::Pending()) {
    const uint32 chunk = size - done < kLpcChunk ? size - done : kLpcChunk;
    Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", chunk, address);
    Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", chunk, NXPSerialClass::WRITE_ADDRESS);
    qErr rc = isp.Write(NXPSerialClass::WRITE_ADDRESS, chunk, bytes + done);
    if (rc != qErrNone) {
      Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
      return rc;
    }
    const uint32 first = NXPSerialClass::SectorFromAddress(address);
    const uint32 last = NXPSerialClass::SectorFromAddress(address + chunk - 1);
    Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", first, last);
    rc = isp.Prepare(first, last);
    if (rc != qErrNone) {
      Log::log(DEBUG_Updater, "\t Prepare failed\n");
      return rc;
    }
    const uint32 copy = NXPSerialClass::CopyLength(chunk);
    Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", copy, NXPSerialClass::WRITE_ADDRESS,
             address);
    rc = isp.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, copy);
    if (rc != qErrNone) {
      Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
      return rc;
    }
    address += chunk;
    done += chunk;
    display.update_progress(static_cast<double>(done) / size, nullptr);
  }
  return done == size ? qErrNone : qErrCancel;
}

// The firmware blocks to flash, up to the first end block, each checked before the chip
// is touched: a load address, an image of whole words on a 256-byte boundary (the
// copies to flash start there), all of it inside the flash. At the first block that
// fails (error shown, no blocks): qErrSize for one without a load address, qErrRange
// for one that cannot be flashed.
struct LpcBlocks {
  qErr err;
  std::vector<const VraxBlock*> blocks;
};
LpcBlocks _lpc_blocks_to_flash(UpdaterDisplayInterface& display, const std::vector<VraxBlock>& blocks) {
  LpcBlocks out{qErrNone, {}};
  int number = 1;
  for (const VraxBlock& block : blocks) {
    if (block.length < kAddressBytes) {
      display.message(kError, "Firmware block %d holds no load address (%u bytes)", number, block.length);
      return {qErrSize, {}};
    }
    if (block.length == kLpcEndBlockLength) break;
    const uint32 size = block.length - kAddressBytes;
    const uint64 last = uint64(block.address) + size - 1;  // the sectors run on from 0
    const bool inside =
        size == 0 || (last <= 0xFFFFFFFFull &&
                      NXPSerialClass::SectorFromAddress(uint32(last)) != NXPSerialClass::NO_SECTOR);
    if (size % kLpcWord != 0 || block.address % kLpcCopyAlignment != 0 || !inside) {
      display.message(kError, "Firmware block %d cannot be flashed: %u bytes at 0x%08X", number, size,
                      block.address);
      return {qErrRange, {}};
    }
    out.blocks.push_back(&block);
    ++number;
  }
  return out;
}

// An ISP step failed with rc: its log line has been written; the user sees an error
// line too. Returns rc.
qErr _lpc_failed(UpdaterDisplayInterface& display, qErr rc) {
  display.message(kError, "Failed to transfer firmware");
  return rc;
}

// The firmware through the LPC ISP ROM on port: the blocks checked, all flash erased,
// each block flashed, echo back on, the chip started. A failure, after its line, is the
// block check's or the ISP call's error; the chip is then not started.
qErr _recover_firmware_lpc(UpdaterDisplayInterface& display, VraxFile& image, std::string& port,
                           uint32 baud) {
  const std::vector<VraxBlock> blocks = image.FindBlocks(VraxFile::BLOCK_FIRMWARE);
  const LpcBlocks toFlash = _lpc_blocks_to_flash(display, blocks);
  if (toFlash.err != qErrNone) return toFlash.err;

  NXPSerialClass isp;
  qErr rc = isp.Connect(port.c_str(), baud);
  if (rc != qErrNone) {
    Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
    return _lpc_failed(display, rc);
  }
  Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
  rc = isp.Unlock();
  if (rc != qErrNone) {
    Log::log(DEBUG_Network, "Could not unlock\n");
    return _lpc_failed(display, rc);
  }
  Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
  rc = isp.Prepare(kLpcFirstSector, kLpcLastSector);
  if (rc != qErrNone) {
    Log::log(DEBUG_Network, "Could not prepare\n");
    return _lpc_failed(display, rc);
  }
  Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
  rc = isp.Erase(kLpcFirstSector, kLpcLastSector);
  if (rc != qErrNone) {
    Log::log(DEBUG_Network, "Could not erase\n");
    return _lpc_failed(display, rc);
  }
  isp.SetEcho(false);
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.path.c_str());

  // The recovery images end with a 4-byte block that is never flashed.
  const int shown = static_cast<int>(blocks.size()) - 1;
  uint32 total = 0;
  int number = 1;
  for (const VraxBlock* each : toFlash.blocks) {
    const VraxBlock& block = *each;
    const uint32 size = block.length - kAddressBytes;
    display.message(kInfo, "Transferring firmware block %d of %d, %d bytes", number, shown, size);
    display.display_progress(true);
    Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", size, block.address);
    rc = _flash_lpc_image(display, isp, block.data + kAddressBytes, size, block.address);
    display.display_progress(false);
    if (rc != qErrNone) return _lpc_failed(display, rc);
    total += size;
    ++number;
  }
  display.message(kInfo, "Transferred %d blocks, %d total bytes", shown, total);

  rc = isp.SetEcho(true);
  if (rc != qErrNone) {
    display.message(kError, "Recovery Error transfering data to device ==> [%d, %s]", rc,
                    qError_GetErrorText(rc));
    return rc;
  }
  display.message(kInfo, "Rebooting Device");
  isp.ExecuteFrom(0);
  return qErrNone;
}

}  // namespace

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fp) {
  display.message(kInfo, "[ %08X %08X %08X %08X ]", fp.id[0], fp.id[1], fp.id[2], fp.id[3]);
}

bool Updater::Get_Fingerprint(Fingerprint& fp, std::string port, uint32 serial, std::string vraxPath,
                              uint32 baud, bool resetAfter) {
  if (_get_fingerprint_lpc(port, baud, fp) == qErrNone) {
    chipKind = CHIP_LPC;
    return true;
  }
  chipKind = CHIP_IMX;
  return _get_fingerprint_imx(*display, *this, port, serial, vraxPath, fp, resetAfter) == qErrNone;
}

bool Updater::Recover_Firmware(std::string port, uint32 build, uint32 baud, uint32 serial,
                               std::string vraxPath, bool /*override: nothing is skipped in a recovery*/) {
  const uint64 start = qTime_GetMSTicks();
  Fingerprint fp{};
  // At the flashing rate: the ROM's autobaud locks at the rate it is synchronised at.
  if (!Get_Fingerprint(fp, port, serial, vraxPath, baud, false)) {
    display->message(kError, "Could not get Device Identifier");
    if (Interrupt::Pending()) _show_interrupted(*display, "Recovery", false);
    return false;
  }

  if (vraxPath.empty()) {
    uint32 recoveryBuild = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fp.id, &serial, &recoveryBuild, serverUrl.c_str())) {
      display->message(kError, "Failed to retrieve recovery information from Quendrix server");
      return false;
    }
    if (build == 0) build = recoveryBuild;
  } else {
    build = 0;
  }

  VraxFile image;
  try {
    image = load_vrax("Recovering", vraxPath, serial, build, true);
  } catch (const std::runtime_error&) {
    display->message(kError, "Failed to load vrax file");
    return false;
  }
  if (image.hasOffsetsBlock) {
    display->message(kError, "Updater does not support offline recovery");
    return false;
  }

  qErr rc = qErrUnimplemented;
  switch (chipKind) {
    case CHIP_IMX: rc = _recover_firmware_imx(*display, image, serial, ueiBytesLoad); break;
    case CHIP_LPC:
      image.DecodeFirmwareBlocks(fp.id);
      rc = _recover_firmware_lpc(*display, image, port, baud);
      break;
    default: display->message(kError, "Unknown device"); break;
  }
  const bool recovered = rc == qErrNone;
  if (!recovered && Interrupt::Pending()) _show_interrupted(*display, "Recovery", true);
  display->message(kInfo, "Update time: %.4f sec", static_cast<double>(qTime_GetMSTicks() - start) / 1000.0);
  return recovered;
}

uint32 Updater::Download_Firmware(Fingerprint fp, std::string build, bool override) {
  uint32 b = build.empty() ? 0 : _build_or_zero(build);
  uint32 serial = 0;
  uint32 recoveryBuild = 0;
  if (!UpdateServerRequest::GetRecoveryInfo(fp.id, &serial, &recoveryBuild, serverUrl.c_str())) {
    display->message(kError, "Failed to retrieve recovery information from Quendrix update server");
    return 0;
  }
  if (b == 0) b = recoveryBuild;
  return Download_Firmware(serial, std::to_string(b), override, false);
}
