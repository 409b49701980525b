/*
 * Opens UDP multicast sockets in one of two roles: a sender that sends to a group through a chosen
 * interface, or a receiver that binds the group's port on every local address and joins the group.
 * aMulticast_Create resolves the numeric group and interface addresses, opens the socket and
 * configures it through sPrepare. The returned record owns the descriptor until
 * aMulticast_Destroy. Send and Receive each refuse a record of the other role.
 */
#include "Corvantis2/common/aMulticast.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

// The record closes its own descriptor, so an aMulticast_Create that fails partway leaks nothing.
struct aMulticast {
  sockaddr_storage group{};  // where a sender sends
  socklen_t groupLength = 0;
  in_addr interfaceAddress{};
  int fd = -1;
  bool sender = false;

  ~aMulticast() {
    if (fd >= 0) close(fd);
  }
};

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* info) const { freeaddrinfo(info); }
};
using AddrInfo = std::unique_ptr<addrinfo, AddrInfoFree>;

// Only numeric hosts and ports are accepted, so nothing is looked up by name. A null host with
// passive set yields the wildcard address. An empty pointer means failure.
AddrInfo sResolve(const char* host, uint16_t port, int family, bool passive) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  hints.ai_flags = AI_NUMERICSERV | (host ? AI_NUMERICHOST : 0) | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  if (getaddrinfo(host, std::to_string(port).c_str(), &hints, &found) != 0) return AddrInfo();
  return AddrInfo(found);
}

// The address is taken in network byte order; text that cannot be formed comes back as "", which
// later fails to resolve.
std::string sDotted(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr in{};
  in.s_addr = address;
  return inet_ntop(AF_INET, &in, text, sizeof text) ? text : "";
}

template <typename T>
bool sSetOption(int fd, int level, int name, const T& value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Everything after opening the socket; false at the first failure.
bool sPrepare(aMulticast& m, const addrinfo& bindAddress) {
  // Address reuse is switched off rather than on.
  if (!sSetOption(m.fd, SOL_SOCKET, SO_REUSEADDR, 0)) return false;
  // The bind is how servers claim a port and how clients find them: it must
  // fail while another socket holds the port.
  if (!m.sender && bind(m.fd, bindAddress.ai_addr, bindAddress.ai_addrlen) != 0) return false;
  // Membership and interface options are set for IPv4 groups only; a group of another family gets
  // none of them.
  if (m.group.ss_family == AF_INET) {
    ip_mreq membership{};
    membership.imr_multiaddr = reinterpret_cast<const sockaddr_in&>(m.group).sin_addr;
    membership.imr_interface = m.interfaceAddress;
    if (!sSetOption(m.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, membership)) return false;
    if (!sSetOption(m.fd, IPPROTO_IP, IP_MULTICAST_IF, m.interfaceAddress)) return false;
    // A TTL of 1 keeps datagrams on the local network, and loopback lets receivers on this host
    // hear this host's sender.
    if (!sSetOption(m.fd, IPPROTO_IP, IP_MULTICAST_TTL, 1)) return false;
    if (!sSetOption(m.fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1)) return false;
  }
  // Splits the timeout in milliseconds into seconds and microseconds, e.g. 2500 ms gives {2,
  // 500000}.
  const timeval wait{aMULTICAST_RECEIVE_TIMEOUT_MS / 1000, (aMULTICAST_RECEIVE_TIMEOUT_MS % 1000) * 1000};
  return sSetOption(m.fd, SOL_SOCKET, SO_RCVTIMEO, wait);
}

}  // namespace

aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t group, uint16_t port, bool sender) {
  // With no interface given, sending and membership use loopback, so only this host takes part.
  if (interfaceAddress == 0) interfaceAddress = htonl(INADDR_LOOPBACK);
  const std::string interfaceText = sDotted(interfaceAddress);
  const AddrInfo groupInfo = sResolve(sDotted(group).c_str(), port, AF_UNSPEC, false);
  if (!groupInfo || groupInfo->ai_addrlen > sizeof(sockaddr_storage)) return nullptr;
  const int family = groupInfo->ai_family;
  // A receiver takes the port on every local address; a sender's bind
  // address is resolved only to check the interface.
  const AddrInfo bindInfo =
      sender ? sResolve(interfaceText.c_str(), 0, family, false) : sResolve(nullptr, port, family, true);
  // The interface must be an IPv4 address even when the group is not.
  const AddrInfo interfaceInfo = sResolve(interfaceText.c_str(), 0, AF_INET, false);
  if (!bindInfo || !interfaceInfo) return nullptr;

  std::unique_ptr<aMulticast> m(new (std::nothrow) aMulticast);
  if (!m) return nullptr;
  std::memcpy(&m->group, groupInfo->ai_addr, groupInfo->ai_addrlen);
  m->groupLength = groupInfo->ai_addrlen;
  m->interfaceAddress = reinterpret_cast<const sockaddr_in*>(interfaceInfo->ai_addr)->sin_addr;
  m->sender = sender;
  m->fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  // Returning early lets the unique_ptr delete the record and close any opened socket.
  if (m->fd < 0 || !sPrepare(*m, *bindInfo)) return nullptr;
  return m.release();
}

int aMulticast_Send(aMulticast* multicast, const void* data, size_t length) {
  if (!multicast) return aMULTICAST_NULL;
  if (!multicast->sender) return aMULTICAST_WRONG_ROLE;
  const ssize_t sent = sendto(multicast->fd, data, length, 0,
                              reinterpret_cast<const sockaddr*>(&multicast->group), multicast->groupLength);
  // On success, the count of bytes sent.
  return sent < 0 ? aMULTICAST_ERROR : static_cast<int>(sent);
}

int aMulticast_Receive(aMulticast* multicast, void* buffer, size_t size) {
  if (!multicast) return aMULTICAST_NULL;
  if (multicast->sender) return aMULTICAST_WRONG_ROLE;
  iovec part{buffer, size};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  ssize_t got = 0;
  do {
    // A receive timeout makes recvmsg fail, so it is reported as aMULTICAST_ERROR; only
    // interrupted calls are retried.
    got = recvmsg(multicast->fd, &message, MSG_WAITALL);
  } while (got < 0 && errno == EINTR);
  // The tail of a longer datagram is gone; its head is not a message.
  if (got < 0 || (message.msg_flags & MSG_TRUNC)) return aMULTICAST_ERROR;
  return static_cast<int>(got);
}

int aMulticast_Destroy(aMulticast** multicast) {
  if (!multicast || !*multicast) return aMULTICAST_NULL;
  // The pointer is nulled, so a repeated destroy returns aMULTICAST_NULL instead of freeing twice.
  delete *multicast;
  *multicast = nullptr;
  return 0;
}
