#include "UpdaterUpdate.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BuildNumber.h"
#include "DeviceWait.h"
#include "Interrupt.h"
#include "KeyValueStore.h"
#include "Log.h"
#include "SystemClass.h"
#include "Updater.h"
#include "UpdaterDiscovery.h"
#include "UpdaterDownload.h"
#include "UpdaterEntity.h"
#include "UpdaterStore.h"
#include "qDefs.h"
#include "qTime.h"

using Quendrix::Vexilonix::Module;
using Quendrix::Vexilonix::SystemClass;

namespace {

// Names of the entries in a device's settings. _choose_build reads the first two as build numbers,
// and Update_Firmware writes the last two after a successful transfer.
const char* const KEY_LATEST_DOWNLOAD = "LATEST_DOWNLOAD";
const char* const KEY_LATEST_TRANSFER = "LATEST_TRANSFER";
const char* const KEY_LAST_TRANSFER_DATE = "LAST_TRANSFER_DATE";

const UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::LEVEL_INFO;
const UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::LEVEL_ERROR;

const char* _name(qErr code) { return qError_GetErrorText(static_cast<uint32>(code)); }

// Build 1234 is stored as "1234.vrax". Reading an image and recording a transfer both go through
// this name, so they have to agree on it.
std::string _vrax_name(uint32 build) { return std::to_string(build) + ".vrax"; }

// The build a settings value names by its leading number ("100.vrax"); 0 for none.
uint32 _settings_build(const UpdaterStoreItem& item, const char* key) {
  return _parse_build_number(item.settings.GetString(key, "")).value_or(0);
}

// The build to install when none was given: the server's latest when it is stored, else
// the latest download, else the latest transfer; 0 when none.
uint32 _choose_build(UpdaterDisplayInterface& display, UpdaterStoreItem& item, uint32 serial,
                     const char* url) {
  std::string latest, firmwareId;
  UpdateServerRequest::QueryBuild(serial, latest, firmwareId, url);
  uint32 build = latest.empty() ? 0 : _build_or_zero(latest);
  if (build != 0) {
    try {
      item.ReadVraxFile(_vrax_name(build).c_str());
      return build;
    } catch (const std::runtime_error&) {
      display.message(kInfo,
                      "New firmware is available.  Updater will proceed if valid firmware is found locally.");
    }
  }
  build = _settings_build(item, KEY_LATEST_DOWNLOAD);
  if (build != 0) {
    display.message(kInfo, "Updating with the Latest Download");
    return build;
  }
  build = _settings_build(item, KEY_LATEST_TRANSFER);
  if (build != 0) display.message(kInfo, "Updating with the Latest Transfer");
  return build;
}

// USB first, TCP/IP when the device is not on USB.
qErr _connect_direct(Module& module, uint32 serial) {
  // Only qErrNotFound leads on to TCP/IP. Any other USB error is returned as it is, so a device
  // that is present but fails to open is not looked for on the network.
  qErr rc = module.connect(USB, serial);
  if (rc == qErrNotFound) rc = module.connect(TCPIP, serial);
  return rc;
}

// The device's address on its router's network, set on module when moduleAddress is 0:
// qErrNone, or qErrNotFound after the error line when the router lists no modules or
// not this one (module untouched).
qErr _router_module_address(Updater& updater, Module& module, uint32 serial, uint8 moduleAddress,
                            uint32 routerSerial) {
  if (moduleAddress != 0) return qErrNone;
  UpdaterDisplayInterface& display = *updater.display;
  const std::vector<DeviceInfo> devices =
      updater.Discover_VXNetwork_Devices(routerSerial, static_cast<linkType>(0));
  if (devices.empty()) {
    display.message(kError, "Unable to find modules on Network");
    return qErrNotFound;
  }
  for (const DeviceInfo& device : devices) {
    if (device.spec.serialNumber == serial) moduleAddress = static_cast<uint8>(device.networkAddress);
  }
  if (moduleAddress == 0) {
    display.message(
        kError,
        "Module address required for indirect firmware update, could not find serial number [0x%08X] "
        "on network",
        serial);
    return qErrNotFound;
  }
  module.setModuleAddress(moduleAddress);
  return qErrNone;
}

// A device that left after its loader started comes back as a new connection, over the
// transport it left on: _await_device's result.
qErr _await_comeback(Module& module, uint32 serial) {
  linkSpec spec{};
  const linkType type = (module.getLinkSpecifier(&spec) == qErrNone && spec.type == TCPIP) ? TCPIP : USB;
  return _await_device(module, {type, serial, 0, true});
}

}  // namespace

std::string _image_defect(const VraxFile& file) {
  if (!file.blockListWhole)
    return file.path +
           " is damaged: its block list does not match its contents (a block is cut short or missing)";
  if (file.FindBlocks(VraxFile::BLOCK_FIRMWARE).empty()) return file.path + " holds no firmware block";
  return "";
}

ImageCheck _validate_vraxfile(UpdaterDisplayInterface& display, VraxFile& file, Module& module,
                              uint32 serial) {
  char text[128];
  if (file.blocks.empty()) return {false, "the image holds no blocks"};
  if (!file.hasOffsetsBlock && !file.ValidateSerialNumber(serial)) {
    std::snprintf(text, sizeof text, "the image names serial number %08X, the device to update is %08X",
                  file.GetSerialNumber(), serial);
    return {false, text};
  }
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(&module, 0);
  uint32 deviceSerial = 0;
  const qErr serialRead = system.getSerialNumber(&deviceSerial);
  if (serialRead != qErrNone || deviceSerial != serial) {
    Log::log(DEBUG_Updater, "Vrax serial number and connected device don't match (%d).\n", serialRead);
    if (serialRead != qErrNone)
      std::snprintf(text, sizeof text, "the device's serial number could not be read [%d, %s]", serialRead,
                    _name(serialRead));
    else
      std::snprintf(text, sizeof text, "the device reports serial number %08X, not %08X", deviceSerial,
                    serial);
    return {false, text};
  }
  uint8 model = 0;
  const qErr modelRead = system.getModel(&model);
  const char* name = qDefs_GetModelName(model);
  // A model that could not be read names nothing the image could be checked against.
  if (modelRead != qErrNone || !file.ValidateModel(name)) {
    display.message(kError, "Connected device model and Vrax file model do not match [%s] (%d)", name,
                    modelRead);
    if (modelRead != qErrNone)
      std::snprintf(text, sizeof text, "the device's model could not be read [%d, %s]", modelRead,
                    _name(modelRead));
    else
      std::snprintf(text, sizeof text, "the image is for model %s, the device is a %s",
                    file.GetModel().c_str(), name);
    return {false, text};
  }
  return {true, ""};
}

qErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, VraxFile& file) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, false);
  qErr rc = entity.LoaderInit();
  if (rc != qErrNone) {
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", rc, _name(rc));
    display.message(kError, "Error starting loader [%d, %s]", rc, _name(rc));
    return rc;
  }
  display.message(kInfo, "Transferring loader to device");
  const std::vector<VraxBlock> blocks = file.FindBlocks(VraxFile::BLOCK_LOADER);
  display.display_progress(true);
  int sent = 0;
  uint32 total = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    const VraxBlock& block = blocks[i];
    if (Interrupt::Pending()) {
      rc = qErrCancel;
      break;
    }
    display.message(kInfo, "Transferring loader block %d of %d, %d bytes", static_cast<int>(i + 1),
                    static_cast<int>(blocks.size()), block.length);
    uint16 size = 0;
    rc = entity.TransferPrepare(block.data, block.length, block.flags, size);
    if (rc == qErrTimeout) {
      rc = qErrNone;  // an i.MX loader does not answer it
    } else if (rc != qErrNone) {
      Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", rc, _name(rc));
      display.message(kError, "Error Preparing transfer [%d, %s]", rc, _name(rc));
      break;
    }
    rc = entity.LoaderTransfer(block.data, block.length);
    if (rc != qErrNone) {
      Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", rc, _name(rc));
      display.message(kError, "Error loader transfer [%d, %s]", rc, _name(rc));
      break;
    }
    total += block.length;
    ++sent;
  }
  display.message(kInfo, "Transferred %d blocks, %d total bytes", sent, total);
  display.display_progress(false);
  if (rc != qErrNone) return rc;
  if (Interrupt::Pending()) return qErrCancel;
  display.message(kInfo, "Starting Load on Device");
  rc = entity.LoaderStart();
  if (rc == qErrTimeout) {
    Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
    rc = qErrNone;
  } else if (rc != qErrNone) {
    display.message(kError, "Error starting loader [%d, %s]", rc, _name(rc));
  }
  return rc;
}

qErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, VraxFile& file, bool viaRouter,
                        bool ueiBytesLoad, uint32 comebackSerial) {
  UpdaterEntity entity;
  entity.init(&module, 0, true, viaRouter);
  // Until the loader first answers, a dropped link is a device re-enumerating as its
  // loader starts: awaited once, and the try it broke does not count.
  bool mayComeBack = comebackSerial != 0;
  bool cameBack = true;
  // Awaits the device once, then asks what the (new) connection offers.
  auto comeBack = [&] {
    mayComeBack = false;
    cameBack = _await_comeback(module, comebackSerial) == qErrNone;
  };
  auto probe = [&] {
    if (ueiBytesLoad && cameBack && entity.CheckUEIDataSupport() == qErrNone)
      entity.CheckPooledPacketsSupport();
  };
  if (mayComeBack && !module.isConnected()) comeBack();
  probe();
  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.path.c_str());
  const std::vector<VraxBlock> blocks = file.FindBlocks(VraxFile::BLOCK_FIRMWARE);
  qErr rc = qErrNone;
  int sent = 0;
  uint32 total = 0;
  for (size_t i = 0; i < blocks.size() && rc == qErrNone; ++i) {
    const VraxBlock& block = blocks[i];
    for (int attempt = 0; attempt < kFirmwareBlockTries && !Interrupt::Pending(); ++attempt) {
      display.message(kInfo, "Transferring firmware block %u of %u, %d bytes", static_cast<unsigned>(i + 1),
                      static_cast<unsigned>(blocks.size()), block.length);
      if (attempt > 0) display.message(kInfo, "  Retry %d", attempt);
      uint16 size = 0;
      rc = cameBack ? entity.TransferPrepare(block.data, block.length, block.flags, size) : qErrConnection;
      if (rc != qErrNone && rc != qErrCancel && mayComeBack && !entity.LinkAlive()) {
        comeBack();
        probe();
        --attempt;
        continue;
      }
      if (rc != qErrNone) {
        Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", rc, _name(rc));
        break;
      }
      mayComeBack = false;
      rc = entity.FirmwareTransfer(block.data, block.length, size, display);
      if (rc == qErrNone || rc == qErrCancel) break;
      Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", rc, _name(rc));
    }
    if (rc == qErrNone && Interrupt::Pending()) rc = qErrCancel;
    if (rc == qErrCancel) break;
    if (rc != qErrNone) {
      Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
      display.message(kError, "Error firmware transfer block %u failed [%d, %s]",
                      static_cast<unsigned>(i + 1), rc, _name(rc));
      if (!cameBack) _show_reason(display, "the device did not return after starting its loader");
      break;
    }
    total += block.length;
    ++sent;
  }
  display.message(kInfo, "Transferred %d blocks, %d total bytes", sent, total);
  if (rc != qErrNone) return rc;
  rc = entity.LoaderReboot(display);
  if (rc == qErrTimeout) {
    display.message(kError, "The firmware was written, but the device did not restart within %u s",
                    static_cast<unsigned>(loader::kRebootWaitMs / 1000));
  }
  return rc;
}

void _show_interrupted(UpdaterDisplayInterface& display, const char* what, bool deviceTouched) {
  display.display_progress(false);
  if (deviceTouched) {
    display.message(kError,
                    "%s interrupted: the device holds an incomplete update; run the same -U command again to "
                    "restore it",
                    what);
  } else {
    display.message(kError, "%s interrupted before anything was sent: the device is unchanged", what);
  }
}

// A given path takes priority over build and is loaded as it stands. Otherwise the image comes
// from the device's store directory, which is made if missing. Load errors leave as
// std::runtime_error, but a store that cannot be created gives an empty VraxFile, so callers have
// to handle both.
VraxFile Updater::load_vrax(const char* verb, std::string vraxPath, uint32 serial, uint32 build,
                            bool allowDownload) {
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(*display, storeDir, "load_vrax");
  if (!store) return VraxFile();
  if (!vraxPath.empty()) {
    display->message(kInfo, "%s from Vraxfile: %s", verb, vraxPath.c_str());
    return VraxFile(vraxPath.c_str());
  }
  UpdaterStoreItem item = store->AddDevice(serial);
  display->message(kInfo, "%s firmware with build: %u", verb, build);
  const std::string name = _vrax_name(build);
  try {
    return item.ReadVraxFile(name.c_str());
  } catch (const std::runtime_error&) {
    if (!allowDownload) throw std::runtime_error("Error reading vraxfile");
  }
  display->message(kInfo, "Downloading firmware build %u", build);
  Download_Firmware(serial, std::to_string(build), false, false);
  // Whether the download worked is judged by this second read, which is not guarded: its exception
  // goes to the caller.
  return item.ReadVraxFile(name.c_str());
}

bool Updater::Update_Firmware(uint32 serial, uint32 build, std::string vraxPath, uint8 moduleAddress,
                              uint32 routerSerial, bool override) {
  UpdaterDisplayInterface& d = *display;
  if (serial == 0) {
    d.message(kError, "Update command must specify the specific device");
    return false;
  }
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(d, storeDir, "Update_Firmware");
  if (!store) return false;
  UpdaterStoreItem item;
  store->FindDevice(serial, &item);
  const uint64 start = qTime_GetMSTicks();

  if (vraxPath.empty() && build == 0) {
    build = _choose_build(d, item, serial, serverUrl.c_str());
    if (build == 0) {
      d.message(kError, "Could not find valid build for this device.");
      return false;
    }
  }
  VraxFile image;
  try {
    image = load_vrax("Updating", vraxPath, serial, build, false);
  } catch (const std::runtime_error&) {
    d.message(kError, "Failed to load vrax file");
    return false;
  }
  // Nothing goes to the device unless the image holds firmware, whole.
  const std::string defect = _image_defect(image);
  if (!defect.empty()) {
    d.message(kError, "Failed to load vrax file");
    _show_reason(d, defect);
    return false;
  }
  if (image.hasOffsetsBlock) {
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!image.ReplaceSerialNumber(serial)) {
      Log::log(DEBUG_Updater, "Error: Unable to modify serial number in vrax.\n");
      d.message(kError, "Unable to modify serial number in vrax file");
      return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }

  Module module(moduleAddress, static_cast<uint8>(0));
  qErr rc = _disableEther(module, d);
  if (rc == qErrNone) {
    if (routerSerial == 0) {
      rc = _connect_direct(module, serial);
      if (rc != qErrNone) d.message(kError, "Failed to connect to module [%08X]", serial);
    } else {
      // A router that lists no such module, or cannot be reached, ends the update here;
      // a failure of its network settings or of the link through it is the result.
      if (_router_module_address(*this, module, serial, moduleAddress, routerSerial) != qErrNone)
        return false;
      Module router(0, static_cast<uint8>(0));
      rc = _disableEther(router, d);
      if (rc == qErrNone) {
        if (_connect_direct(router, routerSerial) != qErrNone) {
          d.message(kError, "Failed to connect to link module [%08X]", routerSerial);
          return false;
        }
        rc = module.connectThroughLinkModule(&router);  // module keeps its use of the router's link
        if (rc != qErrNone) d.message(kError, "Failed to connect to module [%08X]", serial);
      }
    }
  }
  if (rc == qErrNone && !override) {
    const ImageCheck check = _validate_vraxfile(d, image, module, serial);
    if (!check.ok) {
      d.message(kError, "Vraxfile failed validation");
      _show_reason(d, check.reason);
      return false;
    }
  }
  bool touched = false;
  if (rc == qErrNone && Interrupt::Pending()) rc = qErrCancel;
  if (rc == qErrNone) {
    touched = true;
    rc = _transfer_loader(d, module, image);
  }
  if (rc == qErrNone) {
    // A device on its own connection may re-enumerate as its loader starts.
    rc =
        _transfer_firmware(d, module, image, routerSerial != 0, ueiBytesLoad, routerSerial == 0 ? serial : 0);
  }
  if (rc != qErrNone && Interrupt::Pending()) {
    _show_interrupted(d, "Update", touched);
    return false;
  }
  if (rc != qErrNone) {
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", rc);
    return false;
  }

  if (vraxPath.empty()) vraxPath = _vrax_name(build);
  if (!item.IsValid()) {
    // A device known only through -f gets its store entry now, so that the record of
    // the transfer lands in the store rather than in the working directory.
    try {
      item = store->AddDevice(serial);
    } catch (const std::runtime_error& e) {
      Log::log(DEBUG_Updater, "Could not record the transfer: %s\n", e.what());
    }
  }
  if (item.IsValid()) {
    item.settings.Add(KEY_LATEST_TRANSFER, vraxPath);
    item.settings.Add(KEY_LAST_TRANSFER_DATE, KeyValueStore::TimeStamp());
    item.settings.Save(nullptr);
  }
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  d.message(kInfo, "Update time: %.4f sec", static_cast<double>(qTime_GetMSTicks() - start) / 1000.0);
  return true;
}
