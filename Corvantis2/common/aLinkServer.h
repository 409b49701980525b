// Shared links: a link-sharing server (aServer.h) put in front of a device
// link, and the client link through which the creating process itself then
// talks to the device.
#pragma once

#include <cstdint>

#include "Corvantis2/common/aLink.h"

struct aServer;

// Starts a server in front of deviceLink (a registered USB, TCP/IP or
// serial link) on *address (network byte order; 0 or 127.0.0.1: loopback)
// and returns a new client link to it; *port and *address receive where the
// server listens. On success the caller's use of deviceLink passes to the
// client link: destroying the client gives it up, and with the last use the
// device link and its server go too. On failure (0) the caller keeps its
// use. A device link that already has a server gets a new client of that
// server; one that others use directly gets none (they would compete with
// the server for its replies).
aLinkRef aLink_CreateServer(aLinkRef deviceLink, uint16_t* port, uint32_t* address, bool localOnly);

// How a server made by aLink_CreateServerWith serves (aServer.h).
struct aServerOptions {
  const char* keys = nullptr;  // keys directory: CURVE clients only; null or "": plain
  bool logRefusals = false;
  bool allowFlash = true;  // loader commands and resets from clients
};
// As aLink_CreateServer, with options for a new server (a device link that
// already has a server gets a client of that one, connected with its keys).
aLinkRef aLink_CreateServerWith(aLinkRef deviceLink, uint16_t* port, uint32_t* address, bool localOnly,
                                const aServerOptions& options);

// Connects a served device link again after its transport failed (a
// module that restarted): aLink_Reset, then the server takes the device's
// traffic again. The reset's error, aErrParam for a link without a server.
aErr aLink_ResetServed(aLinkRef deviceLink);

// Tells the server the module address and model of the device behind
// clientLink, asking the device through that link. The first query error,
// or aErrNone. A failed query leaves no request waiting in the server.
aErr _aLink_ConfigureServerDetails(aLinkRef clientLink, aServer* server);
// The address query: aErrTimeout without an answer within 1 s, aErrIO for
// an answer with data or from address 0.
aErr _aLink_GetModuleAddress(aLinkRef link, uint8_t* address);
// The model query (system entity option 8) to a module address.
aErr _aLink_GetModel(aLinkRef link, uint8_t address, uint8_t* model);

// Whether the link is a client of a link-sharing server.
bool aLink_IsClient(aLinkRef link);
