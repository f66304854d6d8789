// The packet log ring: a fixed-size byte ring of typed entries that keeps the newest
// entries and drops the oldest when full. An entry is a type byte, a length byte n and
// n data bytes, each byte at the next index modulo the size, so entries wrap around
// the end of the buffer. One byte always stays free, so a full ring never looks empty.
// The ring does no locking: its owner guards it (the link engine with its log mutex).
#ifndef QPACKETDEBUG_H
#define QPACKETDEBUG_H

#include <atomic>

#include "qError.h"
#include "qTypes.h"

// Entry types the library writes; callers may store others.
enum : int32 {
  qPacketLogSent = 1,      // a packet written to the device, in wire form
  qPacketLogReceived = 2,  // a packet received from the device, in wire form
  qPacketLogText = 3,      // text, such as the "START" mark
};

// Most data bytes one entry carries.
enum : uint32 { qPACKETLOG_MAX_DATA = 255 };

struct qPacketLog {
  std::atomic<uint8> enabled;  // 1 while the link's pipes record; read without a lock
  uint8* data;                 // the ring, size bytes, owned
  uint32 size;
  uint32 read;   // first byte of the oldest entry
  uint32 write;  // where the next entry begins; read == write: empty
};

// A new, empty ring of size bytes, not enabled; NULL when memory runs out.
qPacketLog* qPacketLog_Create(uint32 size);

// Appends one entry (the low 8 bits of type) of length data bytes, dropping the oldest
// entries until length + 2 bytes fit with one byte to spare. qErrOverrun when length + 2
// is not smaller than the ring size; qErrSize for a length above 255; qErrParam for a
// NULL ring, or NULL data with a non-zero length. On error nothing changes.
qErr qPacketLog_Put(qPacketLog* log, int32 type, uint32 length, const uint8* data);

// Takes the oldest entry. On entry *length is the capacity of data. qErrNotFound when
// the ring is empty; otherwise *type and *length receive the entry's type and length,
// and when the capacity is below the length the result is qErrOverrun, nothing is
// copied and the entry stays; else its data is copied, it leaves the ring and the
// result is 0. qErrParam for a NULL ring, type or length, or NULL data with a non-zero
// capacity (nothing changes).
qErr qPacketLog_Get(qPacketLog* log, int32* type, uint32* length, uint8* data);

// Clears enabled, frees the buffer and the record and sets *log to NULL. Always 0 (also
// for NULL or an empty pointer).
qErr qPacketLog_Destroy(qPacketLog** log);

#endif
