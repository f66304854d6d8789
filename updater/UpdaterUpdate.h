// The firmware update workflow: Updater::Update_Firmware and Updater::load_vrax
// (declared with the Updater class) and the steps below, which the recovery uses too.
#ifndef UPDATERUPDATE_H
#define UPDATERUPDATE_H

#include <string>

#include "Module.h"
#include "UpdaterDisplayInterface.h"
#include "VraxFile.h"
#include "qError.h"
#include "qTypes.h"

// Tries of one firmware block, each starting with PREPARE.
inline constexpr int kFirmwareBlockTries = 5;

// Why file may go to no device at all, for the line after "Failed to load vrax file":
// its block list did not parse whole (a block cut short or missing), or it holds no
// firmware block. Empty when neither.
std::string _image_defect(const VraxFile& file);

// Whether an image may go to one device, and if not why (for the line after
// "Vraxfile failed validation").
struct ImageCheck {
  bool ok;
  std::string reason;
};
// ok when file may go to the device on module: it holds blocks, names serial (unless
// it is patched with it), and the device reports serial and the file's model. A model
// mismatch also shows its error line.
ImageCheck _validate_vraxfile(UpdaterDisplayInterface& display, VraxFile& file,
                              Quendrix::Vexilonix::Module& module, uint32 serial);

// The loader stage: INIT, the loader blocks, LOAD. A LOAD that times out counts as
// started. Shows an error line for every failure.
qErr _transfer_loader(UpdaterDisplayInterface& display, Quendrix::Vexilonix::Module& module, VraxFile& file);

// The firmware stage: every firmware block (up to kFirmwareBlockTries each), then the
// reboot; through a router the reboot wait takes one round. With ueiBytesLoad the bulk
// UEI form and pooled packets are used when the device offers them. With a non-zero
// comebackSerial a device whose link is down, or drops before its loader first answers
// (one that re-enumerates as its loader starts), is awaited once (DeviceWait.h) as that
// serial number. Shows an error line for a block that failed (and its reason when the
// device did not come back) and for a device that did not restart (qErrTimeout). An
// interrupt ends it at the next packet with qErrCancel and no line.
qErr _transfer_firmware(UpdaterDisplayInterface& display, Quendrix::Vexilonix::Module& module, VraxFile& file,
                        bool viaRouter, bool ueiBytesLoad, uint32 comebackSerial);

// After an interrupt: hides the progress bar and shows the error line that says what
// (the word that starts it, such as "Update") was interrupted and what the device holds:
// an incomplete update, to be restored by running the same command again, when
// deviceTouched, else nothing changed.
void _show_interrupted(UpdaterDisplayInterface& display, const char* what, bool deviceTouched);

#endif
