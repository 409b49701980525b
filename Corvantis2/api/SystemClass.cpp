/*
 * Maps each system option to one typed transfer on the inherited EntityClass: 8-bit and 32-bit
 * gets and sets, calls that carry no value, and byte sequences. init binds the entity to the
 * system command and the given index, and each accessor then passes only its option to getUEI8,
 * getUEI32, setUEI8, setUEI32, callUEI or the byte helpers. Signed readings go through getSigned,
 * which fetches the raw 32-bit value and reinterprets its bits. The byte-sequence getters read the
 * caller's capacity on entry and replace it with the received count only when the transfer and its
 * unit check both succeed.
 */
#include "Corvantis2/api/SystemClass.h"

namespace Vorantix::Corvantis {

// The entity class is always cmdSYSTEM; only the index differs between instances.
void SystemClass::init(Module* module, uint8_t index) { EntityClass::init(module, cmdSYSTEM, index); }

aErr SystemClass::getSigned(uint8_t option, int32_t* value) {
  // A null pointer is refused before any transfer, so no packet is sent.
  if (!value) return aErrParam;
  uint32_t raw = 0;
  const aErr result = getUEI32(option, &raw);
  // A stale stream value is still handed out alongside aErrStreamStale; on any other error *value
  // is untouched. The cast reinterprets the bits, so a raw 0xFFFFFFF6 reads as -10.
  if (result == aErrNone || result == aErrStreamStale) *value = static_cast<int32_t>(raw);
  return result;
}

// Each accessor below forwards one option; the helper's width, 8 or 32 bits, fixes the value type,
// and a sign comes only through getSigned.
aErr SystemClass::getModule(uint8_t* value) { return getUEI8(sysModule, value); }
aErr SystemClass::getRouter(uint8_t* value) { return getUEI8(sysRouter, value); }
aErr SystemClass::setRouter(uint8_t value) { return setUEI8(sysRouter, value); }
aErr SystemClass::getHBInterval(uint8_t* value) { return getUEI8(sysHBInterval, value); }
aErr SystemClass::setHBInterval(uint8_t value) { return setUEI8(sysHBInterval, value); }
aErr SystemClass::getLED(uint8_t* value) { return getUEI8(sysLED, value); }
aErr SystemClass::setLED(uint8_t value) { return setUEI8(sysLED, value); }
aErr SystemClass::getBootSlot(uint8_t* value) { return getUEI8(sysBootSlot, value); }
aErr SystemClass::setBootSlot(uint8_t value) { return setUEI8(sysBootSlot, value); }
aErr SystemClass::getVersion(uint32_t* value) { return getUEI32(sysVersion, value); }
aErr SystemClass::getModel(uint8_t* value) { return getUEI8(sysModel, value); }
aErr SystemClass::getSerialNumber(uint32_t* value) { return getUEI32(sysSerialNumber, value); }
// save, reset, logEvents and resetDeviceToFactoryDefaults send no value, and callUEI's result is
// returned as is.
aErr SystemClass::save() { return callUEI(sysSave); }
aErr SystemClass::reset() { return callUEI(sysReset); }
aErr SystemClass::getInputVoltage(uint32_t* value) { return getUEI32(sysInputVoltage, value); }
aErr SystemClass::getModuleHardwareOffset(uint8_t* value) { return getUEI8(sysModuleHardwareOffset, value); }
aErr SystemClass::getModuleBaseAddress(uint8_t* value) { return getUEI8(sysModuleBaseAddress, value); }
aErr SystemClass::getModuleSoftwareOffset(uint8_t* value) { return getUEI8(sysModuleSoftwareOffset, value); }
aErr SystemClass::setModuleSoftwareOffset(uint8_t value) { return setUEI8(sysModuleSoftwareOffset, value); }
aErr SystemClass::getRouterAddressSetting(uint8_t* value) { return getUEI8(sysRouterAddressSetting, value); }
// routeToMe is an 8-bit set, not a call, so it needs a value.
aErr SystemClass::routeToMe(uint8_t value) { return setUEI8(sysRouteToMe, value); }
aErr SystemClass::getInputCurrent(uint32_t* value) { return getUEI32(sysInputCurrent, value); }
aErr SystemClass::getUptime(uint32_t* value) { return getUEI32(sysUptime, value); }
// One of the five signed readings, with the other two temperatures and the unregulated voltage and
// current; each goes through getSigned.
aErr SystemClass::getMaximumTemperature(int32_t* value) { return getSigned(sysMaximumTemperature, value); }
aErr SystemClass::logEvents() { return callUEI(sysLogEvents); }
aErr SystemClass::getUnregulatedVoltage(int32_t* value) { return getSigned(sysUnregulatedVoltage, value); }
aErr SystemClass::getUnregulatedCurrent(int32_t* value) { return getSigned(sysUnregulatedCurrent, value); }
aErr SystemClass::getTemperature(int32_t* value) { return getSigned(sysTemperature, value); }
aErr SystemClass::getMinimumTemperature(int32_t* value) { return getSigned(sysMinimumTemperature, value); }
aErr SystemClass::getInputPowerSource(uint8_t* value) { return getUEI8(sysInputPowerSource, value); }
aErr SystemClass::getInputPowerBehavior(uint8_t* value) { return getUEI8(sysInputPowerBehavior, value); }
aErr SystemClass::setInputPowerBehavior(uint8_t value) { return setUEI8(sysInputPowerBehavior, value); }
aErr SystemClass::getPowerLimit(uint32_t* value) { return getUEI32(sysPowerLimit, value); }
aErr SystemClass::getPowerLimitMax(uint32_t* value) { return getUEI32(sysPowerLimitMax, value); }
aErr SystemClass::setPowerLimitMax(uint32_t value) { return setUEI32(sysPowerLimitMax, value); }
aErr SystemClass::getPowerLimitState(uint32_t* value) { return getUEI32(sysPowerLimitState, value); }
aErr SystemClass::resetDeviceToFactoryDefaults() { return callUEI(sysResetDeviceToFactoryDefaults); }
aErr SystemClass::getLinkInterface(uint8_t* value) { return getUEI8(sysLinkInterface, value); }
aErr SystemClass::setLinkInterface(uint8_t value) { return setUEI8(sysLinkInterface, value); }
aErr SystemClass::getHardwareVersion(uint32_t* value) { return getUEI32(sysHardwareVersion, value); }
aErr SystemClass::getErrors(uint32_t* value) { return getUEI32(sysErrors, value); }
aErr SystemClass::getLEDMaxBrightness(uint8_t* value) { return getUEI8(sysLEDMaxBrightness, value); }
aErr SystemClass::setLEDMaxBrightness(uint8_t value) { return setUEI8(sysLEDMaxBrightness, value); }
aErr SystemClass::getBuild(uint32_t* value) { return getUEI32(sysBuild, value); }
aErr SystemClass::getProtocolFeatures(uint32_t* value) { return getUEI32(sysProtocolFeatures, value); }

aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* words, size_t count) {
  // An empty config (count 0) may pass a null pointer; the byte count is count * 4, so 3 words
  // send 12 bytes.
  if (!words && count > 0) return aErrParam;
  return setUEIBytes(sysInputPowerBehaviorConfig, reinterpret_cast<const uint8_t*>(words),
                     count * sizeof(uint32_t));
}

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* words, size_t* count) {
  if (!words || !count) return aErrParam;
  size_t received = 0;
  // The byte capacity is the caller's word capacity times 4: a *count of 8 allows 32 bytes.
  aErr result = getUEIBytes(sysInputPowerBehaviorConfig, reinterpret_cast<uint8_t*>(words),
                            *count * sizeof(uint32_t), &received);
  if (result != aErrNone) return result;
  // The received byte count is checked against the 4-byte word size; *count changes only when this
  // passes, so every error leaves it at the caller's capacity.
  result = getUEIBytesCheck(&received, sizeof(uint32_t));
  if (result == aErrNone) *count = received;
  return result;
}

aErr SystemClass::setName(const uint8_t* name, size_t length) { return setUEIBytes(sysName, name, length); }

aErr SystemClass::getName(uint8_t* buffer, size_t* length) {
  if (!buffer || !length) return aErrParam;
  size_t received = 0;
  // The capacity here is in bytes, one per unit, unlike the word-counted config.
  aErr result = getUEIBytes(sysName, buffer, *length, &received);
  if (result != aErrNone) return result;
  // A unit of one byte; as with the config, *length is replaced only on success and keeps the
  // capacity on any error.
  result = getUEIBytesCheck(&received, 1);
  if (result == aErrNone) *length = received;
  return result;
}

}  // namespace Vorantix::Corvantis
