// The application object. main constructs exactly one; each operation creates the
// store and Module objects it needs and drops them before it returns, so the Updater
// keeps no device state between operations.
#ifndef UPDATER_H
#define UPDATER_H

#include <string>
#include <vector>

#include "Recovery.h"
#include "UpdateServerRequest.h"
#include "UpdaterDiscovery.h"
#include "UpdaterDisplayInterface.h"
#include "qDiscovery.h"
#include "qTypes.h"

// Base URL of the update server used when -u is not given. The host lies under the
// reserved .example domain until a deployment names its own server.
inline constexpr const char UPDATER_DEFAULT_SERVER_URL[] = "https://updates.quendrix.example/cgi/u";

// Transport value of -t RECOVER: the recovery path, next to the library's link types.
inline constexpr linkType UPDATER_TRANSPORT_RECOVER = static_cast<linkType>(255);

// A build list, and whether it could be had: false after a server request or the
// store failed (the error lines have been shown).
struct BuildListing {
  BuildList builds;
  bool ok = true;
};

class VraxFile;

class Updater {
 public:
  // Copies both texts and keeps the display, which must outlive the Updater.
  Updater(const char* serverUrl, const char* storeDir, UpdaterDisplayInterface& display);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Lets the update workflow try bulk UEI transfer and pooled packets.
  void Set_UEIBytes_Load(bool load);

  // Installs a build on the device with that serial number: build 0 chooses one (the
  // server's latest when stored, else the latest download, else the latest transfer);
  // a vraxPath names the image instead; moduleAddress is the device's address behind
  // routerSerial (0: found on the router's bus; routerSerial 0: a direct connection);
  // override skips the check that the image belongs to the device. True when the device
  // took the firmware; the transfer is then recorded in the device's settings.
  bool Update_Firmware(uint32 serial, uint32 build, std::string vraxPath, uint8 moduleAddress,
                       uint32 routerSerial, bool override);
  // The image named by vraxPath, else the build's file in the device's store entry
  // (downloaded first when missing and allowDownload). verb starts the info line.
  // Throws std::runtime_error when the image cannot be read; an empty image when the
  // store cannot be made.
  VraxFile load_vrax(const char* verb, std::string vraxPath, uint32 serial, uint32 build, bool allowDownload);

  // Downloads a build (empty text: the server's latest) into the store; returns the
  // build stored, 0 on failure.
  uint32 Download_Firmware(uint32 serial, std::string build, bool override, bool noCal);
  // Builds the update server offers for a device; empty and not ok when a request
  // failed.
  BuildListing Get_BuildList(uint32 serial);
  // Builds held in the local store for a device, one per regular file of its
  // directory; empty when it has no directory, not ok when the store failed.
  BuildListing Get_BuildListLocal(uint32 serial);

  // The devices reachable over type (0: USB, then TCPIP), each connected to and queried
  // in turn; a device whose connection or queries failed carries its error.
  std::vector<DeviceInfo> Discover_Devices(linkType type);
  // The devices on the I2C bus of the router with that serial number, reached over type
  // (0: the type over which the router answers). Empty when the router is not found,
  // cannot be connected or refuses to route (the last two show an error line).
  std::vector<DeviceInfo> Discover_VXNetwork_Devices(uint32 routerSerial, linkType type);

  // Reads the unique ID of the chip in its ROM bootloader on port ("USB": an i.MX over
  // USB HID; else a serial port), trying it as an LPC at baud first, then as an i.MX,
  // which is given the liveloader (vraxPath, else the store's or the server's image for
  // serial; 0 means DEFAULT_SN) and read through it; resetAfter resets the liveloader
  // afterwards. Sets chipKind; true when an ID was read into fingerprint.
  bool Get_Fingerprint(Fingerprint& fingerprint, std::string port, uint32 serial, std::string vraxPath,
                       uint32 baud, bool resetAfter);
  // Restores firmware on the chip in its ROM bootloader on port: the image vraxPath, else
  // the recovery build the update server names for the chip's fingerprint (a non-zero
  // build wins over the server's). LPC images are descrambled with the fingerprint and
  // flashed at baud; an i.MX gets the firmware through its liveloader. override changes
  // nothing here. True when the firmware was restored.
  bool Recover_Firmware(std::string port, uint32 build, uint32 baud, uint32 serial, std::string vraxPath,
                        bool override);
  // Downloads the recovery image of the chip with that fingerprint into the store: build
  // (decimal text; empty or 0: the server's recovery build). The build stored, 0 on failure.
  uint32 Download_Firmware(Fingerprint fingerprint, std::string build, bool override);

  std::string serverUrl;
  std::string storeDir;              // already made by main
  UpdaterDisplayInterface* display;  // not owned
  chip_kind_t chipKind;              // set by Get_Fingerprint, read only after it
  bool ueiBytesLoad;
};

#endif
