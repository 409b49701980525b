// Beacons broadcast on a real interface: these tests run in two private
// network namespaces joined by a veth pair, discovery on the host side
// (10.0.0.1), the fake servers on the other (10.0.0.7).
#include <arpa/inet.h>
#include <czmq.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Corvantis2/common/aDiscovery.h"
#include "Corvantis2/common/zBeaconInterface.h"
#include "unit/transport/NetNamespace.h"

namespace {

constexpr int kIntervalMs = 100;

linkSpec ServerSpec() {
  linkSpec spec;
  std::memset(&spec, 0, sizeof spec);
  spec.type = PENDAR_TCPIP;
  spec.serialNumber = 0x5EED;
  spec.moduleAddress = 6;
  spec.model = 0x13;
  spec.ipAddress = inet_addr(kNamespaceModuleAddress);
  spec.ipPort = 40123;
  return spec;
}

// A beacon of the device side. With an answer, it plays a sharing server:
// it publishes the answer once it hears a client's announcement. With
// noise, it publishes the noise from the start.
class FakeBeacon {
 public:
  static std::unique_ptr<FakeBeacon> Answering(std::vector<uint8_t> answer) {
    return std::unique_ptr<FakeBeacon>(new FakeBeacon(std::move(answer), false));
  }
  static std::unique_ptr<FakeBeacon> Noise(std::vector<uint8_t> noise) {
    return std::unique_ptr<FakeBeacon>(new FakeBeacon(std::move(noise), true));
  }
  ~FakeBeacon() {
    stop_ = true;
    if (worker_.joinable()) worker_.join();
    zactor_destroy(&beacon_);
  }
  bool ready() const { return worker_.joinable(); }
  bool heardAnnouncement() const { return heard_; }

 private:
  FakeBeacon(std::vector<uint8_t> content, bool fromStart) : content_(std::move(content)) {
    if (!zBeaconInterface_setAndLock(kNamespaceModuleAddress)) return;
    beacon_ = zactor_new(zbeacon, nullptr);
    zsock_send(beacon_, "si", "CONFIGURE", zBEACON_PORT);
    char* host = zstr_recv(beacon_);
    zBeaconInterface_unlock();
    const bool configured = host && std::strcmp(host, kNamespaceModuleAddress) == 0;
    zstr_free(&host);
    if (!configured) return;
    if (fromStart) Publish();
    zsock_send(beacon_, "sb", "SUBSCRIBE", zBEACON_ANNOUNCEMENT, zBEACON_ANNOUNCEMENT_SIZE);
    zsock_set_rcvtimeo(beacon_, kIntervalMs);
    worker_ = std::thread([this] { Listen(); });
  }

  void Publish() { zsock_send(beacon_, "sbi", "PUBLISH", content_.data(), content_.size(), kIntervalMs); }

  void Listen() {
    while (!stop_) {
      zmsg_t* received = zmsg_recv(beacon_);
      if (!received) continue;
      zmsg_destroy(&received);
      if (!heard_) Publish();
      heard_ = true;
    }
  }

  const std::vector<uint8_t> content_;
  zactor_t* beacon_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<bool> heard_{false};
  std::thread worker_;
};

struct Found {
  std::vector<linkSpec> specs;
};

bool Collect(const linkSpec* spec, bool* success, void* ref) {
  static_cast<Found*>(ref)->specs.push_back(*spec);
  *success = true;
  return true;
}

std::vector<uint8_t> Bytes(const linkSpec& spec) {
  const auto* at = reinterpret_cast<const uint8_t*>(&spec);
  return {at, at + sizeof spec};
}

std::string FindsTheServerThatAnswers() {
  std::string failures;
  const uint32_t host = inet_addr(kNamespaceHostAddress);
  uint32_t interfaces[4] = {};
  if (aDiscovery_GetIPv4Interfaces(interfaces, 4) != 1 || interfaces[0] != host)
    failures += "the host side's interface list is not just 10.0.0.1\n";

  const linkSpec spec = ServerSpec();
  std::vector<uint8_t> shortSpec = Bytes(spec);
  shortSpec.pop_back();
  std::unique_ptr<FakeBeacon> server, noise;
  OnDeviceSide([&] {
    server = FakeBeacon::Answering(Bytes(spec));
    noise = FakeBeacon::Noise(shortSpec);
  });
  if (!server->ready() || !noise->ready()) return failures + "the device side's beacons did not start\n";

  const std::string settingBefore = zBeaconInterface_get();
  // One exchange lasts 22 receives; a loaded machine may now and then keep
  // the fake server off the CPU for that long, so allow a few.
  Found found;
  uint32_t count = 0;
  for (int attempt = 0; attempt < 3 && found.specs.empty(); ++attempt)
    count = aDiscovery_Enumerate_PendarModules(Collect, &found, host);

  if (!server->heardAnnouncement()) failures += "the server never heard the announcement\n";
  if (count != 1 || found.specs.size() != 1)
    failures += "expected one server, counted " + std::to_string(count) + ", reported " +
                std::to_string(found.specs.size()) + "\n";
  else if (std::memcmp(&found.specs[0], &spec, sizeof spec) != 0)
    failures += "the reported specifier differs from the server's answer\n";
  if (zBeaconInterface_get() != settingBefore)
    failures += "the beacon interface was left at " + zBeaconInterface_get() + "\n";
  return failures;
}

TEST(BeaconDiscovery, FindsTheServerThatAnswersTheAnnouncement) {
  RUN_IN_PRIVATE_NETWORK(FindsTheServerThatAnswers);
}

}  // namespace
