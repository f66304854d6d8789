/*
 * Wraps a pthread in a heap record that qThread_Create hands out and qThread_Destroy joins, frees
 * and nulls, so destroying a thread blocks until its routine has ended.
 */
#include <pthread.h>

#include <cerrno>
#include <ctime>
#include <new>

#include "qThread.h"

struct qThread {
  pthread_t id;
};

qThread* qThread_Create(qThreadRoutine routine, void* argument) {
  if (routine == nullptr) return nullptr;
  qThread* thread = new (std::nothrow) qThread;
  if (thread == nullptr) return nullptr;
  if (pthread_create(&thread->id, nullptr, routine, argument) != 0) {
    delete thread;
    return nullptr;
  }
  return thread;
}

int qThread_Destroy(qThread** thread) {
  if (thread == nullptr || *thread == nullptr) return EINVAL;
  int result = pthread_join((*thread)->id, nullptr);
  delete *thread;
  *thread = nullptr;
  return result;
}

int qThread_Yield(void) {
  // 5000 ns is 5 microseconds; a signal can end the pause early with -1.
  struct timespec pause = {0, 5000};
  return nanosleep(&pause, nullptr);
}
