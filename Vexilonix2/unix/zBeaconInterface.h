// The process-wide lock around the messaging library's beacon interface setting, which
// every beacon created anywhere in the process reads. A beacon discovery brackets its
// whole run with backupSetAndLock / restoreAndUnlock; a sharing server sets its
// interface with setAndLock, creates its beacon and unlocks. The thread that took the
// lock releases it.
//
// A setting is an IPv4 address text, "" (the messaging library's default) or "*"
// (every interface); any other text is refused with false and nothing is locked.
#ifndef ZBEACONINTERFACE_H
#define ZBEACONINTERFACE_H

// Takes the lock and sets text as the beacon interface.
bool zBeaconInterface_setAndLock(const char* text);

// Takes the lock, saves the current setting and sets text.
bool zBeaconInterface_backupSetAndLock(const char* text);

// Sets the saved text back and releases the lock; nothing when the calling thread
// does not hold it.
void zBeaconInterface_restoreAndUnlock();

// Releases the lock; nothing when the calling thread does not hold it.
void zBeaconInterface_unlock();

// The current setting; the second form takes the lock first. The text stays valid until
// the setting next changes.
const char* zBeaconInterface_get();
const char* zBeaconInterface_getAndLock();

// The saved setting; the second form takes the lock first. The text stays valid until
// the next backup.
const char* zBeaconInterface_getBackup();
const char* zBeaconInterface_getBackupAndLock();

#endif
