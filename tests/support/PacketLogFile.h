// Reading packet log files in tests: the lines a logger wrote, and the moment a link's
// start-up traffic is over, so that what is logged next is the test's own.
#ifndef PACKETLOGFILE_H
#define PACKETLOGFILE_H

#include <string>
#include <vector>

#include "DeviceSimulator.h"

namespace vxsim {

// The "START" line: the mark is logged with its terminating zero byte.
extern const std::string kPacketLogStartLine;

// The file's lines without their CR LF; a last line without one is left out.
std::vector<std::string> packetLogLines(const std::string& path);

// How many lines equal line.
size_t countLines(const std::vector<std::string>& lines, const std::string& line);

// Waits until the simulator has the force-route request a link sends when it starts.
bool awaitForceRoute(const DeviceSimulator& sim, int timeoutMs = 3000);

}  // namespace vxsim

#endif
