// Serves a virtual module through a link-sharing server on loopback, for a
// client written apart from the product's (sharing_client.py).
//
//   sharing_fixture
//     stdout: "serving 0000002A on PORT" once clients can connect
//     stdin:  end of file tears everything down; then stdout gets
//             "forceroute V1 V2 ..." (every cmdFORCEROUTE value the device
//             received, the device link's own included) and the exit is 0.
// Exit 1 with a message on stderr when something cannot be set up.
#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include "Corvantis2/common/aLinkCreate.h"
#include "Corvantis2/common/aLinkServer.h"
#include "Corvantis2/common/aProtocol.h"
#include "sim/vmodule/VirtualModule.h"

namespace {

constexpr uint32_t kSerial = 0x2A;

int Fail(const char* what) {
  std::fprintf(stderr, "sharing_fixture: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  vmodule::Options options;
  options.modules[0].serial = kSerial;
  options.modules[0].address = 6;
  options.modules[0].model = 0x13;
  // Heartbeats close the server's stream batches; a short interval keeps
  // the client's waits short.
  options.heartbeatMs = 100;
  options.tcpPort = 0;
  options.discovery = false;
  vmodule::VirtualModule device(options);
  if (!device.Start()) return Fail("the virtual module did not start");

  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  aLinkRef deviceLink = aLink_CreateTCPIP(kSerial, loopback, device.TcpPort());
  if (!deviceLink) return Fail("no link to the virtual module");
  uint16_t port = 0;
  uint32_t address = loopback;
  aLinkRef client = aLink_CreateServer(deviceLink, &port, &address, true);
  if (!client) {
    aLink_Destroy(&deviceLink);
    return Fail("the sharing server did not start");
  }
  std::printf("serving %08X on %u\n", kSerial, port);
  std::fflush(stdout);

  while (std::getchar() != EOF) {
  }
  // The client holds the device link's last use: the server goes with it.
  aLink_Destroy(&client);
  device.Stop();

  std::string values;
  for (const vmodule::Packet& request : device.Requests()) {
    if (request.address == cmdFORCEROUTE && request.data.size() == 1)
      values += " " + std::to_string(request.data[0]);
  }
  std::printf("forceroute%s\n", values.c_str());
  return 0;
}
