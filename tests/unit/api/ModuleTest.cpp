// Module connection forms and direct queries against the virtual module.
#include <unistd.h>

#include "tests/unit/api/ApiFixture.h"

namespace apitest {
namespace {

using ModuleTest = ApiTest;

// The module built with a `uint8_t` second argument reports `kAddress` after connecting. The `(0,
// false, 0)` form keeps the address at 0 over the same device.
TEST_F(ModuleTest, AutoNetworkingLearnsTheAddressOnlyWhenOn) {
  // One sharing server per device: the fixture's module lets go of it.
  ASSERT_EQ(module_->disconnect(), aErrNone);
  Module learning(0, static_cast<uint8_t>(0));
  ASSERT_EQ(learning.connectFromSpec(TcpSpec(device_->TcpPort())), aErrNone);
  EXPECT_EQ(learning.getModuleAddress(), kAddress);
  // A second Link to a device that a sharing server holds would be refused.
  ASSERT_EQ(learning.disconnect(), aErrNone);
  Module fixed(0, false, 0);
  ASSERT_EQ(fixed.connectFromSpec(TcpSpec(device_->TcpPort())), aErrNone);
  EXPECT_EQ(fixed.getModuleAddress(), 0);
}

// The interceptor returns true for every packet sent to address 0xAD, so those packets get no
// reply. The connect then fails with `aErrNotReady`, yet the link stays open and the address stays
// 0.
TEST(ModuleAutoNetwork, ADeviceThatNeverAnswersFailsAfterFourTries) {
  vmodule::VirtualModule device(DeviceOptions());
  ASSERT_TRUE(device.Start());
  // Address queries go unanswered; everything else is served.
  device.SetInterceptor(
      [](const vmodule::Packet& p, std::vector<vmodule::Packet>&) { return p.address == 0xAD; });
  Module module(0, static_cast<uint8_t>(0));
  // A sharing server would not start without the device's address.
  ASSERT_EQ(module.setConfig(DirectConfig()), aErrNone);
  EXPECT_EQ(module.connectFromSpec(TcpSpec(device.TcpPort())), aErrNotReady);
  EXPECT_TRUE(module.isConnected());
  EXPECT_EQ(module.getModuleAddress(), 0);
  size_t queries = 0;
  // Each bool adds 0 or 1, counting the requests sent to 0xAD. Exactly four shows how many times
  // the query is retried before giving up.
  for (const vmodule::Packet& p : device.Requests()) queries += p.address == 0xAD;
  EXPECT_EQ(queries, 4u);
}

TEST_F(ModuleTest, HasUEIChecksItsFlagsAndSendsTheQuery) {
  // Flag bits 0x40 with 0x80 together, or bit 0x01, are refused with `aErrParam` before anything
  // is sent.
  EXPECT_EQ(module_->hasUEI(95, 10, 0, 0xC0), aErrParam);
  EXPECT_EQ(module_->hasUEI(95, 10, 0, 0x01), aErrParam);
  EXPECT_EQ(module_->hasUEI(95, 10, 0, 0x80), aErrNone);
  // Only one request reached the device, so the two refused calls above never went out. The
  // request bytes are sub-command 1, then class, option, index and flags.
  EXPECT_EQ(RequestsTo(*device_, kAddress), (std::vector<Bytes>{{0x49, 1, 95, 10, 0, 0x80}}));
  EXPECT_EQ(module_->hasUEI(95, 11, 0, 0x80), aErrUnimplemented);
  EXPECT_EQ(module_->hasUEI(96, 1, 0, 0), aErrInvalidEntity);
  EXPECT_EQ(module_->hasUEI(3, 9, 0, 0x40), aErrNone);
  EXPECT_EQ(module_->hasUEI(3, 9, 0, 0x80), aErrPermission);
  EXPECT_EQ(module_->hasUEI(3, 44, 0, 0), aErrInvalidOption);
  // A reply about another UEI is a mismatch.
  device_->SetInterceptor(Answer({0x49, 1}, {{0x49, 1, 3, 8, 0, 0}}));
  EXPECT_EQ(module_->hasUEI(3, 9, 0, 0), aErrUnknown);
}

TEST_F(ModuleTest, BuildAndEntityCountQueries) {
  uint32_t build = 0;
  ASSERT_EQ(module_->getBuild(&build), aErrNone);
  EXPECT_EQ(build, 4711u);
  EXPECT_EQ(module_->getBuild(nullptr), aErrParam);
  uint8_t count = 9, group = 9;
  ASSERT_EQ(module_->classQuantity(3, &count), aErrNone);
  EXPECT_EQ(count, 1);
  // An unknown class still succeeds and reports a count of 0.
  ASSERT_EQ(module_->classQuantity(50, &count), aErrNone);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(module_->subClassQuantity(3, 0, &count), aErrNone);
  EXPECT_GT(count, 30);
  ASSERT_EQ(module_->entityGroup(8, 0, &group), aErrNone);
  EXPECT_EQ(group, 2);
  // A reply of another sub-command arriving first ends the query.
  device_->SetInterceptor(Answer({0x49, 4}, {{0x49, 5, 3, 0, 1}}));
  count = 9;
  EXPECT_EQ(module_->classQuantity(3, &count), aErrUnknown);
  EXPECT_EQ(count, 0);
  // This five-byte reply to sub-command 0xFF makes `getBuild` return `aErrSize`.
  device_->SetInterceptor(Answer({0x49, 0xFF}, {{0x49, 0xFF, 0, 0, 1}}));
  EXPECT_EQ(module_->getBuild(&build), aErrSize);
}

TEST_F(ModuleTest, DebugSucceedsOnlyOnAnExactEcho) {
  const uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(module_->debug(bytes, 3), aErrNone);
  device_->SetInterceptor(Answer({23}, {{23, 1, 2}}));
  // An echo one byte short, or one with a different last byte, is reported as `aErrIO`.
  EXPECT_EQ(module_->debug(bytes, 3), aErrIO);
  device_->SetInterceptor(Answer({23}, {{23, 1, 2, 4}}));
  EXPECT_EQ(module_->debug(bytes, 3), aErrIO);
}

TEST(ModuleQueries, NeedAConnection) {
  Module module(2, static_cast<uint8_t>(0));
  uint32_t build = 0;
  uint8_t count = 7;
  EXPECT_EQ(module.getBuild(&build), aErrConnection);
  EXPECT_EQ(module.classQuantity(3, &count), aErrConnection);
  // Even without a connection, the output count is set to 0 rather than left at 7.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(module.debug(nullptr, 0), aErrConnection);
  EXPECT_EQ(module.getStatus(), 8);
  // A module that has never been configured cannot reconnect.
  EXPECT_EQ(module.reconnect(), aErrConfiguration);
}

TEST(ModuleRouter, AModuleOnTheBusSharesTheRouterLink) {
  vmodule::Options options = DeviceOptions();
  vmodule::ModuleIdentity leaf;
  leaf.serial = 0x513;
  leaf.address = 4;
  leaf.model = 14;
  options.modules.push_back(leaf);
  vmodule::VirtualModule device(options);
  ASSERT_TRUE(device.Start());
  Module router(0, static_cast<uint8_t>(0));
  ASSERT_EQ(router.connectFromSpec(TcpSpec(device.TcpPort())), aErrNone);
  Module behind(0, static_cast<uint8_t>(0));
  // `behind` uses the router's link instead of opening its own; the equal link ids and the
  // device's single connection show this.
  ASSERT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
  EXPECT_EQ(behind.getLink()->getLinkId(), router.getLink()->getLinkId());
  EXPECT_EQ(behind.getModuleAddress(), 0) << "the caller sets the address";
  behind.setModuleAddress(4);
  // Connected already: nothing changes.
  EXPECT_EQ(behind.connectThroughLinkModule(&router), aErrNone);
  uint32_t build = 0;
  EXPECT_EQ(behind.getBuild(&build), aErrNone);
  // Once addressed to 4, the build query is answered by the leaf module, which is why it differs
  // from the router's 4711.
  EXPECT_EQ(build, 1u);
  EXPECT_EQ(device.counters().connections, 1u);
  // Either module letting go leaves the other connected.
  ASSERT_EQ(behind.disconnect(), aErrNone);
  EXPECT_TRUE(router.isConnected());
  EXPECT_EQ(router.getBuild(&build), aErrNone);
  EXPECT_EQ(build, 4711u);
  Module unconnected(0, static_cast<uint8_t>(0));
  Module orphan(0, static_cast<uint8_t>(0));
  // Connecting through a module that has no link fails with `aErrNotFound`.
  EXPECT_EQ(orphan.connectThroughLinkModule(&unconnected), aErrNotFound);
}

}  // namespace
}  // namespace apitest
