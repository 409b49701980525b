// Discovery answers of the link server.
//
// Local-only servers: a multicast worker holds the first free request port
// 9850 + k on 224.0.0.7 (loopback) and answers every 4-byte probe with the
// server's 128-byte specifier on 9950 + k. Others: a czmq UDP beacon on the
// serving interface hears clients' announcements, and the broker publishes
// the specifier as this beacon for about 2 s.
#include <arpa/inet.h>

#include <cstring>

#include "Corvantis2/common/aDiscovery.h"
#include "Corvantis2/common/aMulticast.h"
#include "Corvantis2/common/aServerImpl.h"
#include "Corvantis2/common/zBeaconInterface.h"
#include "Corvantis2/common/zSysInterrupt.h"
#include "Corvantis2/unix/aThreadName.h"
#include "Corvantis2/unix/aTime.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007F;
constexpr int kMaxInterfaces = 50;
constexpr int kPortRounds = 50;

uint32_t sGroup() {
  in_addr group{};
  inet_pton(AF_INET, aMULTICAST_GROUP, &group);
  return group.s_addr;
}

// The receiver on the first free request port and its answering sender.
bool sOpenMulticast(aServer* server, aMulticast** receiver, aMulticast** sender) {
  const uint32_t group = sGroup();
  for (int round = 0; round < kPortRounds; ++round) {
    for (int k = 0; k < aMULTICAST_PORTS && !*receiver; ++k) {
      *receiver = aMulticast_Create(kLoopback, group, static_cast<uint16_t>(aMULTICAST_REQUEST_PORT + k), false);
      if (*receiver) server->multicastPort = static_cast<uint16_t>(aMULTICAST_REQUEST_PORT + k);
    }
    if (!*receiver) return false;
    *sender = aMulticast_Create(kLoopback, group, static_cast<uint16_t>(server->multicastPort + 100), true);
    if (*sender) return true;
    aMulticast_Destroy(receiver);
  }
  return false;
}

void sMulticastWorker(zsock_t* pipe, void* argument) {
  auto* server = static_cast<aServer*>(argument);
  aThread_NameSelf("aServerMcast");
  aMulticast* receiver = nullptr;
  aMulticast* sender = nullptr;
  const bool open = sOpenMulticast(server, &receiver, &sender);
  zsock_signal(pipe, open ? 0 : 1);
  while (open && !server->stopping) {
    uint8_t probe[4] = {};
    // Waits up to 1 s; the stop sends a datagram to wake it.
    const int received = aMulticast_Receive(receiver, probe, sizeof probe);
    zSysInterruptHandler_process();
    if (server->stopping) break;
    if (received == 4 && std::memcmp(probe, aMULTICAST_PROBE, sizeof probe) == 0 && server->model != 0) {
      uint8_t spec[sizeof(linkSpec)];
      sServerNetworkSpec(server, spec);
      if (aMulticast_Send(sender, spec, sizeof spec) == sizeof spec) server->discoveryAnswers.fetch_add(1);
    }
  }
  aMulticast_Destroy(&sender);
  aMulticast_Destroy(&receiver);
  // Waits for the stop message before the last signal, so the handshake
  // finds this thread done.
  if (open) {
    zmsg_t* stop = zmsg_recv(pipe);
    zmsg_destroy(&stop);
  }
  zsock_signal(pipe, 0);
}

bool sStartBeacon(aServer* server, uint32_t address) {
  char text[INET_ADDRSTRLEN + 1] = {};
  if (aDiscovery_ConvertIPv4Interface(address, text, sizeof text) <= 0) return false;
  if (!zBeaconInterface_setAndLock(text)) return false;
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  char* host = nullptr;
  if (beacon) {
    zsock_send(beacon, "si", "CONFIGURE", zBEACON_PORT);
    host = zstr_recv(beacon);
  }
  zBeaconInterface_unlock();
  in_addr hostAddress{};
  const bool configured = host && *host && inet_pton(AF_INET, host, &hostAddress) == 1;
  zstr_free(&host);
  if (!configured) {
    zactor_destroy(&beacon);
    return false;
  }
  zsock_send(beacon, "sb", "SUBSCRIBE", zBEACON_ANNOUNCEMENT, zBEACON_ANNOUNCEMENT_SIZE);
  zsock_set_rcvtimeo(beacon, kBeaconIntervalMs);
  server->hostAddress = hostAddress.s_addr;
  server->interfaceAddress = address;
  server->discovery = beacon;
  server->beaconMode = true;
  return true;
}

}  // namespace

bool sServerStartDiscovery(aServer* server) {
  uint32_t interfaces[kMaxInterfaces] = {};
  const int count = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
  if (!server->localOnly && count > 0) {
    uint32_t address = server->interfaceAddress;
    if (address == 0 || address == kLoopback) address = interfaces[0];
    return sStartBeacon(server, address);
  }
  server->hostAddress = kLoopback;
  server->beaconMode = false;
  server->discovery = zactor_new(sMulticastWorker, server);
  return server->discovery != nullptr;
}

void sServerOnBeacon(aServer* server) {
  char* sender = zstr_recv(server->discovery);
  zframe_t* content = sender ? zframe_recv(server->discovery) : nullptr;
  const bool announcement = content && zframe_size(content) >= zBEACON_ANNOUNCEMENT_SIZE &&
                            std::memcmp(zframe_data(content), zBEACON_ANNOUNCEMENT, zBEACON_ANNOUNCEMENT_SIZE) == 0;
  zstr_free(&sender);
  zframe_destroy(&content);
  if (!announcement || server->model == 0 || server->publishing) return;
  uint8_t spec[sizeof(linkSpec)];
  sServerNetworkSpec(server, spec);
  zsock_send(server->discovery, "sbi", "PUBLISH", spec, sizeof spec, kBeaconIntervalMs);
  server->publishStart = aTime_GetMSTicks();
  server->publishing = true;
  server->discoveryAnswers.fetch_add(1);
}

void sServerCheckPublishing(aServer* server) {
  if (!server->publishing || aTime_GetMSTicks() - server->publishStart <= kPublishMs) return;
  zstr_sendx(server->discovery, "SILENCE", nullptr);
  server->publishing = false;
}

void sServerStopDiscovery(aServer* server) {
  if (!server->discovery) return;
  if (server->beaconMode) {
    zactor_destroy(&server->discovery);
    return;
  }
  // Wakes the worker out of its receive wait.
  if (aMulticast* waker = aMulticast_Create(kLoopback, sGroup(), server->multicastPort, true)) {
    const uint8_t wake = 0;
    aMulticast_Send(waker, &wake, 1);
    aMulticast_Destroy(&waker);
  }
  zactor_destroy(&server->discovery);
}
