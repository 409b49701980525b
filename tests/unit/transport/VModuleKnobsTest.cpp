// The virtual module's misbehaviour knobs, seen from a TCP link.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>

#include "Corvantis2/common/aLinkCreate.h"
#include "sim/vmodule/VirtualModule.h"

namespace {

constexpr uint32_t kSerial = 0x1234ABCD;

class Knobs : public ::testing::Test {
 protected:
  void SetUp() override {
    vmodule::Options options;
    options.modules[0].serial = kSerial;
    options.heartbeatMs = 20;
    options.tcpPort = 0;
    options.discovery = false;
    module = std::make_unique<vmodule::VirtualModule>(options);
    ASSERT_TRUE(module->Start());
    link = aLink_CreateTCPIP(kSerial, htonl(INADDR_LOOPBACK), module->TcpPort());
    ASSERT_NE(link, 0u);
  }
  void TearDown() override {
    if (link) aLink_Destroy(&link);
  }

  void Request() {
    const uint8_t request[] = {3, 0x49, 0x20};
    aPacket* packet = aPacket_CreateWithData(6, sizeof request, request);
    aLink_PutPacket(link, packet);
    aPacket_Destroy(&packet);
  }

  // The serial number of the next serial reply, or 0 when none came in time.
  uint32_t AwaitSerial(uint32_t timeoutMs) {
    auto isSerial = [](const aPacket* p, void*) {
      return p->dataSize == 7 && p->data[0] == 3 && p->data[1] == 9;
    };
    aPacket* reply = aLink_AwaitFirst(link, isSerial, nullptr, timeoutMs);
    if (!reply) return 0;
    const uint32_t serial = uint32_t{reply->data[3]} << 24 | uint32_t{reply->data[4]} << 16 |
                            uint32_t{reply->data[5]} << 8 | reply->data[6];
    aPacket_Destroy(&reply);
    return serial;
  }

  // Asks for the serial number. A short timeout is only for replies that
  // must not come; one that must come gets a deadline a loaded machine meets.
  uint32_t Ask(uint32_t timeoutMs = kReplyDeadlineMs) {
    Request();
    return AwaitSerial(timeoutMs);
  }

  // Asks until a reply comes: a request written into a connection that the
  // module is resetting is lost with it, and the link may be synchronising
  // again after a reset, whose address queries a knob may act on first.
  uint32_t AskUntilAnswered() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyDeadlineMs);
    uint32_t serial = 0;
    while (serial == 0 && std::chrono::steady_clock::now() < deadline) serial = Ask(2000);
    return serial;
  }

  // Switches the module's heartbeats off. A heartbeat the session was about
  // to send goes out before the reply to the next request, so once that
  // reply is here no more heartbeats follow.
  void HeartbeatsOff() {
    module->knobs().heartbeatsOff = true;
    ASSERT_EQ(Ask(), kSerial);
  }

  static constexpr uint32_t kReplyDeadlineMs = 20000;
  std::unique_ptr<vmodule::VirtualModule> module;
  aLinkRef link = 0;
};

TEST_F(Knobs, DropAndDelayReplies) {
  HeartbeatsOff();
  module->knobs().dropNthReply = module->counters().packetsOut + 1;
  EXPECT_EQ(Ask(200), 0u);
  EXPECT_EQ(Ask(), kSerial);
  module->knobs().replyDelayMs = 300;
  EXPECT_EQ(Ask(100), 0u);
  // The delayed reply is late, not lost.
  EXPECT_EQ(AwaitSerial(kReplyDeadlineMs), kSerial);
  EXPECT_EQ(Ask(), kSerial);
}

TEST_F(Knobs, SilenceAndHeartbeats) {
  EXPECT_TRUE(module->WaitFor([](const vmodule::Counters& c) { return c.heartbeatAnswers > 0; }));
  HeartbeatsOff();
  // Requests answered over many heartbeat periods show the session running
  // all along; it sends no heartbeat in that time.
  const uint32_t sent = module->counters().heartbeatsSent;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (std::chrono::steady_clock::now() < until) ASSERT_EQ(Ask(), kSerial);
  EXPECT_EQ(module->counters().heartbeatsSent, sent);
  module->knobs().silent = true;
  EXPECT_EQ(Ask(200), 0u);
  module->knobs().silent = false;
  EXPECT_EQ(Ask(), kSerial);
}

// A connection reset by the module is reconnected by the socket stream on
// its own: the link keeps working without a reset.
TEST_F(Knobs, ResetConnectionsAreReconnectedTransparently) {
  // Without heartbeats the host sends little unasked.
  HeartbeatsOff();
  module->ResetConnections();
  EXPECT_TRUE(module->WaitFor([](const vmodule::Counters& c) { return c.connections >= 2; }));
  EXPECT_EQ(AskUntilAnswered(), kSerial);
  module->knobs().closeAfterPackets = 1;
  EXPECT_EQ(AskUntilAnswered(), kSerial);  // answered, then the connection is reset
  EXPECT_TRUE(module->WaitFor([](const vmodule::Counters& c) { return c.connections >= 3; }));
  module->knobs().closeAfterPackets = 0;
  EXPECT_EQ(AskUntilAnswered(), kSerial);
}

}  // namespace
