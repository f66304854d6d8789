// TCP socket stream: a qStream over one IPv4 TCP connection that reconnects by
// itself when the system reports the connection lost. Reads never block.
#ifndef QSTREAMSOCKET_H
#define QSTREAMSOCKET_H

#include "qStream.h"

#define qSOCKETSTREAM_CHECK 0xDEAD

// The socket stream's record (the stream's ref).
typedef struct qSocketStreamRecord qSocketStreamRecord;

// qStream_CreateSocket (qStream.h) makes the stream.

// Callbacks; ref is a qSocketStreamRecord.
// Get: qErrNone with a byte, qErrNotReady when nothing is there (also once the peer
// has closed), qErrConnection when not connected, qErrParam for an invalid record.
qErr sSocketStreamGet(uint8* byte, void* ref);
// A one-byte sSocketStreamWrite.
qErr sSocketStreamPut(const uint8* byte, void* ref);
// Sends the whole block in up to ten attempts, reconnecting when the connection was
// lost: qErrNone, the reconnect's error, qErrIO when bytes remain, qErrConnection
// when not connected, qErrParam for an invalid record.
qErr sSocketStreamWrite(const uint8* data, size_t length, void* ref);
// Closes the socket when one is open and frees the record; qErrIO for an invalid one.
qErr sSocketStreamDelete(void* ref);
// Frees a record without closing anything; qErrIO for an invalid one.
qErr sSocketStreamAcceptDelete(void* ref);
// Waits for the socket to become readable (see qStream_WaitReadable).
qErr sSocketStreamWaitReadable(void* ref, uint32 timeoutMs);

// (Re)connects the record to its stored address: qErrNone, qErrConnection when the
// peer cannot be reached, qErrIO for other failures, qErrInitialization for an
// invalid record.
qErr sSocketStreamReset(qSocketStreamRecord* record);
// Closes the record's socket and clears its connected flag; qErrParam for an
// invalid record, qErrIO when the close failed.
qErr sSocketStreamClose(qSocketStreamRecord* record);

#endif
