#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "qDebugging.h"
#include "qMutex.h"

namespace {

constexpr uint32 kDebugBeaconLock = 0x02;
constexpr size_t kBackupRoom = 100;

// Made on first use and kept for the life of the process, like the setting it guards.
qMutex* sInterfaceLock() {
  static qMutex* lock = qMutex_Create("zBeaconInterface");
  return lock;
}

std::string& sBackupInterface() {
  static std::string backup;
  return backup;
}

void sConfigureBackup() {
  if (sBackupInterface().capacity() < kBackupRoom) sBackupInterface().reserve(kBackupRoom);
}

bool sIsValidBeaconConfig(const char* text) {
  if (text == nullptr) return false;
  if (text[0] == '\0' || std::strcmp(text, "*") == 0) return true;
  in_addr address{};
  return inet_pton(AF_INET, text, &address) == 1;
}

void sLock() {
  qErr err = qMutex_Lock(sInterfaceLock());
  if (qDebugging_On(kDebugBeaconLock)) std::printf("zBeaconInterface: lock %u\n", static_cast<unsigned>(err));
}

void sSet(const char* text) {
  zsys_set_interface(text);
  if (qDebugging_On(kDebugBeaconLock)) std::printf("zBeaconInterface: set [%s]\n", text);
}

}  // namespace

bool zBeaconInterface_setAndLock(const char* text) {
  if (!sIsValidBeaconConfig(text)) return false;
  sLock();
  sSet(text);
  return true;
}

bool zBeaconInterface_backupSetAndLock(const char* text) {
  if (!sIsValidBeaconConfig(text)) return false;
  sLock();
  sConfigureBackup();
  sBackupInterface() = zsys_interface();
  sSet(text);
  return true;
}

void zBeaconInterface_restoreAndUnlock() {
  sConfigureBackup();
  sSet(sBackupInterface().c_str());
  zBeaconInterface_unlock();
}

void zBeaconInterface_unlock() {
  qErr err = qMutex_Unlock(sInterfaceLock());
  if (qDebugging_On(kDebugBeaconLock)) std::printf("zBeaconInterface: unlock %u\n", static_cast<unsigned>(err));
}

const char* zBeaconInterface_get() { return zsys_interface(); }

const char* zBeaconInterface_getAndLock() {
  sLock();
  return zsys_interface();
}

const char* zBeaconInterface_getBackup() {
  sConfigureBackup();
  return sBackupInterface().c_str();
}

const char* zBeaconInterface_getBackupAndLock() {
  sLock();
  return zBeaconInterface_getBackup();
}
