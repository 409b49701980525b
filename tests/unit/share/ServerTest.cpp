// The sharing server seen from plain ZeroMQ clients that speak the message
// layout, in front of the virtual module.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "Corvantis2/common/aLinkFilter.h"
#include "Corvantis2/common/aMulticast.h"
#include "Corvantis2/common/aServerImpl.h"
#include "Corvantis2/common/aShareKeys.h"
#include "Corvantis2/common/aStreamZeroMQClient.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "tests/unit/share/ShareFixture.h"

namespace sharetest {
namespace {

// Packets the device received, as wire bytes, link commands included.
std::vector<Bytes> DeviceWire(const vmodule::VirtualModule& device) {
  std::vector<Bytes> wire;
  for (const vmodule::Packet& p : device.Requests()) {
    Bytes bytes{p.address, static_cast<uint8_t>(p.data.size())};
    bytes.insert(bytes.end(), p.data.begin(), p.data.end());
    wire.push_back(bytes);
  }
  return wire;
}

TEST_F(ServerTest, TwoClientsReceiveTheirOwnRepliesInTheOrderTheyAsked) {
  RawClient first(port_), second(port_);
  constexpr uint8_t kCount = 20;
  // Both send all their requests before reading any reply.
  for (uint8_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(first.SendPacket(kAddress, EchoGet(1, i)));
    ASSERT_TRUE(second.SendPacket(kAddress, EchoGet(2, i)));
  }
  for (auto [client, option] : {std::pair{&first, 1}, std::pair{&second, 2}}) {
    for (uint8_t i = 0; i < kCount; ++i) {
      const auto reply = client->NextFrame(kWaitMs);
      ASSERT_TRUE(reply) << "option " << option << " reply " << int{i};
      EXPECT_EQ(*reply, (Bytes{kAddress, 4, kEchoClass, static_cast<uint8_t>(0x40 | option), i,
                               static_cast<uint8_t>(0x20 | i)}));
    }
  }
}

TEST_F(ServerTest, AClientEnablingStreamsTwiceIsListedOnceAndGetsEveryBatch) {
  RawClient streaming(port_), bystander(port_);
  const Bytes enable{93, 0x81, 0x20, kAddress, 3, 9, 0};  // samples of the serial number
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(streaming.SendPacket(kAddress, enable));
    // The acknowledgement comes first; samples may follow at once.
    std::optional<Bytes> ack;
    while ((ack = streaming.NextFrame(kWaitMs)) && ack->size() != 5) {
    }
    ASSERT_TRUE(ack);
    EXPECT_EQ(*ack, (Bytes{kAddress, 3, 93, 0xC1, 0}));
  }
  // Listed twice, every batch would come twice: timestamps would repeat.
  std::vector<uint64_t> stamps;
  while (stamps.size() < 40) {
    const auto frame = streaming.NextFrame(kWaitMs);
    ASSERT_TRUE(frame);
    const auto packets = SplitPackets(*frame);
    ASSERT_FALSE(packets.empty()) << "a batch is whole packets";
    for (const Bytes& p : packets) {
      ASSERT_EQ(p.size(), 19u);
      ASSERT_EQ((Bytes{p.begin(), p.begin() + 6}), (Bytes{kAddress, 17, 3, 9, 0x40, 3}));
      stamps.push_back(uint64_t{aUEI_RetrieveInt(p.data() + 6)} << 32 | aUEI_RetrieveInt(p.data() + 10));
    }
  }
  EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
  EXPECT_EQ(std::adjacent_find(stamps.begin(), stamps.end()), stamps.end()) << "a sample came twice";
  EXPECT_FALSE(bystander.NextFrame(0)) << "only clients that asked get stream values";
}

TEST_F(ServerTest, ARoutePacketFromAClientNeverReachesTheDevice) {
  RawClient client(port_);
  ASSERT_TRUE(client.SendPacket(0xAF, {1}));
  ASSERT_TRUE(client.SendPacket(kAddress, EchoGet(3, 7)));
  const auto reply = client.NextFrame(kWaitMs);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Bytes{kAddress, 4, kEchoClass, 0x43, 7, 0x27})) << "the route packet got no reply";
  for (const Bytes& wire : DeviceWire(*device_)) EXPECT_NE(wire[0], 0xAF);
}

TEST_F(ServerTest, ATenPacketTransferReachesTheDeviceAsOneRun) {
  RawClient sender(port_), other(port_);
  std::vector<Bytes> transfer;
  for (uint8_t n = 0; n < 10; ++n) {
    Bytes data{kEchoClass, 0x81, 0x20};
    data.resize(n < 9 ? 27 : 10, n);
    data.push_back(static_cast<uint8_t>(n < 9 ? 0x80 | n : n));
    transfer.push_back(data);
  }
  // The other client's requests go in between the transfer's packets and
  // are answered while the transfer is still being gathered.
  for (uint8_t n = 0; n < 10; ++n) {
    ASSERT_TRUE(sender.SendPacket(kAddress, transfer[n]));
    ASSERT_TRUE(other.SendPacket(kAddress, EchoGet(4, n)));
    ASSERT_TRUE(other.NextFrame(kWaitMs));
  }
  const auto ack = sender.NextFrame(kWaitMs);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, (Bytes{kAddress, 3, kEchoClass, 0xC1, 0}));
  std::vector<Bytes> seen;
  for (const vmodule::Packet& p : device_->Requests())
    if (p.address == kAddress) seen.push_back(p.data);
  const auto start = std::find(seen.begin(), seen.end(), transfer[0]);
  ASSERT_NE(start, seen.end());
  ASSERT_GE(seen.end() - start, 10);
  EXPECT_EQ(std::vector<Bytes>(start, start + 10), transfer) << "uninterrupted, in order";
  EXPECT_FALSE(sender.NextFrame(0)) << "one reply for the whole transfer";
}

TEST_F(ServerTest, GarbageFromOneClientDisturbsNeitherOthersNorTheDevice) {
  RawClient bad(port_), good(port_);
  const std::vector<std::vector<Bytes>> garbage = {
      {{}},                                   // no bytes
      {{2}},                                  // one byte
      {Bytes(31, 2)},                         // longer than any packet
      {{2, 5, 3, 0x48}},                      // length byte says more than came
      {{2, 1, 80, 9}},                        // length byte says less
      {{2, 3, 80, 0x41, 0x20}, {2, 0}},       // two frames in one message
  };
  for (const auto& message : garbage) ASSERT_TRUE(bad.Send(message));
  // A flood: far more requests than the server keeps for one client.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(bad.SendPacket(kAddress, EchoGet(5, static_cast<uint8_t>(i & 0x1F))));
  std::atomic<int> floodReplies{0};
  std::atomic<bool> done{false};
  std::thread drain([&] {
    while (!done)
      if (bad.NextFrame(10)) ++floodReplies;
  });
  for (uint8_t i = 0; i < 10; ++i) {
    ASSERT_TRUE(good.SendPacket(kAddress, EchoGet(6, i)));
    const auto reply = good.NextFrame(kWaitMs);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Bytes{kAddress, 4, kEchoClass, 0x46, i, static_cast<uint8_t>(0x20 | i)}));
  }
  // Taking turns, the good client did not wait for the flood to be served.
  EXPECT_LT(floodReplies.load(), 2000);
  done = true;
  drain.join();
  EXPECT_EQ(aLink_GetStatus(deviceLink_), linkStatusRunning);
  for (const Bytes& wire : DeviceWire(*device_)) {
    EXPECT_EQ(wire.size(), wire[1] + 2u);
    EXPECT_NE(wire, (Bytes{2, 1, 80, 9}));
  }
}

TEST_F(ServerTest, ARequestTheDeviceNeverAnswersHoldsUpNobodyForLong) {
  RawClient asker(port_), other(port_);
  device_->SetInterceptor([](const vmodule::Packet& request, std::vector<vmodule::Packet>& replies) {
    if (request.data.size() >= 2 && request.data[1] == 0x47) return true;  // never answered
    return EchoRequests(request, replies);
  });
  ASSERT_TRUE(asker.SendPacket(kAddress, EchoGet(7, 0)));
  ASSERT_TRUE(other.SendPacket(kAddress, EchoGet(1, 1)));
  const auto reply = other.NextFrame(kWaitMs);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[3], 0x41);
  EXPECT_FALSE(asker.NextFrame(0));
}

// Requests with option 7 are never answered; the others are echoed.
void EchoWithSilence(vmodule::VirtualModule& device) {
  device.SetInterceptor([](const vmodule::Packet& request, std::vector<vmodule::Packet>& replies) {
    if (request.data.size() >= 2 && request.data[0] == kEchoClass && request.data[1] == 0x47) return true;
    return EchoRequests(request, replies);
  });
}

TEST_F(ServerTest, AReplyLaterThanItsWaitNeverReachesTheNextClient) {
  // The device answers the first request only after the server gave up on
  // it: just before its answer to the next client's request.
  struct Held {
    std::mutex lock;
    std::vector<vmodule::Packet> replies;  // guarded by lock
  };
  // Shared: the device outlives this test's body.
  auto held = std::make_shared<Held>();
  device_->SetInterceptor([held](const vmodule::Packet& request, std::vector<vmodule::Packet>& replies) {
    std::lock_guard<std::mutex> guard(held->lock);
    if (request.data.size() >= 2 && request.data[0] == kEchoClass) {
      EchoRequests(request, held->replies);
      return true;
    }
    replies.insert(replies.end(), held->replies.begin(), held->replies.end());
    held->replies.clear();
    return false;
  });
  RawClient late(port_), next(port_);
  ASSERT_TRUE(late.SendPacket(kAddress, EchoGet(6, 3)));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> guard(held->lock);
    return !held->replies.empty();
  }));
  ASSERT_TRUE(next.SendPacket(kAddress, {3, 0x40 | 9, 0x20}));  // the serial number
  const auto reply = next.NextFrame(kWaitMs);
  ASSERT_TRUE(reply);
  ASSERT_GE(reply->size(), 3u);
  EXPECT_EQ((*reply)[2], 3) << "the next client got the late echo reply";
  EXPECT_EQ(server_->unmatchedReplies.load(), 1u);
  EXPECT_FALSE(late.NextFrame(0)) << "a reply after the server gave up";
}

struct Flood {
  const char* name;
  bool floodLeaves;
};

class ServerFloodTest : public ServerTest, public ::testing::WithParamInterface<Flood> {};

TEST_P(ServerFloodTest, UnansweredRequestsOfOneClientHoldNoOtherUp) {
  EchoWithSilence(*device_);
  auto flooder = std::make_unique<RawClient>(port_);
  RawClient asker(port_);
  // One the device answers, so that the flooder is known to have connected.
  ASSERT_TRUE(flooder->SendPacket(kAddress, EchoGet(1, 0)));
  ASSERT_TRUE(flooder->NextFrame(kWaitMs));
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(flooder->SendPacket(kAddress, EchoGet(7, i & 0x1F)));
  if (GetParam().floodLeaves) flooder.reset();
  const auto start = std::chrono::steady_clock::now();
  constexpr int kGets = 10;
  for (uint8_t i = 0; i < kGets; ++i) {
    ASSERT_TRUE(asker.SendPacket(kAddress, EchoGet(2, i)));
    const auto reply = asker.NextFrame(kWaitMs);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[4], i);
  }
  // Behind a full wait per flooded request this takes over kGets seconds;
  // the bound leaves room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  if (GetParam().floodLeaves) {
    EXPECT_TRUE(Eventually([&] { return server_->forgottenClients.load() >= 1; }));
    const auto seen = [&] {
      const std::vector<Bytes> wire = DeviceWire(*device_);
      return std::count_if(wire.begin(), wire.end(),
                           [](const Bytes& p) { return p.size() > 3 && p[3] == 0x47; });
    };
    EXPECT_LT(seen(), 64) << "the requests of a client that left went on reaching the device";
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ServerFloodTest,
                         ::testing::Values(Flood{"FlooderStays", false}, Flood{"FlooderLeaves", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct KeyCase {
  const char* name;
  const char* keys;  // the client's keys directory, below the test's folder; "" for none
  aErr created;
};

void PrintTo(const KeyCase& c, std::ostream* out) { *out << c.name; }

class KeyedServerTest : public ::testing::TestWithParam<KeyCase> {};

// Our own client stream against a keyed server: refused at creation, with
// aErrPermission, never a stream whose every request goes unanswered.
TEST_P(KeyedServerTest, OurClientIsLetInOnlyWithAListedKey) {
  TempDir dir;
  vmodule::VirtualModule device(DeviceOptions());
  ASSERT_TRUE(device.Start());
  aLinkRef link = aLink_CreateTCPIP(kSerial, kLoopback, device.TcpPort());
  ASSERT_NE(link, 0u);
  aServer* server = aServer_Create(link, 0, true);
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(aServer_SetKeys(server, dir.file("server").c_str(), false), aErrNone);
  ASSERT_EQ(aServer_Start(server), aErrNone);
  uint16_t port = 0;
  ASSERT_EQ(aServer_GetPort(server, &port), aErrNone);
  // A listed client, a stranger, and a listed client holding another server's key.
  ASSERT_EQ(aShareKeys_MakeClient(dir.file("server"), "listed", dir.file("listed")), aErrNone);
  ASSERT_EQ(aShareKeys_MakeClient(dir.file("server"), "stranger", dir.file("stranger")), aErrNone);
  ASSERT_EQ(std::remove(dir.file("server/clients/stranger.key").c_str()), 0);
  zcert_t* other = zcert_new();
  ASSERT_EQ(aShareKeys_MakeClient(dir.file("server"), "misled", dir.file("misled")), aErrNone);
  ASSERT_EQ(zcert_save_public(other, dir.file("misled/server.key").c_str()), 0);
  zcert_destroy(&other);

  const std::string keys = *GetParam().keys ? dir.file(GetParam().keys) : "";
  aStream* stream = nullptr;
  EXPECT_EQ(aStream_CreateClientKeyed(kLoopback, port, keys.c_str(), &stream), GetParam().created);
  if (stream) {
    const Bytes get{kAddress, 3, 3, 0x40 | 9, 0x20};
    ASSERT_EQ(aStream_Write(stream, get.data(), get.size()), aErrNone);
    Bytes reply;
    EXPECT_TRUE(Eventually([&] {
      uint8_t byte = 0;
      while (aStream_Read(stream, &byte, 1) == aErrNone) reply.push_back(byte);
      return reply.size() >= 9;
    }));
    aStream_Destroy(&stream);
  }
  aServer_Destroy(&server);
  aLink_Destroy(&link);
}

INSTANTIATE_TEST_SUITE_P(Table, KeyedServerTest,
                         ::testing::Values(KeyCase{"Listed", "listed", aErrNone},
                                           KeyCase{"ServersOwnPair", "server", aErrNone},
                                           KeyCase{"NotListed", "stranger", aErrPermission},
                                           KeyCase{"NoKeys", "", aErrPermission},
                                           KeyCase{"WrongServerKey", "misled", aErrPermission}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerCreate, OnlyRegisteredDeviceLinksCanBeServed) {
  EXPECT_EQ(aServer_Create(0, 0, true), nullptr);
  EXPECT_EQ(aServer_Create(0x7FFFFFF0, 0, true), nullptr);
  // A client link (type 4) is no device link.
  aLinkRef client = aLink_CreateClient(kLoopback, 9, 0);
  ASSERT_NE(client, 0u);
  EXPECT_EQ(aServer_Create(client, 0, true), nullptr);
  aLink_Destroy(&client);
  EXPECT_EQ(aServer_Start(nullptr), aErrParam);
  EXPECT_EQ(aServer_Destroy(nullptr), aErrParam);
  uint16_t port = 0;
  EXPECT_EQ(aServer_GetPort(nullptr, &port), aErrParam);
  EXPECT_EQ(aServer_SetModel(nullptr, 1), aErrParam);
  EXPECT_EQ(aServer_FlushFIFO(nullptr), aErrParam);
}

bool KeepEverything(const aPacket*, void*) { return false; }

TEST(ServerStart, SomeoneElsesFilterOnTheDeviceLinkFailsTheStart) {
  vmodule::VirtualModule device(DeviceOptions());
  ASSERT_TRUE(device.Start());
  aLinkRef link = aLink_CreateTCPIP(kSerial, kLoopback, device.TcpPort());
  ASSERT_NE(link, 0u);
  int mine = 0;
  ASSERT_EQ(aLink_InstallUserPacketFilter(link, KeepEverything, &mine), aErrNone);
  aServer* server = aServer_Create(link, 0, true);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(aServer_Start(server), aErrResource);
  uint16_t port = 1;
  EXPECT_EQ(aServer_GetPort(server, &port), aErrNone);
  EXPECT_EQ(port, 0);
  EXPECT_EQ(aServer_Destroy(&server), aErrNone);
  // The filter that was there is still there.
  EXPECT_EQ(aLink_ReplaceUserPacketFilter(link, KeepEverything, &mine, nullptr, nullptr), aErrNone);
  aLink_Destroy(&link);
}

// Transfer pools, packet by packet.
struct PoolStep {
  const char* client;
  uint8_t sequence;
  bool more;  // full packet with the continue bit
  bool taken;
  size_t handedOn;  // packets of a finished transfer
};

Bytes TransferPacket(uint8_t sequence, bool more) {
  Bytes wire{kAddress, 0, kEchoClass, 0x81, 0x20};
  wire.resize(more ? 29 : 8, sequence);
  wire.push_back(static_cast<uint8_t>(more ? 0x80 | sequence : sequence));
  wire[1] = static_cast<uint8_t>(wire.size() - 2);
  return wire;
}

ServerPools::Result Offer(ServerPools& pools, const std::string& client, uint8_t sequence, bool more) {
  const Bytes wire = TransferPacket(sequence, more);
  return pools.offer(client, wire.data(), wire.size());
}

TEST(ServerPools, TransfersAreHeldUntilTheirLastPacketInSequence) {
  const PoolStep steps[] = {
      {"a", 1, true, false, 0},  // no pool yet, and not a first packet: goes on alone
      {"a", 0, true, true, 0},   // starts a's pool
      {"b", 0, true, true, 0},   // b has its own
      {"a", 1, true, true, 0},
      {"a", 3, false, true, 0},  // out of sequence: dropped
      {"a", 2, false, true, 3},  // the last: 0, 1 and 2 go on as one run
  };
  ServerPools pools;
  for (const PoolStep& step : steps) {
    const auto result = Offer(pools, step.client, step.sequence, step.more);
    EXPECT_EQ(result.taken, step.taken) << step.client << int{step.sequence};
    EXPECT_EQ(result.complete.size(), step.handedOn) << step.client << int{step.sequence};
  }
  EXPECT_EQ(pools.size(), 1u) << "b's transfer is still open";
}

TEST(ServerPools, APoolThatLostAPacketExpires) {
  ServerPools pools;
  ASSERT_TRUE(Offer(pools, "a", 0, true).taken);
  ASSERT_TRUE(Offer(pools, "a", 1, true).taken);
  ASSERT_TRUE(Offer(pools, "a", 5, true).taken);  // lost: 2 never comes
  EXPECT_TRUE(Offer(pools, "a", 6, false).complete.empty());
  // Every UEI packet from anyone after the first counts down the pool's
  // life of 2000 (three so far); the one after that ends it.
  const Bytes get{kAddress, 3, kEchoClass, 0x41, 0x20};
  for (int i = 0; i < 1997; ++i) ASSERT_FALSE(pools.offer("c", get.data(), get.size()).taken);
  EXPECT_EQ(pools.size(), 1u);
  EXPECT_EQ(pools.expired(), 0u);
  pools.offer("c", get.data(), get.size());
  EXPECT_EQ(pools.size(), 0u);
  EXPECT_EQ(pools.expired(), 1u);
  // a starts afresh.
  EXPECT_FALSE(Offer(pools, "a", 2, true).taken);
  EXPECT_TRUE(Offer(pools, "a", 0, true).taken);
}

}  // namespace
}  // namespace sharetest

namespace sharetest {
namespace {

uint32_t Group() {
  in_addr group{};
  inet_pton(AF_INET, aMULTICAST_GROUP, &group);
  return group.s_addr;
}

// One probe to the server's request port; the answer, if any came within
// the answer socket's own wait.
std::optional<Bytes> Probe(uint16_t requestPort) {
  aMulticast* answers = aMulticast_Create(kLoopback, Group(), static_cast<uint16_t>(requestPort + 100), false);
  aMulticast* probe = aMulticast_Create(kLoopback, Group(), requestPort, true);
  std::optional<Bytes> answer;
  if (answers && probe && aMulticast_Send(probe, aMULTICAST_PROBE, sizeof aMULTICAST_PROBE) == 4) {
    Bytes buffer(256);
    const int got = aMulticast_Receive(answers, buffer.data(), buffer.size());
    if (got >= 0) answer = Bytes(buffer.begin(), buffer.begin() + got);
  }
  aMulticast_Destroy(&probe);
  aMulticast_Destroy(&answers);
  return answer;
}

TEST_F(ServerTest, ALocalServerAnswersProbesOnlyOnceItsModelIsKnown) {
  const uint16_t requestPort = server_->multicastPort;
  ASSERT_GE(requestPort, aMULTICAST_REQUEST_PORT);
  ASSERT_LT(requestPort, aMULTICAST_REQUEST_PORT + aMULTICAST_PORTS);
  // Not yet: the answer socket's one-second wait passes without one.
  EXPECT_FALSE(Probe(requestPort));
  ASSERT_EQ(aServer_SetModuleAddress(server_, kAddress), aErrNone);
  ASSERT_EQ(aServer_SetModel(server_, 5), aErrNone);
  const auto answer = Probe(requestPort);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), sizeof(linkSpec));
  linkSpec spec{};
  std::memcpy(&spec, answer->data(), sizeof spec);
  EXPECT_EQ(spec.type, PENDAR_TCPIP);
  EXPECT_EQ(spec.serialNumber, kSerial);
  EXPECT_EQ(spec.moduleAddress, kAddress);
  EXPECT_EQ(spec.model, 5u);
  EXPECT_EQ(spec.ipAddress, kLoopback);
  EXPECT_EQ(spec.ipPort, port_);
  EXPECT_EQ(spec.routerAddress, 0u);
}

}  // namespace
}  // namespace sharetest
