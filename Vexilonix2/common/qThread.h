// Joinable threads of the device library.
#ifndef QTHREAD_H
#define QTHREAD_H

#include "qTypes.h"

typedef struct qThread qThread;

typedef void* (*qThreadRoutine)(void* argument);

// Starts a joinable thread running routine(argument). Returns its handle, or NULL
// when routine is NULL, memory runs out or the system refuses the thread.
qThread* qThread_Create(qThreadRoutine routine, void* argument);

// Waits for the thread to end, releases the handle and sets *thread to NULL.
// Returns 0 when the join succeeded, else the system's non-zero error number
// (EINVAL when thread or *thread is NULL).
int qThread_Destroy(qThread** thread);

// Sleeps 5 microseconds to let other threads run; returns the sleep's result
// (0 on success).
int qThread_Yield(void);

#endif
