// Discovery of sharing servers: the host's IPv4 interfaces, loopback
// multicast probing (layout in aMulticast.h) and beacon exchange (layout in
// zBeaconInterface.h). Every answer is a server's 128-byte linkSpec.
#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>
#include <vector>

#include "Corvantis2/common/aDiscovery.h"
#include "Corvantis2/common/aMulticast.h"
#include "Corvantis2/common/zBeaconInterface.h"

namespace {

constexpr int kMAX_INTERFACES = 50;
constexpr int kBEACON_INTERVAL_MS = 100;
constexpr int kBEACON_RECEIVES = 22;  // of up to kBEACON_INTERVAL_MS each

uint32_t sLoopback() { return htonl(INADDR_LOOPBACK); }

// One discovery: the callback, what was reported so far and the count.
class Enumeration {
 public:
  // Local mode reports only servers at 127.0.0.1.
  Enumeration(aDiscoveryCallback callback, void* ref, bool localMode)
      : callback_(callback), ref_(ref), localMode_(localMode) {}

  bool goOn() const { return goOn_; }
  uint32_t count() const { return count_; }

  // One answer as received. Only a whole specifier of a networked type is
  // one; anything else (another client's announcement, a stray datagram)
  // is not reported.
  void offer(const void* answer, size_t length) {
    if (length != sizeof(linkSpec)) return;
    linkSpec spec;
    std::memcpy(&spec, answer, sizeof spec);
    if (!isPENDAR(static_cast<linkType>(spec.type))) return;
    if (localMode_ && spec.ipAddress != sLoopback()) return;
    if (!isNew(spec)) return;
    seen_.push_back(spec);
    bool success = false;
    goOn_ = callback_ ? callback_(&spec, &success, ref_) : true;
    if (success) ++count_;
  }

 private:
  // Servers answer every probe and beacons repeat: one server is one
  // serial number at one address, port and type.
  bool isNew(const linkSpec& spec) const {
    for (const linkSpec& seen : seen_) {
      if (seen.serialNumber == spec.serialNumber && seen.ipAddress == spec.ipAddress &&
          seen.ipPort == spec.ipPort && seen.type == spec.type)
        return false;
    }
    return true;
  }

  aDiscoveryCallback callback_;
  void* ref_;
  bool localMode_;
  std::vector<linkSpec> seen_;
  uint32_t count_ = 0;
  bool goOn_ = true;
};

// Owns one multicast socket.
class Multicast {
 public:
  Multicast(uint16_t port, bool sender)
      : m_(aMulticast_Create(sLoopback(), inet_addr(aMULTICAST_GROUP), port, sender)) {}
  ~Multicast() {
    if (m_) aMulticast_Destroy(&m_);
  }
  Multicast(const Multicast&) = delete;
  Multicast& operator=(const Multicast&) = delete;
  aMulticast* get() const { return m_; }

 private:
  aMulticast* m_;
};

// Probes the 50 request ports of this host. A port that can be bound has
// no server and costs nothing more; a held one gets the probe, and its
// answer is awaited (up to 1 s) on the matching answer port.
void sProbeLocalServers(Enumeration& enumeration) {
  for (int k = 0; k < aMULTICAST_PORTS && enumeration.goOn(); ++k) {
    const auto requestPort = static_cast<uint16_t>(aMULTICAST_REQUEST_PORT + k);
    if (Multicast(requestPort, false).get()) continue;
    // The answer port is bound before the probe goes out, so the answer
    // cannot arrive before anyone listens.
    const Multicast answers(static_cast<uint16_t>(aMULTICAST_ANSWER_PORT + k), false);
    const Multicast request(requestPort, true);
    if (!answers.get() || !request.get()) continue;
    if (aMulticast_Send(request.get(), aMULTICAST_PROBE, sizeof aMULTICAST_PROBE) !=
        static_cast<int>(sizeof aMULTICAST_PROBE))
      continue;
    uint8_t answer[sizeof(linkSpec)];
    const int got = aMulticast_Receive(answers.get(), answer, sizeof answer);
    if (got > 0) enumeration.offer(answer, static_cast<size_t>(got));
  }
}

// Announces this client on the beacon interface in force and collects the
// servers' answers until kBEACON_RECEIVES receives have passed.
void sExchangeBeacons(Enumeration& enumeration) {
  zactor_t* beacon = zactor_new(zbeacon, nullptr);
  if (!beacon) return;
  zsock_send(beacon, "si", "CONFIGURE", zBEACON_PORT);
  char* host = zstr_recv(beacon);
  // No host address back: no interface matched the setting.
  if (host && *host) {
    zsock_send(beacon, "sbi", "PUBLISH", zBEACON_ANNOUNCEMENT, zBEACON_ANNOUNCEMENT_SIZE,
               kBEACON_INTERVAL_MS);
    zsock_send(beacon, "sb", "SUBSCRIBE", "", size_t{0});
    zsock_set_rcvtimeo(beacon, kBEACON_INTERVAL_MS);
    for (int i = 0; i < kBEACON_RECEIVES && enumeration.goOn(); ++i) {
      zmsg_t* received = zmsg_recv(beacon);
      if (!received) continue;
      // Sender's address, then the beacon's content.
      zframe_t* sender = zmsg_pop(received);
      zframe_t* content = zmsg_pop(received);
      if (content) enumeration.offer(zframe_data(content), zframe_size(content));
      zframe_destroy(&content);
      zframe_destroy(&sender);
      zmsg_destroy(&received);
    }
    zstr_sendx(beacon, "SILENCE", nullptr);
    zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
  }
  zstr_free(&host);
  zactor_destroy(&beacon);
}

}  // namespace

uint32_t aDiscovery_Enumerate_PendarModules(aDiscoveryCallback callback, void* ref,
                                            uint32_t networkInterface) {
  const bool localMode = networkInterface == 0 || networkInterface == sLoopback();
  uint32_t interfaces[kMAX_INTERFACES];
  if (localMode || aDiscovery_GetIPv4Interfaces(interfaces, kMAX_INTERFACES) == 0) {
    Enumeration enumeration(callback, ref, true);
    sProbeLocalServers(enumeration);
    return enumeration.count();
  }
  char text[INET_ADDRSTRLEN];
  if (aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) == 0) return 0;
  // Held for the whole exchange: the beacon reads the setting when it is
  // configured, and other beacons of this process wait meanwhile.
  if (!zBeaconInterface_backupSetAndLock(text)) return 0;
  Enumeration enumeration(callback, ref, false);
  sExchangeBeacons(enumeration);
  zBeaconInterface_restoreAndUnlock();
  return enumeration.count();
}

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
