// Discovery of devices: each found device is handed to a callback as a
// link specifier.
//
// TCP/IP discovery multicasts a request through every non-loopback IPv4
// interface (or the one given) and collects replies until none has come
// for 2 s, so it blocks for at least that long; it ends 3 s after the
// request at the latest, whatever keeps arriving (a peer sending junk to the
// reply port, a flood of replies).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Corvantis2/common/aLinkSpec.h"
#include "Corvantis2/common/aReply.h"

#pragma GCC visibility push(default)  // exported by libcorvantis.so

// Called once per device with a specifier that lives only for the call.
// Return true to go on; set *success (false on entry) when the device
// counts as found.
typedef bool (*aDiscoveryCallback)(const linkSpec* spec, bool* success, void* ref);

inline constexpr int aDISCOVERY_RECEIVE_TIMEOUT_MS = 2000;
inline constexpr int aDISCOVERY_OVERALL_TIMEOUT_MS = 3000;

// networkInterface: IPv4 address in network byte order; 0 or 127.0.0.1
// stand for no particular interface. Returns the number of devices counted.
uint32_t aDiscovery_EnumerateModules(linkType type, aDiscoveryCallback callback, void* ref,
                                     uint32_t networkInterface);
// A new specifier (free with aLinkSpec_Destroy) or null.
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);
// The first device whose serial number is not 0, or null.
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

// Devices behind sharing servers (link types 4 to 7). With networkInterface
// 0 or 127.0.0.1, or on a host without an IPv4 interface, probes the servers
// of this host by loopback multicast (up to 1 s per server found); otherwise
// exchanges beacons on that interface (about 2.2 s). Each server is reported
// once; in local mode only servers at 127.0.0.1 are.
uint32_t aDiscovery_Enumerate_PendarModules(aDiscoveryCallback callback, void* ref,
                                            uint32_t networkInterface);
// Fills list with the addresses (network byte order) of the host's IPv4
// interfaces as czmq lists them (up, able to broadcast, not loopback), at
// most max; returns how many (0 for a null list).
int aDiscovery_GetIPv4Interfaces(uint32_t* list, int max);
// Clears buffer, then writes the dotted text of address (network byte
// order); returns its length, or 0 when size is 15 or less.
int aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, int size);

// A TCPIP specifier from one discovery reply (layout in aProtocol.h); a
// datagram too short to carry a serial number and port is refused with
// aErrPacket and its length.
aReply<linkSpec> aDiscovery_ParseReply(const uint8_t* datagram, size_t length, uint32_t sourceAddress);

#pragma GCC visibility pop
