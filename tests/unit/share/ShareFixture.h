// A virtual module on a loopback TCP port, a device link to it and a
// local-only sharing server in front of that link.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>

#include "Corvantis2/common/aLinkCreate.h"
#include "Corvantis2/common/aServer.h"
#include "sim/vmodule/VirtualModule.h"
#include "tests/unit/api/ApiFixture.h"
#include "support/Eventually.h"
#include "tests/unit/share/RawPeers.h"

namespace sharetest {

inline constexpr uint32_t kLoopback = 0x0100007F;
using apitest::kAddress;
using apitest::kSerial;
// A class the virtual module does not serve: the tests' interceptor answers it.
inline constexpr uint8_t kEchoClass = 80;
inline constexpr int kWaitMs = 20000;

using apitest::DeviceOptions;  // no heartbeats: stream batches go out by age

// Gets of kEchoClass are answered with option and index echoed and the
// index as a one-byte value; its byte transfers (continue bit) get nothing
// until the last packet, which gets an acknowledgement.
inline bool EchoRequests(const vmodule::Packet& request, std::vector<vmodule::Packet>& replies) {
  const Bytes& d = request.data;
  if (d.size() < 3 || d[0] != kEchoClass) return false;
  if (d[1] & 0x40) {
    replies.push_back({request.address, {kEchoClass, d[1], static_cast<uint8_t>(d[2] & 0x1F), d[2]}});
  } else if (!(d.size() >= 27 && (d.back() & 0x80))) {
    replies.push_back({request.address, {kEchoClass, static_cast<uint8_t>(d[1] | 0xC0), 0}});
  }
  return true;
}

inline Bytes EchoGet(uint8_t option, uint8_t index) {
  return {kEchoClass, static_cast<uint8_t>(0x40 | option), static_cast<uint8_t>(0x20 | index)};
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(DeviceOptions()); }

  void Start(vmodule::Options options) {
    device_ = std::make_unique<vmodule::VirtualModule>(std::move(options));
    ASSERT_TRUE(device_->Start());
    device_->SetInterceptor(EchoRequests);
    deviceLink_ = aLink_CreateTCPIP(kSerial, kLoopback, device_->TcpPort());
    ASSERT_NE(deviceLink_, 0u);
    server_ = aServer_Create(deviceLink_, 0, true);
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(aServer_Start(server_), aErrNone);
    ASSERT_EQ(aServer_GetPort(server_, &port_), aErrNone);
    ASSERT_NE(port_, 0);
    // The device link's own route packet goes first, so that what the
    // device receives from here on came through the server.
    ASSERT_TRUE(device_->WaitFor([](const vmodule::Counters& c) { return c.forceRoute == 1; }));
    device_->ClearRequests();
  }

  void TearDown() override {
    if (server_) {
      EXPECT_EQ(aServer_Destroy(&server_), aErrNone);
    }
    if (deviceLink_) aLink_Destroy(&deviceLink_);
    device_.reset();
  }

  std::unique_ptr<vmodule::VirtualModule> device_;
  aLinkRef deviceLink_ = 0;
  aServer* server_ = nullptr;
  uint16_t port_ = 0;
};

}  // namespace sharetest
