/*
 * Turns each system operation into one inherited UEI request that names an option and a value
 * width. init supplies the rest of the request's target, a module and an index under command 3, so
 * it has to come before the operations. Most results pass straight through from EntityClass. The
 * exceptions are small adaptations: signed readings are converted from unsigned words, the LED
 * value is reduced to 0 or 1, and the power behavior configuration is converted between values and
 * bytes.
 */
#include "SystemClass.h"

#include <cstdint>

namespace Quendrix::Vexilonix {

namespace {

constexpr uint8 kSystemCommand = 3;

// These numbers are sent to the device, so an entry must keep its value when others are added or
// reordered. The gaps (5, 17 to 19, 39 and 44) are options this class does not use. The enum is
// unscoped so that its names convert to the uint8 option parameters without a cast.
enum Option : uint8 {
  kModule = 1,
  kRouter = 2,
  kHBInterval = 3,
  kLED = 4,
  kBootSlot = 6,
  kVersion = 7,
  kModel = 8,
  kSerialNumber = 9,
  kSave = 10,
  kReset = 11,
  kInputVoltage = 12,
  kModuleHardwareOffset = 13,
  kModuleBaseAddress = 14,
  kModuleSoftwareOffset = 15,
  kRouterAddressSetting = 16,
  kRouteToMe = 20,
  kInputCurrent = 21,
  kUptime = 22,
  kMaximumTemperature = 23,
  kLogEvents = 24,
  kUnregulatedVoltage = 25,
  kUnregulatedCurrent = 26,
  kTemperature = 27,
  kMinimumTemperature = 28,
  kInputPowerSource = 29,
  kInputPowerBehavior = 30,
  kInputPowerBehaviorConfig = 31,
  kName = 32,
  kPowerLimit = 33,
  kPowerLimitMax = 34,
  kPowerLimitState = 35,
  kResetEntityToFactoryDefaults = 36,
  kResetDeviceToFactoryDefaults = 37,
  kLinkInterface = 38,
  kHardwareVersion = 40,
  kErrors = 41,
  kLEDMaxBrightness = 42,
  kBuild = 43,
  kProtocolFeatures = 45,
};

// A signed four-byte option: the value's bits as they came.
qErr sGetSigned(EntityClass& entity, uint8 option, int32* out) {
  // The get below is handed the address of a local, so it could not notice a missing out; the
  // check has to be made here.
  if (!out) return qErrParam;
  uint32 v = 0;
  qErr e = entity.getUEI32(option, &v);
  // A stale streamed value is still a value and is stored, with the stale result passed on. After
  // any other error *out keeps what it had. For example, the word 0xFFFFFFF6 is stored as -10.
  if (e == qErrNone || e == qErrStreamStale) *out = static_cast<int32>(v);
  return e;
}

}  // namespace

SystemClass::SystemClass() = default;
SystemClass::~SystemClass() = default;

// The base name must be qualified: this two-argument init hides the three-argument one, which a
// plain call would not find.
void SystemClass::init(Module* module, uint8 index) { EntityClass::init(module, kSystemCommand, index); }

qErr SystemClass::getModule(uint8* out) { return getUEI8(kModule, out); }
qErr SystemClass::setRouter(uint8 value) { return setUEI8(kRouter, value); }
qErr SystemClass::getRouter(uint8* out) { return getUEI8(kRouter, out); }
qErr SystemClass::setHBInterval(uint8 value) { return setUEI8(kHBInterval, value); }
qErr SystemClass::getHBInterval(uint8* out) { return getUEI8(kHBInterval, out); }
qErr SystemClass::setLED(uint8 on) { return setUEI8(kLED, on ? 1 : 0); }
qErr SystemClass::getLED(uint8* out) { return getUEI8(kLED, out); }
qErr SystemClass::setBootSlot(uint8 slot) { return setUEI8(kBootSlot, slot); }
qErr SystemClass::getBootSlot(uint8* out) { return getUEI8(kBootSlot, out); }
qErr SystemClass::getVersion(uint32* out) { return getUEI32(kVersion, out); }
qErr SystemClass::getModel(uint8* out) { return getUEI8(kModel, out); }
qErr SystemClass::getSerialNumber(uint32* out) { return getUEI32(kSerialNumber, out); }
// A call carries the option and no value. reset, logEvents and the two factory default resets take
// the same form.
qErr SystemClass::save() { return callUEI(kSave); }
qErr SystemClass::reset() { return callUEI(kReset); }
qErr SystemClass::getInputVoltage(uint32* out) { return getUEI32(kInputVoltage, out); }
qErr SystemClass::getModuleHardwareOffset(uint8* out) { return getUEI8(kModuleHardwareOffset, out); }
qErr SystemClass::getModuleBaseAddress(uint8* out) { return getUEI8(kModuleBaseAddress, out); }
qErr SystemClass::setModuleSoftwareOffset(uint8 value) { return setUEI8(kModuleSoftwareOffset, value); }
qErr SystemClass::getModuleSoftwareOffset(uint8* out) { return getUEI8(kModuleSoftwareOffset, out); }
qErr SystemClass::getRouterAddressSetting(uint8* out) { return getUEI8(kRouterAddressSetting, out); }
// The value goes out unchanged; unlike setLED, this does not reduce it to 0 or 1.
qErr SystemClass::routeToMe(uint8 value) { return setUEI8(kRouteToMe, value); }
qErr SystemClass::getInputCurrent(uint32* out) { return getUEI32(kInputCurrent, out); }
qErr SystemClass::getUptime(uint32* out) { return getUEI32(kUptime, out); }
// The temperatures and the unregulated voltage and current go through sGetSigned so that readings
// below zero keep their sign. Input voltage and input current are read as unsigned words.
qErr SystemClass::getMaximumTemperature(int32* out) { return sGetSigned(*this, kMaximumTemperature, out); }
qErr SystemClass::logEvents() { return callUEI(kLogEvents); }
qErr SystemClass::getUnregulatedVoltage(int32* out) { return sGetSigned(*this, kUnregulatedVoltage, out); }
qErr SystemClass::getUnregulatedCurrent(int32* out) { return sGetSigned(*this, kUnregulatedCurrent, out); }
qErr SystemClass::getTemperature(int32* out) { return sGetSigned(*this, kTemperature, out); }
qErr SystemClass::getMinimumTemperature(int32* out) { return sGetSigned(*this, kMinimumTemperature, out); }
qErr SystemClass::getInputPowerSource(uint8* out) { return getUEI8(kInputPowerSource, out); }
qErr SystemClass::setInputPowerBehavior(uint8 value) { return setUEI8(kInputPowerBehavior, value); }
qErr SystemClass::getInputPowerBehavior(uint8* out) { return getUEI8(kInputPowerBehavior, out); }

qErr SystemClass::setInputPowerBehaviorConfig(const uint32* values, size_t count) {
  // Keeps the byte count from wrapping. With a 32-bit size_t, 0x40000001 values would come to 4
  // bytes, and one value would be sent as if it were all of them.
  if (count > SIZE_MAX / sizeof(uint32)) return qErrParam;
  return setUEIBytes(kInputPowerBehaviorConfig, reinterpret_cast<const uint8*>(values),
                     count * sizeof(uint32));
}

qErr SystemClass::getInputPowerBehaviorConfig(uint32* values, size_t capacity, size_t* count) {
  // Here a too large capacity is lowered instead of refused: a smaller limit still fits the
  // caller's buffer, and the product below can no longer wrap.
  if (capacity > SIZE_MAX / sizeof(uint32)) capacity = SIZE_MAX / sizeof(uint32);
  // count first receives a number of bytes and becomes a number of values only in the last step: a
  // 12-byte reply gives 12 and then 3.
  qErr e = getUEIBytes(kInputPowerBehaviorConfig, reinterpret_cast<uint8*>(values), capacity * sizeof(uint32),
                       count);
  // Any result other than qErrNone leaves before that conversion, so *count must not be read as
  // values after a failure.
  if (e != qErrNone) return e;
  // A reply of no whole number of values is not taken as one: *count would claim
  // values that are not there.
  return getUEIBytesCheck(count, sizeof(uint32));
}

qErr SystemClass::setName(const uint8* data, size_t length) { return setUEIBytes(kName, data, length); }

// Elements are single bytes, so received is already the final count and needs no conversion like
// the one above.
qErr SystemClass::getName(uint8* buffer, size_t capacity, size_t* received) {
  return getUEIBytes(kName, buffer, capacity, received);
}

// Of these three options only the maximum can be set through this class; the limit and its state
// can only be read.
qErr SystemClass::getPowerLimit(uint32* out) { return getUEI32(kPowerLimit, out); }
qErr SystemClass::setPowerLimitMax(uint32 value) { return setUEI32(kPowerLimitMax, value); }
qErr SystemClass::getPowerLimitMax(uint32* out) { return getUEI32(kPowerLimitMax, out); }
qErr SystemClass::getPowerLimitState(uint32* out) { return getUEI32(kPowerLimitState, out); }
// This and the device-wide reset differ only in the option number, so exchanging the two constants
// would still compile and would reset the wrong scope.
qErr SystemClass::resetEntityToFactoryDefaults() { return callUEI(kResetEntityToFactoryDefaults); }
qErr SystemClass::resetDeviceToFactoryDefaults() { return callUEI(kResetDeviceToFactoryDefaults); }
qErr SystemClass::setLinkInterface(uint8 value) { return setUEI8(kLinkInterface, value); }
qErr SystemClass::getLinkInterface(uint8* out) { return getUEI8(kLinkInterface, out); }
qErr SystemClass::getHardwareVersion(uint32* out) { return getUEI32(kHardwareVersion, out); }
qErr SystemClass::getErrors(uint32* out) { return getUEI32(kErrors, out); }
qErr SystemClass::setLEDMaxBrightness(uint8 value) { return setUEI8(kLEDMaxBrightness, value); }
qErr SystemClass::getLEDMaxBrightness(uint8* out) { return getUEI8(kLEDMaxBrightness, out); }
// Reads option 43 as an ordinary UEI get. Module::getBuild is a separate path that sends a raw
// 0x49 query and checks the reply itself.
qErr SystemClass::getBuild(uint32* out) { return getUEI32(kBuild, out); }
// Read as unsigned because bit 31 is a feature flag here; through sGetSigned it would make the
// whole word negative.
qErr SystemClass::getProtocolFeatures(uint32* out) { return getUEI32(kProtocolFeatures, out); }

}  // namespace Quendrix::Vexilonix
