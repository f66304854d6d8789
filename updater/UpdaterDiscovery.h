// Discovery of devices for the -D command and the workflows that connect to a device:
// the record of one discovered device, the table that lists them, and the per-device
// queries (build number, version, name). The discovery operations themselves are
// Updater::Discover_Devices and Updater::Discover_VXNetwork_Devices.
#ifndef UPDATERDISCOVERY_H
#define UPDATERDISCOVERY_H

#include <string>
#include <vector>

#include "CLI_Display.h"
#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "qDiscovery.h"
#include "qError.h"
#include "qTypes.h"

// One discovered device. A default one has every number 0 (spec zero-filled) and both
// texts empty.
struct DeviceInfo {
  DeviceInfo();

  linkSpec spec;          // how to reach it
  uint16 networkAddress;  // its I2C address behind its router; 0 when reached directly
  uint32 build;           // firmware build number; 0 when it gave none
  uint8 major;            // firmware version
  uint8 minor;
  uint32 patch;
  std::string modelName;   // name of spec.model
  std::string deviceName;  // stored name; empty before firmware 2.10.4 or when unread
  qErr error;              // the failure that ended its queries; 0 when all succeeded
};

// Prints the table of devices at LEVEL_INFO: the title naming type (the command's link
// type), then "    No devices found." or the header and one row per device, each row
// in the form of the device's own link type.
void _display_device_list(CLI_Display& display, std::vector<DeviceInfo>& devices, linkType type);

// Gives module a network configuration that opens the device directly and never tries
// the other transport. Returns Module::setConfig's result; a failure shows
// "Failed to SET network configuration".
qErr _disableEther(Quendrix::Vexilonix::Module& module, UpdaterDisplayInterface& display);

// Discovery callback: ref is a std::vector<DeviceInfo>; appends the candidate and counts
// it, unless the very same record is listed already; goes on.
bool _discovered_device(const linkSpec* spec, bool* counted, void* ref);

// What _discovered_link looks for and what it found (type 0 while nothing).
struct DiscoveryContext {
  uint32 serial;
  linkType found;
};

// Discovery callback: ref is a DiscoveryContext. Counts every candidate; stops at the
// one with the serial number sought, noting its link type.
bool _discovered_link(const linkSpec* spec, bool* counted, void* ref);

// The link type over which the device with that serial number answers: USB, else
// TCPIP; 0 when neither finds it.
linkType _discover_link_type(uint32 serial);

// The firmware build number of the connected module; 0 on any failure.
uint32 _get_build_number(Quendrix::Vexilonix::Module& module);

// Reads the firmware version and the module and router addresses into info (version
// parts, spec.module, spec.router). The first failing query's result.
qErr _get_version(Quendrix::Vexilonix::Module& module, DeviceInfo& info);

// Reads the device name into info when the version in info is 2.10.4 or later (else 0
// and the name stays empty); the name query's result.
qErr _get_device_name(Quendrix::Vexilonix::Module& module, DeviceInfo& info);

#endif
