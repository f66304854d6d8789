/*
 * Turns result codes into static text through two parallel tables indexed by the code itself. Both
 * lookups send a code outside the tables to the qErrUnknown entry, so callers get a printable
 * string for whatever number they pass. The tables must keep the order of the qErr values.
 */
#include "qError.h"

namespace {

// One more than qErrUnknown, the highest code. Raising it without adding a text to both tables
// still compiles, but leaves a null pointer in the last slot.
const uint32 kErrorCount = 35;

const char* const ERROR_TEXT[kErrorCount] = {
    "qErrNone",           "qErrMemory",        "qErrParam",      "qErrNotFound",
    "qErrFileNameLength", "qErrBusy",          "qErrIO",         "qErrMode",
    "qErrWrite",          "qErrRead",          "qErrEOF",        "qErrNotReady",
    "qErrPermission",     "qErrRange",         "qErrSize",       "qErrOverrun",
    "qErrParse",          "qErrConfiguration", "qErrTimeout",    "qErrInitialization",
    "qErrVersion",        "qErrUnimplemented", "qErrDuplicate",  "qErrCancel",
    "qErrPacket",         "qErrConnection",    "qErrIndexRange", "qErrShortCommand",
    "qErrInvalidEntity",  "qErrInvalidOption", "qErrResource",   "qErrMedia",
    "qErrAsyncReturn",    "qErrStreamStale",   "qErrUnknown",
};

const char* const ERROR_DESCRIPTION[kErrorCount] = {
    "Success, no error",
    "Memory allocation",
    "Invalid parameter",
    "Not found",
    "File name too long",
    "Resource busy",
    "Input/Output error",
    "Invalid Mode",
    "Write error",
    "Read error",
    "End of file",
    "Not ready, no bytes available",
    "Insufficient permissions",
    "Value out of range",
    "Invalid Size",
    "Buffer/queue overrun",
    "Parse error",
    "Configuration error",
    "Timeout occurred",
    "Initialization error",
    "Invalid version",
    "Functionality unimplemented",
    "Duplicate request",
    "Cancellation occurred, or did not complete",
    "Packet byte invalid",
    "Connection error",
    "Index out of range",
    "Vexilonix command to short",
    "Invalid entity error",
    "Invalid option code",
    "Resource unavailable",
    "Media error",
    "Asynchronous return error",
    "Stream value is stale",
    "Unknown error",
};

}  // namespace

// Code 34 passes the test and code 35 fails it, yet both read slot 34. A negative value converts
// to a large unsigned one and ends there too.
const char* qError_GetErrorText(uint32 code) { return ERROR_TEXT[code < kErrorCount ? code : qErrUnknown]; }

const char* qError_GetErrorDescription(uint32 code) {
  return ERROR_DESCRIPTION[code < kErrorCount ? code : qErrUnknown];
}
