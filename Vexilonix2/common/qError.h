// Result codes of the device library. The numbering is shared with the devices,
// which report their failures with the same values, so it must never change.
#ifndef QERROR_H
#define QERROR_H

#include "qTypes.h"

typedef enum : uint32 {
  qErrNone = 0,
  qErrMemory = 1,
  qErrParam = 2,
  qErrNotFound = 3,
  qErrFileNameLength = 4,
  qErrBusy = 5,
  qErrIO = 6,
  qErrMode = 7,
  qErrWrite = 8,
  qErrRead = 9,
  qErrEOF = 10,
  qErrNotReady = 11,
  qErrPermission = 12,
  qErrRange = 13,
  qErrSize = 14,
  qErrOverrun = 15,
  qErrParse = 16,
  qErrConfiguration = 17,
  qErrTimeout = 18,
  qErrInitialization = 19,
  qErrVersion = 20,
  qErrUnimplemented = 21,
  qErrDuplicate = 22,
  qErrCancel = 23,
  qErrPacket = 24,
  qErrConnection = 25,
  qErrIndexRange = 26,
  qErrShortCommand = 27,
  qErrInvalidEntity = 28,
  qErrInvalidOption = 29,
  qErrResource = 30,
  qErrMedia = 31,
  qErrAsyncReturn = 32,
  qErrStreamStale = 33,
  qErrUnknown = 34,
} qErr;

// Symbolic name of a code ("qErrNone", ...); "qErrUnknown" for any code above 34.
// The text is static and never freed.
const char* qError_GetErrorText(uint32 code);

// Description text of a code ("Success, no error", ...); "Unknown error" above 34.
const char* qError_GetErrorDescription(uint32 code);

#endif
