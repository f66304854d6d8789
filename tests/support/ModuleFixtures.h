// Object-API tests against the device simulator: a simulated module reached over TCP
// on a loopback address or over a pseudo-terminal, and a Module connected to it with
// the network side cleared, as the firmware tool connects.
#ifndef MODULEFIXTURES_H
#define MODULEFIXTURES_H

#include <memory>
#include <string>
#include <vector>

#include "DeviceSimulator.h"
#include "Module.h"
#include "SimSystem.h"
#include "qDiscovery.h"

namespace vxsim {

enum class Transport { Tcp, Pty };
const char* transportName(Transport t);

linkSpec tcpSpec(uint16_t port, uint8_t lastOctet = 1);
linkSpec serialSpec(const std::string& path, uint32_t serial);

// A config with the sharing server and the fallback off.
Quendrix::Vexilonix::qEtherConfig plainConfig();

// The simulated device (system entity, queries, echo, I2C bus) on one transport.
struct SimDevice {
  explicit SimDevice(Transport transport, DeviceSimulator::Identity identity = {});
  linkSpec spec() const;

  DeviceSimulator sim;
  SimModule module;
  Transport transport;
  uint16_t port = 0;
  std::string path;
};

// The data of the packets sim received for address whose command byte is command.
std::vector<Bytes> requestsTo(const DeviceSimulator& sim, uint8_t address, uint8_t command);

// A Module with a plain config; connectFromSpec's result in connectResult.
std::unique_ptr<Quendrix::Vexilonix::Module> connectedModule(const linkSpec& spec, uint8_t address = 2,
                                                             qErr* connectResult = nullptr);

}  // namespace vxsim

#endif
