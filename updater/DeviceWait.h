// The one wait for a device of the family to appear and take a connection: a device
// that left when its loader started, the i.MX liveloader after its ROM started it, and
// the device that a recovery restores. Rounds one second apart, bounded; an interrupt
// (Interrupt.h) ends the wait at once.
#ifndef DEVICEWAIT_H
#define DEVICEWAIT_H

#include "Module.h"
#include "qTypes.h"

// Rounds of the wait, the pause after a round that found nothing, and how often the
// shared USB context is renewed (before every kDeviceWaitRenewEvery-th round) when the
// wait asks for it.
inline constexpr int kDeviceWaitRounds = 15;
inline constexpr uint32 kDeviceWaitPauseMs = 1000;
inline constexpr int kDeviceWaitRenewEvery = 3;

// What to wait for: a device on transport type with serial number serial, or, when
// alsoSerial is not 0, with alsoSerial (asked for second in each round).
struct DeviceWait {
  linkType type;
  uint32 serial;
  uint32 alsoSerial;
  bool renewUsbContext;  // a device that re-enumerates may stay unseen by an old context
};

// Disconnects module, then connects it to the awaited device with
// Module::discoverAndConnect, round after round. True once connected; false (module
// disconnected) after kDeviceWaitRounds rounds or when an interrupt arrived.
bool _await_device(Quendrix::Vexilonix::Module& module, const DeviceWait& wait);

#endif
