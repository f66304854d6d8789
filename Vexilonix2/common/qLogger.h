// The logger: a thread that calls one callback over and over with an open file and a
// number (a link id), until it is told to stop. The file is opened for appending and
// unbuffered, so every line the callback writes reaches it at once, and each start
// appends to what the earlier ones wrote. The callback paces itself: it must wait a
// little when it has nothing to do, or the thread spins.
#ifndef QLOGGER_H
#define QLOGGER_H

#include "qError.h"
#include "qTypes.h"

typedef struct qLogger qLogger;

// file is the logger's qFile*; id the number it was made with.
typedef void (*qLoggerCallback)(void* file, uint32 id);

// A logger that is not running, with path opened for appending (created when missing)
// and unbuffered. NULL for a NULL callback, when memory runs out or the file cannot be
// opened.
qLogger* qLogger_Create(uint32 id, qLoggerCallback callback, const char* path);

// Starts the logger thread. 0, also when it already runs; qErrParam for a NULL or
// invalid logger; qErrResource when the thread cannot be made (it stays stopped).
qErr qLogger_Enable(qLogger* logger);

// Stops the logger thread and waits for it: it ends after the callback call under way.
// 0 when stopped, when it was not running, and when called from the callback itself
// (then nothing happens); qErrParam for a NULL or invalid logger; qErrUnknown when the
// wait fails.
qErr qLogger_Disable(qLogger* logger);

// Stops the thread if it runs, closes the file, frees the logger and sets *logger to
// NULL. 0, also for NULL or an invalid logger (nothing happens then); when the stop
// fails, its error, with the file closed and the logger kept; qErrBusy, nothing done,
// when called from the callback itself.
qErr qLogger_Destroy(qLogger** logger);

#endif
