#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "Corvantis2/common/aDiscovery.h"
#include "Corvantis2/common/aMulticast.h"
#include "PrivateLoopback.h"

namespace {

uint32_t Address(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

const uint32_t kGroup = Address(aMULTICAST_GROUP);
const uint32_t kLoopback = Address("127.0.0.1");
constexpr uint16_t kPort = aMULTICAST_REQUEST_PORT;

// Owns one socket for the test's scope.
struct Socket {
  aMulticast* m;
  Socket(uint32_t interfaceAddress, uint16_t port, bool sender)
      : m(aMulticast_Create(interfaceAddress, kGroup, port, sender)) {}
  ~Socket() {
    if (m) aMulticast_Destroy(&m);
  }
};

using MulticastTest = PrivateLoopback;

TEST_F(MulticastTest, SenderReachesReceiverThroughLoopback) {
  // Interface 0 stands for 127.0.0.1.
  for (uint32_t via : {kLoopback, 0u}) {
    Socket receiver(via, kPort, false);
    Socket sender(via, kPort, true);
    ASSERT_NE(receiver.m, nullptr);
    ASSERT_NE(sender.m, nullptr);
    EXPECT_EQ(aMulticast_Send(sender.m, aMULTICAST_PROBE, sizeof aMULTICAST_PROBE), 4);
    uint8_t got[16] = {};
    ASSERT_EQ(aMulticast_Receive(receiver.m, got, sizeof got), 4);
    EXPECT_EQ(std::memcmp(got, aMULTICAST_PROBE, 4), 0);
  }
}

TEST_F(MulticastTest, EachSocketKeepsToItsRole) {
  Socket receiver(kLoopback, kPort, false);
  Socket sender(kLoopback, kPort, true);
  ASSERT_NE(receiver.m, nullptr);
  ASSERT_NE(sender.m, nullptr);
  uint8_t buffer[4] = {};
  EXPECT_EQ(aMulticast_Send(receiver.m, buffer, sizeof buffer), aMULTICAST_WRONG_ROLE);
  EXPECT_EQ(aMulticast_Receive(sender.m, buffer, sizeof buffer), aMULTICAST_WRONG_ROLE);
  EXPECT_EQ(aMulticast_Send(nullptr, buffer, sizeof buffer), aMULTICAST_NULL);
  EXPECT_EQ(aMulticast_Receive(nullptr, buffer, sizeof buffer), aMULTICAST_NULL);
  aMulticast* none = nullptr;
  EXPECT_EQ(aMulticast_Destroy(&none), aMULTICAST_NULL);
  EXPECT_EQ(aMulticast_Destroy(nullptr), aMULTICAST_NULL);
  EXPECT_EQ(aMulticast_Destroy(&receiver.m), 0);
  EXPECT_EQ(receiver.m, nullptr);
}

// The failed bind is how a client tells that a server holds a port.
TEST_F(MulticastTest, HeldPortMakesReceiverCreationFail) {
  aMulticast* holder = aMulticast_Create(kLoopback, kGroup, kPort + 1, false);
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(aMulticast_Create(kLoopback, kGroup, kPort + 1, false), nullptr);
  // A sender binds nothing: it neither holds the port nor is kept off it.
  Socket sender(kLoopback, kPort + 1, true);
  EXPECT_NE(sender.m, nullptr);
  // Other ports stay free.
  Socket neighbour(kLoopback, kPort + 2, false);
  EXPECT_NE(neighbour.m, nullptr);
  aMulticast_Destroy(&holder);
  Socket again(kLoopback, kPort + 1, false);
  EXPECT_NE(again.m, nullptr);
}

TEST_F(MulticastTest, RefusesWhatCannotBeResolved) {
  // Not a multicast group: joining it fails.
  EXPECT_EQ(aMulticast_Create(kLoopback, Address("10.1.2.3"), kPort, false), nullptr);
  // No interface of this namespace has that address.
  EXPECT_EQ(aMulticast_Create(Address("10.9.9.9"), kGroup, kPort, false), nullptr);
}

// A datagram that does not fit is dropped whole rather than handed out cut
// short (a 200-byte answer must not pass for a 128-byte specifier), and the
// socket goes on with the next one; with nothing to read a receive gives up
// after its time-out.
TEST_F(MulticastTest, OversizeDatagramIsDroppedAndSilenceTimesOut) {
  Socket receiver(kLoopback, kPort, false);
  Socket sender(kLoopback, kPort, true);
  ASSERT_NE(receiver.m, nullptr);
  ASSERT_NE(sender.m, nullptr);
  const std::vector<uint8_t> big(200, 0x5A);
  ASSERT_EQ(aMulticast_Send(sender.m, big.data(), big.size()), 200);
  ASSERT_EQ(aMulticast_Send(sender.m, aMULTICAST_PROBE, sizeof aMULTICAST_PROBE), 4);
  uint8_t got[sizeof(linkSpec)] = {};
  EXPECT_EQ(aMulticast_Receive(receiver.m, got, sizeof got), aMULTICAST_ERROR);
  EXPECT_EQ(aMulticast_Receive(receiver.m, got, sizeof got), 4);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aMulticast_Receive(receiver.m, got, sizeof got), aMULTICAST_ERROR);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(IPv4InterfaceText, ConvertsIntoBuffersOfSixteenBytesOrMore) {
  struct Case {
    const char* address;
    int size;
    int length;
    const char* text;
  };
  const Case cases[] = {
      {"127.0.0.1", 16, 9, "127.0.0.1"},
      {"127.0.0.1", 15, 0, ""},
      {"255.255.255.255", 16, 15, "255.255.255.255"},
      {"255.255.255.255", 15, 0, ""},
      {"10.0.0.7", 64, 8, "10.0.0.7"},
      {"10.0.0.7", 0, 0, ""},
  };
  for (const Case& c : cases) {
    std::array<char, 80> buffer;
    buffer.fill('x');
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(Address(c.address), buffer.data(), c.size), c.length)
        << c.address << " into " << c.size;
    EXPECT_STREQ(c.size > 0 ? buffer.data() : "", c.text) << c.address << " into " << c.size;
    // The buffer was cleared, and nothing past it was touched.
    for (int i = c.length; i < c.size; ++i) EXPECT_EQ(buffer[static_cast<size_t>(i)], '\0');
    EXPECT_EQ(buffer[static_cast<size_t>(c.size)], 'x');
  }
  EXPECT_EQ(aDiscovery_ConvertIPv4Interface(kLoopback, nullptr, 16), 0);
}

using IPv4InterfaceList = PrivateLoopback;

TEST_F(IPv4InterfaceList, LoopbackIsNotListed) {
  uint32_t list[4] = {1, 2, 3, 4};
  EXPECT_EQ(aDiscovery_GetIPv4Interfaces(list, 4), 0);
  EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 4), 0);
}

}  // namespace
