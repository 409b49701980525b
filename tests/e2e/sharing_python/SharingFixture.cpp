// Serves a virtual module through a link-sharing server on loopback, for a
// client written apart from the product's (sharing_client.py).
//
//   sharing_fixture [--keys DIR]
//     --keys: CURVE, with the server's keys in DIR (made there if absent)
//             and the clients let in under DIR/clients
//     stdout: "serving 0000002A on PORT" once clients can connect
//     stdin:  end of file tears everything down; then stdout gets
//             "forceroute V1 V2 ..." (every cmdFORCEROUTE value the device
//             received, the device link's own included), then "upgrade N"
//             (loader commands the device received) and "marks V1 V2 ..."
//             (the values of every set of system option 4 it received),
//             and the exit is 0.
// Loader commands and resets from clients are refused, as by linkshare
// without --allow-flash.
// Exit 1 with a message on stderr when something cannot be set up.
#include <arpa/inet.h>

#include <cstdio>
#include <string>

#include "Corvantis2/common/aLinkCreate.h"
#include "Corvantis2/common/aLinkServer.h"
#include "Corvantis2/common/aProtocol.h"
#include "Corvantis2/common/aShareKeys.h"
#include "sim/vmodule/VirtualModule.h"

namespace {

constexpr uint32_t kSerial = 0x2A;

int Fail(const char* what) {
  std::fprintf(stderr, "sharing_fixture: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string keys = argc == 3 && std::string(argv[1]) == "--keys" ? argv[2] : "";
  if (argc != 1 && keys.empty()) return Fail("usage: sharing_fixture [--keys DIR]");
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
  aServerOptions serving;
  serving.keys = keys.c_str();
  serving.allowFlash = false;
  aLinkRef client = aLink_CreateServerWith(deviceLink, &port, &address, true, serving);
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

  std::string values, marks;
  int upgrades = 0;
  for (const vmodule::Packet& request : device.Requests()) {
    if (request.address == cmdFORCEROUTE && request.data.size() == 1)
      values += " " + std::to_string(request.data[0]);
    if (!request.data.empty() && request.data[0] == cmdUPGRADE) ++upgrades;
    if (request.data.size() == 4 && request.data[0] == cmdSYSTEM && request.data[1] == (kUEI_SET | sysLED))
      marks += " " + std::to_string(request.data[3]);
  }
  std::printf("forceroute%s\nupgrade %d\nmarks%s\n", values.c_str(), upgrades, marks.c_str());
  return 0;
}
