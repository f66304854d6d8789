/*
 * Keeps a log of typed entries in a byte ring, oldest first. qPacketLog_Put writes at write and
 * makes room by moving read forward a whole entry at a time, while qPacketLog_Get copies out the
 * entry at read and then steps past it. Both advance their index modulo size, so an entry may lie
 * across the end of the buffer.
 */
#include "qPacketDebug.h"

#include <new>

namespace {

constexpr uint32 kEntryHead = 2;  // type and length bytes

// Adding size before subtracting keeps the unsigned result from going below zero once write has
// wrapped: with size 16, read 14 and write 3 it gives (3 + 16 - 14) % 16 = 5.
uint32 sUsed(const qPacketLog* log) { return (log->write + log->size - log->read) % log->size; }

// The sum is made in 64 bits because index + offset could pass the uint32 range in a very large
// ring.
uint32 sAt(const qPacketLog* log, uint32 index, uint32 offset) {
  return static_cast<uint32>((uint64{index} + offset) % log->size);
}

// Moves read past the oldest entry.
void sDropOldest(qPacketLog* log) {
  uint32 length = log->data[sAt(log, log->read, 1)];
  log->read = sAt(log, log->read, kEntryHead + length);
}

}  // namespace

qPacketLog* qPacketLog_Create(uint32 size) {
  qPacketLog* log = new (std::nothrow) qPacketLog{};
  if (log == nullptr) return nullptr;
  log->data = new (std::nothrow) uint8[size > 0 ? size : 1];
  if (log->data == nullptr) {
    delete log;
    return nullptr;
  }
  log->size = size;
  return log;
}

qErr qPacketLog_Put(qPacketLog* log, int32 type, uint32 length, const uint8* data) {
  if (log == nullptr || (data == nullptr && length != 0)) return qErrParam;
  if (length > qPACKETLOG_MAX_DATA) return qErrSize;  // the length byte could not say it
  const uint32 need = length + kEntryHead;
  // Tested before anything is dropped, so an oversized entry costs no old ones. It also ends the
  // loop below, since an emptied ring has size bytes free, which is more than need.
  if (need >= log->size) return qErrOverrun;
  while (log->size - sUsed(log) <= need) sDropOldest(log);
  log->data[log->write] = static_cast<uint8>(type);
  log->write = sAt(log, log->write, 1);
  log->data[log->write] = static_cast<uint8>(length);
  log->write = sAt(log, log->write, 1);
  for (uint32 i = 0; i < length; ++i) {
    log->data[log->write] = data[i];
    log->write = sAt(log, log->write, 1);
  }
  return qErrNone;
}

qErr qPacketLog_Get(qPacketLog* log, int32* type, uint32* length, uint8* data) {
  if (log == nullptr || type == nullptr || length == nullptr) return qErrParam;
  const uint32 capacity = *length;
  if (data == nullptr && capacity != 0) return qErrParam;
  if (log->read == log->write) return qErrNotFound;
  const uint32 n = log->data[sAt(log, log->read, 1)];
  *type = log->data[log->read];
  *length = n;
  if (capacity < n) return qErrOverrun;
  uint32 at = sAt(log, log->read, kEntryHead);
  for (uint32 i = 0; i < n; ++i) {
    data[i] = log->data[at];
    at = sAt(log, at, 1);
  }
  log->read = at;
  return qErrNone;
}

qErr qPacketLog_Destroy(qPacketLog** log) {
  if (log == nullptr || *log == nullptr) return qErrNone;
  (*log)->enabled = 0;
  delete[](*log)->data;
  delete *log;
  *log = nullptr;
  return qErrNone;
}
