// Discovery of the virtual module over TCP/IP inside a private network
// namespace.
#include <unistd.h>

#include "Corvantis2/api/SystemClass.h"
#include "tests/unit/api/ApiFixture.h"
#include "tests/unit/transport/NetNamespace.h"

namespace apitest {
namespace {

// Runs in the namespace's child: "" on success.
std::string DiscoverAndAsk(uint8_t model, uint32_t serial, uint32_t expectSerial) {
  // The device answers discovery only on the namespace's module address, which is the address the
  // client's discovery search reaches from inside the namespace.
  vmodule::Options options = DeviceOptions();
  options.discovery = true;
  options.discoveryInterfaces = {kNamespaceModuleAddress};
  vmodule::VirtualModule device(options);
  if (!OnDeviceSide([&] { return device.Start(); })) return "the virtual module did not start";
  Module module(0, model);
  // A nonzero serial connects to that serial number. Zero instead calls discoverAndConnect, which
  // has only the model given to the Module constructor to go on.
  const aErr connected = serial ? module.connect(TCPIP, serial) : module.discoverAndConnect(TCPIP, 0);
  if (connected != aErrNone) return "connect gave " + std::to_string(connected);
  SystemClass system;
  system.init(&module, 0);
  uint32_t found = 0;
  if (system.getSerialNumber(&found) != aErrNone || found != expectSerial) return "wrong serial number";
  // The module address is not given to the Module, so a match here means it was learned from the
  // device while connecting.
  if (module.getModuleAddress() != kAddress) return "address not learned";
  return "";
}

TEST(ModuleDiscovery, ConnectsBySerialNumberAndByModel) {
  // The first run connects by serial number with model 0. The second passes serial 0 and model 5,
  // so the device must be found by model, and it still reports kSerial.
  RUN_IN_PRIVATE_NETWORK([] { return DiscoverAndAsk(0, kSerial, kSerial); });
  RUN_IN_PRIVATE_NETWORK([] { return DiscoverAndAsk(5, 0, kSerial); });
}

TEST(ModuleDiscovery, AnAbsentSerialNumberIsNotFoundWithoutFallback) {
  RUN_IN_PRIVATE_NETWORK([]() -> std::string {
    vmodule::Options options = DeviceOptions();
    options.discovery = true;
    options.discoveryInterfaces = {kNamespaceModuleAddress};
    vmodule::VirtualModule device(options);
    if (!OnDeviceSide([&] { return device.Start(); })) return "the virtual module did not start";
    Module module(0, static_cast<uint8_t>(0));
    PendarConfig config;
    // With fallback off, the search for serial 0x77 stays on TCP/IP, and no device with that
    // serial answers there, so connect must give aErrNotFound.
    config.fallback = false;
    module.setConfig(config);
    const aErr result = module.connect(TCPIP, 0x77);
    return result == aErrNotFound ? "" : "connect gave " + std::to_string(result);
  });
}

}  // namespace
}  // namespace apitest
