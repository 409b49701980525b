// The specifier of a TCP/IP module, as discovery would give it.
#pragma once

#include <cstdint>

#include "Corvantis2/api/Module.h"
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

// Connects the way the updater does: the device's own link, with no sharing
// server in front of it (sharing is on by default).
inline aErr ConnectDirectly(Vorantix::Corvantis::Module& module, const linkSpec& spec) {
  Vorantix::Corvantis::PendarConfig direct;
  direct.enabled = false;
  module.setConfig(direct);
  return module.connectFromSpec(spec);
}

}  // namespace bench
