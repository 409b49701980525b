// The sharing server on a network interface: beacon answers and a serving
// address that cannot be bound. Each test runs in a child process inside
// private network namespaces (nothing reaches this machine's networks);
// this process itself never starts ZeroMQ, so every child starts afresh.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <czmq.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "Corvantis2/common/aLinkCreate.h"
#include "Corvantis2/common/aServer.h"
#include "Corvantis2/common/aServerImpl.h"
#include "Corvantis2/common/zBeaconInterface.h"
#include "Corvantis2/api/Module.h"
#include "sim/vmodule/VirtualModule.h"
#include "support/LoopbackPort.h"
#include "tests/unit/api/ApiFixture.h"
#include "tests/unit/transport/NetNamespace.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007F;
using apitest::kSerial;

uint32_t Address(const char* text) {
  in_addr address{};
  inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

// A virtual module on loopback and a device link to it, for a server to front.
struct Device {
  std::unique_ptr<vmodule::VirtualModule> module;
  aLinkRef link = 0;
  std::string Start() {
    module = std::make_unique<vmodule::VirtualModule>(apitest::DeviceOptions());
    if (!module->Start()) return "the virtual module did not start";
    link = aLink_CreateTCPIP(kSerial, kLoopback, module->TcpPort());
    return link ? "" : "no device link";
  }
  ~Device() {
    if (link) aLink_Destroy(&link);
  }
};

using Clock = std::chrono::steady_clock;

TEST(ServerNetwork, ABeaconServerPublishesItsSpecifierForAboutTwoSeconds) {
  RUN_IN_PRIVATE_NETWORK([]() -> std::string {
    Device device;
    if (std::string problem = device.Start(); !problem.empty()) return problem;
    aServer* server = aServer_Create(device.link, Address(kNamespaceHostAddress), false);
    if (!server || aServer_Start(server) != aErrNone) return "the server did not start in beacon mode";
    aServer_SetModel(server, 5);
    std::string failure;
    // A client on the module's side of the link announces itself until the
    // first answer, then listens until the answers stop.
    OnDeviceSide([&] {
      if (!zBeaconInterface_setAndLock(kNamespaceModuleAddress)) {
        failure = "no beacon interface";
        return;
      }
      zactor_t* client = zactor_new(zbeacon, nullptr);
      zsock_send(client, "si", "CONFIGURE", zBEACON_PORT);
      char* host = zstr_recv(client);
      zBeaconInterface_unlock();
      zstr_free(&host);
      zsock_send(client, "sb", "SUBSCRIBE", "", 0);
      zsock_send(client, "sbi", "PUBLISH", zBEACON_ANNOUNCEMENT, zBEACON_ANNOUNCEMENT_SIZE, kBeaconIntervalMs);
      zsock_set_rcvtimeo(client, 100);
      Clock::time_point first{}, last{};
      int answers = 0;
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      while (Clock::now() < deadline) {
        // Quiet for 2 s (20 publishing intervals) after answers came: the
        // publication is over. The test lasts the 2 s publication and this.
        if (answers && Clock::now() - last > std::chrono::seconds(2)) break;
        char* sender = zstr_recv(client);
        if (!sender) continue;
        zframe_t* content = zframe_recv(client);
        if (content && zframe_size(content) == sizeof(linkSpec)) {
          linkSpec spec{};
          std::memcpy(&spec, zframe_data(content), sizeof spec);
          if (spec.serialNumber == kSerial && spec.type == PENDAR_TCPIP &&
              spec.ipAddress == Address(kNamespaceHostAddress)) {
            if (answers++ == 0) {
              first = Clock::now();
              zstr_sendx(client, "SILENCE", nullptr);
            }
            last = Clock::now();
          }
        }
        zframe_destroy(&content);
        zstr_free(&sender);
      }
      zactor_destroy(&client);
      const double seconds = std::chrono::duration<double>(last - first).count();
      if (answers < 5) failure = "only " + std::to_string(answers) + " answers";
      else if (Clock::now() >= deadline) failure = "the answers never stopped";
      else if (seconds < 1.5 || seconds > 10) failure = "published for " + std::to_string(seconds) + " s";
    });
    aServer_Destroy(&server);
    return failure;
  });
}

TEST(ServerNetwork, AnAddressThatCannotBeBoundFailsTheStart) {
  RUN_IN_PRIVATE_NETWORK([]() -> std::string {
    // Only loopback left: the server answers by multicast and binds the
    // address it was given, which is nobody's here.
    if (std::system("ip link del vA") != 0) return "could not remove the veth pair";
    Device device;
    if (std::string problem = device.Start(); !problem.empty()) return problem;
    aServer* server = aServer_Create(device.link, Address("10.1.2.3"), false);
    if (!server) return "no server";
    const aErr started = aServer_Start(server);
    uint16_t port = 1;
    aServer_GetPort(server, &port);
    aServer_Destroy(&server);
    if (started != aErrResource) return "the start answered " + std::to_string(started);
    if (port != 0) return "a port was reported: " + std::to_string(port);
    // The device link is left as it was, ready for another server.
    aServer* local = aServer_Create(device.link, 0, true);
    const bool ok = local && aServer_Start(local) == aErrNone;
    aServer_Destroy(&local);
    return ok ? "" : "a local server did not start after the failure";
  });
}

TEST(ServerNetwork, AnotherProgramFindsASharedModuleByLocalDiscoveryAndUsesIt) {
  RUN_IN_PRIVATE_NETWORK([]() -> std::string {
    vmodule::VirtualModule device(apitest::DeviceOptions());
    if (!device.Start()) return "the virtual module did not start";
    // The holder: networking on (the default) puts its link behind a server.
    Vorantix::Corvantis::Module holder(0, static_cast<uint8_t>(0));
    if (holder.connectFromSpec(LoopbackTcpSpec(device.TcpPort(), kSerial)) != aErrNone) return "holder: no link";
    // The other program knows only the serial number.
    Vorantix::Corvantis::Module user(0, static_cast<uint8_t>(0));
    if (const aErr err = user.connect(PENDAR, kSerial); err != aErrNone)
      return "discovery and connect answered " + std::to_string(err);
    uint32_t build = 0;
    uint32_t holderBuild = 0;
    if (user.getBuild(&build) != aErrNone || holder.getBuild(&holderBuild) != aErrNone) return "no build";
    if (build != holderBuild || build == 0) return "builds differ: " + std::to_string(build);
    return "";
  });
}

}  // namespace
