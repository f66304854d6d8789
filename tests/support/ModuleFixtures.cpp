/*
 * Builds matching ends for a test: a SimDevice listening on TCP or a pseudo-terminal, the linkSpec
 * that reaches it, and a Module connected through that spec.
 */
#include "ModuleFixtures.h"

#include <cstring>

#include "LinkFixtures.h"

namespace vxsim {

using Quendrix::Vexilonix::Module;
using Quendrix::Vexilonix::qEtherConfig;

const char* transportName(Transport t) { return t == Transport::Tcp ? "Tcp" : "Pty"; }

linkSpec tcpSpec(uint16_t port, uint8_t lastOctet) {
  linkSpec s{};
  s.type = TCPIP;
  s.ipAddress = loopbackAddress(lastOctet);
  s.port = port;
  return s;
}

linkSpec serialSpec(const std::string& path, uint32_t serial) {
  linkSpec s{};
  s.type = SERIAL;
  s.serialNumber = serial;
  s.baudRate = 115200;
  // The spec starts zeroed and the copy leaves out the last byte, so portName stays terminated; a
  // longer path is cut.
  strncpy(s.portName, path.c_str(), sizeof s.portName - 1);
  return s;
}

qEtherConfig plainConfig() {
  qEtherConfig c;
  c.enabled = 0;
  c.fallback = 0;
  return c;
}

// The module is built on sim, so sim must stay declared before it in SimDevice. Only the chosen
// transport's port or path is filled in, and spec() reads that one.
SimDevice::SimDevice(Transport t, DeviceSimulator::Identity identity)
    : sim(identity), module(sim, identity.address), transport(t) {
  module.declareStandardOptions(identity.serial, identity.model);
  module.enableI2C();
  if (t == Transport::Tcp)
    port = sim.listenTcp();
  else
    path = sim.openPty();
}

linkSpec SimDevice::spec() const {
  return transport == Transport::Tcp ? tcpSpec(port) : serialSpec(path, sim.identity().serial);
}

std::vector<Bytes> requestsTo(const DeviceSimulator& sim, uint8_t address, uint8_t command) {
  std::vector<Bytes> out;
  for (const auto& p : sim.received())
    if (p.address == address && !p.data.empty() && p.data[0] == command) out.push_back(p.data);
  return out;
}

// The Module is returned even when connecting fails, so a caller that cares must pass
// connectResult.
std::unique_ptr<Module> connectedModule(const linkSpec& spec, uint8_t address, qErr* connectResult) {
  auto m = std::make_unique<Module>(address, static_cast<uint8>(0));
  m->setConfig(plainConfig());
  qErr e = m->connectFromSpec(spec);
  if (connectResult) *connectResult = e;
  return m;
}

}  // namespace vxsim
