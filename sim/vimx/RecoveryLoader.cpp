#include "sim/vimx/RecoveryLoader.h"

#include <atomic>
#include <memory>

namespace vimx {

std::function<void(uint32_t)> PrepareRecoveryLoader(vusb::UsbBus& bus, const RecoveryLoaderSpec& spec) {
  vusb::DeviceSpec device;
  device.serial = "DEADDEAD";
  device.product = spec.model;
  vmodule::Options options;
  vmodule::ModuleIdentity& identity = options.modules.front();
  identity.serial = kRecoverySerial;
  identity.model = spec.model;
  identity.name = "recovery loader";
  identity.chipId = spec.uid;
  options.flashOut = spec.flashOut;
  options.heartbeatMs = spec.heartbeatMs;
  // What the jump starts is the loader itself: it takes firmware at once.
  options.loaderKnobs.emplace_back("start-in-loader", 1);
  // Added now and unplugged: the bus's device table is not to change once
  // its threads run, plugging in is.
  const int id = bus.AddModule(device, std::move(options));
  bus.Unplug(id);
  auto started = std::make_shared<std::atomic<bool>>(false);
  return [&bus, id, started](uint32_t) {
    if (!started->exchange(true)) bus.Plug(id);
  };
}

}  // namespace vimx
