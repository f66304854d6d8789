#include "DeviceWait.h"

#include "Interrupt.h"
#include "Log.h"
#include "Vexilonix-C.h"

using Quendrix::Vexilonix::Module;

namespace {

qErr _connect(Module& module, linkType type, uint32 serial) {
  qErr rc = module.discoverAndConnect(type, serial);
  if (rc == qErrNone && module.isConnected()) return qErrNone;
  module.disconnect();  // a half-made connection must not block the next try
  return rc != qErrNone ? rc : qErrConnection;
}

}  // namespace

qErr _await_device(Module& module, const DeviceWait& wait) {
  module.disconnect();
  for (int round = 0; round < kDeviceWaitRounds && !Interrupt::Pending(); ++round) {
    if (wait.renewUsbContext && (round + 1) % kDeviceWaitRenewEvery == 0) {
      Log::log(DEBUG_APP, "Failed enumeration after %d tries, refreshing libusb context.\n",
               kDeviceWaitRenewEvery);
      Vexilonix_libusb_exit();
    }
    if (_connect(module, wait.type, wait.serial) == qErrNone) return qErrNone;
    if (wait.alsoSerial != 0 && _connect(module, wait.type, wait.alsoSerial) == qErrNone) return qErrNone;
    if (!Interrupt::Sleep(kDeviceWaitPauseMs)) break;
  }
  return Interrupt::Pending() ? qErrCancel : qErrNotFound;
}
