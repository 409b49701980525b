// Discovery of sharing servers: the host's IPv4 interfaces, loopback
// multicast probing (layout in aMulticast.h) and beacon exchange (layout in
// zBeaconInterface.h). Every answer is a server's 128-byte linkSpec.
#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>

#include "Corvantis2/common/aDiscovery.h"

int aDiscovery_GetIPv4Interfaces(uint32_t* list, int max) {
  if (!list || max <= 0) return 0;
  ziflist_t* interfaces = ziflist_new();
  if (!interfaces) return 0;
  int count = 0;
  for (const char* name = ziflist_first(interfaces); name && count < max; name = ziflist_next(interfaces)) {
    in_addr address{};
    if (inet_pton(AF_INET, ziflist_address(interfaces), &address) == 1) list[count++] = address.s_addr;
  }
  ziflist_destroy(&interfaces);
  return count;
}

int aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, int size) {
  if (!buffer || size <= 0) return 0;
  std::memset(buffer, 0, static_cast<size_t>(size));
  if (size < INET_ADDRSTRLEN) return 0;
  in_addr in{};
  in.s_addr = address;
  if (!inet_ntop(AF_INET, &in, buffer, static_cast<socklen_t>(size))) return 0;
  return static_cast<int>(std::strlen(buffer));
}
