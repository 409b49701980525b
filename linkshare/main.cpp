// linkshare: puts a sharing server in front of one module so that several
// programs can use it at once, each as a client of the server. The user's
// guide is linkshare(1).
//
//   linkshare --local SERIAL                      serve on loopback only
//   linkshare --interface A.B.C.D --keys DIR SERIAL
//                                                 serve on that interface, CURVE clients only
//   linkshare --new-client-key NAME --keys DIR    make a client's certificate
//
// The module is looked for on USB first, then on TCP/IP. Prints
// "serving SERIAL on PORT" once clients can connect, serves until SIGINT
// or SIGTERM, then tears everything down. A module that goes away is
// connected again with growing pauses; one that stays away past
// --reconnect-for ends the run. Exit status: 0 after a clean stop, 1 when
// the module is not found, cannot be served, is served by another
// linkshare or stays away, 2 for bad arguments.
#include <arpa/inet.h>
#include <czmq.h>
#include <getopt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "Corvantis2/common/aDiscovery.h"
#include "Corvantis2/common/aLinkCreate.h"
#include "Corvantis2/common/aLinkServer.h"
#include "Corvantis2/common/aLinkSpec.h"
#include "Corvantis2/common/aShareKeys.h"
#include "Corvantis2/unix/aInterrupt.h"
#include "Corvantis2/unix/aShareHold.h"
#include "Corvantis2/unix/aTime.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007F;
constexpr int kStopPollMs = 50;
constexpr int kFirstReconnectPauseMs = 100;
constexpr int kLongestReconnectPauseMs = 5000;
constexpr int kDefaultReconnectForS = 60;
// Where zauth's log lines come to be read (refusals).
constexpr const char* kLogEndpoint = "inproc://linkshare-log";

constexpr const char* kUsage =
    "usage: linkshare --local [--keys DIR] [--allow-flash] SERIAL\n"
    "       linkshare --interface A.B.C.D (--keys DIR | --insecure) [--allow-flash] SERIAL\n"
    "       linkshare --new-client-key NAME --keys DIR\n"
    "       linkshare --version | --help\n"
    "  SERIAL            the module's serial number, 8 hexadecimal digits\n"
    "  --local           serve on loopback only; clients on this host find it by multicast\n"
    "  --interface       serve on this IPv4 interface; clients find it by beacon\n"
    "  --keys DIR        clients must present a certificate from DIR/clients (CURVE);\n"
    "                    the server's own certificate is made in DIR on first use\n"
    "  --insecure        serve --interface without keys: anyone who reaches it drives the module\n"
    "  --allow-flash     let clients send loader commands and resets (refused otherwise)\n"
    "  --reconnect-for S give up when the module stays away S seconds (default 60)\n"
    "  --new-client-key NAME  let a new client in: DIR/clients/NAME.key, and ./NAME/ to copy\n"
    "                    to the client's host (its CORVANTIS_SHARE_KEYS directory)\n";

struct Arguments {
  uint32_t serial = 0;
  bool local = false;
  uint32_t interfaceAddress = 0;  // network byte order
  std::string keys;
  bool insecure = false;
  bool allowFlash = false;
  int reconnectForS = kDefaultReconnectForS;
  std::string newClient;
  bool version = false;
  bool help = false;
};

int Usage(const std::string& problem) {
  std::fprintf(stderr, "linkshare: %s\n%s", problem.c_str(), kUsage);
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

enum Option { kLocal = 1, kInterface, kKeys, kInsecure, kAllowFlash, kReconnectFor, kNewClient, kVersion, kHelp };

constexpr struct option kOptions[] = {
    {"local", no_argument, nullptr, kLocal},
    {"interface", required_argument, nullptr, kInterface},
    {"keys", required_argument, nullptr, kKeys},
    {"insecure", no_argument, nullptr, kInsecure},
    {"allow-flash", no_argument, nullptr, kAllowFlash},
    {"reconnect-for", required_argument, nullptr, kReconnectFor},
    {"new-client-key", required_argument, nullptr, kNewClient},
    {"version", no_argument, nullptr, kVersion},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

// 0 when the arguments are good, else the exit status after the usage.
int Parse(int argc, char** argv, Arguments* arguments) {
  bool haveInterface = false;
  opterr = 0;
  optind = 1;
  int option = 0;
  while ((option = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    switch (option) {
      case kLocal: arguments->local = true; break;
      case kInterface: {
        in_addr address{};
        if (inet_pton(AF_INET, optarg, &address) != 1)
          return Usage("--interface needs an IPv4 address A.B.C.D");
        arguments->interfaceAddress = address.s_addr;
        haveInterface = true;
        break;
      }
      case kKeys: arguments->keys = optarg; break;
      case kInsecure: arguments->insecure = true; break;
      case kAllowFlash: arguments->allowFlash = true; break;
      case kReconnectFor: {
        char* end = nullptr;
        const long seconds = std::strtol(optarg, &end, 10);
        if (*end != '\0' || seconds < 1 || seconds > 86400)
          return Usage("--reconnect-for needs 1 to 86400 seconds");
        arguments->reconnectForS = static_cast<int>(seconds);
        break;
      }
      case kNewClient: arguments->newClient = optarg; break;
      case kVersion: arguments->version = true; break;
      case kHelp: arguments->help = true; break;
      default: return Usage(std::string("unexpected argument ") + (optind > 1 ? argv[optind - 1] : "?"));
    }
  }
  if (arguments->version || arguments->help) return 0;
  if (!arguments->newClient.empty()) {
    if (arguments->keys.empty()) return Usage("--new-client-key needs --keys DIR");
    if (optind != argc) return Usage(std::string("unexpected argument ") + argv[optind]);
    return 0;
  }
  if (optind >= argc) return Usage("a serial number is required");
  if (!ParseSerial(argv[optind], &arguments->serial))
    return Usage(std::string("unexpected argument ") + argv[optind]);
  if (optind + 1 != argc) return Usage(std::string("unexpected argument ") + argv[optind + 1]);
  if (arguments->local == haveInterface) return Usage("give either --local or --interface");
  if (haveInterface && arguments->keys.empty() && !arguments->insecure)
    return Usage("--interface needs --keys DIR (or --insecure to let anyone who reaches it in)");
  return 0;
}

int NewClient(const Arguments& arguments) {
  zcert_t* server = nullptr;
  bool created = false;
  if (aShareKeys_LoadServer(arguments.keys, &server, &created) != aErrNone) {
    std::fprintf(stderr, "linkshare: no usable server certificate in %s\n", arguments.keys.c_str());
    return 1;
  }
  zcert_destroy(&server);
  const std::string clientDirectory = arguments.newClient;
  switch (aShareKeys_MakeClient(arguments.keys, arguments.newClient, clientDirectory)) {
    case aErrNone: break;
    case aErrParam:
      std::fprintf(stderr, "linkshare: a client name is letters, digits, '-', '_' and '.', not %s\n",
                   arguments.newClient.c_str());
      return 2;
    case aErrDuplicate:
      std::fprintf(stderr, "linkshare: client %s exists (%s/clients/%s.key or ./%s)\n",
                   arguments.newClient.c_str(), arguments.keys.c_str(), arguments.newClient.c_str(),
                   clientDirectory.c_str());
      return 1;
    default:
      std::fprintf(stderr, "linkshare: cannot write the certificates of client %s\n",
                   arguments.newClient.c_str());
      return 1;
  }
  std::printf("client %s let in: %s/clients/%s.key\n", arguments.newClient.c_str(), arguments.keys.c_str(),
              arguments.newClient.c_str());
  std::printf("copy ./%s to the client's host and set CORVANTIS_SHARE_KEYS to it there\n",
              clientDirectory.c_str());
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

// Refused clients, each reported once: zauth says "ZAP request ...
// ipaddress=A" and then "denied (CURVE) client_key=K" for each attempt.
class RefusalLog {
 public:
  bool open() {
    socket_ = zsock_new_sub(kLogEndpoint, "");
    return socket_ != nullptr;
  }
  ~RefusalLog() { zsock_destroy(&socket_); }
  // Reads the log lines that have come, waiting up to waitMs for the first.
  void read(int waitMs) {
    if (!socket_) {
      aTime_MSSleep(static_cast<uint32_t>(waitMs));
      return;
    }
    zsock_set_rcvtimeo(socket_, waitMs);
    for (char* line = zstr_recv(socket_); line; line = zstr_recv(socket_)) {
      take(line);
      zstr_free(&line);
      zsock_set_rcvtimeo(socket_, 0);
    }
  }

 private:
  void take(const std::string& line) {
    static const std::string kAddress = "ipaddress=";
    static const std::string kDenied = "denied (CURVE) client_key=";
    if (const size_t at = line.find(kAddress); at != std::string::npos) {
      address_ = line.substr(at + kAddress.size());
    } else if (const size_t at = line.find(kDenied); at != std::string::npos) {
      const std::string key = line.substr(at + kDenied.size());
      if (seen_.insert(key + " " + address_).second)
        std::fprintf(stderr, "linkshare: refused client key %s from %s (not in clients/)\n", key.c_str(),
                     address_.c_str());
    } else if (line.find("denied") != std::string::npos ||
               line.find("ZAP reply status_code=400") != std::string::npos) {
      if (seen_.insert("? " + address_).second)
        std::fprintf(stderr, "linkshare: refused a client from %s\n", address_.c_str());
    }
  }

  zsock_t* socket_ = nullptr;
  std::string address_ = "?";
  std::set<std::string> seen_;
};

bool Broken(aLinkRef device) {
  const int32_t status = aLink_GetStatus(device);
  return status == linkStatusIOError || status == linkStatusNoStream || status == linkStatusPacketError;
}

// Connects the module again, with growing pauses; false when it stays away
// past the bound or a stop was asked for.
bool Reconnect(aLinkRef device, const Arguments& arguments, RefusalLog& log) {
  std::fprintf(stderr, "linkshare: module %08X went away; connecting again\n", arguments.serial);
  const uint64_t giveUpAt = aTime_GetMSTicks() + static_cast<uint64_t>(arguments.reconnectForS) * 1000;
  int pauseMs = kFirstReconnectPauseMs;
  while (!aInterrupt_Requested()) {
    if (aLink_ResetServed(device) == aErrNone && !Broken(device)) {
      std::fprintf(stderr, "linkshare: module %08X is back\n", arguments.serial);
      return true;
    }
    if (aTime_GetMSTicks() >= giveUpAt) {
      std::fprintf(stderr, "linkshare: module %08X stayed away for %d s; giving up\n", arguments.serial,
                   arguments.reconnectForS);
      return false;
    }
    log.read(pauseMs);
    pauseMs = std::min(pauseMs * 2, kLongestReconnectPauseMs);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments arguments;
  if (const int status = Parse(argc, argv, &arguments)) return status;
  if (arguments.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (arguments.version) {
    std::printf("linkshare %s %s\n", CORVANTIS_RELEASE, __DATE__);
    return 0;
  }
  // The stop is this program's own business: czmq must not take the
  // signals over (it would turn SIGTERM into an immediate SIGINT).
  zsys_handler_set(nullptr);
  zsys_init();
  // czmq's log (zauth's refusals among it) is read here, not printed.
  zsys_set_logstream(nullptr);
  if (!arguments.newClient.empty()) return NewClient(arguments);
  if (aInterrupt_Install() != aErrNone) {
    std::fprintf(stderr, "linkshare: cannot install the signal handlers\n");
    return 1;
  }
  if (!arguments.local && arguments.keys.empty())
    std::fprintf(stderr,
                 "linkshare: warning: serving without keys (--insecure): anyone who can reach this interface "
                 "can drive module %08X\n",
                 arguments.serial);
  int hold = aShareHold_Acquire(arguments.serial);
  if (hold == -1) {
    std::fprintf(stderr, "linkshare: module %08X is already served by another linkshare on this host\n",
                 arguments.serial);
    return 1;
  }
  if (hold < 0)
    std::fprintf(stderr, "linkshare: cannot mark module %08X as held (%s); the updater will not know\n",
                 arguments.serial, aShareHold_Path(arguments.serial).c_str());
  RefusalLog refusals;
  if (!arguments.keys.empty()) {
    zsys_set_logsender(kLogEndpoint);
    refusals.open();
  }
  aLinkRef device = OpenModule(arguments);
  if (!device) {
    std::fprintf(stderr, "linkshare: module %08X not found on USB or TCP/IP\n", arguments.serial);
    aShareHold_Release(&hold);
    return 1;
  }
  uint16_t port = 0;
  uint32_t address = arguments.local ? kLoopback : arguments.interfaceAddress;
  aServerOptions options;
  options.keys = arguments.keys.c_str();
  options.logRefusals = !arguments.keys.empty();
  options.allowFlash = arguments.allowFlash;
  // On success the client link holds the device link: destroying it tears
  // the device link and its server down.
  aLinkRef client = aLink_CreateServerWith(device, &port, &address, arguments.local, options);
  if (!client) {
    std::fprintf(stderr, "linkshare: module %08X cannot be served (does it answer?%s)\n", arguments.serial,
                 arguments.keys.empty() ? "" : " are the keys in the --keys directory readable?");
    aLink_Destroy(&device);
    aShareHold_Release(&hold);
    return 1;
  }
  std::printf("serving %08X on %u\n", arguments.serial, port);
  std::fflush(stdout);
  int status = 0;
  while (!aInterrupt_Requested()) {
    refusals.read(kStopPollMs);
    if (Broken(device) && !Reconnect(device, arguments, refusals)) {
      status = aInterrupt_Requested() ? 0 : 1;
      break;
    }
  }
  aLink_Destroy(&client);
  aShareHold_Release(&hold);
  return status;
}
