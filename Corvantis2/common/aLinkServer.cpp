// Shared links: a server in front of a device link, and a client link to it.
//
// Identity queries (through the client link, so through the server):
//   host -> device  0xAD 0x00              address query
//   device -> host  A 0x00                 answer from module address A
//   host -> device  A 0x03 0x03 0x48 0x20  UEI get, system entity, option 8
//   device -> host  A 0x04 0x03 x y M      M: the model
#include "Corvantis2/common/aLinkServer.h"

#include "Corvantis2/common/aLinkCreate.h"
#include "Corvantis2/common/aLinkRegistry.h"
#include "Corvantis2/common/aLinkSpec.h"
#include "Corvantis2/common/aProtocol.h"
#include "Corvantis2/common/aServer.h"
#include "Corvantis2/unix/aTime.h"

namespace {

constexpr uint32_t kQueryWaitMs = 1000;
constexpr int kConfigureAttempts = 5;
constexpr int kConfigurePauseMs = 10;
constexpr uint8_t kModelOption = 8;

struct PacketOwner {
  aPacket* packet = nullptr;
  ~PacketOwner() { aPacket_Destroy(&packet); }
};

aErr sPut(aLinkRef link, uint8_t address, uint8_t length, const uint8_t* data) {
  static const uint8_t kNone = 0;
  PacketOwner packet;
  packet.packet = aPacket_CreateWithData(address, length, length ? data : &kNone);
  if (!packet.packet) return aErrMemory;
  return aLink_PutPacket(link, packet.packet);
}

// The server of a device link: the one attached, else a new one started and
// attached. Null on failure; a server that failed to start is not kept.
aServer* sServerFor(const aLinkEntryRef& entry, aLinkRef deviceLink, uint32_t address, bool localOnly,
                    const aServerOptions& options) {
  if (aServer* attached = entry->server.load()) return attached;
  aServer* server = aServer_Create(deviceLink, address, localOnly);
  if (!server) return nullptr;
  aServer_SetKeys(server, options.keys, options.logRefusals);
  aServer_SetAllowFlash(server, options.allowFlash);
  if (aServer_Start(server) != aErrNone) {
    aServer_Destroy(&server);
    return nullptr;
  }
  aServer* expected = nullptr;
  if (!entry->server.compare_exchange_strong(expected, server)) {
    // Someone attached one meanwhile; theirs serves.
    aServer_Destroy(&server);
    return expected;
  }
  return server;
}

}  // namespace

aErr _aLink_GetModuleAddress(aLinkRef link, uint8_t* address) {
  if (!address) return aErrParam;
  const aErr err = sPut(link, cmdADDRESSQUERY, 0, nullptr);
  if (err != aErrNone) return err;
  PacketOwner answer;
  answer.packet = aLink_AwaitPacket(link, kQueryWaitMs);
  if (!answer.packet) return aErrTimeout;
  if (answer.packet->dataSize != 0 || answer.packet->address == 0) return aErrIO;
  *address = answer.packet->address;
  return aErrNone;
}

aErr _aLink_GetModel(aLinkRef link, uint8_t address, uint8_t* model) {
  if (!model) return aErrParam;
  const uint8_t query[3] = {cmdSYSTEM, static_cast<uint8_t>(kUEI_GET | kModelOption), kUEI_REQUEST};
  const aErr err = sPut(link, address, sizeof query, query);
  if (err != aErrNone) return err;
  PacketOwner answer;
  answer.packet = aLink_AwaitPacket(link, kQueryWaitMs);
  if (!answer.packet) return aErrTimeout;
  const aPacket* p = answer.packet;
  if (p->address != address || p->dataSize != 4 || p->data[0] != cmdSYSTEM) return aErrIO;
  *model = p->data[3];
  return aErrNone;
}

aErr _aLink_ConfigureServerDetails(aLinkRef clientLink, aServer* server) {
  if (!server) return aErrParam;
  uint8_t address = 0;
  aErr err = _aLink_GetModuleAddress(clientLink, &address);
  aServer_SetModuleAddress(server, address);
  if (err == aErrNone) {
    uint8_t model = 0;
    err = _aLink_GetModel(clientLink, address, &model);
    if (err == aErrNone) aServer_SetModel(server, model);
  }
  // A query given up on must not leave the server waiting to route its reply.
  if (err != aErrNone) aServer_FlushFIFO(server);
  return err;
}

aLinkRef aLink_CreateServer(aLinkRef deviceLink, uint16_t* port, uint32_t* address, bool localOnly) {
  return aLink_CreateServerWith(deviceLink, port, address, localOnly, aServerOptions{});
}

aLinkRef aLink_CreateServerWith(aLinkRef deviceLink, uint16_t* port, uint32_t* address, bool localOnly,
                                const aServerOptions& options) {
  if (!port || !address) return 0;
  aLinkEntryRef entry = sLookupEntryByID(deviceLink);
  if (!entry) return 0;
  // Others using the device link directly would take the server's replies.
  if (!entry->server.load() && sGetUseCount(entry) > 1) return 0;
  aServer* server = sServerFor(entry, deviceLink, *address, localOnly, options);
  if (!server) return 0;
  uint16_t serverPort = 0;
  uint32_t serverAddress = 0;
  aServer_GetPort(server, &serverPort);
  aServer_GetInterface(server, &serverAddress);
  // Our own client link speaks the server's security, with its own keys.
  aLinkRef client = aLink_CreateClientKeyed(serverAddress, serverPort, 0, aServer_GetKeys(server));
  if (!client) return 0;
  aErr err = aErrTimeout;
  for (int attempt = 0; attempt < kConfigureAttempts && err != aErrNone; ++attempt) {
    if (attempt) aTime_MSSleep(kConfigurePauseMs);
    err = _aLink_ConfigureServerDetails(client, server);
  }
  if (err != aErrNone) {
    aLink_Destroy(&client);
    return 0;
  }
  // Only now does the client take over the caller's use of the device link:
  // a failure above leaves that use with the caller, who gives it up.
  sLookupEntryByID(client)->frontedLink = static_cast<int32_t>(deviceLink);
  *port = serverPort;
  *address = serverAddress;
  return client;
}

aErr aLink_ResetServed(aLinkRef deviceLink) {
  aLinkEntryRef entry = sLookupEntryByID(deviceLink);
  aServer* server = entry ? entry->server.load() : nullptr;
  if (!server) return aErrParam;
  const aErr err = aLink_Reset(deviceLink);
  if (err != aErrNone) return err;
  return aServer_Reattach(server);
}

bool aLink_IsClient(aLinkRef link) {
  aLinkEntryRef entry = sLookupEntryByID(link);
  return entry && isPENDAR(static_cast<linkType>(entry->entryType));
}
