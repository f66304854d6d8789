// The firmware update workflow: Updater::Update_Firmware and Updater::load_vrax
// (declared with the Updater class) and the steps below, which the recovery uses too.
#ifndef UPDATERUPDATE_H
#define UPDATERUPDATE_H

#include <optional>
#include <string>

#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "VraxFile.h"
#include "qError.h"
#include "qTypes.h"

// The 15-round wait for a device that left after its loader started.
inline constexpr int kComebackRounds = 15;
inline constexpr uint32 kComebackPauseMs = 1000;
inline constexpr int kComebackRefreshEvery = 3;  // rounds between renewals of the USB context
// Tries of one firmware block, each starting with PREPARE.
inline constexpr int kFirmwareBlockTries = 5;

// The unsigned decimal build number text starts with (-b, the update server's latest);
// none when it starts with no digit or the number does not fit in 32 bits, which would
// otherwise name another build.
std::optional<uint32> _parse_build_number(const std::string& text);

// True when file may go to the device on module: it holds blocks, names serial (unless
// it is patched with it), and the device reports serial and the file's model.
bool _validate_vraxfile(UpdaterDisplayInterface& display, VraxFile& file, Quendrix::Vexilonix::Module& module,
                        uint32 serial);

// The loader stage: INIT, the loader blocks, LOAD. A LOAD that times out counts as
// started. Shows an error line for every failure.
qErr _transfer_loader(UpdaterDisplayInterface& display, Quendrix::Vexilonix::Module& module, VraxFile& file);

// The firmware stage: every firmware block (up to kFirmwareBlockTries each), then the
// reboot; through a router the reboot wait takes one round. With ueiBytesLoad the bulk
// UEI form and pooled packets are used when the device offers them. Shows an error line
// for a block that failed.
qErr _transfer_firmware(UpdaterDisplayInterface& display, Quendrix::Vexilonix::Module& module, VraxFile& file,
                        bool viaRouter, bool ueiBytesLoad);

#endif
