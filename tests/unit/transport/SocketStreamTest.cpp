#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Corvantis2/unix/aStreamSocket.h"
#include "BulkReads.h"
#include "LocalPeer.h"
#include "NetNamespace.h"
#include "support/Eventually.h"

namespace {

// Polls get until a byte comes or the time is up.
aErr GetWithin(aStream* stream, uint8_t* byte, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  aErr err = aErrNotReady;
  while (std::chrono::steady_clock::now() < deadline) {
    err = aStream_Read(stream, byte, 1);
    if (err != aErrNotReady) return err;
    usleep(2000);
  }
  return err;
}

TEST(SocketStream, NoListenerGivesResourceAndNoStream) {
  uint16_t port = 0;
  {
    LocalPeer gone;
    port = gone.port();
  }
  aStream* stream = reinterpret_cast<aStream*>(0x1);
  EXPECT_EQ(aStream_CreateSocket(LocalPeer::Loopback(), port, &stream), aErrResource);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(aStream_CreateSocket(LocalPeer::Loopback(), port, nullptr), aErrResource);
}

TEST(SocketStream, GetsAnswerNotReadyUntilBytesArrive) {
  LocalPeer peer;
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSocket(LocalPeer::Loopback(), peer.port(), &stream), aErrNone);
  ASSERT_TRUE(peer.Accept());
  uint8_t byte = 0;
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
  const uint8_t sent = 0x5A;
  peer.Send(&sent, 1);
  EXPECT_EQ(GetWithin(stream, &byte, 20000), aErrNone);
  EXPECT_EQ(byte, 0x5A);
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST(SocketStream, WritesReachThePeer) {
  LocalPeer peer;
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSocket(LocalPeer::Loopback(), peer.port(), &stream), aErrNone);
  ASSERT_TRUE(peer.Accept());
  const uint8_t packet[] = {0x06, 0x03, 0x03, 0x49, 0x20};
  EXPECT_EQ(aStream_Write(stream, packet, sizeof packet), aErrNone);
  uint8_t got[16] = {};
  ASSERT_EQ(peer.Receive(got, sizeof got), sizeof packet);
  EXPECT_EQ(0, memcmp(got, packet, sizeof packet));
  aStream_Destroy(&stream);
}

// A peer that closes its side (FIN) is gone as surely as one that resets:
// what it sent first is still read, then the stream reconnects, or says the
// connection is lost when nothing listens any more.
TEST(SocketStream, PeerThatClosedIsReconnectedOrReportedLost) {
  for (const bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "listener still there" : "listener gone");
    LocalPeer peer;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSocket(LocalPeer::Loopback(), peer.port(), &stream), aErrNone);
    ASSERT_TRUE(peer.Accept());
    const uint8_t last = 7;
    peer.Send(&last, 1);
    if (!listening) peer.CloseListener();
    peer.CloseConnection();
    uint8_t byte = 0;
    ASSERT_EQ(GetWithin(stream, &byte, 20000), aErrNone);
    EXPECT_EQ(byte, 7);
    if (listening) {
      aErr err = aErrNone;
      EXPECT_TRUE(Eventually([&] {
        err = aStream_Read(stream, &byte, 1);
        return peer.Accept(0);
      }));
      EXPECT_EQ(err, aErrNotReady);
      const uint8_t sent = 0x42;
      peer.Send(&sent, 1);
      EXPECT_EQ(GetWithin(stream, &byte, 20000), aErrNone);
      EXPECT_EQ(byte, 0x42);
    } else {
      EXPECT_EQ(GetWithin(stream, &byte, 20000), aErrConnection);
      EXPECT_EQ(aStream_Write(stream, &byte, 1), aErrConnection);
    }
    aStream_Destroy(&stream);
  }
}

TEST(SocketStream, ReadAfterResetReconnectsToTheSameListener) {
  LocalPeer peer;
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSocket(LocalPeer::Loopback(), peer.port(), &stream), aErrNone);
  ASSERT_TRUE(peer.Accept());
  peer.ResetConnection();
  uint8_t byte = 0;
  // The reset is noticed by this read, which reconnects; nothing to read yet.
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
  ASSERT_TRUE(peer.Accept());
  const uint8_t sent = 0x42;
  peer.Send(&sent, 1);
  EXPECT_EQ(GetWithin(stream, &byte, 20000), aErrNone);
  EXPECT_EQ(byte, 0x42);
  aStream_Destroy(&stream);
}

TEST(SocketStream, ReadAfterResetWithListenerGoneGivesConnectionError) {
  LocalPeer peer;
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSocket(LocalPeer::Loopback(), peer.port(), &stream), aErrNone);
  ASSERT_TRUE(peer.Accept());
  peer.CloseListener();
  peer.ResetConnection();
  uint8_t byte = 0;
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrConnection);
  // Disconnected now: reads and writes refuse without trying.
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrConnection);
  EXPECT_EQ(aStream_Write(stream, &byte, 1), aErrConnection);
  aStream_Destroy(&stream);
}

TEST(SocketStream, WriteAfterResetWithListenerGoneStopsAtOnce) {
  LocalPeer peer;
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSocket(LocalPeer::Loopback(), peer.port(), &stream), aErrNone);
  ASSERT_TRUE(peer.Accept());
  peer.CloseListener();
  peer.ResetConnection();
  const uint8_t bytes[4] = {1, 2, 3, 4};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aStream_Write(stream, bytes, sizeof bytes), aErrConnection);
  // At once, not after the ten tries 60 ms apart (generous: the machine may be loaded).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  uint8_t byte = 0;
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrConnection);
  aStream_Destroy(&stream);
}

TEST(SocketStream, WriteAfterResetReconnectsAndDelivers) {
  LocalPeer peer;
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSocket(LocalPeer::Loopback(), peer.port(), &stream), aErrNone);
  ASSERT_TRUE(peer.Accept());
  peer.ResetConnection();
  const uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_EQ(aStream_Write(stream, bytes, sizeof bytes), aErrNone);
  ASSERT_TRUE(peer.Accept());
  uint8_t got[8] = {};
  EXPECT_EQ(peer.Receive(got, sizeof got), sizeof bytes);
  aStream_Destroy(&stream);
}

TEST(SocketStream, WriteToAFullPeerGivesUpAfterTenTries) {
  LocalPeer peer;
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSocket(LocalPeer::Loopback(), peer.port(), &stream), aErrNone);
  ASSERT_TRUE(peer.Accept());
  peer.SetReceiveBuffer(4096);
  // Fill both buffers: the peer never reads.
  std::vector<uint8_t> big(8 << 20, 0x55);
  EXPECT_EQ(aStream_Write(stream, big.data(), big.size()), aErrNone);
  uint8_t hundred[100] = {};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(aStream_Write(stream, hundred, sizeof hundred), aErrNone);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Ten tries, 60 ms apart: the write is bounded and does not return early.
  EXPECT_GE(elapsed, std::chrono::milliseconds(9 * aSOCKET_RETRY_PAUSE_MS));
  EXPECT_LT(elapsed, std::chrono::seconds(30));
  aStream_Destroy(&stream);
}

TEST(SocketStream, BulkReadTakesWhatArrivedAndAWakeEndsItsWait) {
  LocalPeer peer;
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSocket(LocalPeer::Loopback(), peer.port(), &stream), aErrNone);
  ASSERT_TRUE(peer.Accept());
  const uint8_t sent[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  peer.Send(sent, sizeof sent);
  EXPECT_EQ(std::vector<uint8_t>(sent, sent + sizeof sent), ReadAvailableWithin(stream, sizeof sent, 20000));
  EXPECT_TRUE(WakeEndsAWait(stream));
  aStream_Destroy(&stream);
}

// Reader and writer both meet a reset connection at once: one of them
// reconnects, the other uses that connection, and the written bytes reach
// the listener on it.
TEST(SocketStream, WriteRacingAReadThatReconnectsUsesOneNewConnection) {
  LocalPeer peer;
  aStream* stream = nullptr;
  ASSERT_EQ(aStream_CreateSocket(LocalPeer::Loopback(), peer.port(), &stream), aErrNone);
  ASSERT_TRUE(peer.Accept());
  peer.ResetConnection();
  std::atomic<bool> stop{false};
  std::atomic<size_t> readCount{0};
  std::vector<uint8_t> read;  // the reader's until it is joined
  std::thread reader([&] {
    uint8_t buffer[16];
    while (!stop) {
      size_t count = 0;
      if (aStream_ReadAvailable(stream, buffer, sizeof buffer, &count, 50) == aErrNone) {
        read.insert(read.end(), buffer, buffer + count);
        readCount = read.size();
      }
    }
  });
  const uint8_t bytes[] = {0x17, 0x18, 0x19};
  std::thread writer([&] { EXPECT_EQ(aErrNone, aStream_Write(stream, bytes, sizeof bytes)); });
  ASSERT_TRUE(peer.Accept());
  uint8_t got[8] = {};
  size_t received = 0;
  while (received < sizeof bytes) {
    const size_t n = peer.Receive(got + received, sizeof got - received);
    if (n == 0) break;
    received += n;
  }
  writer.join();
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + sizeof bytes), std::vector<uint8_t>(got, got + received));
  const uint8_t answer = 0x42;
  peer.Send(&answer, 1);
  // Had the reader made a connection of its own, the answer would not reach it.
  EXPECT_TRUE(Eventually([&] { return readCount.load() >= 1; }));
  stop = true;
  reader.join();
  EXPECT_EQ(std::vector<uint8_t>{0x42}, read);
  aStream_Destroy(&stream);
}

// A peer that never answers (its SYNs vanish): creation gives up after the
// connect bound instead of the kernel's minutes.
TEST(SocketStream, SilentPeerGivesUpAfterTheConnectBound) {
  RUN_IN_PRIVATE_NETWORK([]() -> std::string {
    // Frames to this address leave vA with a MAC nobody has; vB drops them.
    if (std::system("ip neigh add 10.0.0.99 lladdr 02:00:00:00:00:99 dev vA nud permanent") != 0)
      return "could not add the neighbour entry";
    in_addr nowhere{};
    inet_pton(AF_INET, "10.0.0.99", &nowhere);
    aStream* stream = nullptr;
    const auto start = std::chrono::steady_clock::now();
    const aErr err = aStream_CreateSocket(nowhere.s_addr, 6000, &stream);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (err != aErrResource || stream) return "creation did not fail with aErrResource";
    if (elapsed < std::chrono::milliseconds(aSOCKET_CONNECT_TIMEOUT_MS - 100) ||
        elapsed > std::chrono::seconds(10))
      return "gave up after " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()) + " ms";
    return "";
  });
}

}  // namespace
