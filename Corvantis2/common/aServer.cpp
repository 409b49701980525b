// The link server's life: creation, start, stop, and the small queries.
#include <arpa/inet.h>

#include <cstring>
#include <initializer_list>
#include <new>

#include "Corvantis2/common/aLinkFilter.h"
#include "Corvantis2/common/aProtocol.h"
#include "Corvantis2/common/aServerImpl.h"
#include "Corvantis2/common/aShareKeys.h"
#include "Corvantis2/common/zInprocPair.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007F;  // 127.0.0.1, network byte order

bool sDevicePacketAlways(const aPacket*, void*) { return true; }

// Everything a start made, in the reverse order; safe on a half-made start.
void sStop(aServer* server) {
  server->stopping = true;
  if (server->filterInstalled) {
    // Once this returns the filter is not running and will not run again.
    aLink_ReplaceUserPacketFilter(server->deviceLink, sServerStreamFilter, server, nullptr, nullptr);
    server->filterInstalled = false;
  }
  sServerStopActor(&server->broker);
  sServerStopDiscovery(server);
  for (zsock_t** socket : {&server->frontend, &server->streamBrokerEnd, &server->streamSendEnd})
    zsock_destroy(socket);
  server->pools.clear();
  if (server->holdsAuth) {
    sServerReleaseAuth();
    server->holdsAuth = false;
  }
}

// CURVE on the frontend, before it binds: no client gets in without a
// certificate the authenticator knows.
bool sSecureFrontend(aServer* server) {
  if (server->keys.empty()) return true;
  zcert_t* cert = nullptr;
  bool created = false;
  if (aShareKeys_LoadServer(server->keys, &cert, &created) != aErrNone) return false;
  server->holdsAuth = sServerAcquireAuth(server->keys, server->logRefusals);
  if (server->holdsAuth) {
    zcert_apply(cert, server->frontend);
    zsock_set_curve_server(server->frontend, 1);
    zsock_set_zap_domain(server->frontend, "corvantis-share");
  }
  zcert_destroy(&cert);
  return server->holdsAuth;
}

bool sStartParts(aServer* server) {
  server->expectedReplies = 0;
  server->frontend = zsock_new(ZMQ_ROUTER);
  if (!server->frontend) return false;
  // Replies to a client that went away are dropped, not kept.
  zsock_set_linger(server->frontend, 0);
  // A client's message is one packet: ZeroMQ drops the connection of a
  // client that sends a much longer one before it takes memory. The bound
  // also covers the handshake's commands (CURVE's carry keys and metadata),
  // which ZeroMQ measures the same way; frames above a packet but below it
  // are dropped by the broker.
  const int64_t largest = kMaxClientMessage;
  zmq_setsockopt(zsock_resolve(server->frontend), ZMQ_MAXMSGSIZE, &largest, sizeof largest);
  // A send to a client that is gone fails, which tells the broker to forget it.
  zsock_set_router_mandatory(server->frontend, 1);
  if (!sSecureFrontend(server)) return false;
  if (!sServerStartDiscovery(server)) return false;
  char host[INET_ADDRSTRLEN] = "127.0.0.1";
  if (!server->localOnly) {
    in_addr in{};
    in.s_addr = server->interfaceAddress;
    if (!inet_ntop(AF_INET, &in, host, sizeof host)) return false;
  }
  // A failed bind answers -1; a port held by someone else must fail the
  // start rather than leave a server nobody can reach.
  const int port = zsock_bind(server->frontend, "tcp://%s:*", host);
  if (port <= 0 || port > 0xFFFF) return false;
  server->frontendPort = static_cast<uint16_t>(port);
  if (!zInprocPair_Make("server-stream", &server->streamBrokerEnd, &server->streamSendEnd)) return false;
  server->broker = zactor_new(sServerBroker, server);
  if (!server->broker) return false;
  // Someone else's filter on the device link (a Link's stream registrations)
  // would be silently cut off; refuse instead.
  if (aLink_ReplaceUserPacketFilter(server->deviceLink, nullptr, nullptr, sServerStreamFilter, server) != aErrNone)
    return false;
  server->filterInstalled = true;
  // Nothing received before the server was there is anyone's reply.
  aLink_DrainPackets(server->deviceLink, sDevicePacketAlways, nullptr);
  return true;
}

}  // namespace

bool sServerIsStreamEnable(const uint8_t* wire, size_t length) {
  return length == 9 && wire[1] == 7 && wire[2] == cmdSTREAM && wire[3] == kSTREAM_ENABLE;
}

bool sServerIsFlashOrReset(const uint8_t* wire, size_t length) {
  if (length < 3) return false;
  if (wire[2] == cmdUPGRADE) return true;
  if (wire[2] != cmdSYSTEM || length < 5 || !(wire[3] & kUEI_SET)) return false;
  const uint8_t option = wire[3] & kUEI_OPTION_MASK;
  return option == sysReset || option == sysResetDeviceToFactoryDefaults;
}

size_t sServerRefusal(const uint8_t* wire, size_t length, uint8_t out[aPACKET_MAX_WIRE]) {
  if (length < 4) return 0;
  out[0] = wire[0];
  out[2] = wire[2];
  if (wire[2] == cmdUPGRADE) {
    const uint8_t option = wire[3];
    // Status requests get a status reply that is no success; the others
    // their own option with an error byte the loader never sends.
    if (option == val_UPGRADE_PREPARE || option == val_UPGRADE_SUM || option == val_UPGRADE_WRITE) {
      out[1] = 3;
      out[3] = val_UPGRADE_STATUS;
      out[4] = aErrPermission;
      return 5;
    }
    out[1] = 4;
    out[3] = option;
    out[4] = kUEI_ERROR;
    out[5] = aErrPermission;
    return 6;
  }
  // A UEI error reply: the index byte with its error bit, then the code.
  if (length < 5) return 0;
  out[1] = 4;
  out[3] = wire[3];
  out[4] = static_cast<uint8_t>(kUEI_ERROR | (wire[4] & kUEI_INDEX_MASK));
  out[5] = aErrPermission;
  return 6;
}

bool sServerIsBlockedRoute(const uint8_t* wire, size_t length) {
  return length == 3 && wire[0] == cmdFORCEROUTE && wire[1] == 1;
}

bool sServerIsTransferWithMore(const aPacket* packet) {
  return aUEI_isUEIPayload(packet) && aUEI_getBytesFullPacket(packet) && aUEI_getBytesContinue(packet);
}

bool sServerNeedsReply(const aPacket* packet) {
  return packet->address != cmdFORCEROUTE && !sServerIsTransferWithMore(packet);
}

void sServerNetworkSpec(const aServer* server, uint8_t out[sizeof(linkSpec)]) {
  linkSpec spec{};
  spec.type = static_cast<uint32_t>(server->advertisedType);
  spec.serialNumber = static_cast<uint32_t>(server->deviceEntry->ident0);
  spec.moduleAddress = server->moduleAddress;
  spec.model = server->model;
  spec.ipAddress = server->hostAddress;
  spec.ipPort = server->frontendPort;
  std::memcpy(out, &spec, sizeof spec);
}

void sServerStopActor(zactor_t** actor) {
  if (!*actor) return;
  // The handshake waits for the worker to end: every wait of a worker is
  // bounded and notices `stopping`, and one that outlived a short handshake
  // would go on using the freed record.
  zactor_destroy(actor);
}

aServer* aServer_Create(aLinkRef deviceLink, uint32_t address, bool localOnly) {
  aLinkEntryRef entry = sLookupEntryByID(deviceLink);
  if (!entry) return nullptr;
  int32_t advertised = 0;
  switch (entry->entryType) {
    case USB: advertised = PENDAR_USB; break;
    case TCPIP: advertised = PENDAR_TCPIP; break;
    case SERIAL: advertised = PENDAR_SERIAL; break;
    default: return nullptr;
  }
  auto* server = new (std::nothrow) aServer;
  if (!server) return nullptr;
  server->deviceEntry = std::move(entry);
  server->deviceLink = deviceLink;
  server->advertisedType = advertised;
  server->localOnly = localOnly;
  server->interfaceAddress = address ? address : kLoopback;
  return server;
}

aErr aServer_Start(aServer* server) {
  if (!server) return aErrParam;
  if (server->started) return aErrResource;
  server->started = true;
  if (!sStartParts(server)) {
    sStop(server);
    server->frontendPort = 0;
    return aErrResource;
  }
  return aErrNone;
}

aErr aServer_Destroy(aServer** server) {
  if (!server || !*server) return aErrParam;
  sStop(*server);
  delete *server;
  *server = nullptr;
  return aErrNone;
}

aErr aServer_SetKeys(aServer* server, const char* keys, bool logRefusals) {
  if (!server) return aErrParam;
  if (server->started) return aErrBusy;
  server->keys = keys ? keys : "";
  server->logRefusals = logRefusals;
  return aErrNone;
}

aErr aServer_SetAllowFlash(aServer* server, bool allow) {
  if (!server) return aErrParam;
  if (server->started) return aErrBusy;
  server->allowFlash = allow;
  return aErrNone;
}

const char* aServer_GetKeys(const aServer* server) { return server ? server->keys.c_str() : ""; }

aErr aServer_GetPort(const aServer* server, uint16_t* port) {
  if (!server || !port) return aErrParam;
  *port = server->frontendPort;
  return aErrNone;
}

aErr aServer_GetInterface(const aServer* server, uint32_t* address) {
  if (!server || !address) return aErrParam;
  *address = server->interfaceAddress;
  return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address) {
  if (!server) return aErrParam;
  server->moduleAddress = address;
  return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
  if (!server) return aErrParam;
  server->model = model;
  return aErrNone;
}

aErr aServer_Reattach(aServer* server) {
  if (!server) return aErrParam;
  if (!server->filterInstalled) return aErrNone;
  const aErr err =
      aLink_ReplaceUserPacketFilter(server->deviceLink, nullptr, nullptr, sServerStreamFilter, server);
  // Someone else's filter meanwhile: ours is already there.
  return err == aErrNone ? aErrNone
                         : aLink_ReplaceUserPacketFilter(server->deviceLink, sServerStreamFilter, server,
                                                         sServerStreamFilter, server);
}

aErr aServer_FlushFIFO(aServer* server) {
  if (!server) return aErrParam;
  if (!server->broker) return aErrNone;
  const uint8_t signal[8] = {kFlushSignal};
  zsock_send(server->broker, "b", signal, sizeof signal);
  return aErrNone;
}
