// Clock and sleeps of the device library.
#ifndef QTIME_H
#define QTIME_H

#include "qError.h"
#include "qTypes.h"

// Milliseconds of the wall clock since the Unix epoch; 0 when the clock cannot be
// read. Link time-outs are measured against it.
uint64 qTime_GetMSTicks(void);

// Sleeps ms milliseconds, in steps of at most 999,999 microseconds, resuming after
// signals. Always returns qErrNone.
qErr qTime_MSSleep(uint64 ms);

// The same operation as qTime_MSSleep.
qErr osMSSleep(uint64 ms);

#endif
