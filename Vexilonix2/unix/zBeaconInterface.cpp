/*
 * Serialises changes to czmq's global interface setting with one mutex, and remembers in sHolder
 * which thread has it. The setting calls check the text before they lock, so a refused text leaves
 * nothing to release. The backup is a single process-wide string, written after the lock is taken
 * and put back by the restoring call.
 */
#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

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

// The thread that holds the lock: only it may change the setting under it or release it.
std::atomic<std::thread::id>& sHolder() {
  static std::atomic<std::thread::id> holder{};
  return holder;
}

bool sHeldHere() { return sHolder().load() == std::this_thread::get_id(); }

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
  if (err == qErrNone) sHolder().store(std::this_thread::get_id());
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
  // Copied before sSet, since the text zsys_interface returns is good only until the setting
  // changes.
  sBackupInterface() = zsys_interface();
  sSet(text);
  return true;
}

void zBeaconInterface_restoreAndUnlock() {
  if (!sHeldHere()) return;  // the backup belongs to the holder's discovery
  sConfigureBackup();
  // Must come before the unlock, or another thread could take the lock and have its setting
  // overwritten.
  sSet(sBackupInterface().c_str());
  zBeaconInterface_unlock();
}

void zBeaconInterface_unlock() {
  if (!sHeldHere()) return;
  // Cleared while the mutex is still held; done afterwards, it could wipe out the id the next
  // holder had just stored.
  sHolder().store(std::thread::id{});
  qErr err = qMutex_Unlock(sInterfaceLock());
  if (qDebugging_On(kDebugBeaconLock))
    std::printf("zBeaconInterface: unlock %u\n", static_cast<unsigned>(err));
}

const char* zBeaconInterface_get() { return zsys_interface(); }

const char* zBeaconInterface_getAndLock() {
  // The lock is still held on return, so the caller has to release it from the same thread.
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
