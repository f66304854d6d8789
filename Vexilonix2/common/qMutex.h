// Named, non-recursive mutexes of the device library. The mutexes check their
// owner: locking twice from one thread gives qErrDuplicate, unlocking from a thread
// that does not hold the mutex gives qErrPermission.
#ifndef QMUTEX_H
#define QMUTEX_H

#include "qError.h"

typedef struct qMutex qMutex;

// A new, unlocked mutex. name (may be NULL, giving "") is kept for diagnostics and
// has at most 255 characters. Returns NULL for a longer name, when memory runs out
// or the system refuses the mutex.
qMutex* qMutex_Create(const char* name);

// The mutex's name text (owned by the mutex); "" for a NULL mutex.
const char* qMutex_Identifier(qMutex* mutex);

// Waits for and takes the mutex. qErrParam for NULL (or EINVAL), qErrDuplicate when
// the calling thread already holds it (EDEADLK), qErrUnknown for other failures.
qErr qMutex_Lock(qMutex* mutex);

// Takes the mutex without waiting. qErrBusy when another holder has it (or the
// caller itself), qErrParam for NULL (or EINVAL), qErrUnknown for other failures.
qErr qMutex_TryLock(qMutex* mutex);

// Releases the mutex. qErrPermission when the calling thread does not hold it
// (EPERM), qErrParam for NULL (or EINVAL), qErrUnknown for other failures.
qErr qMutex_Unlock(qMutex* mutex);

// Destroys the mutex, releases the record and sets *mutex to NULL in every case.
// qErrParam when mutex or *mutex is NULL; else qErrBusy (EBUSY), qErrParam (EINVAL),
// qErrResource (EAGAIN), qErrUnknown (others) or qErrNone. Destroy a mutex only
// when no thread holds or waits on it.
qErr qMutex_Destroy(qMutex** mutex);

#endif
