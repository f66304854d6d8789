/*
 * Finds devices in two ways and fills a DeviceInfo for each. The direct way enumerates link types
 * through a callback that collects specs, then connects to each device in turn. The other finds a
 * router, has it route to this host, and connects through it to whatever accepts a write on its
 * I2C bus. Both set a Module's network configuration before connecting and share the build and
 * version queries. The version has to be read before the name, whose query depends on it. Query
 * failures are kept in the device's record, so they do not end the search.
 */
#include "UpdaterDiscovery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "I2CClass.h"
#include "Log.h"
#include "SystemClass.h"
#include "Updater.h"
#include "qDefs.h"
#include "qPacket.h"
#include "qVersion.h"

using Quendrix::Vexilonix::I2CClass;
using Quendrix::Vexilonix::Link;
using Quendrix::Vexilonix::Module;
using Quendrix::Vexilonix::qEtherConfig;
using Quendrix::Vexilonix::SystemClass;

namespace {

// Discovery looks on the loopback interface, 127.0.0.1 in network byte order.
uint32 _loopback_interface() {
  // Copying the octets keeps 127 first in memory whatever the host's byte order; on a
  // little-endian host the returned number is 0x0100007F.
  const uint8 octets[4] = {127, 0, 0, 1};
  uint32 address = 0;
  std::memcpy(&address, octets, sizeof address);
  return address;
}

// A connection first goes to address 2 and takes over the address the device answers on.
const uint8 kDirectModuleAddress = 2;
const uint8 kAnyModel = 0;

const uint8 kQueryCommand = 0x49;
const uint8 kBuildQuery = 0xFF;
const uint8 kBuildReplyLength = 6;  // 0x49, 0xFF, four bytes big-endian

// The device name is only stored from firmware 2.10.4 on.
const uint8 kNameMajor = 2;
const uint8 kNameMinor = 10;
const uint8 kNamePatch = 4;
const size_t kDeviceNameSize = 32;

// The router's I2C bus: index 0, speed code 3, the even addresses 2 to 252.
const uint8 kRouterBus = 0;
const uint8 kRouterBusSpeed = 3;
const uint8 kFirstProbeAddress = 2;
const uint8 kLastProbeAddress = 252;

// Byte offset of a linkSpec's transport part (ipAddress, port, ...).
const size_t kSpecTransportOffset = 24;

const char* _type_name(linkType type) {
  switch (type) {
    case USB: return "USB";
    case TCPIP: return "TCPIP";
    default: return "Unknown";
  }
}

void _display_device_row(CLI_Display& display, const DeviceInfo& d) {
  const char* model = qDefs_GetModelName(d.spec.model);
  if (d.spec.type == TCPIP) {
    uint8 ip[4];
    std::memcpy(ip, &d.spec.ipAddress, sizeof ip);
    char address[24];
    std::snprintf(address, sizeof address, "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
    display.message(UpdaterDisplayInterface::LEVEL_INFO,
                    "    %08X  %02X       %02X      %-12s %3d.%d.%u (%10u)        %-17s  %s",
                    d.spec.serialNumber, d.spec.module, d.spec.router, model, d.major, d.minor, d.patch,
                    d.build, address, d.deviceName.c_str());
  } else if (d.error != qErrNone) {
    display.message(UpdaterDisplayInterface::LEVEL_INFO,
                    "    %08X  [Error (%d): Is someone else connected to this device?]", d.spec.serialNumber,
                    static_cast<int>(d.error));
  } else {
    display.message(UpdaterDisplayInterface::LEVEL_INFO,
                    "    %08X  %02X       %02X      %-12s %3d.%d.%u (%10u)         %s", d.spec.serialNumber,
                    d.spec.module, d.spec.router, model, d.major, d.minor, d.patch, d.build,
                    d.deviceName.c_str());
  }
}

// Queries one device behind the router at address; false when nothing answers there.
bool _probe_router_address(Module& router, const linkSpec& routerSpec, uint32 routerSerial,
                           UpdaterDisplayInterface& display, uint8 address, DeviceInfo* info) {
  Module probe(address, false, kAnyModel);
  _disableEther(probe, display);
  if (probe.connectThroughLinkModule(&router) != qErrNone) return false;
  SystemClass system;
  system.init(&probe, 0);
  uint32 serial = 0;
  // Something that connects but gives no serial number is not listed. Both false returns come
  // before info is written, so the caller can simply drop it; from here on the address counts as a
  // device, and later failures only mark its record.
  if (system.getSerialNumber(&serial) != qErrNone) {
    probe.disconnect();
    return false;
  }
  Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);
  // The device is reached over the router's own link, so its record takes the router's transport
  // part, from byte 24 to the end of linkSpec. The fields set by name follow the copy, so it
  // cannot overwrite them.
  std::memcpy(reinterpret_cast<uint8*>(&info->spec) + kSpecTransportOffset,
              reinterpret_cast<const uint8*>(&routerSpec) + kSpecTransportOffset,
              sizeof(linkSpec) - kSpecTransportOffset);
  info->spec.type = routerSpec.type;
  info->spec.serialNumber = serial;
  // Provisional: _get_version below replaces it with the router address the device itself reports,
  // when that query succeeds.
  info->spec.router = router.getModuleAddress();
  info->spec.routerSerialNumber = routerSerial;
  info->networkAddress = address;
  info->build = _get_build_number(probe);
  info->error = _get_version(probe, *info);
  uint8 model = 0;
  // No enumeration record supplies the model here, so the device is asked; on failure spec.model
  // stays 0 and modelName empty.
  const qErr modelResult = system.getModel(&model);
  if (modelResult != qErrNone) {
    info->error = modelResult;
  } else {
    info->spec.model = model;
    info->modelName = qDefs_GetModelName(model);
  }
  probe.disconnect();
  return true;
}

// Probes every even address of the router's bus but its own.
void _probe_router_bus(Module& router, const linkSpec& routerSpec, uint32 routerSerial,
                       UpdaterDisplayInterface& display, std::vector<DeviceInfo>& devices) {
  I2CClass bus;
  bus.init(&router, kRouterBus);
  bus.setSpeed(kRouterBusSpeed);
  const uint8 zeros[2] = {0, 0};
  for (unsigned address = kFirstProbeAddress; address <= kLastProbeAddress; address += 2) {
    if (address == router.getModuleAddress()) continue;
    Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
    // Two zero bytes serve as a presence test: an address that does not take the write is passed
    // over without a connection attempt. With the router at 2, the first address tried is 4 and
    // the last 252.
    if (bus.write(static_cast<uint8>(address), sizeof zeros, zeros) != qErrNone) continue;
    Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
    DeviceInfo info;
    if (_probe_router_address(router, routerSpec, routerSerial, display, static_cast<uint8>(address), &info))
      devices.push_back(info);
  }
}

}  // namespace

DeviceInfo::DeviceInfo() : networkAddress(0), build(0), major(0), minor(0), patch(0), error(qErrNone) {
  // Zeroing the whole spec gives defined values to fields that a later step may leave unset, such
  // as model after a failed query.
  std::memset(&spec, 0, sizeof spec);
}

void _display_device_list(CLI_Display& display, std::vector<DeviceInfo>& devices, linkType type) {
  display.message(UpdaterDisplayInterface::LEVEL_INFO, "Discovered Devices: (%s)", _type_name(type));
  if (devices.empty()) {
    display.message(UpdaterDisplayInterface::LEVEL_INFO, "    No devices found.");
    return;
  }
  if (type == USB)
    display.message(UpdaterDisplayInterface::LEVEL_INFO,
                    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
  else
    display.message(
        UpdaterDisplayInterface::LEVEL_INFO,
        "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       "
        "Device Name");
  for (const DeviceInfo& d : devices) _display_device_row(display, d);
}

// The callers here run this on a fresh Module before its first connect, so that the settings
// already hold when the link is opened.
qErr _disableEther(Module& module, UpdaterDisplayInterface& display) {
  qEtherConfig config;
  config.enabled = 0;
  config.fallback = 0;
  config.localOnly = 1;
  const qErr result = module.setConfig(config);
  if (result != qErrNone)
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Failed to SET network configuration");
  return result;
}

// The comparison covers the whole record, link type included, so a device that answers over both
// USB and TCPIP takes two entries.
bool _discovered_device(const linkSpec* spec, bool* counted, void* ref) {
  std::vector<DeviceInfo>* devices = static_cast<std::vector<DeviceInfo>*>(ref);
  // A device that answers one request again and again is listed once: every entry costs
  // a connection, so a flood of replies would keep the command busy for hours.
  for (const DeviceInfo& known : *devices)
    if (std::memcmp(&known.spec, spec, sizeof *spec) == 0) return true;
  DeviceInfo info;
  info.spec = *spec;
  devices->push_back(info);
  *counted = true;
  return true;
}

bool _discovered_link(const linkSpec* spec, bool* counted, void* ref) {
  DiscoveryContext* context = static_cast<DiscoveryContext*>(ref);
  *counted = true;
  // Returning true asks for the next candidate and false ends the enumeration, so found is written
  // only for the matching device.
  if (spec->serialNumber != context->serial) return true;
  Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serialNumber,
           static_cast<int>(spec->type));
  context->found = static_cast<linkType>(spec->type);
  return false;
}

linkType _discover_link_type(uint32 serial) {
  // found starts at 0 and only a match changes it, so TCPIP is searched just when USB gave
  // nothing; a device present on both is reported as USB.
  DiscoveryContext context{serial, static_cast<linkType>(0)};
  qDiscovery_EnumerateModules(USB, _discovered_link, &context, _loopback_interface());
  if (context.found == 0)
    qDiscovery_EnumerateModules(TCPIP, _discovered_link, &context, _loopback_interface());
  return context.found;
}

uint32 _get_build_number(Module& module) {
  Link* link = module.getLink();
  if (link == nullptr) return 0;
  const uint8 address = module.getModuleAddress();
  const uint8 request[1] = {kBuildQuery};
  if (link->sendPacket(address, kQueryCommand, sizeof request, request) != qErrNone) return 0;
  const uint8 match[2] = {kQueryCommand, kBuildQuery};
  // length goes in as the number of match bytes, 2, and comes back as the length of the reply,
  // which must be exactly 6.
  uint8 length = sizeof match;
  uint8 reply[qPACKET_MAX_DATA] = {};
  if (link->receivePacket(address, match, &length, reply) != qErrNone || length != kBuildReplyLength)
    return 0;
  // The value follows the two echoed bytes, highest byte first: 49 FF 00 00 30 39 gives 0x3039,
  // build 12345. The casts come before the shifts because a uint8 would otherwise promote to
  // signed int, which a top byte of 0x80 or more overflows.
  return static_cast<uint32>(reply[2]) << 24 | static_cast<uint32>(reply[3]) << 16 |
         static_cast<uint32>(reply[4]) << 8 | reply[5];
}

qErr _get_version(Module& module, DeviceInfo& info) {
  SystemClass system;
  system.init(&module, 0);
  uint32 version = 0;
  qErr result = system.getVersion(&version);
  if (result != qErrNone) return result;
  // The version parts are stored before the address queries, so they remain in the record when
  // getModule or getRouter fails. spec.module and spec.router each change only after their own
  // query succeeds.
  info.major = qVersion_ParseMajor(version);
  info.minor = qVersion_ParseMinor(version);
  info.patch = qVersion_ParsePatch(version);
  uint8 address = 0;
  if ((result = system.getModule(&address)) != qErrNone) return result;
  info.spec.module = address;
  if ((result = system.getRouter(&address)) != qErrNone) return result;
  info.spec.router = address;
  return qErrNone;
}

qErr _get_device_name(Module& module, DeviceInfo& info) {
  // info must already hold the version from _get_version: a default record reads as 0.0.0 and
  // would leave here as too old, with success and no name.
  if (!qVersion_IsAtLeastCompare(info.major, info.minor, static_cast<uint8>(info.patch & 0xFF), kNameMajor,
                                 kNameMinor, kNamePatch))
    return qErrNone;
  SystemClass system;
  system.init(&module, 0);
  uint8 name[kDeviceNameSize] = {};
  size_t received = 0;
  // The reported length is held to the buffer before the copy, so a received of 40 copies 32
  // bytes. That length ends the text, not a terminator, so a name filling all 32 bytes is kept
  // whole.
  const qErr result = system.getName(name, sizeof name, &received);
  if (result == qErrNone)
    info.deviceName.assign(reinterpret_cast<const char*>(name), std::min(received, sizeof name));
  return result;
}

std::vector<DeviceInfo> Updater::Discover_Devices(linkType type) {
  std::vector<DeviceInfo> devices;
  const std::vector<linkType> types =
      type != 0 ? std::vector<linkType>{type} : std::vector<linkType>{USB, TCPIP};
  // Enumeration finishes before the first connection, so the list no longer grows while the loop
  // below holds references into it.
  for (linkType t : types)
    qDiscovery_EnumerateModules(t, _discovered_device, &devices, _loopback_interface());
  for (DeviceInfo& info : devices) {
    // Taken from the enumeration record, so the name is there even when the connection fails.
    info.modelName = qDefs_GetModelName(info.spec.model);
    Module module(kDirectModuleAddress, kAnyModel);
    if (_disableEther(module, *display) != qErrNone) continue;
    info.error = module.connectFromSpec(info.spec);
    if (info.error == qErrNone) {
      info.build = _get_build_number(module);
      info.error = _get_version(module, info);
      if (info.error == qErrNone) info.error = _get_device_name(module, info);
    }
    // Also reached after a failed connection. Each device has its own Module, so no link is
    // carried over to the next one.
    module.disconnect();
  }
  return devices;
}

std::vector<DeviceInfo> Updater::Discover_VXNetwork_Devices(uint32 routerSerial, linkType type) {
  std::vector<DeviceInfo> devices;
  if (type == 0) type = _discover_link_type(routerSerial);
  linkSpec* routerSpec = qDiscovery_FindModule(type, routerSerial, _loopback_interface());
  if (routerSpec == nullptr) return devices;
  Log::log(DEBUG_Updater, "Found Link Module");
  Module router(kDirectModuleAddress, kAnyModel);
  // From here each path runs down to qLinkSpec_Destroy; an early return would leak the spec that
  // qDiscovery_FindModule handed over.
  if (_disableEther(router, *display) == qErrNone) {
    const qErr connected = router.connectFromSpec(*routerSpec);
    if (connected != qErrNone) {
      display->message(UpdaterDisplayInterface::LEVEL_ERROR, "Error %d on connectFromSpec",
                       static_cast<int>(connected));
    } else {
      SystemClass system;
      system.init(&router, 0);
      // Routing has to be on before the bus is probed, because the devices are connected through
      // the router.
      const qErr routed = system.routeToMe(1);
      if (routed != qErrNone) {
        display->message(UpdaterDisplayInterface::LEVEL_ERROR, "Error %d on route to me",
                         static_cast<int>(routed));
      } else {
        _probe_router_bus(router, *routerSpec, routerSerial, *display, devices);
        // Undone only where it was switched on, and while the router is still connected to take
        // the request.
        system.routeToMe(0);
      }
    }
    router.disconnect();
  }
  qLinkSpec_Destroy(&routerSpec);
  return devices;
}
