// The system entity of a device (command 3): one operation per system option, each a
// single UEI get, set or call of a fixed value type (EntityClass). Getters return what
// the get returns and fill their output on success or with a stale streamed value;
// setters and calls return the acknowledgement's result.
#ifndef SYSTEMCLASS_H
#define SYSTEMCLASS_H

#include <cstddef>

#include "EntityClass.h"
#include "qError.h"
#include "qTypes.h"

namespace Quendrix::Vexilonix {

class SystemClass : public EntityClass {
 public:
  SystemClass();
  ~SystemClass() override;

  // Binds the system entity of module; the firmware tool uses index 0.
  void init(Module* module, uint8 index);

  qErr getModule(uint8* out);   // option 1
  qErr setRouter(uint8 value);  // 2
  qErr getRouter(uint8* out);
  qErr setHBInterval(uint8 value);  // 3
  qErr getHBInterval(uint8* out);
  qErr setLED(uint8 on);  // 4: sends 1 for any non-zero value
  qErr getLED(uint8* out);
  qErr setBootSlot(uint8 slot);  // 6
  qErr getBootSlot(uint8* out);
  qErr getVersion(uint32* out);               // 7: a version word
  qErr getModel(uint8* out);                  // 8
  qErr getSerialNumber(uint32* out);          // 9
  qErr save();                                // 10
  qErr reset();                               // 11
  qErr getInputVoltage(uint32* out);          // 12
  qErr getModuleHardwareOffset(uint8* out);   // 13
  qErr getModuleBaseAddress(uint8* out);      // 14
  qErr setModuleSoftwareOffset(uint8 value);  // 15
  qErr getModuleSoftwareOffset(uint8* out);
  qErr getRouterAddressSetting(uint8* out);  // 16
  qErr routeToMe(uint8 value);               // 20
  qErr getInputCurrent(uint32* out);         // 21
  qErr getUptime(uint32* out);               // 22
  qErr getMaximumTemperature(int32* out);    // 23
  qErr logEvents();                          // 24
  qErr getUnregulatedVoltage(int32* out);    // 25
  qErr getUnregulatedCurrent(int32* out);    // 26
  qErr getTemperature(int32* out);           // 27
  qErr getMinimumTemperature(int32* out);    // 28
  qErr getInputPowerSource(uint8* out);      // 29
  qErr setInputPowerBehavior(uint8 value);   // 30
  qErr getInputPowerBehavior(uint8* out);
  // 31: count values as they lie in memory (no byte-order conversion). The get stores
  // at most capacity values and turns *count into values on success; a reply of no
  // whole number of values gives qErrMemory with *count left in bytes.
  qErr setInputPowerBehaviorConfig(const uint32* values, size_t count);
  qErr getInputPowerBehaviorConfig(uint32* values, size_t capacity, size_t* count);
  // 32: the name bytes as they are, no terminator added or expected.
  qErr setName(const uint8* data, size_t length);
  qErr getName(uint8* buffer, size_t capacity, size_t* received);
  qErr getPowerLimit(uint32* out);      // 33
  qErr setPowerLimitMax(uint32 value);  // 34
  qErr getPowerLimitMax(uint32* out);
  qErr getPowerLimitState(uint32* out);  // 35
  qErr resetEntityToFactoryDefaults();   // 36
  qErr resetDeviceToFactoryDefaults();   // 37
  qErr setLinkInterface(uint8 value);    // 38
  qErr getLinkInterface(uint8* out);
  qErr getHardwareVersion(uint32* out);   // 40
  qErr getErrors(uint32* out);            // 41
  qErr setLEDMaxBrightness(uint8 value);  // 42
  qErr getLEDMaxBrightness(uint8* out);
  qErr getBuild(uint32* out);  // 43
  // 45: feature bits; bit 31 tells that the device takes pooled packets.
  qErr getProtocolFeatures(uint32* out);
};

}  // namespace Quendrix::Vexilonix

#endif
