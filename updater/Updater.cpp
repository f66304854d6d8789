/*
 * Holds the settings for later operations; NULL texts become empty strings, and bulk UEI transfer
 * starts off.
 */
#include "Updater.h"

Updater::Updater(const char* serverUrl, const char* storeDir, UpdaterDisplayInterface& display)
    : serverUrl(serverUrl ? serverUrl : ""),
      storeDir(storeDir ? storeDir : ""),
      display(&display),
      chipKind(CHIP_IMX),
      ueiBytesLoad(false) {}

Updater::~Updater() = default;

void Updater::Set_UEIBytes_Load(bool load) { ueiBytesLoad = load; }
