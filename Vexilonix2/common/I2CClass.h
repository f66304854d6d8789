// One I2C bus of a device (command 8): raw read and write transfers to a bus address,
// the bus pull-ups, and the speed code sent with each transfer. Transfers are raw
// packets to the module address, each reply waited for 1000 ms; a status byte with
// bit 7 set is the device's qErr number in its low bits. The bus address byte carries
// the read/write bit in bit 0: a read sets it, a write sends the address unchanged.
#ifndef I2CCLASS_H
#define I2CCLASS_H

#include "EntityClass.h"
#include "qError.h"
#include "qTypes.h"

namespace Quendrix::Vexilonix {

class I2CClass : public EntityClass {
 public:
  enum : uint8 { kMaxTransfer = 23 };  // bytes one read or write moves

  I2CClass();
  ~I2CClass() override;

  // Binds the bus of module with that index; the speed code goes back to 0.
  void init(Module* module, uint8 index);

  // Speed codes 0 to 3; qErrParam above, the old code kept.
  qErr setSpeed(uint8 speed);
  qErr getSpeed(uint8* out);

  // Up to 23 bytes (qErrSize above, nothing sent). read stores at most length bytes,
  // and no more than the reply holds. A reply of fewer than 5 data bytes gives
  // qErrPacket. Missing buffer or data with a length: qErrParam.
  qErr read(uint8 address, uint8 length, uint8* buffer);
  qErr write(uint8 address, uint8 length, const uint8* data);
  // Switches the bus pull-ups.
  qErr setPullup(bool on);

 private:
  qErr exchange(const uint8* request, uint8 requestLength, const uint8* match, uint8 matchLength,
                uint8* reply, uint8* replyLength);

  uint8 speed;
};

}  // namespace Quendrix::Vexilonix

#endif
