// Client links, shared links and the Link class's networking, against the
// virtual module.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "Corvantis2/api/Module.h"
#include "Corvantis2/api/SystemClass.h"
#include "Corvantis2/common/aLinkServer.h"
#include "support/LoopbackPort.h"
#include "support/Subprocess.h"
#include "tests/unit/share/ShareFixture.h"

namespace sharetest {
namespace {

using namespace Vorantix::Corvantis;

// Destroys the packet when it goes out of scope, so each return path out of Exchange releases what
// it created.
struct PacketOwner {
  aPacket* packet = nullptr;
  ~PacketOwner() { aPacket_Destroy(&packet); }
};

// One UEI get through a link and its reply's data bytes.
std::optional<Bytes> Exchange(aLinkRef link, const Bytes& request) {
  // The request length is narrowed to uint8_t, so requests must stay under 256 bytes; EchoGet's
  // are three.
  PacketOwner out;
  out.packet = aPacket_CreateWithData(kAddress, static_cast<uint8_t>(request.size()), request.data());
  if (aLink_PutPacket(link, out.packet) != aErrNone) return std::nullopt;
  PacketOwner in;
  // A null result means no reply arrived within kWaitMs, so no value is returned.
  in.packet = aLink_AwaitPacket(link, kWaitMs);
  if (!in.packet) return std::nullopt;
  // Only the data bytes are kept. For EchoGet(1, 3), the request {80, 0x41, 0x23} comes back from
  // EchoRequests as {80, 0x41, 0x23 & 0x1F = 3, 0x23}.
  return Bytes(in.packet->data, in.packet->data + in.packet->dataSize);
}

class SharedLinkTest : public ::testing::Test {
 protected:
  // Unlike ServerTest, only the direct device link is made here; each test decides whether and how
  // to share it.
  void SetUp() override {
    device_ = std::make_unique<vmodule::VirtualModule>(DeviceOptions());
    ASSERT_TRUE(device_->Start());
    device_->SetInterceptor(EchoRequests);
    deviceLink_ = aLink_CreateTCPIP(kSerial, kLoopback, device_->TcpPort());
    ASSERT_NE(deviceLink_, 0u);
  }
  void TearDown() override {
    // Tests whose last client takes the device link down leave its status at linkStatusNoStream,
    // and then the destroy is skipped.
    if (deviceLink_ && aLink_GetStatus(deviceLink_) != linkStatusNoStream) aLink_Destroy(&deviceLink_);
    device_.reset();
  }
  // Zeroes both outputs first, so a failed share cannot leave values from an earlier call for the
  // test to read.
  aLinkRef Share() {
    port_ = 0;
    address_ = 0;
    return aLink_CreateServer(deviceLink_, &port_, &address_, true);
  }

  std::unique_ptr<vmodule::VirtualModule> device_;
  aLinkRef deviceLink_ = 0;
  uint16_t port_ = 0;
  uint32_t address_ = 0;
};

TEST_F(SharedLinkTest, ClientLinksAreNewWithoutAReferenceAndSharedWithOne) {
  aLinkRef shared = Share();
  ASSERT_NE(shared, 0u);
  EXPECT_NE(port_, 0);
  EXPECT_EQ(address_, kLoopback);
  EXPECT_TRUE(aLink_IsClient(shared));
  aLinkRef first = aLink_CreateClient(address_, port_, 0);
  aLinkRef second = aLink_CreateClient(address_, port_, 0);
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  EXPECT_NE(first, second);
  // Passing an existing reference returns that same link with one more use; a reference no create
  // call gave out yields 0.
  EXPECT_EQ(aLink_CreateClient(address_, port_, first), first);
  EXPECT_EQ(aLink_CreateClient(address_, port_, 0x7FFFFFF0), 0u);
  for (aLinkRef link : {first, second, shared})
    EXPECT_EQ(Exchange(link, EchoGet(1, 3)), (Bytes{kEchoClass, 0x41, 3, 0x23})) << link;
  // Two uses of `first`: one destroy leaves it working.
  aLinkRef again = first;
  ASSERT_EQ(aLink_Destroy(&again), aErrNone);
  EXPECT_EQ(Exchange(first, EchoGet(2, 4)), (Bytes{kEchoClass, 0x42, 4, 0x24}));
  // A client link's stream can be made again.
  ASSERT_EQ(aLink_Reset(second), aErrNone);
  EXPECT_EQ(Exchange(second, EchoGet(2, 5)), (Bytes{kEchoClass, 0x42, 5, 0x25}));
  // `shared` is released last, so the device link goes with it and TearDown skips its own destroy.
  for (aLinkRef* link : {&first, &second, &shared}) EXPECT_EQ(aLink_Destroy(link), aErrNone);
}

TEST_F(SharedLinkTest, DestroyingTheLastClientTearsDownTheDeviceLinkAndItsServer) {
  aLinkRef shared = Share();
  ASSERT_NE(shared, 0u);
  // The device is served now: no second direct link to it.
  EXPECT_EQ(aLink_CreateTCPIP(kSerial, kLoopback, device_->TcpPort()), 0u);
  // A raw client of the server's port that uses no library link; it shows the server answers
  // before teardown and goes silent after.
  RawClient outsider(port_);
  ASSERT_TRUE(outsider.SendPacket(kAddress, EchoGet(1, 1)));
  ASSERT_TRUE(outsider.NextFrame(kWaitMs));
  ASSERT_EQ(aLink_Destroy(&shared), aErrNone);
  EXPECT_EQ(aLink_GetStatus(deviceLink_), linkStatusNoStream) << "the device link is gone";
  ASSERT_TRUE(Eventually([&] { return device_->counters().connections == 1u; }));
  // So is the server: nobody answers on its port.
  ASSERT_TRUE(outsider.SendPacket(kAddress, EchoGet(1, 2)));
  // A short wait, because the passing case expects no reply; kWaitMs would only slow it down.
  EXPECT_FALSE(outsider.NextFrame(200));
  // And the device can be linked directly again.
  deviceLink_ = aLink_CreateTCPIP(kSerial, kLoopback, device_->TcpPort());
  EXPECT_NE(deviceLink_, 0u);
}

TEST_F(SharedLinkTest, ADeviceWhoseIdentityCannotBeReadGetsNoServer) {
  // Its answer to the address query carries data: no module address.
  device_->SetInterceptor([](const vmodule::Packet& p, std::vector<vmodule::Packet>& replies) {
    // Only packets to address 0xAD are answered here; returning false leaves every other packet to
    // the virtual module.
    if (p.address != 0xAD) return false;
    replies.push_back({kAddress, {1}});
    return true;
  });
  EXPECT_EQ(Share(), 0u);
  // The caller keeps its use of the device link.
  EXPECT_EQ(aLink_GetStatus(deviceLink_), linkStatusRunning);
}

TEST_F(SharedLinkTest, ALinkUsedDirectlyByOthersIsNotPutBehindAServer) {
  aLinkRef other = aLink_CreateTCPIP(kSerial, kLoopback, device_->TcpPort());
  // The same serial, address and port give back the fixture's own reference, which now has a
  // second user.
  ASSERT_EQ(other, deviceLink_);
  EXPECT_EQ(Share(), 0u);
  aLink_Destroy(&other);
  aLinkRef shared = Share();
  // With the other use dropped, sharing succeeds, which shows that the second user alone blocked
  // it.
  EXPECT_NE(shared, 0u);
  aLink_Destroy(&shared);
}

TEST_F(SharedLinkTest, WithSharingOnALinkToADeviceIsAClientOfItsServer) {
  // A second user of the device link stops it being shared (see the test above), so the fixture's
  // link is dropped before Link connects.
  aLink_Destroy(&deviceLink_);
  Link link(LoopbackTcpSpec(device_->TcpPort(), kSerial), "shared");
  ASSERT_EQ(link.connect(), aErrNone);
  EXPECT_TRUE(aLink_IsClient(link.getLinkId()));
  PendarConfig config;
  ASSERT_EQ(link.getConfig(&config), aErrNone);
  EXPECT_NE(config.assignedPort, 0);
  EXPECT_EQ(config.networkInterface, kLoopback);
  // A second program's client reaches the same device.
  RawClient other(config.assignedPort);
  ASSERT_TRUE(other.SendPacket(kAddress, EchoGet(6, 6)));
  EXPECT_TRUE(other.NextFrame(kWaitMs));
  // This link is the last client, so the device link and the server go; the direct link that
  // follows must succeed.
  ASSERT_EQ(link.disconnect(), aErrNone);
  // The device link went with the last client.
  deviceLink_ = aLink_CreateTCPIP(kSerial, kLoopback, device_->TcpPort());
  EXPECT_NE(deviceLink_, 0u);
}

// A router and a module on its bus, both streaming their serial numbers
// through one engine link: each module's samples reach its own callback.
class RouterStreams : public ::testing::TestWithParam<bool> {};

TEST_P(RouterStreams, RegistrationsOnARouterAndAModuleBehindItBothGetTheirSamples) {
  // With true the router's link is a client of a server; with false the router links to the device
  // directly.
  const bool sharing = GetParam();
  vmodule::Options options = DeviceOptions();
  vmodule::ModuleIdentity leaf;
  leaf.serial = 0x513;
  leaf.address = 4;
  options.modules.push_back(leaf);
  vmodule::VirtualModule device(options);
  ASSERT_TRUE(device.Start());
  PendarConfig config;
  config.enabled = sharing;
  Module router(0, static_cast<uint8_t>(0));
  ASSERT_EQ(router.setConfig(config), aErrNone);
  ASSERT_EQ(router.connectFromSpec(LoopbackTcpSpec(device.TcpPort(), kSerial)), aErrNone);
  Module behind(0, static_cast<uint8_t>(0));
  // `behind` reuses the router's engine link, and module address 4 selects the leaf on the
  // router's bus.
  ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
  behind.setModuleAddress(4);
  ASSERT_EQ(behind.getLink()->getLinkId(), router.getLink()->getLinkId()) << "one engine link";
  EXPECT_EQ(aLink_IsClient(router.getLink()->getLinkId()), sharing);

  struct Seen {
    std::atomic<int> samples{0};
    std::atomic<uint32_t> value{0};
  } routerSeen, behindSeen;
  // Every packet is counted, but the value is stored only when getStreamSample decodes a sample.
  const auto callback = [](const aPacket* packet, void* ref) -> uint8_t {
    auto* seen = static_cast<Seen*>(ref);
    uint32_t value = 0;
    if (Link::getStreamSample(packet, nullptr, &value, nullptr) == aErrNone) seen->value = value;
    ++seen->samples;
    return 0;
  };
  SystemClass routerSystem, behindSystem;
  routerSystem.init(&router, 0);
  behindSystem.init(&behind, 0);
  ASSERT_EQ(routerSystem.registerOptionCallback(9, true, callback, &routerSeen), aErrNone);
  ASSERT_EQ(behindSystem.registerOptionCallback(9, true, callback, &behindSeen), aErrNone);
  // Both must see at least three samples; on failure the message prints both counts.
  ASSERT_TRUE(Eventually([&] { return routerSeen.samples >= 3 && behindSeen.samples >= 3; }))
      << routerSeen.samples << " " << behindSeen.samples;
  EXPECT_EQ(routerSeen.value.load(), kSerial);
  EXPECT_EQ(behindSeen.value.load(), 0x513u);
  // One letting go leaves the other's samples coming.
  ASSERT_EQ(behindSystem.registerOptionCallback(9, false, {}, nullptr), aErrNone);
  const int before = routerSeen.samples;
  EXPECT_TRUE(Eventually([&] { return routerSeen.samples > before + 2; }));
  ASSERT_EQ(routerSystem.registerOptionCallback(9, false, {}, nullptr), aErrNone);
}

// Runs the test twice, once through a server and once directly.
INSTANTIATE_TEST_SUITE_P(ThroughAServerAndDirectly, RouterStreams, ::testing::Bool());

// Two programs sharing one module: this test starts itself twice more as
// clients of a server in this process (ShareClient below), each asking with
// its own option and checking its own replies.
constexpr const char* kPortVariable = "SHARE_TEST_SERVER_PORT";
// Each child process reads both variables to find the server and its own option.
constexpr const char* kOptionVariable = "SHARE_TEST_CLIENT_OPTION";

TEST_F(SharedLinkTest, TwoClientProcessesEachGetTheirOwnRepliesInOrder) {
  aLinkRef shared = Share();
  ASSERT_NE(shared, 0u);
  // /proc/self/exe is Linux's link to the running executable, so the children run this same test
  // binary.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  RunResult results[2];
  std::thread clients[2];
  for (int i = 0; i < 2; ++i) {
    // One thread per child so both run at once; `i` is captured by value, since the loop variable
    // changes.
    clients[i] = std::thread([&, i] {
      RunOptions options;
      options.env[kPortVariable] = std::to_string(port_);
      // Options 10 and 11 differ, so each child can tell its own replies from the other's.
      options.env[kOptionVariable] = std::to_string(10 + i);
      // Each child makes 30 exchanges, each of which may wait up to kWaitMs, so it gets a 60 s
      // limit.
      options.timeoutMs = 60000;
      results[i] = RunProgram(self, {"--gtest_filter=ShareClient.*"}, options);
    });
  }
  for (std::thread& t : clients) t.join();
  for (const RunResult& r : results) {
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    // Requiring "1 test" passed catches a child that skipped: a skipped test exits 0 but reports
    // no test passed.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  }
  aLink_Destroy(&shared);
}

TEST(ShareClient, AsksThroughTheServerAndChecksItsReplies) {
  const char* port = std::getenv(kPortVariable);
  const char* option = std::getenv(kOptionVariable);
  // With no variables set, as in an ordinary run of the suite, this test is skipped.
  if (!port || !option) GTEST_SKIP() << "runs as a client process of TwoClientProcesses...";
  // Reference 0 asks for a new client link of the parent's server.
  aLinkRef link = aLink_CreateClient(kLoopback, static_cast<uint32_t>(std::atoi(port)), 0);
  ASSERT_NE(link, 0u);
  const auto mine = static_cast<uint8_t>(std::atoi(option));
  // The mask keeps the index to five bits; with i below 30 it never changes i.
  for (uint8_t i = 0; i < 30; ++i) {
    const auto reply = Exchange(link, EchoGet(mine, i & 0x1F));
    ASSERT_TRUE(reply) << int{i};
    // For option 10 and i = 5 the expected reply is {80, 0x4A, 5, 0x25}.
    ASSERT_EQ(*reply, (Bytes{kEchoClass, static_cast<uint8_t>(0x40 | mine), static_cast<uint8_t>(i & 0x1F),
                             static_cast<uint8_t>(0x20 | (i & 0x1F))}));
  }
  aLink_Destroy(&link);
}

}  // namespace
}  // namespace sharetest
