// The recovery of a device whose firmware no longer runs, through its processor's ROM
// bootloader: Updater::Get_Fingerprint reads the chip's unique ID, Updater::Recover_Firmware
// restores firmware, Updater::Download_Firmware(Fingerprint, ...) fetches a chip's
// recovery image (declared with the Updater class). NXP LPC chips are reached over
// their serial ISP bootloader; an NXP i.MX is first given a RAM loader (the liveloader)
// through its Serial Download Protocol, over USB HID (port "USB") or a serial port, and
// is then spoken to as a device of the family on USB.
#ifndef RECOVERY_H
#define RECOVERY_H

#include "UpdaterDisplayInterface.h"
#include "qTypes.h"

// The chip kind found by the last fingerprint read.
enum chip_kind_t : uint8 {
  CHIP_IMX = 1,
  CHIP_LPC = 2,
};

// The USB serial number of the liveloader, and the pseudo serial number whose store
// and update-server entries hold the default recovery image.
inline constexpr uint32 DEFAULT_SN = 0xDEADDEAD;

// A chip's unique ID. LPC: the words of the ISP device serial number in reply order.
// i.MX: word 3 - j is the liveloader's unique-ID word j.
struct Fingerprint {
  uint32 id[4];
};

// The info line "[ %08X %08X %08X %08X ]" with the words first to last.
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);

#endif
