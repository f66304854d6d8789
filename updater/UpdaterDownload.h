// Downloads into the local store and the server's and the store's build lists: the
// Updater operations Download_Firmware, Get_BuildList and Get_BuildListLocal (declared
// with the Updater class), and the helpers below.
#ifndef UPDATERDOWNLOAD_H
#define UPDATERDOWNLOAD_H

#include <string>

#include "UpdateServerRequest.h"
#include "UpdaterDisplayInterface.h"
#include "qTypes.h"

class CLI_Display;

// The error line "Reason: %s" after a failed step's own line; nothing for an empty
// reason.
void _show_reason(UpdaterDisplayInterface& display, const std::string& reason);

// True when build is a key of the server's build list for serial; false when the list
// cannot be had.
bool _valid_build(uint32 serial, uint32 build, const char* serverUrl);

// Prints the list as a table of build and version, newest version first, or the line
// "No builds found for device [%08X]" when it is empty.
void _display_builds(CLI_Display& display, BuildList& builds, uint32 serial);

#endif
