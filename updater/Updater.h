// The application object. main constructs exactly one; each operation creates the
// store and Module objects it needs and drops them before it returns, so the Updater
// keeps no device state between operations.
#ifndef UPDATER_H
#define UPDATER_H

#include <map>
#include <string>
#include <vector>

#include "UpdaterDisplayInterface.h"
#include "qDiscovery.h"
#include "qTypes.h"

// Base URL of the update server used when -u is not given. The host lies under the
// reserved .example domain until a deployment names its own server.
inline constexpr const char UPDATER_DEFAULT_SERVER_URL[] = "https://updates.quendrix.example/cgi/u";

// Transport value of -t RECOVER: the recovery path, next to the library's link types.
inline constexpr linkType UPDATER_TRANSPORT_RECOVER = static_cast<linkType>(255);

struct DeviceInfo;
struct Fingerprint;
class VraxFile;
enum chip_kind_t : uint8;

// Build number (decimal text) to version text ("major.minor.patch", or empty).
typedef std::map<std::string, std::string> BuildList;

class Updater {
 public:
  // Copies both texts and keeps the display, which must outlive the Updater.
  Updater(const char* serverUrl, const char* storeDir, UpdaterDisplayInterface& display);
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Lets the update workflow try bulk UEI transfer and pooled packets.
  void Set_UEIBytes_Load(bool load);

  // Devices reachable over type (0: USB, then TCP/IP), in the order they were found.
  std::vector<DeviceInfo> Discover_Devices(linkType type);
  // Devices on the I2C network of the router with that serial number.
  std::vector<DeviceInfo> Discover_VXNetwork_Devices(uint32 routerSerial, linkType type);

  // Downloads a build (empty text: the server's latest) into the store; returns the
  // build stored, 0 on failure.
  uint32 Download_Firmware(uint32 serial, std::string build, bool override, bool noCal);
  // Builds the update server offers for a device; empty on failure.
  BuildList Get_BuildList(uint32 serial);
  // Builds held in the local store for a device; empty when it has no directory.
  BuildList Get_BuildListLocal(uint32 serial);

  // Loads the VRAX file to install: vraxPath when given, else the build from the store,
  // downloading it when allowed; verb starts its info line. Throws std::runtime_error
  // when the image cannot be read.
  VraxFile load_vrax(const char* verb, std::string vraxPath, uint32 serial, uint32 build,
                     bool allowDownload);
  // Installs firmware on a device; true on success.
  bool Update_Firmware(uint32 serial, uint32 build, std::string vraxPath, uint8 moduleAddress,
                       uint32 routerSerial, bool override);

  // Reads the chip fingerprint of a device in its ROM bootloader; true on success.
  bool Get_Fingerprint(Fingerprint& fingerprint, std::string port, uint32 serial,
                       std::string vraxPath, uint32 baud, bool resetAfter);
  // Restores firmware on a device that runs none; true on success.
  bool Recover_Firmware(std::string port, uint32 build, uint32 baud, uint32 serial,
                        std::string vraxPath, bool override);
  // Downloads the recovery image of a fingerprint; returns the build stored, 0 on failure.
  uint32 Download_Firmware(Fingerprint fingerprint, std::string build, bool override);

  std::string serverUrl;
  std::string storeDir;  // already made by main
  UpdaterDisplayInterface* display;  // not owned
  chip_kind_t chipKind;  // written by Get_Fingerprint, read only after it
  bool ueiBytesLoad;
};

#endif
