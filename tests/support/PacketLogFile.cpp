/*
 * Splits a packet log at CR LF so tests can compare and count its lines, and polls the simulator
 * for the start-up request.
 */
#include "PacketLogFile.h"

#include "ScratchDir.h"

namespace vxsim {

// The explicit length 10 keeps the zero byte; the bare literal would give 9 characters.
const std::string kPacketLogStartLine("6 < START\0", 10);

std::vector<std::string> packetLogLines(const std::string& path) {
  std::string text = ScratchDir::read(path);
  std::vector<std::string> out;
  for (size_t at = 0;;) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) return out;
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
}

size_t countLines(const std::vector<std::string>& lines, const std::string& line) {
  size_t n = 0;
  for (const auto& l : lines) n += l == line;
  return n;
}

bool awaitForceRoute(const DeviceSimulator& sim, int timeoutMs) {
  return sim.waitFor(
      [](const std::vector<SimPacket>& received) {
        for (const auto& p : received)
          if (p.address == kForceRouteAddress) return true;
        return false;
      },
      timeoutMs);
}

}  // namespace vxsim
