// One entity of a device (an entity class's command byte and an index) bound to a
// Module, and its options as UEI exchanges: get, set and call for each value type,
// with or without a subindex, byte arrays over several packets, and the hooks into
// streamed values. Classes with a packet format of their own (I2C, the firmware loader)
// pass raw packets through it. Every request goes to the module's address as it is at
// the time of the request; every reply is waited for 1000 ms (4000 ms for the
// acknowledgement of a byte-array set above 1000 bytes).
//
// Results: qErrResource without a module or link (nothing sent), qErrConnection when
// the link does not run, qErrPacket for a module address of 0 or odd, qErrTimeout when
// no reply comes, and a device's refusal as the device's own code. Replies that come
// after a time-out stay queued until drainUEI removes them.
#ifndef ENTITYCLASS_H
#define ENTITYCLASS_H

#include <cstddef>

#include "Link.h"
#include "qError.h"
#include "qPacket.h"
#include "qTypes.h"
#include "qUEI.h"

namespace Quendrix::Vexilonix {

class Module;

class EntityClass {
 public:
  EntityClass();
  virtual ~EntityClass();
  EntityClass(const EntityClass&) = delete;
  EntityClass& operator=(const EntityClass&) = delete;

  // Binds the entity; module must outlive it.
  void init(Module* module, uint8 command, uint8 index);
  uint8 getIndex() const;

  // Raw packets: [command, data[0..length-1]] to the module (length at most 27), and
  // the first reply whose first *length data bytes equal match (*length 0: any),
  // its data copied to out (room for 28 bytes) and its length to *length.
  qErr sendPacket(uint8 command, uint8 length, const uint8* data);
  qErr receivePacket(const uint8* match, uint8* length, uint8* out);

  // One exchange with a record the caller prepared (value type and value; a get with
  // valueType 1 carries the subindex in the low byte of value). A get is answered from
  // the stream cache when the option is streamed (qErrStreamStale for a value read
  // before); a get reply is decoded by its length, and one without a value of 1, 2 or
  // 4 bytes gives qErrSize.
  qErr getUEI(uint8 option, uei* record);
  qErr setUEI(uint8 option, uei* record);
  qErr setUEI(uint8 option, uint8 subindex, uei* record);
  // A set without value.
  qErr callUEI(uint8 option);

  qErr setUEI8(uint8 option, uint8 value);
  qErr setUEI16(uint8 option, uint16 value);
  qErr setUEI32(uint8 option, uint32 value);
  qErr setUEI8(uint8 option, uint8 subindex, uint8 value);
  qErr setUEI16(uint8 option, uint8 subindex, uint16 value);
  qErr setUEI32(uint8 option, uint8 subindex, uint32 value);
  // A byte array, 24 bytes a packet; qErrParam for missing data with a length.
  qErr setUEIBytes(uint8 option, const uint8* data, size_t length);

  // qErrParam for a missing out. *out takes the low 8, 16 or 32 bits of the value on
  // 0 and on qErrStreamStale; otherwise it is left alone.
  qErr getUEI8(uint8 option, uint8* out);
  qErr getUEI16(uint8 option, uint16* out);
  qErr getUEI32(uint8 option, uint32* out);
  qErr getUEI8(uint8 option, uint8 subindex, uint8* out);
  qErr getUEI16(uint8 option, uint8 subindex, uint16* out);
  qErr getUEI32(uint8 option, uint8 subindex, uint32* out);

  // A byte array over several packets into buffer. qErrParam for capacity 0 or a
  // missing buffer or received. *received counts the bytes stored; a reply too long
  // for the buffer gives qErrMemory, the bytes that fitted kept. A packet out of
  // sequence is not taken (qErrTimeout when the right one does not come).
  qErr getUEIBytes(uint8 option, uint8* buffer, size_t capacity, size_t* received);
  // Reply filter of getUEIBytes (record: a uei prepared by it).
  static uint8 sUEIBytesFilter(const qPacket* packet, const void* record);
  // The trailer's sequence number (bits 0-6) and more flag (bit 7).
  static uint8 getUEIBytesSequence(const qPacket* packet);
  static uint8 getUEIBytesContinue(const qPacket* packet);
  // Turns a byte count into an element count: 0 when *count is a multiple of size;
  // 1 and *count unchanged when not; qErrParam for a missing count or size 0.
  qErr getUEIBytesCheck(size_t* count, size_t size);

  // Streaming of every option of the entity on or off.
  qErr setStreamEnabled(uint8 enable);
  // Subscribes (or unsubscribes) callback to the option's samples; it runs on the
  // link's callback thread.
  qErr registerOptionCallback(uint8 option, bool enable, Link::StreamCallback callback, void* ref);
  // The entity's cached streamed values, every option and subindex.
  qErr getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count);

  // Waits 1000 ms for a value the device sends for option without being asked; *out
  // takes it zero-extended. qErrParam for a missing out. unused is not looked at.
  qErr awaitUEI32Val(uint32 option, uint32* out, uint32 unused);
  // Removes the queued replies for option.
  qErr drainUEI(uint8 option);

 private:
  struct impl;
  impl* p;
};

}  // namespace Quendrix::Vexilonix

#endif
