// The tests' virtual USB bus: devices of the family (IDs, serial strings, the vendor
// interface with one bulk IN and one bulk OUT endpoint) whose bulk transfers reach device
// simulators in the test process. A program joins it by preloading the fake libusb
// (support/fake_libusb), which the environment of Environment() arranges; the built
// Updater then sees these devices on its real, dynamically linked libusb calls:
//
//   vxsim::DeviceSimulator sim({.address = 2, .serial = 0xABCD, .model = 13});
//   vxtest::UsbBus bus;
//   bus.Add(vxtest::UsbBus::FamilyDevice(0xABCD), sim);
//   ProcessResult r = bus.RunUpdater({"-D"});
//
// A device's channel is made when the program claims its interface and ends when the
// program releases it or the device is unplugged. The simulators must outlive the bus.
// Nothing here is linked into the product.
#ifndef VX_TEST_USBBUS_H
#define VX_TEST_USBBUS_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceSimulator.h"
#include "UpdaterProcess.h"

namespace vxtest {

class UsbBus {
 public:
  struct Device {
    std::string serial;     // the serial-number string
    bool hasSerial = true;  // false: the device has no serial-number string
    uint16_t vendorId = FamilyVendorId();
    uint16_t productId = 0x0013;
    uint8_t interfaceClass = 0xFF;
    uint8_t interfaceSubclass = 0x88;
    uint8_t interfaceProtocol = 0x10;
    int inMaxPacket = 512;
    int outMaxPacket = 512;
    bool busy = false;  // its interface is held by another program: claims fail
  };
  // Takes the byte channel (a socket descriptor it then owns) of a claimed device.
  using Attach = std::function<void(int channel)>;

  static uint16_t FamilyVendorId();
  // A device of the family whose serial string is the serial number as "%08X".
  static Device FamilyDevice(uint32_t serial);

  UsbBus();  // see ok() and error()
  ~UsbBus();
  UsbBus(const UsbBus&) = delete;
  UsbBus& operator=(const UsbBus&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Plugs a device in; its channel goes to the simulator (attachChannel), and unplugging
  // it drops the simulator's connection. Returns the device's id.
  int Add(const Device& device, vxsim::DeviceSimulator& simulator);
  // The same with a simulator of the caller's own; detach (if any) runs at unplugging.
  int Add(const Device& device, Attach attach, std::function<void()> detach = {});
  // Takes the device off the bus (a claimed channel ends) and puts it back on.
  void Unplug(int id);
  void Plug(int id);
  // How often the device's interface was claimed.
  int Claims(int id) const;

  // "NAME=value" settings that put a program on this bus (the preload and the bus).
  std::vector<std::string> Environment() const;
  // argv run through env(1) with Environment(); for RunProcess or NetHosts::Spawn.
  std::vector<std::string> Command(const std::vector<std::string>& argv) const;
  // RunProcess of the built Updater on this bus.
  ProcessResult RunUpdater(const std::vector<std::string>& args, StdoutKind stdoutKind = StdoutKind::Pipe,
                           int boundSeconds = 30) const;

 private:
  struct Entry {
    Device device;
    Attach attach;
    std::function<void()> detach;
    bool present = true;
    int claims = 0;
  };

  void run();
  void serve(int fd);

  std::string error_;
  std::string dir_;
  std::string path_;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  mutable std::mutex mutex_;
  std::map<int, Entry> devices_;
  int nextId_ = 1;
  std::thread thread_;
};

}  // namespace vxtest

#endif
