// The link engine over an in-memory stream pair with a scripted device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Corvantis2/common/aCOBS.h"
#include "Corvantis2/common/aLink.h"
#include "Corvantis2/common/aLinkRegistry.h"
#include "Corvantis2/common/aProtocol.h"
#include "sim/linkrig/MemoryPipe.h"
#include "sim/linkrig/ScriptedDevice.h"
#include "support/Eventually.h"

namespace {

using namespace std::chrono_literals;
using linkrig::Bytes;
using linkrig::ScriptedDevice;
using Clock = std::chrono::steady_clock;

const Bytes kQuery{0xAD, 0x00};
const Bytes kRouteOn{0xAF, 0x01, 0x01};
const Bytes kRouteOff{0xAF, 0x01, 0x00};

bool Always(const aPacket*, void*) { return true; }

constexpr uint32_t kDeadlineMs = static_cast<uint32_t>(kEventDeadline.count());

Bytes Wire(aPacket* packet) {
  Bytes wire(aPACKET_MAX_WIRE);
  size_t n = 0;
  aPacket_GetBytes(packet, wire.data(), wire.size(), &n);
  wire.resize(n);
  return wire;
}

// Takes the packet and gives its wire bytes (empty for null).
Bytes Take(aPacket* packet) {
  if (!packet) return {};
  Bytes wire = Wire(packet);
  aPacket_Destroy(&packet);
  return wire;
}

aErr Put(aLinkRef link, uint8_t address, const Bytes& data) {
  aPacket* packet = aPacket_CreateWithData(address, static_cast<uint8_t>(data.size()), data.data());
  aErr err = aLink_PutPacket(link, packet);
  aPacket_Destroy(&packet);
  return err;
}

// The host end of the pipes with each write tagged by the thread that made
// it; it outlives the link over it.
struct WriterLog {
  linkrig::StreamEnd end{};
  std::mutex lock;
  std::vector<std::thread::id> writers;  // guarded by lock
  std::function<void()> afterNextWrite;  // guarded by lock; runs once, on the writing thread

  static WriterLog* Of(void* ref) { return static_cast<WriterLog*>(ref); }
  static aErr Get(uint8_t* byte, void* ref) { return Of(ref)->end.get(byte, Of(ref)->end.ref); }
  static aErr Write(const uint8_t* bytes, size_t length, void* ref) {
    std::function<void()> after;
    {
      std::lock_guard<std::mutex> guard(Of(ref)->lock);
      Of(ref)->writers.push_back(std::this_thread::get_id());
      after.swap(Of(ref)->afterNextWrite);
    }
    const aErr err = Of(ref)->end.write(bytes, length, Of(ref)->end.ref);
    if (after) after();
    return err;
  }
  void AfterNextWrite(std::function<void()> action) {
    std::lock_guard<std::mutex> guard(lock);
    afterNextWrite = std::move(action);
  }
  static aErr Put(uint8_t byte, void* ref) { return Write(&byte, 1, ref); }
  static aErr Delete(void* ref) { return Of(ref)->end.del(Of(ref)->end.ref); }
  std::vector<std::thread::id> Writers() {
    std::lock_guard<std::mutex> guard(lock);
    return writers;
  }
};

class LinkRig : public ::testing::Test {
 protected:
  // tagWriters: the link's stream records which thread makes each write (writerLog).
  void Open(ScriptedDevice::Options options = {}, uint32_t readTimeoutMs = 5, bool tagWriters = false) {
    pair = std::make_unique<linkrig::StreamPair>(readTimeoutMs);
    device = std::make_unique<ScriptedDevice>(pair->pipes(), options);
    if (tagWriters) {
      writerLog.end = pair->TakeHostEnd();
      link = aLink_Create(aStream_Create(WriterLog::Get, WriterLog::Put, WriterLog::Write, WriterLog::Delete,
                                         &writerLog));
    } else if (options.framing == linkrig::Framing::Cobs) {
      linkrig::StreamEnd end = pair->TakeHostEnd();
      aStream* cobs = nullptr;
      ASSERT_EQ(aErrNone, aStream_CreateCobsEncoding(end.get, end.put, end.write, end.del, end.ref, &cobs));
      link = aLink_Create(cobs);
    } else {
      link = aLink_Create(pair->TakeHostStream(bulkStream));
    }
    ASSERT_NE(0u, link);
    ASSERT_TRUE(device->WaitFor([](auto& got) { return !got.empty(); }, kDeadlineMs));
    EXPECT_EQ(kRouteOn, device->Received().front());
    device->ClearReceived();
  }
  void TearDown() override {
    if (pair) pair->pipes()->toDevice.SetWriteGate(false);
    JoinHolder();
    if (link) {
      EXPECT_EQ(aErrNone, aLink_Destroy(&link));
    }
    device.reset();
  }
  size_t Queries() const { return device->CountReceived(kQuery); }
  // Closes the write gate and holds one write at it from a thread of its
  // own, as a caller writing its packet directly (or the output thread)
  // would; what is sent meanwhile queues behind it.
  void HoldAWrite() {
    pair->pipes()->toDevice.SetWriteGate(true);
    holder = std::thread([link = link] { Put(link, 4, {0xEE}); });
    ASSERT_TRUE(pair->pipes()->toDevice.WaitForHeldWrite(kDeadlineMs));
  }
  void JoinHolder() {
    if (holder.joinable()) holder.join();
  }
  int32_t SyncState() const { return sGetLink(link)->syncState.load(); }
  // Returns once the output thread is out of its last write: with nothing
  // queued it takes the write lock again only for a new packet, so what the
  // test sends next finds the link idle.
  void WaitForIdleWriter() {
    const aLinkHandle record = sGetLink(link);
    ASSERT_TRUE(Eventually([&] { return aPacketFifo_GetLength(record->outFifo) == 0; }));
    std::lock_guard<std::mutex> writing(record->writeLock);
  }
  // An idle link in the given mode, with nothing received or written yet.
  void StartIdle(bool pooled) {
    ASSERT_EQ(aErrNone, aLink_EnablePooledPackets(link, pooled));
    WaitForIdleWriter();
    device->ClearReceived();
    pair->pipes()->toDevice.ClearFigures();
  }

  // Open makes the host stream read in bulk, as the socket and serial
  // streams do: callers waiting for replies may then read it themselves.
  bool bulkStream = false;
  WriterLog writerLog;  // outlives the link, which TearDown destroys
  std::unique_ptr<linkrig::StreamPair> pair;
  std::unique_ptr<ScriptedDevice> device;
  aLinkRef link = 0;
  std::thread holder;
};

TEST_F(LinkRig, CreateRunsAndDestroyRoutesOff) {
  Open();
  EXPECT_EQ(linkStatusRunning, aLink_GetStatus(link));
  // Starting a running link sends nothing: the next packet the device sees
  // is the one queued after the start.
  EXPECT_EQ(aErrNone, aLink_Start(link));
  ASSERT_EQ(aErrNone, Put(link, 4, {0x10}));
  ASSERT_TRUE(device->WaitFor([](auto& got) { return !got.empty(); }, kDeadlineMs));
  EXPECT_EQ((std::vector<Bytes>{{4, 1, 0x10}}), device->Received());
  ASSERT_EQ(aErrNone, aLink_Destroy(&link));
  EXPECT_EQ(0u, link);
  EXPECT_TRUE(
      device->WaitFor([](auto& got) { return !got.empty() && got.back() == kRouteOff; }, kDeadlineMs));
}

TEST_F(LinkRig, PacketsFlowBothWays) {
  Open({.echo = true});
  ASSERT_EQ(aErrNone, Put(link, 4, {0x10, 0x41, 0x21}));
  EXPECT_EQ((Bytes{4, 3, 0x10, 0x41, 0x21}), Take(aLink_AwaitPacket(link, kDeadlineMs)));
  EXPECT_EQ(1u, device->CountReceived({4, 3, 0x10, 0x41, 0x21}));
  // The largest packet crosses too.
  Bytes big(28);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(aErrNone, Put(link, 4, big));
  Bytes expected{4, 28};
  expected.insert(expected.end(), big.begin(), big.end());
  EXPECT_EQ(expected, Take(aLink_AwaitPacket(link, kDeadlineMs)));
}

TEST_F(LinkRig, SyncWithAnsweringDevice) {
  Open();
  ASSERT_EQ(aErrNone, aLink_Sync(link));
  EXPECT_EQ(linkStatusRunning, aLink_GetStatus(link));
  // Queries not yet written when the handshake completed are drained.
  EXPECT_GE(Queries(), 2u);
  // The answers beyond the two that synchronised were drained.
  EXPECT_EQ(nullptr, aLink_GetPacket(link));
  device->SetEcho(true);
  ASSERT_EQ(aErrNone, Put(link, 4, {0x20, 0x40, 0x20}));
  EXPECT_EQ((Bytes{4, 3, 0x20, 0x40, 0x20}), Take(aLink_AwaitPacket(link, kDeadlineMs)));
}

TEST_F(LinkRig, SyncWithSilentDeviceTimesOut) {
  Open({.answerQueries = false});
  const auto start = Clock::now();
  EXPECT_EQ(aErrNotReady, aLink_Sync(link));
  EXPECT_GE(Clock::now() - start, 1900ms);
  EXPECT_EQ(linkStatusSyncing, aLink_GetStatus(link));
  // AwaitFirst on a link that is not in step returns at once, long before
  // its time-out.
  const auto before = Clock::now();
  EXPECT_EQ(nullptr, aLink_AwaitFirst(link, Always, nullptr, kDeadlineMs));
  EXPECT_LT(Clock::now() - before, kEventDeadline / 2);
}

TEST_F(LinkRig, HandshakeStateMachine) {
  // A long read timeout keeps the engine from restarting the handshake
  // between the scripted bytes, however late the test thread runs.
  Open({.answerQueries = false}, 5000);
  device->SendRaw({0x05});  // an odd address: alignment lost
  // The queries may reach the device before the engine has noted its new
  // state: wait for both.
  ASSERT_TRUE(Eventually([&] { return Queries() >= 6 && SyncState() == kSyncStateByte1; }))
      << Queries() << " queries, state " << int(SyncState());
  EXPECT_EQ(linkStatusSyncing, aLink_GetStatus(link));

  device->SendRaw({0x04, 0x00, 0x06});  // second answer from another address
  ASSERT_TRUE(Eventually([&] { return SyncState() == kSyncStateStart; }));
  device->ClearReceived();
  device->SendRaw({0x02});  // the next byte restarts: six more queries
  ASSERT_TRUE(Eventually([&] { return Queries() >= 6 && SyncState() == kSyncStateByte1; }))
      << Queries() << " queries, state " << int(SyncState());

  device->SendRaw({0x04, 0x00, 0x04, 0x00});
  ASSERT_TRUE(Eventually([&] { return aLink_GetStatus(link) == linkStatusRunning; }));
  EXPECT_EQ(kSyncStateIdle, SyncState());
  device->SendPacket({0x12, 0x01, 0x45, 0x00, 0x00});
  EXPECT_EQ((Bytes{4, 5, 0x12, 0x01, 0x45, 0x00, 0x00}), Take(aLink_AwaitPacket(link, kDeadlineMs)));
}

TEST_F(LinkRig, MisalignmentStartsAHandshake) {
  const Bytes cases[] = {{0x05}, {0x04, 29}, {0x00}};
  Open();
  for (const Bytes& garbage : cases) {
    device->ClearReceived();
    device->SendRaw(garbage);
    ASSERT_TRUE(Eventually([&] { return Queries() >= 6; })) << int(garbage.back());
    // The device answers; the link comes back in step and carries packets
    // (behind the answers to the queries beyond the handshake's).
    ASSERT_TRUE(Eventually([&] { return aLink_GetStatus(link) == linkStatusRunning; }));
    device->SendPacket({0x30, 0x01, 0x02});
    auto isData = [](const aPacket* p, void*) { return p->dataSize == 3 && p->data[0] == 0x30; };
    EXPECT_EQ((Bytes{4, 3, 0x30, 0x01, 0x02}), Take(aLink_AwaitFirst(link, isData, nullptr, kDeadlineMs)));
    aLink_DrainPackets(link, Always, nullptr);
  }
}

TEST_F(LinkRig, HeartbeatsAreAnsweredAndNeverQueued) {
  Open();
  const std::pair<uint8_t, uint8_t> beats[] = {{0, 2}, {1, 3}, {5, 7}, {0xFF, 1}};
  for (auto [value, answer] : beats) {
    device->SendHeartbeat(value);
    const Bytes expected{4, 2, 0, answer};
    EXPECT_TRUE(
        device->WaitFor([&](auto& got) { return !got.empty() && got.back() == expected; }, kDeadlineMs))
        << int(value);
  }
  // Three data bytes starting with 0 are no heartbeat.
  device->SendPacket({0x00, 0x01, 0x02});
  EXPECT_EQ((Bytes{4, 3, 0x00, 0x01, 0x02}), Take(aLink_AwaitPacket(link, kDeadlineMs)));
  EXPECT_EQ(nullptr, aLink_GetPacket(link));
}

struct FilterCount {
  std::atomic<int> calls{0};
};

bool CountingConsumer(const aPacket*, void* reference) {
  static_cast<FilterCount*>(reference)->calls++;
  return true;
}

TEST_F(LinkRig, UserFilterConsumesEverything) {
  Open();
  FilterCount count;
  ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(link, CountingConsumer, &count));
  device->SendHeartbeat(0);
  device->SendPacket({0x40, 0x01, 0x02});
  EXPECT_TRUE(Eventually([&] { return count.calls.load() == 2; }));
  EXPECT_EQ(nullptr, aLink_GetPacket(link));
  EXPECT_EQ(0u, device->CountReceived({4, 2, 0, 2}));  // heartbeat left unanswered
  ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(link, nullptr, nullptr));
  device->SendPacket({0x40, 0x01, 0x03});
  EXPECT_EQ((Bytes{4, 3, 0x40, 0x01, 0x03}), Take(aLink_AwaitPacket(link, kDeadlineMs)));
  EXPECT_EQ(2, count.calls.load());
}

struct SelfServingFilter {
  aLinkRef link = 0;
  std::atomic<int> calls{0};
  std::atomic<aErr> destroyResult{aErrNone};
  std::atomic<aErr> stopResult{aErrNone};
  std::atomic<aErr> removeResult{aErrUnknown};
};

// Takes one packet, checks that it cannot tear its link down from inside,
// then removes itself.
bool OneShotFilter(const aPacket*, void* reference) {
  auto* self = static_cast<SelfServingFilter*>(reference);
  self->calls++;
  aLinkRef copy = self->link;
  self->destroyResult = aLink_Destroy(&copy);
  self->stopResult = aLink_Stop(sGetLink(self->link).get());
  self->removeResult = aLink_InstallUserPacketFilter(self->link, nullptr, nullptr);
  return true;
}

TEST_F(LinkRig, FilterMayRemoveItselfButNotStopItsLink) {
  Open();
  SelfServingFilter self;
  self.link = link;
  ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(link, OneShotFilter, &self));
  device->SendPacket({0x41, 0x01, 0x01});
  device->SendPacket({0x41, 0x01, 0x02});
  EXPECT_EQ((Bytes{4, 3, 0x41, 0x01, 0x02}), Take(aLink_AwaitPacket(link, kDeadlineMs)));
  EXPECT_EQ(1, self.calls.load());
  EXPECT_EQ(aErrBusy, self.destroyResult.load());
  EXPECT_EQ(aErrBusy, self.stopResult.load());
  EXPECT_EQ(aErrNone, self.removeResult.load());
  EXPECT_EQ(linkStatusRunning, aLink_GetStatus(link));
}

TEST_F(LinkRig, PooledWritesFillOneBuffer) {
  struct Case {
    int packets;
    std::vector<size_t> writes;
  };
  const Case cases[] = {{200, {1200}}, {700, {4068, 132}}};
  Open();
  for (const Case& c : cases) {
    ASSERT_EQ(aErrNone, aLink_EnablePooledPackets(link, true));
    // Hold the output thread inside one write while the burst is queued.
    HoldAWrite();
    for (int i = 0; i < c.packets; ++i) ASSERT_EQ(aErrNone, Put(link, 4, {1, 2, 3, 4}));
    pair->pipes()->toDevice.ClearFigures();
    pair->pipes()->toDevice.SetWriteGate(false);
    JoinHolder();
    ASSERT_TRUE(Eventually([&] {
      return device->CountReceived({4, 4, 1, 2, 3, 4}) == static_cast<size_t>(c.packets);
    }));
    std::vector<size_t> sizes = pair->pipes()->toDevice.WriteSizes();
    ASSERT_FALSE(sizes.empty());
    sizes.erase(sizes.begin());  // the held packet
    EXPECT_EQ(c.writes, sizes) << c.packets;
    device->ClearReceived();
  }
}

TEST_F(LinkRig, UnpooledWritesArePerPacket) {
  Open();
  HoldAWrite();
  for (int i = 0; i < 50; ++i) Put(link, 4, {1, 2, 3, 4});
  pair->pipes()->toDevice.ClearFigures();
  pair->pipes()->toDevice.SetWriteGate(false);
  ASSERT_TRUE(Eventually([&] { return device->CountReceived({4, 4, 1, 2, 3, 4}) == 50; }));
  std::vector<size_t> sizes = pair->pipes()->toDevice.WriteSizes();
  EXPECT_EQ(51u, sizes.size());
  EXPECT_EQ(50, std::count(sizes.begin(), sizes.end(), size_t{6}));
}

// An idle unpooled link writes a packet from the thread that sends it; a
// pooled one leaves every write to its output thread, which batches them.
// (The output thread may still hold the write lock for a moment after its
// last write, when a packet is queued instead; so of several packets sent
// one by one, some must have been written by the sender itself.)
TEST_F(LinkRig, AnIdleLinkWritesFromTheSendersThread) {
  Open({}, 5, true);
  constexpr uint8_t kPackets = 20;
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pooled" : "unpooled");
    ASSERT_EQ(aErrNone, aLink_EnablePooledPackets(link, pooled));
    const size_t before = writerLog.Writers().size();
    for (uint8_t n = 0; n < kPackets; ++n) {
      ASSERT_EQ(aErrNone, Put(link, 4, {0x31, pooled, n}));
      ASSERT_TRUE(Eventually([&] { return device->CountReceived({4, 3, 0x31, pooled, n}) == 1; }));
    }
    const std::vector<std::thread::id> writers = writerLog.Writers();
    ASSERT_EQ(before + kPackets, writers.size());
    const auto bySender = std::count(writers.begin() + static_cast<std::ptrdiff_t>(before), writers.end(),
                                     std::this_thread::get_id());
    if (pooled) {
      // Sent one after another without a wait for a reply: they are the
      // output thread's to pool (all but the first, which finds the link
      // idle unless the output thread is still finishing a write).
      EXPECT_LE(bySender, 1);
    } else {
      EXPECT_GT(bySender, 0);
    }
  }
}

// On a pooled link, a request that follows its thread's wait for a reply is
// an exchange, not part of a burst: it goes out from the sender's thread.
TEST_F(LinkRig, PooledRequestsAfterRepliesAreWrittenBySender) {
  Open({.echo = true}, 5, true);
  ASSERT_EQ(aErrNone, aLink_EnablePooledPackets(link, true));
  constexpr uint8_t kExchanges = 10;
  const aLinkHandle record = sGetLink(link);
  for (uint8_t n = 0; n < kExchanges; ++n) {
    // Idle: the output thread may still hold the write lock after its last
    // write (the route packet) has reached the device.
    ASSERT_TRUE(Eventually([&] {
      if (!record->writeLock.try_lock()) return false;
      record->writeLock.unlock();
      return aPacketFifo_GetLength(record->outFifo) == 0;
    }));
    ASSERT_EQ(aErrNone, Put(link, 4, {0x32, n}));
    ASSERT_EQ((Bytes{4, 2, 0x32, n}), Take(aLink_AwaitFirst(link, Always, nullptr, kDeadlineMs)));
  }
  const std::vector<std::thread::id> writers = writerLog.Writers();
  EXPECT_EQ(kExchanges, std::count(writers.begin(), writers.end(), std::this_thread::get_id()));
}

// Numbered packets 4, 3, 0x10, n high, n low.
Bytes Numbered(int n) { return {0x10, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}; }

// The numbered packets the device received, in order.
std::vector<int> NumbersReceived(const ScriptedDevice& device, uint8_t tag = 0x10) {
  std::vector<int> numbers;
  for (const Bytes& packet : device.Received())
    if (packet.size() == 5 && packet[2] == tag) numbers.push_back(packet[3] << 8 | packet[4]);
  return numbers;
}

// Packets queued behind a write in progress go out before any packet sent
// after them, whether that one is queued too or written directly once the
// queue has drained.
TEST_F(LinkRig, ADirectWriteNeverOvertakesQueuedPackets) {
  Open();
  constexpr int kQueued = 40, kAfter = 200;
  HoldAWrite();
  for (int n = 0; n < kQueued; ++n) ASSERT_EQ(aErrNone, Put(link, 4, Numbered(n)));
  EXPECT_EQ(static_cast<size_t>(kQueued), aPacketFifo_GetLength(sGetLink(link)->outFifo));
  pair->pipes()->toDevice.SetWriteGate(false);
  for (int n = kQueued; n < kQueued + kAfter; ++n) ASSERT_EQ(aErrNone, Put(link, 4, Numbered(n)));
  JoinHolder();
  ASSERT_TRUE(Eventually([&] { return NumbersReceived(*device).size() == kQueued + kAfter; }));
  std::vector<int> expected(kQueued + kAfter);
  for (int n = 0; n < kQueued + kAfter; ++n) expected[static_cast<size_t>(n)] = n;
  EXPECT_EQ(expected, NumbersReceived(*device));
  EXPECT_EQ(Bytes({4, 1, 0xEE}), device->Received().front());
}

// Senders on several threads at once: every packet arrives whole, and each
// sender's packets in the order it sent them.
TEST_F(LinkRig, SendersOnSeveralThreadsEachKeepTheirOrder) {
  Open();
  constexpr int kThreads = 4, kEach = 150;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([this, t] {
      for (int n = 0; n < kEach; ++n) {
        const Bytes numbered = Numbered(n);
        EXPECT_EQ(aErrNone, Put(link, 4, {static_cast<uint8_t>(0x20 + t), numbered[1], numbered[2]}));
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  for (int t = 0; t < kThreads; ++t) {
    const auto tag = static_cast<uint8_t>(0x20 + t);
    ASSERT_TRUE(Eventually([&] { return NumbersReceived(*device, tag).size() == kEach; })) << t;
    const std::vector<int> numbers = NumbersReceived(*device, tag);
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end())) << t;
  }
  EXPECT_EQ(static_cast<size_t>(kThreads * kEach), device->Received().size());
}

// A stop while a sender writes its own packet waits for that write; the
// packet still goes out before the route packet of the stop.
TEST_F(LinkRig, StopWhileASenderWritesWaitsForTheWrite) {
  Open();
  HoldAWrite();
  std::thread closer([&] { EXPECT_EQ(aErrNone, aLink_Stop(sGetLink(link).get())); });
  pair->pipes()->toDevice.SetWriteGate(false);
  closer.join();
  JoinHolder();
  EXPECT_EQ(linkStatusStopped, aLink_GetStatus(link));
  ASSERT_TRUE(device->WaitFor([](auto& got) { return got.size() >= 2; }, kDeadlineMs));
  EXPECT_EQ((std::vector<Bytes>{{4, 1, 0xEE}, kRouteOff}), device->Received());
}

// Packets held by the test, handed to aLink_PutPackets as one run.
struct PacketRun {
  std::vector<aPacket> packets;
  std::vector<const aPacket*> pointers;

  explicit PacketRun(const std::vector<Bytes>& data) : packets(data.size()) {
    for (size_t i = 0; i < data.size(); ++i) {
      EXPECT_EQ(aErrNone,
                aPacket_InitWithData(&packets[i], 4, static_cast<uint8_t>(data[i].size()), data[i].data()));
      pointers.push_back(&packets[i]);
    }
  }
  aErr Put(aLinkRef link) const { return aLink_PutPackets(link, pointers.data(), pointers.size()); }
  std::vector<Bytes> Wires() {
    std::vector<Bytes> wires;
    for (aPacket& packet : packets) wires.push_back(Wire(&packet));
    return wires;
  }
};

std::vector<Bytes> NumberedRange(int first, int count) {
  std::vector<Bytes> data;
  for (int n = first; n < first + count; ++n) data.push_back(Numbered(n));
  return data;
}

// Every number from first up to (not including) end.
std::vector<int> Count(int first, int end) {
  std::vector<int> numbers;
  for (int n = first; n < end; ++n) numbers.push_back(n);
  return numbers;
}

// A run sent on an idle link is written by the sender itself: pooled, in
// writes of at most 4096 bytes that each end on a packet boundary and leave
// no room for another packet; unpooled, one packet per write.
TEST_F(LinkRig, AnIdleLinkWritesARunFromTheSendersThread) {
  Open({}, 5, true);
  std::vector<Bytes> data;
  for (int n = 0; n < 400; ++n) {
    Bytes numbered = Numbered(n);
    numbered.resize(3 + static_cast<size_t>(n % 26), static_cast<uint8_t>(n));  // 3 to 28 bytes
    data.push_back(numbered);
  }
  PacketRun run(data);
  const std::vector<Bytes> wires = run.Wires();
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pooled" : "unpooled");
    ASSERT_NO_FATAL_FAILURE(StartIdle(pooled));
    const size_t before = writerLog.Writers().size();
    ASSERT_EQ(aErrNone, run.Put(link));
    ASSERT_TRUE(Eventually([&] { return device->Received().size() == wires.size(); }));
    EXPECT_EQ(wires, device->Received());
    const std::vector<size_t> sizes = pair->pipes()->toDevice.WriteSizes();
    const std::vector<std::thread::id> writers = writerLog.Writers();
    ASSERT_EQ(before + sizes.size(), writers.size());
    EXPECT_TRUE(std::all_of(writers.begin() + static_cast<std::ptrdiff_t>(before), writers.end(),
                            [](std::thread::id id) { return id == std::this_thread::get_id(); }));
    if (!pooled) {
      EXPECT_EQ(wires.size(), sizes.size());
    }
    size_t next = 0;  // the first packet of the next write
    for (size_t w = 0; w < sizes.size(); ++w) {
      size_t bytes = 0;
      while (next < wires.size() && bytes < sizes[w]) bytes += wires[next++].size();
      ASSERT_EQ(sizes[w], bytes) << "write " << w << " ends inside a packet";
      EXPECT_LE(sizes[w], size_t{4096});
      if (pooled && w + 1 < sizes.size()) {
        EXPECT_GT(sizes[w] + aPACKET_MAX_WIRE, size_t{4096}) << w;
      }
    }
    EXPECT_EQ(wires.size(), next);
  }
}

// A run sent while a write is in progress, or while packets wait in the
// queue, goes behind them; runs sent as the queue drains keep the order too.
TEST_F(LinkRig, RunsNeverOvertakeQueuedPackets) {
  Open();
  constexpr int kQueued = 40, kHeldRun = 100, kRun = 50, kRuns = 4;
  constexpr int kTotal = kQueued + kHeldRun + kRun * kRuns;
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pooled" : "unpooled");
    ASSERT_EQ(aErrNone, aLink_EnablePooledPackets(link, pooled));
    device->ClearReceived();
    HoldAWrite();
    for (int n = 0; n < kQueued; ++n) ASSERT_EQ(aErrNone, Put(link, 4, Numbered(n)));
    ASSERT_EQ(aErrNone, PacketRun(NumberedRange(kQueued, kHeldRun)).Put(link));
    EXPECT_EQ(static_cast<size_t>(kQueued + kHeldRun), aPacketFifo_GetLength(sGetLink(link)->outFifo));
    pair->pipes()->toDevice.SetWriteGate(false);
    for (int r = 0; r < kRuns; ++r)
      ASSERT_EQ(aErrNone, PacketRun(NumberedRange(kQueued + kHeldRun + r * kRun, kRun)).Put(link));
    JoinHolder();
    ASSERT_TRUE(Eventually([&] { return NumbersReceived(*device).size() == kTotal; }));
    EXPECT_EQ(Count(0, kTotal), NumbersReceived(*device));
  }
}

// A packet queued while a sender writes its run (a heartbeat answer, say)
// goes out right after that write; the rest of the run follows it.
TEST_F(LinkRig, APacketQueuedDuringARunGoesBeforeTheRestOfIt) {
  Open({}, 5, true);
  constexpr int kRun = 900, kMarker = 1000;
  const aPacketFifo out = sGetLink(link)->outFifo;
  for (bool pooled : {false, true}) {
    SCOPED_TRACE(pooled ? "pooled" : "unpooled");
    ASSERT_NO_FATAL_FAILURE(StartIdle(pooled));
    writerLog.AfterNextWrite([out] {
      aPacket* marker = aPacket_CreateWithData(4, 3, Numbered(kMarker).data());
      aPacketFifo_Put(out, marker);
      aPacket_Destroy(&marker);
    });
    ASSERT_EQ(aErrNone, PacketRun(NumberedRange(0, kRun)).Put(link));
    ASSERT_TRUE(Eventually([&] { return NumbersReceived(*device).size() == kRun + 1; }));
    const int first = static_cast<int>(pair->pipes()->toDevice.WriteSizes().front() / 5);
    std::vector<int> expected = Count(0, first);
    expected.push_back(kMarker);
    for (int n : Count(first, kRun)) expected.push_back(n);
    EXPECT_EQ(expected, NumbersReceived(*device));
  }
}

// Each packet is recorded before its write and in wire order, whether a
// sender writes its run itself or the output thread pools queued packets.
TEST_F(LinkRig, PacketLogRecordsEveryPooledPacketInOrder) {
  Open();
  ASSERT_EQ(aErrNone, aLink_EnablePooledPackets(link, true));
  ASSERT_EQ(aErrNone, aLink_PacketDebug_Enable(link));
  constexpr int kEach = 150;
  WaitForIdleWriter();
  ASSERT_EQ(aErrNone, PacketRun(NumberedRange(0, kEach)).Put(link));
  HoldAWrite();
  for (int n = kEach; n < 2 * kEach; ++n) ASSERT_EQ(aErrNone, Put(link, 4, Numbered(n)));
  pair->pipes()->toDevice.SetWriteGate(false);
  JoinHolder();
  ASSERT_TRUE(Eventually([&] { return NumbersReceived(*device).size() == 2 * kEach; }));
  std::vector<int> logged;
  uint8_t type = 0;
  uint8_t record[64];
  for (uint32_t length = sizeof record; aLink_PacketDebug_Read(link, &type, &length, record) == aErrNone;
       length = sizeof record) {
    if (type == aLINK_LOG_WRITTEN && length == 5 && record[2] == 0x10)
      logged.push_back(record[3] << 8 | record[4]);
  }
  EXPECT_EQ(Count(0, 2 * kEach), logged);
}

// A run with an invalid packet anywhere in it is refused before any of it
// is written or queued; so is a lone packet whose length field is out of
// bounds.
TEST_F(LinkRig, AnInvalidPacketInARunSendsNothing) {
  Open();
  ASSERT_EQ(aErrNone, aLink_EnablePooledPackets(link, true));
  aPacket damaged{};
  ASSERT_EQ(aErrNone, aPacket_InitWithData(&damaged, 4, 1, Bytes{0x01}.data()));
  damaged.check = 0;
  aPacket overlong{};
  ASSERT_EQ(aErrNone, aPacket_InitWithData(&overlong, 4, 1, Bytes{0x01}.data()));
  overlong.dataSize = aPACKET_MAX_DATA + 1;
  const struct {
    const char* name;
    const aPacket* bad;
  } cases[] = {{"null", nullptr}, {"damaged", &damaged}, {"overlong", &overlong}};
  PacketRun good(NumberedRange(0, 3));
  WaitForIdleWriter();
  pair->pipes()->toDevice.ClearFigures();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const aPacket*> run = good.pointers;
    run.insert(run.begin() + 2, c.bad);
    EXPECT_EQ(aErrParam, aLink_PutPackets(link, run.data(), run.size()));
    EXPECT_EQ(aErrParam, aLink_PutPacket(link, c.bad));
  }
  EXPECT_EQ(aErrParam, aLink_PutPackets(link, nullptr, 1));
  EXPECT_EQ(aErrNone, aLink_PutPackets(link, nullptr, 0));
  EXPECT_EQ(0u, aPacketFifo_GetLength(sGetLink(link)->outFifo));
  EXPECT_EQ(0u, pair->pipes()->toDevice.WriteCalls());
  // What the device receives next is the packet sent after the refusals.
  ASSERT_EQ(aErrNone, Put(link, 4, {0x7E}));
  ASSERT_TRUE(device->WaitFor([](auto& got) { return !got.empty(); }, kDeadlineMs));
  EXPECT_EQ((std::vector<Bytes>{{4, 1, 0x7E}}), device->Received());
}

struct RunFromFilter {
  aLinkRef link = 0;
  std::atomic<aErr> result{aErrUnknown};
};

// Answers a 0x77 packet with a run of three numbered packets, from the
// input thread.
bool SendRunOnRequest(const aPacket* packet, void* reference) {
  if (packet->dataSize != 1 || packet->data[0] != 0x77) return false;
  auto* self = static_cast<RunFromFilter*>(reference);
  self->result = PacketRun(NumberedRange(0, 3)).Put(self->link);
  return true;
}

// The input thread never writes: a run it sends goes to the output thread.
TEST_F(LinkRig, ARunFromTheInputThreadIsQueued) {
  Open({}, 5, true);
  RunFromFilter filter;
  filter.link = link;
  ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(link, SendRunOnRequest, &filter));
  WaitForIdleWriter();
  const size_t before = writerLog.Writers().size();
  device->SendPacket({0x77});
  ASSERT_TRUE(Eventually([&] { return NumbersReceived(*device).size() == 3; }));
  EXPECT_EQ(aErrNone, filter.result.load());
  EXPECT_EQ(Count(0, 3), NumbersReceived(*device));
  const std::vector<std::thread::id> writers = writerLog.Writers();
  const std::thread::id output = sGetLink(link)->outThreadId.load();
  ASSERT_EQ(before + 3, writers.size());
  EXPECT_TRUE(std::all_of(writers.begin() + static_cast<std::ptrdiff_t>(before), writers.end(),
                          [&](std::thread::id id) { return id == output; }));
}

constexpr int kBurst = 3 * static_cast<int>(aPACKETFIFO_CAPACITY);

// Fills the link with numbered packets from its own thread, one by one or in
// runs, until a put fails or the burst is queued.
struct BurstSender {
  explicit BurstSender(aLinkRef link, int run = 1)
      : thread([this, link, run] {
          for (int n = 0; n < kBurst && failure == aErrNone; n += run) {
            failure = run == 1 ? Put(link, 4, Numbered(n)) : PacketRun(NumberedRange(n, run)).Put(link);
            if (failure == aErrNone) queued = n + run;
          }
          done = true;
        }) {}
  ~BurstSender() { thread.join(); }
  std::atomic<aErr> failure{aErrNone};
  std::atomic<int> queued{0};
  std::atomic<bool> done{false};
  std::thread thread;  // last: starts once the fields exist
};

// A burst longer than the output queue, sent while the stream holds a write
// in progress: the sender waits for room instead of overflowing the queue
// (which would empty it), and every packet reaches the device in order.
TEST_F(LinkRig, BurstLongerThanTheQueueArrivesWholeAndInOrder) {
  Open();
  linkrig::MemoryPipe& toDevice = pair->pipes()->toDevice;
  const aPacketFifo out = sGetLink(link)->outFifo;
  const struct {
    const char* name;
    bool pooled;
    int run;
  } cases[] = {{"one packet per write", false, 1}, {"pooled", true, 1}, {"pooled runs", true, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(aErrNone, aLink_EnablePooledPackets(link, c.pooled));
    HoldAWrite();
    {
      BurstSender sender(link, c.run);
      ASSERT_TRUE(Eventually([&] { return sender.queued >= static_cast<int>(aPACKETFIFO_CAPACITY / 2); }));
      // Nothing has been written since the gate closed, so the sender cannot
      // be done: it waits with the queue short of its capacity.
      EXPECT_FALSE(sender.done);
      EXPECT_LE(aPacketFifo_GetLength(out), aPACKETFIFO_CAPACITY);
      toDevice.SetWriteGate(false);
    }
    JoinHolder();
    ASSERT_TRUE(Eventually([&] {
      return device->CountReceived({4, 3, 0x10, static_cast<uint8_t>((kBurst - 1) >> 8),
                                    static_cast<uint8_t>(kBurst - 1)}) == 1;
    }));
    std::vector<Bytes> numbered;
    for (const Bytes& packet : device->Received())
      if (packet.size() == 5 && packet[2] == 0x10) numbered.push_back(packet);
    ASSERT_EQ(static_cast<size_t>(kBurst), numbered.size());
    for (int n = 0; n < kBurst; ++n) {
      Bytes expected{4, 3};
      for (uint8_t b : Numbered(n)) expected.push_back(b);
      ASSERT_EQ(expected, numbered[static_cast<size_t>(n)]) << "packet " << n;
    }
    device->ClearReceived();
  }
}

// A sender waiting for room while the stream holds its write: stopping the
// link ends the wait with aErrConnection; a stream that never takes the
// bytes ends it with aErrTimeout, after seconds, never a hang.
struct StalledSend {
  const char* name;
  bool stopLink;
  aErr expected;
};

void PrintTo(const StalledSend& c, std::ostream* out) { *out << c.name; }

class LinkRigStalledSend : public LinkRig, public ::testing::WithParamInterface<StalledSend> {};

TEST_P(LinkRigStalledSend, SenderGetsAnError) {
  Open();
  linkrig::MemoryPipe& toDevice = pair->pipes()->toDevice;
  HoldAWrite();
  std::optional<std::thread> closer;
  {
    BurstSender sender(link);
    ASSERT_TRUE(Eventually([&] { return sender.queued >= static_cast<int>(aPACKETFIFO_CAPACITY / 2); }));
    if (GetParam().stopLink) {
      // The stop itself waits for the held write to end.
      closer.emplace([record = sGetLink(link)] { aLink_Stop(record.get()); });
    }
    // Ended while the write is still held: by the stop or the deadline.
    EXPECT_TRUE(Eventually([&] { return sender.done.load(); }));
    EXPECT_EQ(GetParam().expected, sender.failure.load());
    EXPECT_LT(sender.queued, kBurst);
    toDevice.SetWriteGate(false);
  }
  if (closer) closer->join();
}

INSTANTIATE_TEST_SUITE_P(Table, LinkRigStalledSend,
                         ::testing::Values(StalledSend{"LinkStopped", true, aErrConnection},
                                           StalledSend{"StreamStalled", false, aErrTimeout}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LinkRig, ReadErrorsMarkTheLinkAndItRecovers) {
  Open();
  pair->pipes()->toHost.SetBroken(true);
  ASSERT_TRUE(Eventually([&] { return aLink_GetStatus(link) == linkStatusIOError; }));
  pair->pipes()->toHost.SetBroken(false);
  // Read timeouts after the error start a handshake, which the device answers.
  ASSERT_TRUE(Eventually([&] { return aLink_GetStatus(link) == linkStatusRunning; }));
  EXPECT_TRUE(Eventually([&] { return Queries() >= 6; }));
}

TEST_F(LinkRig, GarbledTrafficIsSurvived) {
  Open({.echo = true});
  linkrig::PipeKnobs knobs;
  knobs.corruptRate = 0.02;
  knobs.lossRate = 0.01;
  knobs.seed = 7;
  pair->pipes()->toHost.SetKnobs(knobs);
  for (int i = 0; i < 300; ++i) {
    device->SendPacket({0x50, static_cast<uint8_t>(i), 0x01, 0x02});
    if (i % 50 == 0) device->SendHeartbeat(0);
  }
  // The link has taken in every garbled byte before the handshake starts.
  EXPECT_TRUE(Eventually([&] { return pair->pipes()->toHost.Queued() == 0; }));
  pair->pipes()->toHost.SetKnobs({});
  EXPECT_EQ(aErrNone, aLink_Sync(link));
  ASSERT_EQ(aErrNone, Put(link, 4, {0x51, 0x41, 0x20}));
  auto isReply = [](const aPacket* p, void*) { return p->dataSize == 3 && p->data[0] == 0x51; };
  EXPECT_EQ((Bytes{4, 3, 0x51, 0x41, 0x20}), Take(aLink_AwaitFirst(link, isReply, nullptr, kDeadlineMs)));
}

TEST_F(LinkRig, SerialFramingCarriesTheLargestPacket) {
  Open({.framing = linkrig::Framing::Cobs, .echo = true});
  Bytes big(28);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i % 4);  // zeros inside
  ASSERT_EQ(aErrNone, Put(link, 4, big));
  Bytes expected{4, 28};
  expected.insert(expected.end(), big.begin(), big.end());
  EXPECT_EQ(expected, Take(aLink_AwaitPacket(link, kDeadlineMs)));
  EXPECT_EQ(1u, device->CountReceived(expected));
  device->SendHeartbeat(1);
  EXPECT_TRUE(device->WaitFor(
      [](auto& got) {
        return !got.empty() && got.back() == Bytes{4, 2, 0, 3};
      },
      kDeadlineMs));
  EXPECT_EQ(aErrNone, aLink_Sync(link));
  EXPECT_EQ(0, device->BadFrames());
}

bool IsBurstPacket(const aPacket* p, void*) { return p->dataSize == 3 && p->data[0] == 0x52; }

TEST_F(LinkRig, SerialLinkDropsGarbledFramesAndStaysInStep) {
  Open({.framing = linkrig::Framing::Cobs, .echo = true});
  linkrig::PipeKnobs knobs;
  knobs.corruptRate = 0.02;
  knobs.seed = 11;
  pair->pipes()->toHost.SetKnobs(knobs);
  constexpr int kBurst = 200;
  for (int i = 0; i < kBurst; ++i) device->SendPacket({0x52, static_cast<uint8_t>(i), 0x01});
  pair->pipes()->toHost.SetKnobs({});
  // The echo comes behind the whole burst: once it is here, every frame of
  // the burst has been taken in or dropped.
  ASSERT_EQ(aErrNone, Put(link, 4, {0x53, 0x41, 0x20}));
  auto isReply = [](const aPacket* p, void*) { return p->dataSize == 3 && p->data[0] == 0x53; };
  EXPECT_EQ((Bytes{4, 3, 0x53, 0x41, 0x20}), Take(aLink_AwaitFirst(link, isReply, nullptr, kDeadlineMs)));
  const size_t delivered = aLink_DrainPackets(link, IsBurstPacket, nullptr);
  // A bad frame costs that frame only: the rest arrive and the link stays usable.
  EXPECT_GE(delivered, size_t{kBurst * 3 / 4});
  EXPECT_LT(delivered, size_t{kBurst});
  EXPECT_EQ(linkStatusRunning, aLink_GetStatus(link));
  EXPECT_EQ(aErrNone, aLink_Sync(link));
}

TEST_F(LinkRig, PacketDebugRecordsTraffic) {
  Open({.echo = true});
  EXPECT_EQ(aErrNotReady, aLink_PacketDebug_Disable(link));
  uint8_t type = 0;
  uint32_t length = 64;
  uint8_t buffer[64];
  EXPECT_EQ(aErrNotReady, aLink_PacketDebug_Read(link, &type, &length, buffer));
  EXPECT_EQ(aErrParam, aLink_PacketDebug_SetLogSize(link, 0x4000001));
  EXPECT_EQ(aErrNone, aLink_PacketDebug_SetLogSize(link, 4096));
  ASSERT_EQ(aErrNone, aLink_PacketDebug_Enable(link));
  EXPECT_EQ(aErrBusy, aLink_PacketDebug_SetLogSize(link, 100));
  ASSERT_EQ(aErrNone,
            aLink_PacketDebug_Write(link, aLINK_LOG_MARKER, 6, reinterpret_cast<const uint8_t*>("START")));
  ASSERT_EQ(aErrNone, Put(link, 4, {0x60, 0x41, 0x20}));
  ASSERT_NE(Bytes{}, Take(aLink_AwaitPacket(link, kDeadlineMs)));
  std::vector<std::pair<uint8_t, Bytes>> records;
  ASSERT_TRUE(Eventually([&] {
    length = sizeof buffer;
    if (aLink_PacketDebug_Read(link, &type, &length, buffer) == aErrNone &&
        // The route packet of the start may be recorded late: its record follows its write.
        !(length > 0 && buffer[0] == cmdFORCEROUTE))
      records.push_back({type, Bytes(buffer, buffer + length)});
    return records.size() >= 3;
  }));
  EXPECT_EQ(aLINK_LOG_MARKER, records[0].first);
  EXPECT_EQ((Bytes{'S', 'T', 'A', 'R', 'T', 0}), records[0].second);
  // The write is recorded once it is done, so the echo may be recorded first.
  std::sort(records.begin() + 1, records.end());
  EXPECT_EQ(aLINK_LOG_WRITTEN, records[1].first);
  EXPECT_EQ((Bytes{4, 3, 0x60, 0x41, 0x20}), records[1].second);
  EXPECT_EQ(aLINK_LOG_RECEIVED, records[2].first);
  EXPECT_EQ((Bytes{4, 3, 0x60, 0x41, 0x20}), records[2].second);
  EXPECT_EQ(aErrNone, aLink_PacketDebug_Disable(link));
}

class LinkRigEitherStream : public LinkRig, public ::testing::WithParamInterface<bool> {};

TEST_P(LinkRigEitherStream, DestroyWhileTrafficFlows) {
  bulkStream = GetParam();
  Open({.echo = true});
  std::atomic<bool> stop{false};
  std::atomic<int> replies{0};
  const aLinkRef id = link;
  std::thread sender([&] {
    for (int i = 0; !stop && i < 100000; ++i) {
      if (Put(id, 4, {0x70, static_cast<uint8_t>(i), 0x20}) != aErrNone) break;
      std::this_thread::sleep_for(100us);
    }
  });
  std::thread waiter([&] {
    auto isEcho = [](const aPacket* p, void*) { return p->dataSize == 3 && p->data[0] == 0x70; };
    for (int i = 0; !stop && i < 100000; ++i) {
      aPacket* p = aLink_AwaitFirst(id, isEcho, nullptr, 50);
      if (p) {
        replies++;
        aPacket_Destroy(&p);
      } else if (aLink_GetStatus(id) == linkStatusNoStream) {
        break;
      }
    }
  });
  std::thread heartbeats([&] {
    for (int i = 0; !stop && i < 1000; ++i) {
      device->SendHeartbeat(0);
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(Eventually([&] { return replies > 20; }));
  const auto start = Clock::now();
  ASSERT_EQ(aErrNone, aLink_Destroy(&link));
  // Bounded, and generous: the threads it joins may wait for the CPU.
  EXPECT_LT(Clock::now() - start, 15000ms);
  EXPECT_EQ(linkStatusNoStream, aLink_GetStatus(id));
  EXPECT_EQ(aErrParam, Put(id, 4, {1}));
  sender.join();
  waiter.join();
  stop = true;
  heartbeats.join();
}

INSTANTIATE_TEST_SUITE_P(Streams, LinkRigEitherStream, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Bulk" : "ByteByByte"; });

// Callers waiting for replies on a stream that reads in bulk --------------

class CallerReads : public LinkRig {
 protected:
  void SetUp() override { bulkStream = true; }
  int32_t ReadersWaiting() const { return sGetLink(link)->readersWaiting.load(); }
  size_t Queued() const { return aPacketFifo_GetLength(sGetLink(link)->inFifo); }
  std::vector<std::thread::id> Readers() const { return pair->pipes()->toHost.Readers(); }
};

bool FirstByteIs(const aPacket* packet, void* reference) {
  return packet->dataSize > 0 && packet->data[0] == *static_cast<const uint8_t*>(reference);
}

// A caller waiting for its reply reads the stream itself once the input
// thread has let go of it, and applies the engine's rules as it does.
TEST_F(CallerReads, AWaitingCallerReadsItsReplyAndAnswersHeartbeats) {
  Open();
  std::atomic<std::thread::id> waiter{};
  Bytes reply;
  std::thread caller([&] {
    waiter = std::this_thread::get_id();
    uint8_t wanted = 0x52;
    reply = Take(aLink_AwaitFirst(link, FirstByteIs, &wanted, kDeadlineMs));
  });
  ASSERT_TRUE(Eventually([&] { return ReadersWaiting() == 1; }));
  // Whoever reads this one (most likely the input thread, waiting on the
  // stream when the caller came), the stream is the caller's afterwards.
  device->SendPacket({0x51});
  ASSERT_TRUE(Eventually([&] { return Queued() == 1; }));
  device->SendHeartbeat(0);
  ASSERT_TRUE(device->WaitFor([](auto& got) { return !got.empty(); }, kDeadlineMs));
  EXPECT_EQ((Bytes{4, 2, 0, 2}), device->Received().back());
  device->SendPacket({0x52, 0x01});
  caller.join();
  EXPECT_EQ((Bytes{4, 2, 0x52, 0x01}), reply);
  ASSERT_FALSE(Readers().empty());
  EXPECT_EQ(waiter.load(), Readers().back());
  // The packet nobody asked for stays queued; the heartbeat never was.
  EXPECT_EQ((Bytes{4, 1, 0x51}), Take(aLink_GetPacket(link)));
  EXPECT_EQ(nullptr, aLink_GetPacket(link));
}

// User filters expect the input thread: with one installed, callers leave
// the stream to it.
TEST_F(CallerReads, FiltersKeepRunningOnTheInputThread) {
  Open();
  struct Seen {
    std::mutex lock;
    std::vector<std::thread::id> threads;
  } seen;
  auto recordAndTake60 = [](const aPacket* packet, void* reference) {
    auto* s = static_cast<Seen*>(reference);
    std::lock_guard<std::mutex> guard(s->lock);
    s->threads.push_back(std::this_thread::get_id());
    return packet->dataSize > 0 && packet->data[0] == 0x60;
  };
  ASSERT_EQ(aErrNone, aLink_InstallUserPacketFilter(link, recordAndTake60, &seen));
  Bytes reply;
  std::thread caller([&] {
    uint8_t wanted = 0x61;
    reply = Take(aLink_AwaitFirst(link, FirstByteIs, &wanted, kDeadlineMs));
  });
  device->SendPacket({0x60});
  device->SendPacket({0x61});
  caller.join();
  EXPECT_EQ((Bytes{4, 1, 0x61}), reply);
  const std::thread::id input = sGetLink(link)->inThreadId.load();
  std::lock_guard<std::mutex> guard(seen.lock);
  ASSERT_EQ(2u, seen.threads.size());
  for (const auto& id : seen.threads) EXPECT_EQ(input, id);
  for (const auto& id : Readers()) EXPECT_EQ(input, id);
}

// Several callers take turns at the stream; each gets its own replies, and
// once they are gone the input thread delivers what nobody waits for.
TEST_F(CallerReads, CallersOnSeveralThreadsEachGetTheirOwnReplies) {
  Open({.echo = true});
  constexpr int kCallers = 4;
  constexpr int kExchanges = 100;
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kExchanges; ++i) {
        const Bytes request{static_cast<uint8_t>(0x70 + c), static_cast<uint8_t>(i)};
        if (Put(link, 4, request) != aErrNone) return;
        auto same = [](const aPacket* p, void* r) {
          const auto* want = static_cast<const Bytes*>(r);
          return Bytes(p->data, p->data + p->dataSize) == *want;
        };
        if (Take(aLink_AwaitFirst(link, same, const_cast<Bytes*>(&request), kDeadlineMs)).empty()) return;
        answered++;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(kCallers * kExchanges, answered.load());
  EXPECT_EQ(nullptr, aLink_GetPacket(link));
  device->SendPacket({0x7F});
  EXPECT_EQ((Bytes{4, 1, 0x7F}), Take(aLink_AwaitPacket(link, kDeadlineMs)));
}

// A stop ends a caller's wait on the stream at once, not when its read
// would have timed out.
TEST_F(CallerReads, DestroyEndsACallersRead) {
  Open();
  std::atomic<bool> returned{false};
  std::thread caller([&, id = link] {
    uint8_t wanted = 0x01;
    aPacket* packet = aLink_AwaitFirst(id, FirstByteIs, &wanted, 60000);
    aPacket_Destroy(&packet);
    returned = true;
  });
  ASSERT_TRUE(Eventually([&] { return ReadersWaiting() == 1; }));
  const auto start = Clock::now();
  ASSERT_EQ(aErrNone, aLink_Destroy(&link));
  caller.join();
  EXPECT_TRUE(returned.load());
  EXPECT_LT(Clock::now() - start, 15000ms);  // generous; the read alone would take a minute
}

TEST(LinkRegistry, IdentifiersCountUpAndUnknownLinksAreRefused) {
  linkrig::StreamPair pair;
  aLinkRef a = aLink_Create(pair.TakeHostStream());
  aLinkRef b = aLink_Create(pair.TakeHostStream());
  ASSERT_NE(0u, a);
  EXPECT_EQ(a + 1, b);
  const aLinkRef gone = a;
  EXPECT_EQ(aErrNone, aLink_Destroy(&a));
  aLinkRef c = aLink_Create(pair.TakeHostStream());
  EXPECT_EQ(b + 1, c);
  aLinkRef unknown = gone;
  EXPECT_EQ(aErrParam, aLink_Destroy(&unknown));
  EXPECT_EQ(0u, unknown);
  EXPECT_EQ(linkStatusNoStream, aLink_GetStatus(gone));
  EXPECT_EQ(aErrParam, aLink_InstallUserPacketFilter(gone, Always, nullptr));
  EXPECT_EQ(aErrParam, aLink_EnablePooledPackets(gone, true));
  EXPECT_EQ(aErrNotFound, aLink_ForceRoute(gone, 1));
  EXPECT_EQ(nullptr, aLink_AwaitFirst(gone, Always, nullptr, 10));
  EXPECT_EQ(0u, aLink_Create(nullptr));
  aLink_Destroy(&b);
  aLink_Destroy(&c);
}

TEST(LinkRegistry, SharedUseCountKeepsTheLinkUntilTheLastUser) {
  linkrig::StreamPair pair;
  aLinkRef id = aLink_Create(pair.TakeHostStream());
  ASSERT_NE(0u, id);
  sChangeUseCount(sLookupEntryByID(id), 1);
  aLinkRef first = id;
  EXPECT_EQ(aErrNone, aLink_Destroy(&first));
  EXPECT_EQ(linkStatusRunning, aLink_GetStatus(id));
  aLinkRef second = id;
  EXPECT_EQ(aErrNone, aLink_Destroy(&second));
  EXPECT_EQ(linkStatusNoStream, aLink_GetStatus(id));
}

TEST(LinkRegistry, LookupsFindTheNewestEntryFirst) {
  const uint32_t older = sCreate(0x1234, 0, 1);
  const uint32_t newer = sCreate(0x1234, 0, 1);
  EXPECT_EQ(static_cast<int32_t>(newer), sLookupEntryByIdentifier(0x1234, 1)->entryId);
  const uint32_t trident = sCreate2(7, 8, 9, 2);
  EXPECT_EQ(static_cast<int32_t>(trident), sLookupEntryByTrident(7, 8, 9)->entryId);
  EXPECT_EQ(nullptr, sLookupEntryByTrident(7, 8, 10));
  for (uint32_t id : {older, newer, trident}) EXPECT_NE(nullptr, sExtractEntry(id));
  EXPECT_EQ(nullptr, sExtractEntry(older));
  EXPECT_EQ(nullptr, sLookupEntryByIdentifier(0x1234, 1));
}

}  // namespace

namespace {

TEST(LinkLifecycle, LinkWithoutStreamDoesNotStart) {
  const uint32_t id = sCreate(-1, 0, 0);
  ASSERT_NE(0u, id);
  ASSERT_EQ(id, aLink_Init(id, nullptr));
  EXPECT_EQ(linkStatusNoStream, aLink_GetStatus(id));
  EXPECT_EQ(aErrParam, aLink_Start(id));
  EXPECT_EQ(aErrNone, aLink_Stop(sGetLink(id).get()));
  EXPECT_EQ(linkStatusNoStream, aLink_GetStatus(id));
  aLinkRef doomed = id;
  EXPECT_EQ(aErrNone, aLink_Destroy(&doomed));
  EXPECT_EQ(0u, aLink_Init(id, nullptr));  // no longer registered
}

TEST(LinkLifecycle, StopAndRestart) {
  linkrig::StreamPair pair;
  ScriptedDevice device(pair.pipes(), {.echo = true});
  aLinkRef link = aLink_Create(pair.TakeHostStream());
  ASSERT_NE(0u, link);
  // A running link cannot be initialised again under its threads.
  EXPECT_EQ(0u, aLink_Init(link, nullptr));
  ASSERT_EQ(aErrNone, aLink_Stop(sGetLink(link).get()));
  EXPECT_EQ(linkStatusStopped, aLink_GetStatus(link));
  EXPECT_EQ(aErrNone, aLink_Stop(sGetLink(link).get()));
  // Stopped, the link queues but does not send.
  ASSERT_EQ(aErrNone, Put(link, 4, {0x55, 0x41, 0x20}));
  const Bytes queued{4, 3, 0x55, 0x41, 0x20};
  EXPECT_FALSE(
      device.WaitFor([&](auto& got) { return std::find(got.begin(), got.end(), queued) != got.end(); }, 100));
  ASSERT_EQ(aErrNone, aLink_Start(link));
  EXPECT_EQ(queued, Take(aLink_AwaitPacket(link, kDeadlineMs)));
  EXPECT_EQ(aErrNone, aLink_Destroy(&link));
}

}  // namespace

namespace {

TEST(LinkLifecycleDeathTest, ProcessExitsWithALinkStillRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        linkrig::StreamPair pair;
        if (aLink_Create(pair.TakeHostStream()) == 0) std::_Exit(3);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
