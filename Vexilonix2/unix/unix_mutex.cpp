/*
 * Provides a named mutex on top of pthreads and maps the pthread status codes to qErr.
 * qMutex_Create copies the name and sets up an error-checking mutex, which lets lock and unlock
 * report misuse by the calling thread. The caller owns the result until qMutex_Destroy frees it
 * and clears the pointer.
 */
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "qMutex.h"

namespace {

// Counts the terminator, so the longest name has 255 characters.
const size_t kNameSize = 256;

}  // namespace

struct qMutex {
  pthread_mutex_t mutex;
  char name[kNameSize];
};

namespace {

// Error checking makes a relock (EDEADLK) and an unlock by a thread that does not
// hold the mutex (EPERM) come back as errors instead of silently corrupting it.
bool sInitMutex(pthread_mutex_t* mutex) {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  bool ok = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
            pthread_mutex_init(mutex, &attributes) == 0;
  // The attributes are needed only during the initialization, so they are released whether it
  // succeeded or not.
  pthread_mutexattr_destroy(&attributes);
  return ok;
}

}  // namespace

qMutex* qMutex_Create(const char* name) {
  if (name == nullptr) name = "";
  size_t length = strnlen(name, kNameSize);
  // No terminator within 256 characters: the name is refused rather than cut short.
  if (length >= kNameSize) return nullptr;
  qMutex* mutex = new (std::nothrow) qMutex;
  if (mutex == nullptr) return nullptr;
  memcpy(mutex->name, name, length);
  mutex->name[length] = '\0';
  if (!sInitMutex(&mutex->mutex)) {
    delete mutex;
    return nullptr;
  }
  return mutex;
}

// The text belongs to the mutex and must not be used after qMutex_Destroy.
const char* qMutex_Identifier(qMutex* mutex) { return mutex == nullptr ? "" : mutex->name; }

qErr qMutex_Lock(qMutex* mutex) {
  if (mutex == nullptr) return qErrParam;
  switch (pthread_mutex_lock(&mutex->mutex)) {
    case 0: return qErrNone;
    case EINVAL: return qErrParam;
    case EDEADLK: return qErrDuplicate;
    default: return qErrUnknown;
  }
}

qErr qMutex_TryLock(qMutex* mutex) {
  if (mutex == nullptr) return qErrParam;
  switch (pthread_mutex_trylock(&mutex->mutex)) {
    case 0: return qErrNone;
    // Also the answer when the calling thread itself holds the mutex, where qMutex_Lock gives
    // qErrDuplicate.
    case EBUSY: return qErrBusy;
    case EINVAL: return qErrParam;
    default: return qErrUnknown;
  }
}

qErr qMutex_Unlock(qMutex* mutex) {
  if (mutex == nullptr) return qErrParam;
  switch (pthread_mutex_unlock(&mutex->mutex)) {
    case 0: return qErrNone;
    case EINVAL: return qErrParam;
    case EPERM: return qErrPermission;
    default: return qErrUnknown;
  }
}

qErr qMutex_Destroy(qMutex** mutex) {
  if (mutex == nullptr || *mutex == nullptr) return qErrParam;
  // The status is kept because the record is gone by the time it is translated.
  int status = pthread_mutex_destroy(&(*mutex)->mutex);
  delete *mutex;
  *mutex = nullptr;
  switch (status) {
    case 0: return qErrNone;
    case EBUSY: return qErrBusy;
    case EINVAL: return qErrParam;
    case EAGAIN: return qErrResource;
    default: return qErrUnknown;
  }
}
