// Serial-port stream over termios: raw mode, reads that return at once with
// whatever is there, writes that wait until the bytes are transmitted.
#ifndef UNIX_STREAMSERIAL_H
#define UNIX_STREAMSERIAL_H

#include "qStream.h"

#define qSERIALSTREAM_CHECK 0xBEEF

// Opens port and configures it: speed from baudIndex (0 2400, 1 4800, 2 9600,
// 3 19200, 4 38400, 5 57600, 6 115200, 7 230400, any other index speed 0), even
// parity when parity is non-zero, 7 data bits when sevenBits is 1 (else 8), two
// stop bits when twoStopBits is 1 (else one). Gives a stream with get, put, write
// and delete callbacks. qErrResource when sevenBits or twoStopBits is above 1, port
// or stream is NULL, or memory runs out; qErrNotFound for a missing port;
// qErrPermission when access is denied; qErrIO for any other failure to open or
// configure. On failure the port is closed again and *stream stays NULL.
qErr qStream_CreateSerial(const char* port, uint32 baudIndex, uint8 parity, uint32 sevenBits,
                          uint32 twoStopBits, qStream** stream);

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
