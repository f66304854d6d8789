// Packet FIFOs: thread-safe queues of packets named by 64-bit handles (never 0, never
// reused). Packets are copied in and out: a caller keeps every packet it puts and owns
// every packet it takes (free it with qPacket_Destroy). Any thread may call any
// operation on any handle at any time.
#ifndef PACKETFIFO_H
#define PACKETFIFO_H

#include "qError.h"
#include "qPacket.h"
#include "qTypes.h"

// Chooses packets: returns non-zero for the packet wanted. It runs while the FIFO is
// locked and must not call back into the same FIFO. ref is the caller's, unchanged.
typedef uint8 (*qPacketFifoFilter)(const qPacket* packet, const void* ref);

enum : uint64 { qPACKETFIFO_CAPACITY = 1000 };

// Handle of a new, empty FIFO; 0 when memory runs out.
uint64 qPacketFifo_Create();

// Remove the FIFO, drop its packets, wake every waiter (they return NULL) and set
// *handle to 0. qErrParam for a NULL pointer, qErrNotFound for an unknown handle
// (*handle unchanged), qErrUnknown when a system operation fails.
qErr qPacketFifo_Destroy(uint64* handle);

// Number of queued packets; 0 for an unknown handle.
uint64 qPacketFifo_GetLength(uint64 handle);

// Append a copy of packet. qErrParam for an unknown handle, an invalid packet or a
// failed copy; qErrResource when the queue cannot grow. A put that would leave more
// than 1000 packets empties the FIFO, its own packet included, and still returns
// qErrNone.
qErr qPacketFifo_Put(uint64 handle, const qPacket* packet);

// Wait up to timeoutMs until a packet is queued, taking none; the number queued then.
// 0 on time-out, for an unknown handle, or when the FIFO is destroyed during the wait.
uint64 qPacketFifo_AwaitQueued(uint64 handle, uint64 timeoutMs);

// Take the oldest packet without waiting; NULL when the FIFO is empty or unknown.
qPacket* qPacketFifo_Get(uint64 handle);

// Take the oldest packet, waiting up to timeoutMs for one. NULL on time-out, for an
// unknown handle, or when the FIFO is destroyed during the wait.
qPacket* qPacketFifo_Await(uint64 handle, uint64 timeoutMs);

// Take the oldest packet that filter accepts, without waiting; NULL when none does or
// filter is NULL.
qPacket* qPacketFifo_GetFirst(uint64 handle, qPacketFifoFilter filter, const void* ref);

// Take the oldest packet that filter accepts, waiting up to timeoutMs for one. Within
// one call the filter sees each packet at most once; rejected packets stay queued in
// their order. NULL on time-out, for an unknown handle or a NULL filter, or when the
// FIFO is destroyed during the wait.
qPacket* qPacketFifo_AwaitFirst(uint64 handle, qPacketFifoFilter filter, const void* ref, uint64 timeoutMs);

// Remove and free every packet that filter accepts (each is offered once), keeping the
// others in their order. Returns how many were removed; 0 for an unknown handle or a
// NULL filter.
uint64 qPacketFifo_DrainPackets(uint64 handle, qPacketFifoFilter filter, const void* ref);

#endif
