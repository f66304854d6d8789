/*
 * Gives the caller a new network namespace, then brings up its loopback interface, which starts
 * down, through ioctls on a short-lived socket.
 */
#include "OwnNetwork.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vxtest {

std::string EnterOwnNetworkNamespace() {
  if (unshare(CLONE_NEWNET) != 0)
    return std::string("cannot make a network namespace: ") + std::strerror(errno);
  // Opened after unshare, because a socket stays in the namespace where it was created.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("no socket for the loopback interface: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    error = std::string("cannot read the loopback flags: ") + std::strerror(errno);
  } else {
    // SIOCSIFFLAGS replaces the flags, so the ones just read are kept.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (ioctl(fd, SIOCSIFFLAGS, &request) != 0)
      error = std::string("cannot bring the loopback up: ") + std::strerror(errno);
  }
  close(fd);
  return error;
}

}  // namespace vxtest
