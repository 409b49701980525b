// The system entity (class 3) of a module: identity, versions, power,
// temperature, name and the device-wide calls, one operation per option
// (systemOption in aProtocol.h names them).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Corvantis2/api/EntityClass.h"
#include "Corvantis2/common/aProtocol.h"

#pragma GCC visibility push(default)  // exported by libcorvantis.so

namespace Vorantix::Corvantis {

class SystemClass : public EntityClass {
 public:
  SystemClass() = default;
  ~SystemClass() override = default;

  void init(Module* module, uint8_t index);

  aErr getModule(uint8_t* value);
  aErr getRouter(uint8_t* value);
  aErr setRouter(uint8_t value);
  aErr getHBInterval(uint8_t* value);
  aErr setHBInterval(uint8_t value);
  aErr getLED(uint8_t* value);
  aErr setLED(uint8_t value);
  aErr getBootSlot(uint8_t* value);
  aErr setBootSlot(uint8_t value);
  aErr getVersion(uint32_t* value);
  aErr getModel(uint8_t* value);
  aErr getSerialNumber(uint32_t* value);
  aErr save();
  aErr reset();
  aErr getInputVoltage(uint32_t* value);
  aErr getModuleHardwareOffset(uint8_t* value);
  aErr getModuleBaseAddress(uint8_t* value);
  aErr getModuleSoftwareOffset(uint8_t* value);
  aErr setModuleSoftwareOffset(uint8_t value);
  aErr getRouterAddressSetting(uint8_t* value);
  aErr routeToMe(uint8_t value);
  aErr getInputCurrent(uint32_t* value);
  aErr getUptime(uint32_t* value);
  aErr getMaximumTemperature(int32_t* value);
  aErr logEvents();
  aErr getUnregulatedVoltage(int32_t* value);
  aErr getUnregulatedCurrent(int32_t* value);
  aErr getTemperature(int32_t* value);
  aErr getMinimumTemperature(int32_t* value);
  aErr getInputPowerSource(uint8_t* value);
  aErr getInputPowerBehavior(uint8_t* value);
  aErr setInputPowerBehavior(uint8_t value);
  aErr getPowerLimit(uint32_t* value);
  aErr getPowerLimitMax(uint32_t* value);
  aErr setPowerLimitMax(uint32_t value);
  aErr getPowerLimitState(uint32_t* value);
  aErr resetDeviceToFactoryDefaults();
  aErr getLinkInterface(uint8_t* value);
  aErr setLinkInterface(uint8_t value);
  aErr getHardwareVersion(uint32_t* value);
  aErr getErrors(uint32_t* value);
  aErr getLEDMaxBrightness(uint8_t* value);
  aErr setLEDMaxBrightness(uint8_t value);
  aErr getBuild(uint32_t* value);
  aErr getProtocolFeatures(uint32_t* value);
  // Count words as they lie in memory.
  aErr setInputPowerBehaviorConfig(const uint32_t* words, size_t count);
  // On entry *count is the buffer's capacity in words; on return the number
  // of words read.
  aErr getInputPowerBehaviorConfig(uint32_t* words, size_t* count);
  aErr setName(const uint8_t* name, size_t length);
  // *length is the buffer's capacity on entry, the name's length on return.
  aErr getName(uint8_t* buffer, size_t* length);

 private:
  aErr getSigned(uint8_t option, int32_t* value);
};

}  // namespace Vorantix::Corvantis

#pragma GCC visibility pop
