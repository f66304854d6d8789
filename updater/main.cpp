// Entry point: parse, show the version, make the store directory and run the
// commands in their fixed order: -N, then -G, then the first of -D, -U, -B, -L.
#include <cstdio>
#include <string>
#include <vector>

#include "BuildNumber.h"
#include "BuildPath.h"
#include "CLI_Display.h"
#include "CommandLine.h"
#include "Interrupt.h"
#include "Log.h"
#include "Updater.h"
#include "UpdaterDownload.h"
#include "qDirectory.h"

namespace {

const size_t kHomeBufferSize = 2048;

// The store directory is the -i value or ~/.quendrix, with "updater" appended.
bool _make_store_directory(CLI_Display& display, std::string& storeDir) {
  if (storeDir.empty()) {
    char home[kHomeBufferSize] = {};
    const int result = qDirectory_GetHomeDirectory(home, sizeof home);
    if (result != 0) {
      Log::log(DEBUG_APP, "Updater: FailedqDirectory_GetHomeDirectory()==> %d\n", result);
      return false;
    }
    storeDir = BuildPath(home, ".quendrix", nullptr);
  }
  storeDir = BuildPath(storeDir.c_str(), "updater", nullptr);
  // Checked on disk too: a store that is not a directory would fail every command.
  if (qDirectory_Ensure(storeDir.c_str(), 0755) != qErrNone || !qDirectory_Exists(storeDir.c_str())) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Could not find updater directory at %s",
                    storeDir.c_str());
    return false;
  }
  return true;
}

// -N and -G return the pending status; *stop ends the run at once with status 1.
int _command_fingerprint(Updater& updater, Parameters& p, CLI_Display& display, bool* stop) {
  if (p.serialPort.empty()) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Must specify the serial port used for connecting");
    *stop = true;
    return 1;
  }
  Fingerprint fingerprint{};
  if (!updater.Get_Fingerprint(fingerprint, p.serialPort, DEFAULT_SN, p.vraxFile, p.baud, true)) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Got no response from chip");
    return 1;
  }
  _display_fingerprint(display, fingerprint);
  return 0;
}

// A download hands the build it stored on to a following -U.
int _command_download(Updater& updater, Parameters& p, CLI_Display& display, bool* stop) {
  if (p.serial == 0) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "-G must specify a specific device via -d");
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "--help for usage information");
    *stop = true;
    return 1;
  }
  display.message(UpdaterDisplayInterface::LEVEL_INFO,
                  "Retrieving firmware for device with serial number %08X", p.serial);
  if (p.build.empty()) {
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "No build specified");
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Using Latest build");
  } else {
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Retrieving firmware build %s", p.build.c_str());
  }
  const uint32 build = updater.Download_Firmware(p.serial, p.build, p.override, false);
  if (build == 0) return 1;
  p.build = std::to_string(build);
  return 0;
}

// The main commands return the run's status.
// -D lists what it found and returns 0 whatever it met.
int _command_discover(Updater& updater, Parameters& p, CLI_Display& display) {
  linkType type =
      p.transportGiven && p.transport != UPDATER_TRANSPORT_RECOVER ? p.transport : static_cast<linkType>(0);
  std::vector<DeviceInfo> devices;
  if (p.routerSerial != 0) {
    display.message(UpdaterDisplayInterface::LEVEL_INFO,
                    "Searching for Vexilonix Network devices connected to %08X", p.routerSerial);
    devices = updater.Discover_VXNetwork_Devices(p.routerSerial, type);
  } else {
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "Searching for Vexilonix devices");
    if (type == 0) type = USB;
    devices = updater.Discover_Devices(type);
  }
  _display_device_list(display, devices, type);
  return 0;
}

// -U: status 0 when the device took the firmware, or with -t RECOVER when the chip in
// its ROM bootloader was restored.
int _command_update(Updater& updater, Parameters& p, CLI_Display& display) {
  const uint32 build = _parse_build_number(p.build).value_or(0);
  updater.Set_UEIBytes_Load(p.ueiBytes);
  if (p.transport == UPDATER_TRANSPORT_RECOVER) {
    // No -d is needed: the chip's fingerprint names the device.
    if (p.serialPort.empty()) {
      display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                      "Must specify the serial port used for connecting");
      return 1;
    }
    return updater.Recover_Firmware(p.serialPort, build, p.baud, p.serial, p.vraxFile, p.override) ? 0 : 1;
  }
  if (p.serial == 0) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Must specify the specific device to be updated");
    return 1;
  }
  return updater.Update_Firmware(p.serial, build, p.vraxFile, p.moduleAddress, p.routerSerial, p.override)
             ? 0
             : 1;
}

// -B and -L: the list of the server or of the store, printed; 1 without a serial, or
// when the server or the store failed (the list printed is then empty or partial).
int _command_build_list(Updater& updater, Parameters& p, CLI_Display& display,
                        BuildListing (Updater::*list)(uint32), const char* missingSerial) {
  if (p.serial == 0) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "%s", missingSerial);
    _display_usage(false, false);
    return 1;
  }
  BuildListing listing = (updater.*list)(p.serial);
  _display_builds(display, listing.builds, p.serial);
  return listing.ok ? 0 : 1;
}

int _command_server_builds(Updater& updater, Parameters& p, CLI_Display& display) {
  return _command_build_list(updater, p, display, &Updater::Get_BuildList,
                             "Error must supply a serial number for the List Builds command");
}

int _command_local_builds(Updater& updater, Parameters& p, CLI_Display& display) {
  return _command_build_list(updater, p, display, &Updater::Get_BuildListLocal,
                             "Error must supply a serial number for the List Local Builds command");
}

// A command that failed fails the run, whatever runs after it. -G and -U stop at an
// interrupt and say so; the run then ends with 128 + the signal, and nothing after
// them runs.
int _run_commands(Updater& updater, Parameters& p, CLI_Display& display) {
  if (p.commands.IsSet(CMD_GET) || (p.commands.IsSet(CMD_UPDATE) && !p.commands.IsSet(CMD_DISCOVER)))
    Interrupt::Install();
  int pending = 0;
  bool stop = false;
  if (p.commands.IsSet(CMD_FINGERPRINT)) {
    pending |= _command_fingerprint(updater, p, display, &stop);
    if (stop) return 1;
  }
  if (p.commands.IsSet(CMD_GET)) {
    pending |= _command_download(updater, p, display, &stop);
    if (stop) return 1;
    if (pending != 0 && Interrupt::Pending()) return Interrupt::ExitStatus();
  }
  int status = 0;
  if (p.commands.IsSet(CMD_DISCOVER)) {
    status = _command_discover(updater, p, display);
  } else if (p.commands.IsSet(CMD_UPDATE)) {
    status = _command_update(updater, p, display);
  } else if (p.commands.IsSet(CMD_BUILDS)) {
    status = _command_server_builds(updater, p, display);
  } else if (p.commands.IsSet(CMD_LOCAL_BUILDS)) {
    status = _command_local_builds(updater, p, display);
  }
  if (status != 0 && Interrupt::Pending()) return Interrupt::ExitStatus();
  return status != 0 ? status : pending;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader of standard output that has gone must not stop work on a device.
  Interrupt::IgnoreBrokenPipe();
  Parameters parameters;
  CLI_Display display;
  Log::SetOutput(stderr);

  const int parsed = _get_params(display, argc, argv, &parameters);
  _display_app_version(display);
  if (parsed != 0) {
    _display_copyright(display);
    _display_usage(false, false);
    return 1;
  }
  if (parameters.help || !parameters.commands.IsSet(CMD_ANY_COMMAND)) {
    _display_copyright(display);
    _display_usage(parameters.extendedUsage, parameters.help);
    return 0;
  }
  if (!_make_store_directory(display, parameters.storeDir)) return 1;

  Updater updater(parameters.serverUrl.c_str(), parameters.storeDir.c_str(), display);
  return _run_commands(updater, parameters, display);
}
