// The specifier of a TCP/IP module, as discovery would give it.
#pragma once

#include <cstdint>

#include "Corvantis2/common/aLinkSpec.h"

namespace bench {

// ip in network order.
inline linkSpec TcpSpec(uint32_t ip, uint16_t port, uint32_t serial) {
  linkSpec spec{};
  spec.type = TCPIP;
  spec.serialNumber = serial;
  spec.ipAddress = ip;
  spec.ipPort = port;
  return spec;
}

}  // namespace bench
