// The link-sharing server: one device link shared by many clients over
// ZeroMQ. Clients (client links, aLinkClient.h) send one packet per message;
// the server hands their requests to the device one at a time, sends each
// reply to the client that asked, fans the device's stream values out to
// every client that enabled streaming, and answers discovery (loopback
// multicast for a local-only server, UDP beacons otherwise).
//
// Create/Destroy pair: aServer_Create makes an idle server, aServer_Destroy
// stops and frees it. A server attached to a device link's registry entry
// is destroyed with that link (aLink_Destroy).
#pragma once

#include <cstdint>

#include "Corvantis2/common/aError.h"
#include "Corvantis2/common/aLink.h"

struct aServer;

// A server for a registered USB, TCP/IP or serial device link; null for
// any other link. address: the IPv4 interface to serve on, network byte
// order; 0 means 127.0.0.1. localOnly: serve and answer on loopback only.
aServer* aServer_Create(aLinkRef deviceLink, uint32_t address, bool localOnly);
// Before the start. keys: a keys directory (aShareKeys.h): clients must
// then come with CURVE and a certificate under it; the server's own
// certificate is made there when absent. logRefusals: each refused client
// (key and address) is logged through czmq's log, for whoever reads it.
// One process serves with one keys directory at a time: a start with
// another one fails. aErrParam for null, aErrBusy once started.
aErr aServer_SetKeys(aServer* server, const char* keys, bool logRefusals);
// Before the start: whether clients may send loader commands (command 95)
// and resets; refused ones are answered with an error reply. Allowed by
// default.
aErr aServer_SetAllowFlash(aServer* server, bool allow);
// The keys directory it serves with, "" when plain.
const char* aServer_GetKeys(const aServer* server);
// aErrParam for null; aErrResource when any part of the start fails (a
// port that cannot be bound, a worker that does not start, a device link
// that already has a packet filter of someone else), and nothing is left
// running then. A server starts once.
aErr aServer_Start(aServer* server);
aErr aServer_Destroy(aServer** server);

aErr aServer_GetPort(const aServer* server, uint16_t* port);
aErr aServer_GetInterface(const aServer* server, uint32_t* address);
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
// Discovery is answered only once the model is known (non-zero).
aErr aServer_SetModel(aServer* server, uint8_t model);
// After the device link was reset (which drops its packet filter): takes
// the device's stream values again.
aErr aServer_Reattach(aServer* server);
// Forgets every request waiting for the device: their clients get no reply.
aErr aServer_FlushFIFO(aServer* server);
