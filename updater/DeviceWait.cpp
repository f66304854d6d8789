#include "DeviceWait.h"

#include "Interrupt.h"
#include "Log.h"
#include "Vexilonix-C.h"

using Quendrix::Vexilonix::Module;

namespace {

bool _connect(Module& module, linkType type, uint32 serial) {
  if (module.discoverAndConnect(type, serial) == qErrNone && module.isConnected()) return true;
  module.disconnect();  // a half-made connection must not block the next try
  return false;
}

}  // namespace

bool _await_device(Module& module, const DeviceWait& wait) {
  module.disconnect();
  for (int round = 0; round < kDeviceWaitRounds && !Interrupt::Pending(); ++round) {
    if (wait.renewUsbContext && (round + 1) % kDeviceWaitRenewEvery == 0) {
      Log::log(DEBUG_APP, "Failed enumeration after %d tries, refreshing libusb context.\n",
               kDeviceWaitRenewEvery);
      Vexilonix_libusb_exit();
    }
    if (_connect(module, wait.type, wait.serial)) return true;
    if (wait.alsoSerial != 0 && _connect(module, wait.type, wait.alsoSerial)) return true;
    if (!Interrupt::Sleep(kDeviceWaitPauseMs)) break;
  }
  return false;
}
