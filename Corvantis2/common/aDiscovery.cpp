// Device discovery.
//
// TCP/IP request (16 bytes, to 232.2.2.2:9888): byte 0 = 1, the rest 0.
// Reply (16 bytes, unicast to the requester's port 9889):
//   byte 1      module address (also taken as router address)
//   bytes 2-3   TCP port, little-endian
//   bytes 4-7   serial number, little-endian
//   byte 12     model
// The device's IP address is the reply's source address. The offsets are
// declared in aProtocol.h.
#include "Corvantis2/common/aDiscovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "Corvantis2/common/aByteOrder.h"
#include "Corvantis2/common/aProtocol.h"
#include "Corvantis2/unix/aUSBDiscovery.h"

namespace {

// Owns one descriptor.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  // A descriptor below zero, as a failed socket call returns, is never closed, so the constructor
  // may take the result of socket unchecked.
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  // Copying is deleted so that each descriptor is closed exactly once.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Interfaces in network byte order: the one asked for, or every IPv4
// interface but loopback; {0} (the default interface) when none can be listed.
std::vector<uint32_t> sRequestInterfaces(uint32_t hostInterface) {
  // hostInterface arrives in host order and goes back to network order. A given interface gets the
  // only request.
  if (hostInterface) return {htonl(hostInterface)};
  std::vector<uint32_t> found;
  ifaddrs* list = nullptr;
  // A listing that works but holds no non-loopback IPv4 entry returns an empty list: no request
  // goes out and the enumeration counts 0.
  if (getifaddrs(&list) != 0) return {0};
  for (ifaddrs* at = list; at; at = at->ifa_next) {
    if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET) continue;
    const uint32_t address = reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr.s_addr;
    // ifa_addr is in network order, so loopback is compared in network order too.
    if (address == htonl(INADDR_LOOPBACK)) continue;
    found.push_back(address);
  }
  freeifaddrs(list);
  return found;
}

// One socket per interface. IP_MULTICAST_IF picks the interface the multicast leaves by. True only
// when the whole datagram was sent.
bool sSendRequest(uint32_t interfaceAddress) {
  Socket request(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (request.fd() < 0) return false;
  const int on = 1;
  setsockopt(request.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  in_addr via{};
  via.s_addr = interfaceAddress;
  if (setsockopt(request.fd(), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) return false;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(aDISCOVERY_REQUEST_PORT);
  inet_pton(AF_INET, aDISCOVERY_GROUP, &group.sin_addr);
  // Aggregate initialisation sets byte 0 to the request code and zeroes the rest.
  uint8_t datagram[aDISCOVERY_DATAGRAM_SIZE] = {aDISCOVERY_REQUEST};
  return sendto(request.fd(), datagram, sizeof datagram, 0, reinterpret_cast<const sockaddr*>(&group),
                sizeof group) == static_cast<ssize_t>(sizeof datagram);
}

uint32_t sEnumerateTcpip(aDiscoveryCallback callback, void* ref, uint32_t networkInterface) {
  uint32_t hostInterface = ntohl(networkInterface);
  // Loopback counts as no particular interface, so the listener binds to any address and requests
  // go out on every interface.
  if (hostInterface == INADDR_LOOPBACK) hostInterface = 0;

  Socket listener(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (listener.fd() < 0) return 0;
  const int on = 1;
  setsockopt(listener.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(aDISCOVERY_REPLY_PORT);
  local.sin_addr.s_addr = htonl(hostInterface);
  // The reply port is bound before any request is sent, so no early reply arrives at an unbound
  // port.
  if (bind(listener.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return 0;

  bool sent = false;
  // The send comes before the ||, so every interface gets its request even after an earlier one
  // succeeded.
  for (uint32_t address : sRequestInterfaces(hostInterface)) sent = sSendRequest(address) || sent;
  if (!sent) return 0;

  // Every datagram restarts the quiet wait, so only the overall deadline
  // ends a discovery that something keeps sending to.
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(aDISCOVERY_OVERALL_TIMEOUT_MS);
  uint32_t count = 0;
  bool goOn = true;
  while (goOn) {
    // Rounding up keeps a remainder such as 0.4 ms from reading as 0 and ending the loop with time
    // left.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd waiter{listener.fd(), POLLIN, 0};
    const int ready =
        poll(&waiter, 1, static_cast<int>(std::min<long long>(left, aDISCOVERY_RECEIVE_TIMEOUT_MS)));
    // A poll that times out or fails ends the discovery with the count so far.
    if (ready <= 0) break;
    uint8_t datagram[aDISCOVERY_DATAGRAM_SIZE] = {};
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got = recvfrom(listener.fd(), datagram, sizeof datagram, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLength);
    // MSG_DONTWAIT keeps recvfrom from blocking when the datagram poll announced is gone; the loop
    // then polls again.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got < 0) break;
    // Too short to name a device: not a reply of ours.
    const aReply<linkSpec> reply =
        aDiscovery_ParseReply(datagram, static_cast<size_t>(got), from.sin_addr.s_addr);
    if (!reply.ok()) continue;
    bool success = false;
    // Without a callback discovery goes on but counts nothing, since success stays false.
    goOn = callback ? callback(&reply.value, &success, ref) : true;
    if (success) ++count;
  }
  return count;
}

struct FindState {
  linkSpec* reference;
  bool firstNonZero;
};

bool sFindCallback(const linkSpec* spec, bool* success, void* ref) {
  auto* state = static_cast<FindState*>(ref);
  // In first-non-zero mode any device with a serial number matches. Otherwise only the one with
  // the serial number held in the reference matches.
  const bool match =
      state->firstNonZero ? spec->serialNumber != 0 : spec->serialNumber == state->reference->serialNumber;
  if (!match) return true;
  // The whole specifier is overwritten with the match, its type included.
  std::memcpy(state->reference, spec, sizeof *spec);
  *success = true;
  // Returning false ends the enumeration at the first match.
  return false;
}

linkSpec* sFind(linkType type, uint32_t serialNumber, bool firstNonZero, uint32_t networkInterface) {
  linkSpec* reference = aLinkSpec_Create(type);
  if (!reference) return nullptr;
  reference->serialNumber = serialNumber;
  FindState state{reference, firstNonZero};
  // A count of 0 means nothing matched, and the new specifier is destroyed.
  if (aDiscovery_EnumerateModules(type, sFindCallback, &state, networkInterface) == 0)
    aLinkSpec_Destroy(&reference);
  return reference;
}

}  // namespace

aReply<linkSpec> aDiscovery_ParseReply(const uint8_t* datagram, size_t length, uint32_t sourceAddress) {
  // A null datagram is treated as an empty one, so it is refused by the length check.
  if (!datagram) length = 0;
  if (length < aDISCOVERY_MINIMUM_REPLY)
    return aReply<linkSpec>::refuse(aErrPacket, aRefusal::length, static_cast<uint32_t>(length));
  linkSpec spec;
  std::memset(&spec, 0, sizeof spec);  // every byte no member of the type uses stays zero
  spec.type = TCPIP;
  spec.serialNumber = aByteOrder_GetLittle32(datagram + aDISCOVERY_SERIAL_AT);
  // A device found over TCP/IP is its own router: its serial number and address fill both the
  // module and router fields.
  spec.routerSerialNumber = spec.serialNumber;
  spec.moduleAddress = datagram[aDISCOVERY_ADDRESS_AT];
  spec.routerAddress = datagram[aDISCOVERY_ADDRESS_AT];
  // The model byte is optional. A reply that ends before it gets aDISCOVERY_NO_MODEL.
  spec.model = length > aDISCOVERY_MODEL_AT ? datagram[aDISCOVERY_MODEL_AT] : aDISCOVERY_NO_MODEL;
  spec.ipAddress = sourceAddress;
  spec.ipPort = aByteOrder_GetLittle16(datagram + aDISCOVERY_PORT_AT);
  return aReply<linkSpec>::accept(spec);
}

uint32_t aDiscovery_EnumerateModules(linkType type, aDiscoveryCallback callback, void* ref,
                                     uint32_t networkInterface) {
  switch (type) {
    case TCPIP: return sEnumerateTcpip(callback, ref, networkInterface);
    case USB: return aDiscovery_EnumerateUSB(callback, ref);
    case PENDAR:
    case PENDAR_USB:
    case PENDAR_TCPIP:
    case PENDAR_SERIAL: return aDiscovery_Enumerate_PendarModules(callback, ref, networkInterface);
    // Serial ports are not enumerated.
    case INVALID:
    case SERIAL:
    default: return 0;
  }
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
  // Matches the exact serial number, so a serial number of 0 finds only a device that reports 0.
  return sFind(type, serialNumber, false, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
  // The 0 passed here is never compared, because first-non-zero mode ignores the reference's
  // serial number.
  return sFind(type, 0, true, networkInterface);
}
