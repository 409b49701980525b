// The virtual module's answer to UDP discovery: a 16-byte request with
// byte 0 = 1 on 232.2.2.2:9888 is answered to the requester's port 9889
// with 16 bytes: 0, address, TCP port (little-endian, 2 bytes), serial
// (little-endian, 4 bytes), 4 zero bytes, model, 3 zero bytes.
//
// These are the module's own encoders, written from the protocol, not the
// host library's: one misreading cannot then hide on both sides.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/vmodule/VirtualModuleImpl.h"

namespace vmodule {

namespace {

constexpr uint16_t kDiscoveryRequestPort = 9888;
constexpr uint16_t kDiscoveryReplyPort = 9889;
constexpr const char* kDiscoveryGroup = "232.2.2.2";
// Both request and reply are exactly this size; a request of any other length is ignored.
constexpr size_t kDiscoverySize = 16;

std::vector<in_addr> NonLoopbackInterfaces() {
  std::vector<in_addr> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* at = list; at; at = at->ifa_next) {
    if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET) continue;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr;
    if (address.s_addr != htonl(INADDR_LOOPBACK)) found.push_back(address);
  }
  freeifaddrs(list);
  return found;
}

// The first IPv4 address of an interface, or 0.0.0.0.
in_addr InterfaceAddress(unsigned index) {
  in_addr found{};
  char name[IF_NAMESIZE] = {};
  // Index 0 means the request carried no interface information, and it yields 0.0.0.0.
  if (index == 0 || !if_indextoname(index, name)) return found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* at = list; at; at = at->ifa_next) {
    // Takes the first IPv4 entry whose interface name matches.
    if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET || std::strcmp(at->ifa_name, name) != 0) continue;
    found = reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr;
    break;
  }
  freeifaddrs(list);
  return found;
}

}  // namespace

// Binds the request port on all addresses, and asks IP_PKTINFO to report the arrival interface
// that DiscoveryLoop answers from. It then joins the group once per interface. Configured entries
// that do not parse are skipped, and the automatic list is used only when none are configured.
// Only a socket or bind failure returns false; joining no group is only reported.
bool VirtualModule::Impl::OpenDiscovery() {
  udpFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (udpFd < 0) return false;
  const int on = 1;
  setsockopt(udpFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(udpFd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kDiscoveryRequestPort);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(udpFd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    std::fprintf(stderr, "vmodule: cannot bind UDP port %u: %s\n", kDiscoveryRequestPort,
                 std::strerror(errno));
    return false;
  }
  std::vector<in_addr> interfaces;
  for (const std::string& text : options.discoveryInterfaces) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) == 1) interfaces.push_back(address);
  }
  if (options.discoveryInterfaces.empty()) interfaces = NonLoopbackInterfaces();
  int joined = 0;
  for (const in_addr& address : interfaces) {
    ip_mreq membership{};
    inet_pton(AF_INET, kDiscoveryGroup, &membership.imr_multiaddr);
    membership.imr_interface = address;
    if (setsockopt(udpFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0) ++joined;
  }
  if (joined == 0) std::fprintf(stderr, "vmodule: discovery joined no interface\n");
  return true;
}

void VirtualModule::Impl::DiscoveryLoop() {
  NameThread("vmodDiscovery");
  while (!stopping) {
    pollfd waiter{udpFd, POLLIN, 0};
    // The 50 ms timeout lets the loop notice stopping.
    if (poll(&waiter, 1, 50) <= 0) continue;
    // The buffer is larger than a request, so an oversized datagram reads as longer than 16 and is
    // dropped.
    uint8_t request[64];
    sockaddr_in from{};
    alignas(cmsghdr) uint8_t control[256];
    iovec io{request, sizeof request};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = recvmsg(udpFd, &message, 0);
    if (got != static_cast<ssize_t>(kDiscoverySize) || request[0] != 1) continue;
    unsigned arrivedOn = 0;
    // The interface index comes from the IP_PKTINFO control message and stays 0 if there is none.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO) continue;
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      arrivedOn = static_cast<unsigned>(info.ipi_ifindex);
    }
    const in_addr local = InterfaceAddress(arrivedOn);
    // When silent, the request is read and dropped: there is no reply and no counter.
    if (knobs.silent) continue;
    uint8_t answer[kDiscoverySize] = {};
    answer[1] = routerAddress();
    // A nonzero announcePort replaces the listening port. For example, 5000 (0x1388) gives byte 2
    // = 0x88 and byte 3 = 0x13.
    const uint16_t port = options.announcePort ? options.announcePort : tcpPort.load();
    answer[2] = static_cast<uint8_t>(port);
    answer[3] = static_cast<uint8_t>(port >> 8);
    {
      // The model follows the firmware a REBOOT installed.
      std::lock_guard<std::mutex> guard(stateLock);
      // The first state's identity is read under stateLock, because a REBOOT can replace it.
      const ModuleIdentity& router = states.front().identity;
      // For example, serial 0x01020304 fills bytes 4 to 7 with 04 03 02 01.
      for (int i = 0; i < 4; ++i) answer[4 + i] = static_cast<uint8_t>(router.serial >> (8 * i));
      answer[12] = router.model;
    }
    // Answer from the address the request came in on: that is the one
    // the host will connect to.
    const int out = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (out < 0) continue;
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr = local;
    bind(out, reinterpret_cast<const sockaddr*>(&source), sizeof source);
    // The request's own source port is replaced; only the address is kept.
    from.sin_port = htons(kDiscoveryReplyPort);
    sendto(out, answer, sizeof answer, 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    close(out);
    // Counts each reply sent.
    ++counters.discoveryReplies;
  }
}

}  // namespace vmodule
