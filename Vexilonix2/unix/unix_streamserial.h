// Serial-port stream over termios: raw mode, reads that return at once with
// whatever is there, writes that wait until the bytes are transmitted.
#ifndef UNIX_STREAMSERIAL_H
#define UNIX_STREAMSERIAL_H

#include "qStream.h"

#define qSERIALSTREAM_CHECK 0xBEEF

// qStream_CreateSerial (qStream.h) makes the stream.

// Callbacks; ref is the serial stream's record. Each gives qErrParam for an
// invalid record.
// One byte: qErrNone, qErrNotReady when nothing is there, qErrIO when the read fails.
qErr sSerialStreamGet(uint8* byte, void* ref);
// A one-byte sSerialStreamWrite.
qErr sSerialStreamPut(const uint8* byte, void* ref);
// One system write of the block (qErrIO unless all of it was accepted), then waits
// until it has been transmitted.
qErr sSerialStreamWrite(const uint8* data, size_t length, void* ref);
// Gives the port its previous settings back, closes it and frees the record.
qErr sSerialStreamDelete(void* ref);
// Waits for the port to become readable (see qStream_WaitReadable).
qErr sSerialStreamWaitReadable(void* ref, uint32 timeoutMs);

#endif
