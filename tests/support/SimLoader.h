// The firmware loader (command 95) played on a DeviceSimulator: INIT, PREPARE, DATA,
// DATA_UEI, SUM, WRITE, LOAD and REBOOT, with a block size of its own. It keeps the
// loader blocks it was sent and the firmware it wrote, by load address, so that a test
// compares them with an image's blocks byte for byte. REBOOT drops the connection and
// brings the device back after a while, as a rebooting device does. Every step can be
// made to refuse, miscount, stay silent, answer short or vanish. It decodes requests
// with its own code, so that it checks the tool.
#ifndef SIMLOADER_H
#define SIMLOADER_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "DeviceSimulator.h"

namespace vxsim {

inline constexpr uint8_t kLoaderCommand = 95;

class SimLoader {
 public:
  enum class Step { Init, Prepare, Data, DataUei, Sum, Write, Load, Reboot };
  enum class Fault {
    Refuse,     // status 1 (PREPARE, SUM, WRITE), an error acknowledgement (DATA_UEI)
    Miscount,   // DATA: a count one short
    WrongSum,   // SUM: status 0 with another sum
    ZeroBlock,  // PREPARE: status 0, block size 0
    Short,      // the reply holds only command and option
    Silent,     // no reply
    Vanish,     // the connection drops and the device never comes back
    // LOAD: the reply goes, then the device drops its connection about 1 ms later and
    // takes connections again after the reboot absence, still running its loader (a
    // device that re-enumerates when its loader starts).
    Reenumerate,
  };
  // How the device leaves the connection when it reboots or vanishes.
  enum class Drop { Reset, Graceful };

  // Serves command 95 for the device at address on sim (its own address, or one behind
  // it when sim plays a router); sim must outlive it.
  SimLoader(DeviceSimulator& sim, uint8_t address);
  explicit SimLoader(DeviceSimulator& sim) : SimLoader(sim, sim.identity().address) {}
  ~SimLoader();
  SimLoader(const SimLoader&) = delete;
  SimLoader& operator=(const SimLoader&) = delete;

  void setBlockSize(uint16_t size);
  void setLoadBase(uint32_t base);
  // The first `after` requests of step are served, then the next `times` get fault
  // (times < 0: every one from then on). A later call for the same step replaces it.
  void fault(Step step, Fault fault, int times = -1, int after = 0);
  // REBOOT (and a re-enumeration): the device is away this long before it takes
  // connections again.
  void setRebootAbsenceMs(int ms);
  // The reply to DATA request number n (counted from 1, loader and firmware stages
  // together) and every later one wait until releaseData(), so that a test acts while the
  // tool is in the middle of a transfer. waitDataHeld tells when request n has come.
  void holdDataAt(int n);
  bool waitDataHeld(int timeoutMs) const;
  void releaseData();
  void setDrop(Drop drop);
  // What dropping and coming back mean on the transport (default: the TCP listener).
  void setTransportHooks(std::function<void()> drop, std::function<void()> comeBack);

  // What the device holds: loader images and written firmware, by load address.
  std::map<uint32_t, Bytes> loaderImages() const;
  std::map<uint32_t, Bytes> firmware() const;

  struct Counts {
    int init = 0, prepare = 0, data = 0, dataUei = 0, sum = 0, write = 0, load = 0, reboot = 0;
    int resentChunks = 0;  // DATA packets that repeated the one before
  };
  Counts counts() const;
  // True once a REBOOT made the device leave and come back (or vanish).
  bool waitRebooted(int timeoutMs) const;

 private:
  struct State;
  static void handle(const std::shared_ptr<State>& state, uint8_t address, DeviceSimulator& sim,
                     const SimPacket& p);
  std::shared_ptr<State> s_;
  DeviceSimulator& sim_;
  uint8_t address_;
};

}  // namespace vxsim

#endif
