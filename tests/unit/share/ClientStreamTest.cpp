// The ZeroMQ client stream against a plain ROUTER playing the server.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>

#include "Corvantis2/common/aStreamZeroMQClient.h"
#include "tests/unit/share/RawPeers.h"

namespace sharetest {
namespace {

constexpr uint32_t kLoopback = 0x0100007F;

// A ROUTER socket on an ephemeral loopback port stands in for the server. The stream under test is
// a client connected to it.
class ClientStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(zmq_bind(server_.get(), "tcp://127.0.0.1:*"), 0);
    char endpoint[64];
    size_t size = sizeof endpoint;
    zmq_getsockopt(server_.get(), ZMQ_LAST_ENDPOINT, endpoint, &size);
    port_ = static_cast<uint16_t>(std::stoi(std::string(endpoint).substr(std::string(endpoint).rfind(':') + 1)));
    ASSERT_EQ(aStream_CreateClient(kLoopback, port_, &stream_), aErrNone);
  }
  void TearDown() override {
    // Destroy runs only if SetUp got as far as creating the stream.
    if (stream_) {
      EXPECT_EQ(aStream_Destroy(&stream_), aErrNone);
    }
  }

  // Reads n bytes, waiting through "not ready".
  Bytes ReadBytes(size_t n) {
    // The loop reads one byte at a time. It retries on aErrNotReady and stops on any other error
    // or after 20 s. It can return fewer than n bytes, so a comparison fails instead of hanging.
    Bytes bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (bytes.size() < n && std::chrono::steady_clock::now() < deadline) {
      uint8_t byte = 0;
      const aErr err = aStream_Read(stream_, &byte, 1);
      if (err == aErrNone) bytes.push_back(byte);
      else if (err != aErrNotReady) break;
    }
    return bytes;
  }

  RawSocket server_{ZMQ_ROUTER};
  uint16_t port_ = 0;
  aStream* stream_ = nullptr;
};

TEST_F(ClientStreamTest, EachWriteIsOneMessageAndRepliesAreReadInOrder) {
  const Bytes first{2, 3, 3, 0x48, 0x20};
  const Bytes second{0xAD, 0};
  ASSERT_EQ(aStream_Write(stream_, first.data(), first.size()), aErrNone);
  ASSERT_EQ(aStream_Write(stream_, second.data(), second.size()), aErrNone);
  auto got = server_.Receive(20000);
  ASSERT_TRUE(got);
  // The ROUTER puts the sender's identity frame before the data.
  ASSERT_EQ(got->size(), 2u);  // the client's identity, then the bytes
  EXPECT_EQ((*got)[1], first);
  // The identity is kept because a reply sent with it as the first frame is routed back to this
  // client.
  const Bytes identity = (*got)[0];
  got = server_.Receive(20000);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[1], second);

  // A message without bytes is skipped; the next is read whole.
  ASSERT_TRUE(server_.Send({identity, {}}));
  ASSERT_TRUE(server_.Send({identity, {2, 0}}));
  ASSERT_TRUE(server_.Send({identity, {2, 1, 7, 4, 1, 9}}));
  // The 8 bytes are 2 from the second message and 6 from the third. The empty message adds
  // nothing.
  EXPECT_EQ(ReadBytes(8), (Bytes{2, 0, 2, 1, 7, 4, 1, 9}));
}

TEST_F(ClientStreamTest, SingleBytesCannotBeSent) {
  const uint8_t byte = 1;
  EXPECT_EQ(aStream_Write(stream_, &byte, 1), aErrUnimplemented);
}

TEST(ClientStream, WithNoServerListeningReadsAreNotReady) {
  RawSocket placeholder(ZMQ_ROUTER);
  ASSERT_EQ(zmq_bind(placeholder.get(), "tcp://127.0.0.1:*"), 0);
  char endpoint[64];
  size_t size = sizeof endpoint;
  zmq_getsockopt(placeholder.get(), ZMQ_LAST_ENDPOINT, endpoint, &size);
  const auto port = static_cast<uint16_t>(std::stoi(std::string(endpoint).substr(std::string(endpoint).rfind(':') + 1)));
  // The port was bound and then released, so its number is valid but nothing listens on it.
  zmq_unbind(placeholder.get(), endpoint);  // a port nobody listens on now

  aStream* stream = nullptr;
  // Creation succeeds even though no peer is listening yet.
  ASSERT_EQ(aStream_CreateClient(kLoopback, port, &stream), aErrNone);
  uint8_t byte = 0;
  EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
  const Bytes packet{2, 0};
  EXPECT_EQ(aStream_Write(stream, packet.data(), packet.size()), aErrNone);
  EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
  // A null output pointer is refused with aErrParam.
  EXPECT_EQ(aStream_CreateClient(kLoopback, port, nullptr), aErrParam);
}

}  // namespace
}  // namespace sharetest
