/*
 * Tests how the client enumerates the sharing servers of this host. Each test runs in a private
 * loopback namespace and starts FakeLocalServer instances on chosen slots. It then calls
 * aDiscovery_Enumerate_PendarModules, or the per-type enumerate and find calls, with Collect,
 * which copies every reported linkSpec into a Found. Servers record the probes they receive, so a
 * test can check both what the client reported and which ports it probed. Reported specs are
 * compared byte for byte with memcmp.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Corvantis2/common/aDiscovery.h"
#include "Corvantis2/common/aMulticast.h"
#include "PrivateLoopback.h"

namespace {

const uint32_t kGroup = inet_addr(aMULTICAST_GROUP);
const uint32_t kLoopback = inet_addr("127.0.0.1");

// Zeroes the whole struct first so that padding and unset fields are equal in memcmp and in the
// bytes a fake server sends back; inet_addr gives the address in network order, as the client
// compares it.
linkSpec Spec(uint32_t serial, uint32_t port, linkType type = PENDAR_USB, const char* address = "127.0.0.1") {
  linkSpec spec;
  std::memset(&spec, 0, sizeof spec);
  spec.type = type;
  spec.serialNumber = serial;
  spec.moduleAddress = 6;
  spec.model = 0x13;
  spec.ipAddress = inet_addr(address);
  spec.ipPort = port;
  return spec;
}

// The raw bytes of the struct, exactly sizeof(linkSpec) long; the cases below add or remove one
// byte to make answers of the wrong size.
std::vector<uint8_t> Bytes(const linkSpec& spec) {
  const auto* at = reinterpret_cast<const uint8_t*>(&spec);
  return {at, at + sizeof spec};
}

// Plays a sharing server of this host as the client sees one: holds request
// port 9850 + slot and answers every datagram it receives there with its
// answer, sent to 9950 + slot. Records what it received.
class FakeLocalServer {
 public:
  // Members are initialised in declaration order, and requests_ uses port_, so port_ must stay
  // declared before requests_. The worker starts only when both sockets were created, which
  // serving() reports.
  FakeLocalServer(int slot, std::vector<uint8_t> answer)
      : port_(static_cast<uint16_t>(aMULTICAST_REQUEST_PORT + slot)),
        answer_(std::move(answer)),
        requests_(aMulticast_Create(kLoopback, kGroup, port_, false)),
        answers_(aMulticast_Create(kLoopback, kGroup, static_cast<uint16_t>(aMULTICAST_ANSWER_PORT + slot),
                                   true)) {
    if (requests_ && answers_) worker_ = std::thread([this] { Serve(); });
  }
  // stop_ is set before the wake datagram is sent, so Serve neither records nor answers that byte.
  // The sockets are destroyed only after the join, so the worker never uses a destroyed socket.
  ~FakeLocalServer() {
    stop_ = true;
    if (worker_.joinable()) {
      // Wakes the worker from its receive wait rather than letting it time out.
      aMulticast* wake = aMulticast_Create(kLoopback, kGroup, port_, true);
      const uint8_t byte = 0;
      aMulticast_Send(wake, &byte, 1);
      aMulticast_Destroy(&wake);
      worker_.join();
    }
    aMulticast_Destroy(&requests_);
    aMulticast_Destroy(&answers_);
  }
  bool serving() const { return worker_.joinable(); }
  std::vector<std::vector<uint8_t>> received() {
    std::lock_guard<std::mutex> hold(mutex_);
    return received_;
  }

 private:
  void Serve() {
    while (!stop_) {
      uint8_t buffer[64];
      const int got = aMulticast_Receive(requests_, buffer, sizeof buffer);
      // A negative result is a time-out or error; the loop then rechecks stop_ rather than
      // recording anything.
      if (got < 0 || stop_) continue;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        received_.emplace_back(buffer, buffer + got);
      }
      // Every received datagram is answered, whatever its content, so the client alone decides
      // what counts as a probe.
      aMulticast_Send(answers_, answer_.data(), answer_.size());
    }
  }

  const uint16_t port_;
  const std::vector<uint8_t> answer_;
  aMulticast* requests_;
  aMulticast* answers_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::vector<uint8_t>> received_;  // guarded by mutex_
  std::thread worker_;
};

struct Found {
  std::vector<linkSpec> specs;
  bool goOn = true;
};

// The return value is goOn: true lets the enumeration go on to later ports, false ends it after
// this report.
bool Collect(const linkSpec* spec, bool* success, void* ref) {
  auto* found = static_cast<Found*>(ref);
  found->specs.push_back(*spec);
  *success = true;
  return found->goOn;
}

using LocalDiscovery = PrivateLoopback;

// No server: every request port binds, nothing is sent and no answer is
// awaited, so the scan ends well inside one answer wait (1 s; it takes a
// few milliseconds).
TEST_F(LocalDiscovery, WithoutServersFindsNothingAtOnce) {
  for (uint32_t via : {0u, kLoopback}) {
    Found found;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(aDiscovery_Enumerate_PendarModules(Collect, &found, via), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(aMULTICAST_RECEIVE_TIMEOUT_MS));
    EXPECT_TRUE(found.specs.empty());
  }
}

TEST_F(LocalDiscovery, ProbesHeldPortsAndReportsTheirAnswers) {
  const linkSpec first = Spec(0x1234, 5555);
  const linkSpec last = Spec(0xCAFE, 5600, PENDAR_TCPIP);
  FakeLocalServer on9851(1, Bytes(first));
  // aMULTICAST_PORTS - 1 is the last slot, so the scan must cover the whole port range to find
  // this server.
  FakeLocalServer on9899(aMULTICAST_PORTS - 1, Bytes(last));
  ASSERT_TRUE(on9851.serving());
  ASSERT_TRUE(on9899.serving());

  Found found;
  EXPECT_EQ(aDiscovery_Enumerate_PendarModules(Collect, &found, 0), 2u);
  ASSERT_EQ(found.specs.size(), 2u);
  // Reports arrive in slot order, so slot 1 comes before the last slot.
  EXPECT_EQ(std::memcmp(&found.specs[0], &first, sizeof first), 0);
  EXPECT_EQ(std::memcmp(&found.specs[1], &last, sizeof last), 0);
  // Each server must have received exactly one probe and nothing else.
  const std::vector<uint8_t> probe(aMULTICAST_PROBE, aMULTICAST_PROBE + sizeof aMULTICAST_PROBE);
  EXPECT_EQ(on9851.received(), std::vector<std::vector<uint8_t>>{probe});
  EXPECT_EQ(on9899.received(), std::vector<std::vector<uint8_t>>{probe});
}

TEST_F(LocalDiscovery, IgnoresAnswersThatAreNotLocalServers) {
  std::vector<uint8_t> shortAnswer = Bytes(Spec(1, 5555));
  shortAnswer.pop_back();
  std::vector<uint8_t> longAnswer = Bytes(Spec(1, 5555));
  longAnswer.push_back(0);
  const struct {
    const char* what;
    std::vector<uint8_t> answer;
  } cases[] = {
      {"127 bytes", shortAnswer},
      {"129 bytes", longAnswer},
      {"another host's server", Bytes(Spec(1, 5555, PENDAR_USB, "10.0.0.5"))},
      {"not a networked link", Bytes(Spec(1, 5555, USB))},
  };
  for (const auto& c : cases) {
    FakeLocalServer server(0, c.answer);
    ASSERT_TRUE(server.serving());
    Found found;
    EXPECT_EQ(aDiscovery_Enumerate_PendarModules(Collect, &found, 0), 0u) << c.what;
    EXPECT_TRUE(found.specs.empty()) << c.what;
    // The client still probed the port once but discarded the answer it got back.
    EXPECT_EQ(server.received().size(), 1u) << c.what;
  }
}

// One server is one serial number at one address, port and type; answers
// differing in anything else are the same server answering twice.
TEST_F(LocalDiscovery, ReportsEachServerOnce) {
  const linkSpec base = Spec(0x42, 5555);
  const struct {
    const char* what;
    void (*change)(linkSpec&);
    size_t reports;
  } cases[] = {
      {"same", [](linkSpec&) {}, 1},
      {"model", [](linkSpec& s) { s.model = 9; }, 1},
      {"module address", [](linkSpec& s) { s.moduleAddress = 8; }, 1},
      {"serial number", [](linkSpec& s) { s.serialNumber = 0x43; }, 2},
      {"port", [](linkSpec& s) { s.ipPort = 5556; }, 2},
      {"type", [](linkSpec& s) { s.type = PENDAR_SERIAL; }, 2},
  };
  for (const auto& c : cases) {
    linkSpec other = base;
    c.change(other);
    // Servers on slots 0 and 3; the changed fields decide whether their two answers count as one
    // server or two.
    FakeLocalServer a(0, Bytes(base));
    FakeLocalServer b(3, Bytes(other));
    ASSERT_TRUE(a.serving() && b.serving());
    Found found;
    EXPECT_EQ(aDiscovery_Enumerate_PendarModules(Collect, &found, 0), c.reports) << c.what;
    EXPECT_EQ(found.specs.size(), c.reports) << c.what;
  }
}

TEST_F(LocalDiscovery, StopsWhenTheCallbackSaysSo) {
  FakeLocalServer first(0, Bytes(Spec(1, 5555)));
  FakeLocalServer second(1, Bytes(Spec(2, 5556)));
  ASSERT_TRUE(first.serving() && second.serving());
  Found found;
  found.goOn = false;
  EXPECT_EQ(aDiscovery_Enumerate_PendarModules(Collect, &found, 0), 1u);
  ASSERT_EQ(found.specs.size(), 1u);
  EXPECT_EQ(found.specs[0].serialNumber, 1u);
  // The scan stopped before probing slot 1, not merely before reporting it.
  EXPECT_TRUE(second.received().empty());
}

// Every networked link type enumerates the sharing servers, and the finders
// work on them.
TEST_F(LocalDiscovery, NetworkedLinkTypesFindServers) {
  // The answer says PENDAR_TCPIP, yet every networked type must still enumerate it and find it by
  // serial number; 0xBEEE matches nothing.
  const linkSpec spec = Spec(0xBEEF, 5555, PENDAR_TCPIP);
  FakeLocalServer server(7, Bytes(spec));
  ASSERT_TRUE(server.serving());
  for (linkType type : {PENDAR, PENDAR_USB, PENDAR_TCPIP, PENDAR_SERIAL}) {
    Found found;
    EXPECT_EQ(aDiscovery_EnumerateModules(type, Collect, &found, 0), 1u) << type;
    linkSpec* byNumber = aDiscovery_FindModule(type, 0xBEEF, kLoopback);
    ASSERT_NE(byNumber, nullptr) << type;
    EXPECT_EQ(std::memcmp(byNumber, &spec, sizeof spec), 0) << type;
    aLinkSpec_Destroy(&byNumber);
    EXPECT_EQ(aDiscovery_FindModule(type, 0xBEEE, 0), nullptr) << type;
  }
}

}  // namespace
