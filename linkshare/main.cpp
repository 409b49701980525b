// linkshare: puts a sharing server in front of one module so that several
// programs can use it at once, each as a client of the server.
//
//   linkshare --local SERIAL                serve on loopback only
//   linkshare --interface A.B.C.D SERIAL    serve on that interface
//
// The module is looked for on USB first, then on TCP/IP. Prints
// "serving SERIAL on PORT" once clients can connect, serves until SIGINT
// or SIGTERM, then tears everything down. Exit status: 0 after a clean
// stop, 1 when the module is not found or cannot be served, 2 for bad
// arguments.
#include <arpa/inet.h>
#include <czmq.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Corvantis2/common/aDiscovery.h"
#include "Corvantis2/common/aLinkCreate.h"
#include "Corvantis2/common/aLinkServer.h"
#include "Corvantis2/common/aLinkSpec.h"
#include "Corvantis2/unix/aInterrupt.h"
#include "Corvantis2/unix/aTime.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007F;
constexpr int kStopPollMs = 50;

constexpr const char* kUsage =
    "usage: linkshare --local SERIAL\n"
    "       linkshare --interface A.B.C.D SERIAL\n"
    "  SERIAL      the module's serial number, 8 hexadecimal digits\n"
    "  --local     serve on loopback only; clients on this host find it by multicast\n"
    "  --interface serve on this IPv4 interface; clients find it by beacon\n";

struct Arguments {
  uint32_t serial = 0;
  bool local = false;
  uint32_t interfaceAddress = 0;  // network byte order
};

int Usage(const char* problem) {
  std::fprintf(stderr, "linkshare: %s\n%s", problem, kUsage);
  return 2;
}

bool ParseSerial(const char* text, uint32_t* serial) {
  if (!text || !*text || std::strlen(text) > 8) return false;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 16);
  if (*end != '\0' || text[0] == '-' || text[0] == '+' || value == 0) return false;
  *serial = static_cast<uint32_t>(value);
  return true;
}

// 0 when the arguments are good, else the exit status after the usage.
int Parse(int argc, char** argv, Arguments* arguments) {
  bool haveSerial = false, haveInterface = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--local") {
      arguments->local = true;
    } else if (arg == "--interface") {
      in_addr address{};
      if (i + 1 >= argc || inet_pton(AF_INET, argv[i + 1], &address) != 1)
        return Usage("--interface needs an IPv4 address A.B.C.D");
      arguments->interfaceAddress = address.s_addr;
      haveInterface = true;
      ++i;
    } else if (!haveSerial && ParseSerial(argv[i], &arguments->serial)) {
      haveSerial = true;
    } else {
      return Usage(("unexpected argument " + arg).c_str());
    }
  }
  if (!haveSerial) return Usage("a serial number is required");
  if (arguments->local == haveInterface) return Usage("give either --local or --interface");
  return 0;
}

// The module's own link: USB first, then TCP/IP. 0 when not found.
aLinkRef OpenModule(const Arguments& arguments) {
  const uint32_t networkInterface = arguments.local ? kLoopback : arguments.interfaceAddress;
  for (linkType type : {USB, TCPIP}) {
    linkSpec* spec = aDiscovery_FindModule(type, arguments.serial, networkInterface);
    if (!spec) continue;
    const aLinkRef link = type == USB ? aLink_CreateUSB(arguments.serial)
                                     : aLink_CreateTCPIP(arguments.serial, spec->ipAddress, spec->ipPort);
    aLinkSpec_Destroy(&spec);
    if (link) return link;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  if (const int status = Parse(argc, argv, &arguments)) return status;
  // The stop is this program's own business: czmq must not take the
  // signals over (it would turn SIGTERM into an immediate SIGINT).
  zsys_handler_set(nullptr);
  if (aInterrupt_Install() != aErrNone) {
    std::fprintf(stderr, "linkshare: cannot install the signal handlers\n");
    return 1;
  }
  aLinkRef device = OpenModule(arguments);
  if (!device) {
    std::fprintf(stderr, "linkshare: module %08X not found on USB or TCP/IP\n", arguments.serial);
    return 1;
  }
  uint16_t port = 0;
  uint32_t address = arguments.local ? kLoopback : arguments.interfaceAddress;
  // On success the client link holds the device link: destroying it tears
  // the device link and its server down.
  aLinkRef client = aLink_CreateServer(device, &port, &address, arguments.local);
  if (!client) {
    std::fprintf(stderr, "linkshare: module %08X cannot be served (does it answer?)\n", arguments.serial);
    aLink_Destroy(&device);
    return 1;
  }
  std::printf("serving %08X on %u\n", arguments.serial, port);
  std::fflush(stdout);
  while (!aInterrupt_Requested()) aTime_MSSleep(kStopPollMs);
  aLink_Destroy(&client);
  return 0;
}
