// The Link's exchanges against the virtual module over a loopback TCP link.

#include <cstring>
#include <fstream>
#include <sstream>

#include "Corvantis2/common/aLinkCreate.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "tests/unit/api/ApiFixture.h"
#include "tests/unit/transport/LocalPeer.h"

namespace apitest {
namespace {

using LinkTest = ApiTest;

// Reads the whole file as it stands at the moment of the call. Callers poll it through Eventually
// because the logger writes later.
std::string Contents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Builds a void get for kAddress. For command 3 option 5 it goes out as {3, 0x45, 0x20}: the get
// bit ORed into the option, then the request index.
uei GetRequest(uint8_t command, uint8_t option) {
  uei u{};
  u.module = kAddress;
  u.command = command;
  u.option = static_cast<uint8_t>(option | kUEI_GET);
  u.index = kUEI_REQUEST;
  u.type = typeVoid;
  return u;
}

// A template for receiveUEI that names the module, command and option of the expected reply, with
// index 0.
uei ReplyMatch(uint8_t command, uint8_t option) {
  uei u{};
  u.module = kAddress;
  u.command = command;
  u.option = option;
  u.index = 0;
  return u;
}

struct GetCase {
  const char* name;
  Bytes reply;
  aErr result;
  ueiType type;
  uint8_t index;
  uint32_t value;  // shortValue, or the error code in byteValue
};

TEST_F(LinkTest, GetOfOptionFiveSendsItsBytesAndReadsEachReplyShape) {
  // In the short case, bytes 0x12 0x34 after index 0 read as 0x1234, so the value is big-endian.
  // In the error case, index 0x80 marks an error whose code byte 0x0C, which is 12, lands in
  // byteValue.
  const GetCase cases[] = {
      {"short", {3, 0x05, 0x00, 0x12, 0x34}, aErrNone, typeShort, 0x00, 0x1234},
      {"error", {3, 0x05, 0x80, 0x0C}, aErrNone, typeVoid, 0x80, 12},
      // The option byte still carries the get bit: not a reply to this get.
      {"get bit", {3, 0x45, 0x00, 1}, aErrTimeout, typeVoid, 0x00, 0},
  };
  for (const GetCase& c : cases) {
    SCOPED_TRACE(c.name);
    device_->ClearRequests();
    device_->SetInterceptor(Answer({3, 0x45}, {c.reply}));
    ASSERT_EQ(link().sendUEI(GetRequest(3, 5)), aErrNone);
    uei reply = ReplyMatch(3, 5);
    EXPECT_EQ(link().receiveUEI(kAddress, 3, 5, 0, &reply), c.result);
    // Every case sends the same single get, whatever the reply turns out to be.
    EXPECT_EQ(RequestsTo(*device_, kAddress), (std::vector<Bytes>{{3, 0x45, 0x20}}));
    if (c.result != aErrNone) continue;
    EXPECT_EQ(reply.type, c.type);
    EXPECT_EQ(reply.index, c.index);
    if (c.index & kUEI_ERROR) {
      EXPECT_EQ(reply.value.byteValue, c.value);
    } else {
      EXPECT_EQ(reply.value.shortValue, c.value);
    }
    // Clears any queued packets matching the get's option before the next case, so they cannot
    // satisfy it.
    link().dropMatchingUEIPackets(kAddress, 3, 0x45, 0);
  }
}

// Sets option 32 of command 3 to a byte sequence.
uei BytesRequest(Bytes& data) {
  uei request{};
  request.module = kAddress;
  request.command = 3;
  request.option = 32 | kUEI_SET;
  request.index = kUEI_REQUEST;
  request.type = typeBytes;
  request.value.data = data.data();
  request.value.length = data.size();
  return request;
}

struct SequenceCase {
  size_t length;
  std::vector<std::pair<size_t, uint8_t>> packets;  // data length, sequence byte
};

TEST_F(LinkTest, ByteSequencesAreCutIntoPacketsOfTwentyFourWithSequenceBytes) {
  // Each packet is a 3-byte header, up to 24 data bytes and a sequence byte. The sequence byte has
  // 0x80 set while more packets follow. For example, 25 bytes goes out as 28 bytes with 0x80, then
  // 5 bytes with 0x01; an empty sequence is one 4-byte packet.
  const SequenceCase cases[] = {
      {0, {{4, 0x00}}},
      {24, {{28, 0x00}}},
      {25, {{28, 0x80}, {5, 0x01}}},
      {50, {{28, 0x80}, {28, 0x81}, {6, 0x02}}},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.length);
    device_->ClearRequests();
    Bytes name(c.length);
    for (size_t i = 0; i < name.size(); ++i) name[i] = static_cast<uint8_t>('a' + i % 26);
    ASSERT_EQ(link().sendUEI(BytesRequest(name)), aErrNone);
    // The device acknowledges the set on option 32 ORed with kUEI_ACK, and index 0 means it
    // accepted the sequence.
    uei ack = ReplyMatch(3, 32 | kUEI_ACK);
    ASSERT_EQ(link().receiveUEI(kAddress, 3, ack.option, 0, &ack), aErrNone);
    EXPECT_EQ(ack.index, 0) << "the device refused the sequence";
    const std::vector<Bytes> sent = RequestsTo(*device_, kAddress);
    ASSERT_EQ(sent.size(), c.packets.size());
    size_t at = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].size(), c.packets[i].first);
      EXPECT_EQ(sent[i].back(), c.packets[i].second);
      // Only the data between the header and the sequence byte is compared against the matching
      // slice of the name.
      EXPECT_TRUE(std::equal(sent[i].begin() + 3, sent[i].end() - 1, name.begin() + static_cast<long>(at)));
      at += sent[i].size() - 4;
    }
    EXPECT_EQ(at, c.length);
  }
}

// A sequence of more packets than one pooled write carries, over a direct
// pooled link: its packets go out in order, numbered on across the writes.
TEST_F(LinkTest, LongByteSequencesGoOutWholeOverAPooledLink) {
  // Pooled packets are enabled on a direct link, so the long sequence spans several pooled writes.
  UseDirectLink();
  ASSERT_EQ(link().enablePooledPackets(true), aErrNone);
  Bytes data(5000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 256);
  ASSERT_EQ(link().sendUEI(BytesRequest(data)), aErrNone);
  // The packet count rounds up. For example, 5000 bytes at 24 per packet needs 209 packets, so the
  // sequence numbers wrap under kUEI_SEQUENCE_MASK partway through.
  const size_t packets = (data.size() + kUEI_BYTES_PER_PACKET - 1) / kUEI_BYTES_PER_PACKET;
  // Pooled writes reach the device over time, so the test polls until every packet has arrived.
  ASSERT_TRUE(Eventually([&] { return RequestsTo(*device_, kAddress).size() >= packets; }));
  const std::vector<Bytes> sent = RequestsTo(*device_, kAddress);
  ASSERT_EQ(sent.size(), packets);
  Bytes carried;
  for (size_t n = 0; n < packets; ++n) {
    ASSERT_GE(sent[n].size(), 4u) << n;
    const uint8_t more = n + 1 < packets ? kUEI_MORE : 0;
    // All packets but the last carry kUEI_MORE, and the numbering continues across write
    // boundaries.
    EXPECT_EQ(sent[n].back(), static_cast<uint8_t>(more | (n & kUEI_SEQUENCE_MASK))) << n;
    carried.insert(carried.end(), sent[n].begin() + 3, sent[n].end() - 1);
  }
  EXPECT_EQ(carried, data);
}

TEST_F(LinkTest, RecordsWithoutAnEncodingAreRefusedBeforeSending) {
  uei bad = GetRequest(3, 9);
  // Type 3 has no encoding, so the send is refused with aErrParam.
  bad.type = static_cast<ueiType>(3);
  EXPECT_EQ(link().sendUEI(bad), aErrParam);
  uei bytes = GetRequest(3, 32);
  bytes.type = typeBytes;
  EXPECT_EQ(link().sendUEI(bytes, 1), aErrParam);
  uei odd = GetRequest(3, 9);
  // Module addresses 3 and 0, and 7 in the plain packet below, are all refused with aErrPacket
  // before anything is sent.
  odd.module = 3;
  EXPECT_EQ(link().sendUEI(odd), aErrPacket);
  odd.module = 0;
  EXPECT_EQ(link().sendUEI(odd), aErrPacket);
  EXPECT_EQ(link().sendPacket(7, 23, 0, nullptr), aErrPacket);
  // Nothing went out: the device's first request is the answered one that follows.
  ASSERT_EQ(link().sendUEI(GetRequest(3, 9)), aErrNone);
  uei reply = ReplyMatch(3, 9);
  ASSERT_EQ(link().receiveUEI(kAddress, 3, 9, 0, &reply), aErrNone);
  EXPECT_EQ(RequestsTo(*device_, kAddress), (std::vector<Bytes>{{3, 0x49, 0x20}}));
  // The device saw just one request in total, which proves the refused records never left the
  // host.
  EXPECT_EQ(device_->Requests().size(), 1u);
}

TEST_F(LinkTest, ReplyWaitIsLongerOnlyForSequencesAboveAThousandBytes) {
  // A silent device never replies, so each receive runs to its timeout, and that timeout is what
  // gets measured.
  device_->knobs().silent = true;
  uei small = ReplyMatch(3, 32);
  small.type = typeBytes;
  small.value.length = 1000;
  uei large = small;
  large.value.length = 1001;
  const double shortWait =
      SecondsOf([&] { EXPECT_EQ(link().receiveUEI(kAddress, 3, 32, 0, &small), aErrTimeout); });
  const double longWait =
      SecondsOf([&] { EXPECT_EQ(link().receiveUEI(kAddress, 3, 32, 0, &large), aErrTimeout); });
  // A sequence of 1000 bytes waits about one second, while 1001 bytes waits at least four.
  EXPECT_GE(shortWait, 0.95);
  // Well short of the long wait, however late the waiting thread wakes.
  EXPECT_LT(shortWait, 3.5);
  EXPECT_GE(longWait, 3.95);
  EXPECT_LT(longWait, 40.0);
}

TEST_F(LinkTest, PlainPacketsCarryAtMostTwentySevenBytesAfterTheCommand) {
  Bytes data(28, 0x5A);
  // 28 bytes after the command would make a 29-byte packet, so it is refused with aErrParam. 27
  // bytes plus the command fills exactly 28.
  EXPECT_EQ(link().sendPacket(kAddress, 23, 28, data.data()), aErrParam);
  ASSERT_EQ(link().sendPacket(kAddress, 23, 27, data.data()), aErrNone);
  uint8_t buffer[28] = {23};
  uint8_t length = 1;
  // The buffer serves as both the filter and the output: its first length bytes (here just command
  // 23) select the reply, and the full reply overwrites it.
  ASSERT_EQ(link().receivePacket(kAddress, buffer, &length, buffer), aErrNone);
  EXPECT_EQ(length, 28);
  EXPECT_EQ(buffer[27], 0x5A);
  const auto sent = RequestsTo(*device_, kAddress);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 28u);
}

TEST_F(LinkTest, ReceivePacketMatchesItsFilterBytesFromAnyModule) {
  device_->SetInterceptor(Answer({23}, {{23, 7, 1}, {23, 7, 9}}, 40));
  const uint8_t probe[] = {1};
  ASSERT_EQ(link().sendPacket(kAddress, 23, 1, probe), aErrNone);
  uint8_t buffer[28] = {23, 7};
  uint8_t length = 2;
  // The filter {23, 7} matches the first scripted reply, {23, 7, 1}, so the length is 3 and the
  // byte after the filter is 1.
  ASSERT_EQ(link().receivePacket(kAddress, buffer, &length, buffer), aErrNone);
  EXPECT_EQ(length, 3);
  EXPECT_EQ(buffer[2], 1);
  uint8_t wrong[28] = {23, 8};
  length = 2;
  // No reply starts with {23, 8}, so this receive times out.
  EXPECT_EQ(link().receivePacket(kAddress, wrong, &length, wrong), aErrTimeout);
}

TEST_F(LinkTest, SpecifierAndConfigChangeOnlyWhileDisconnected) {
  PendarConfig config;
  ASSERT_EQ(link().getConfig(&config), aErrNone);
  EXPECT_TRUE(config.enabled);
  EXPECT_TRUE(config.fallback);
  EXPECT_EQ(config.networkInterface, htonl(INADDR_LOOPBACK));
  config.fallback = false;
  linkSpec spec{};
  ASSERT_EQ(link().getLinkSpecifier(&spec), aErrNone);
  // While connected, setConfig gives aErrMode, while setLinkSpecifier and connectFromSpec give
  // aErrBusy and connect gives aErrConnection.
  EXPECT_EQ(link().setConfig(config), aErrMode);
  EXPECT_EQ(link().setLinkSpecifier(spec), aErrBusy);
  EXPECT_EQ(link().connect(), aErrConnection);
  EXPECT_EQ(module_->connectFromSpec(spec), aErrBusy);
  ASSERT_EQ(module_->disconnect(), aErrNone);
  EXPECT_FALSE(module_->isConnected());
  EXPECT_EQ(module_->getStatus(), 8);
  EXPECT_EQ(link().setConfig(config), aErrNone);
  EXPECT_EQ(link().setLinkSpecifier(spec), aErrNone);
  uint8_t address = 9;
  // A disconnected link has no module address: it gives aErrNotReady and sets the output to 0.
  EXPECT_EQ(link().getModuleAddress(&address), aErrNotReady);
  EXPECT_EQ(address, 0);
  EXPECT_EQ(link().sendPacket(kAddress, 23, 0, nullptr), aErrConnection);
  // The specifier stored while disconnected is the one reconnect uses.
  ASSERT_EQ(module_->reconnect(), aErrNone);
  EXPECT_TRUE(module_->isConnected());
}

TEST(LinkWait, ALinkThatNeverLeavesSyncingIsNotConnected) {
  LocalPeer peer;
  Link link(TcpSpec(peer.port(), 0x5EED), "Link");
  // DirectConfig is needed because the raw peer answers no server queries.
  ASSERT_EQ(link.setConfig(DirectConfig()), aErrNone);  // the peer answers no server's queries
  std::thread accept([&] { ASSERT_TRUE(peer.Accept()); });
  ASSERT_EQ(link.connect(), aErrNone);
  accept.join();
  // An odd address byte throws the link out of step; the peer never answers
  // the address queries that follow.
  const uint8_t odd = 0x05;
  // The single byte 0x05 puts the link into linkStatusSyncing, and the peer then never answers it.
  peer.Send(&odd, 1);
  ASSERT_TRUE(Eventually([&] { return link.getStatus() == linkStatusSyncing; }));
  aErr result = aErrNone;
  // waitForLink must give up with aErrConnection after at least 1.9 seconds instead of reporting
  // the syncing link as connected.
  const double waited = SecondsOf([&] { result = link.waitForLink(200); });
  EXPECT_EQ(result, aErrConnection);
  EXPECT_GE(waited, 1.9);
  EXPECT_LT(waited, 20.0);  // bounded; generous for a loaded machine
  EXPECT_FALSE(link.isConnected());
}

TEST(LinkConnect, MissingSpecifierAndNetworkedTypesAreConfigurationErrors) {
  Link bare("Link");
  linkSpec spec{};
  // A link with no specifier gives aErrNotFound for the specifier and aErrConfiguration on
  // connect.
  EXPECT_EQ(bare.getLinkSpecifier(&spec), aErrNotFound);
  EXPECT_EQ(bare.connect(), aErrConfiguration);
  // Networked types only with the link-sharing switch on.
  ASSERT_EQ(bare.setConfig(DirectConfig()), aErrNone);
  const linkType networked[] = {PENDAR, PENDAR_USB, PENDAR_TCPIP, PENDAR_SERIAL};
  // Under DirectConfig every networked type gives aErrConfiguration and leaves the link id at 0.
  for (linkType type : networked) {
    spec.type = type;
    ASSERT_EQ(bare.setLinkSpecifier(spec), aErrNone);
    EXPECT_EQ(bare.connect(), aErrConfiguration) << type;
    EXPECT_EQ(bare.getLinkId(), 0u) << type;
  }
  spec.type = 9;
  ASSERT_EQ(bare.setLinkSpecifier(spec), aErrNone);
  // Type 9 gives aErrMode, and the packet log cannot be enabled on an unconnected link.
  EXPECT_EQ(bare.connect(), aErrMode);
  EXPECT_EQ(bare.enablePacketLog("/dev/null"), aErrConfiguration);
  EXPECT_STREQ(bare.getName(), "Link");
}

// Discovery stand-ins that record the types asked for and find nothing.
std::vector<linkType> gAsked;
// Records each type asked for and finds nothing, so discoverAndConnect always ends with
// aErrNotFound.
linkSpec* FindNothing(linkType type, uint32_t, uint32_t) {
  gAsked.push_back(type);
  return nullptr;
}
uint32_t EnumerateNothing(linkType type, bool (*)(const linkSpec*, bool*, void*), void*, uint32_t) {
  gAsked.push_back(type);
  return 0;
}

struct FallbackCase {
  linkType type;
  bool fallback;
  uint32_t serial;
  std::vector<linkType> asked;
};

TEST(LinkDiscoveryFallback, TriesTheOtherFamilyOnceWhenAllowed) {
  const LinkDiscovery previous = Link_SetDiscovery({FindNothing, EnumerateNothing});
  // USB falls back to PENDAR, and TCPIP does too even with serial 0, while PENDAR_TCPIP falls back
  // to USB. SERIAL never falls back, and with fallback off only the first type is asked.
  const FallbackCase cases[] = {
      {USB, true, 0x2A, {USB, PENDAR}},  {USB, false, 0x2A, {USB}},
      {TCPIP, true, 0, {TCPIP, PENDAR}}, {PENDAR_TCPIP, true, 0x2A, {PENDAR_TCPIP, USB}},
      {SERIAL, true, 0x2A, {SERIAL}},
  };
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << " fallback " << c.fallback);
    gAsked.clear();
    Link link("Link");
    PendarConfig config;
    config.fallback = c.fallback;
    ASSERT_EQ(link.setConfig(config), aErrNone);
    EXPECT_EQ(link.discoverAndConnect(c.type, c.serial, 0), aErrNotFound);
    EXPECT_EQ(gAsked, c.asked);
  }
  Link_SetDiscovery(previous);
  Module module(0, static_cast<uint8_t>(0));
  // With the real discovery back in place, a USB connect for serial 0 is refused with aErrParam.
  EXPECT_EQ(module.connect(USB, 0), aErrParam);
}

TEST_F(LinkTest, PacketLogRecordsTheStartMarkerAndTraffic) {
  TempDir dir;
  const std::string path = dir.path() + "/packets.log";
  // Each log line gives a byte count, the direction (> for sent, < for received) and the bytes in
  // hex. The log also opens with a "START" marker line.
  ASSERT_EQ(module_->enablePacketLog(path.c_str()), aErrNone);
  uint32_t build = 0;
  ASSERT_EQ(module_->getBuild(&build), aErrNone);
  // The logger thread writes the records out in its own time.
  const std::string reply = "8 < 0x2 0x6 0x49 0xFF 0x0 0x0 0x12 0x67 \r\n";
  EXPECT_TRUE(Eventually([&] { return Contents(path).find(reply) != std::string::npos; }));
  ASSERT_EQ(module_->disablePacketLog(), aErrNone);
  const std::string text = Contents(path);
  EXPECT_NE(text.find("6 < START"), std::string::npos) << text;
  EXPECT_NE(text.find("4 > 0x2 0x2 0x49 0xFF \r\n"), std::string::npos) << text;
  EXPECT_NE(text.find(reply), std::string::npos) << text;

  // After a reconnect the log follows the new engine link.
  ASSERT_EQ(module_->disconnect(), aErrNone);
  ASSERT_EQ(module_->reconnect(), aErrNone);
  const std::string again = dir.path() + "/again.log";
  ASSERT_EQ(module_->enablePacketLog(again.c_str()), aErrNone);
  ASSERT_EQ(module_->getBuild(&build), aErrNone);
  EXPECT_TRUE(Eventually([&] { return Contents(again).find(reply) != std::string::npos; }));
  ASSERT_EQ(module_->disablePacketLog(), aErrNone);
  EXPECT_NE(Contents(again).find("4 > 0x2 0x2 0x49 0xFF \r\n"), std::string::npos) << Contents(again);
}

}  // namespace
}  // namespace apitest
