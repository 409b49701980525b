/*
 * Tests the CRC-8 and COBS helpers against known vectors, then the COBS-framing stream layered
 * over FakeTransport. Frame builds what a device sends: the packet, its CRC byte, COBS-encoded,
 * then a zero delimiter. Packets written to the stream are a first byte, a data length byte and
 * that many data bytes. The writer cuts the byte stream into packets by the length byte and sends
 * one frame each. The CobsStream fixture creates the stream in SetUp and destroys it in TearDown.
 * Drain pulls bytes through get until the fake's input is used up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Corvantis2/common/aCOBS.h"
#include "FakeTransport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// CRC over the whole packet; Frame appends it before encoding.
uint8_t Crc(const Bytes& bytes) { return crc8_create(bytes.data(), bytes.size()); }

// Frame as a device would send it, built from the published algorithm by hand.
Bytes Frame(const Bytes& wire) {
  Bytes body = wire;
  body.push_back(Crc(wire));
  // COBS adds one code byte for bodies up to 254 bytes, and frame bodies here are at most 31
  // bytes, so two spare bytes are always enough.
  Bytes out(body.size() + 2);
  size_t n = cobs_encode(body.data(), body.size(), out.data());
  out.resize(n);
  // cobs_encode writes no delimiter, so the closing zero is appended here.
  out.push_back(0);
  return out;
}

TEST(Crc8, PublishedVectors) {
  const std::string digits = "123456789";
  // The check value for "123456789" and the CRC of "abc"; empty input yields 0.
  EXPECT_EQ(0xA1, Crc(Bytes(digits.begin(), digits.end())));
  EXPECT_EQ(0x42, Crc(Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(0x00, Crc(Bytes{}));
  EXPECT_TRUE(crc8_check(reinterpret_cast<const uint8_t*>("abc"), 3, 0x42));
  EXPECT_FALSE(crc8_check(reinterpret_cast<const uint8_t*>("abc"), 3, 0x43));
}

TEST(Cobs, PublishedVectors) {
  struct Case {
    Bytes plain, encoded;
  };
  std::vector<Case> cases = {
      {{0x00}, {0x01, 0x01}},
      {{0x00, 0x00}, {0x01, 0x01, 0x01}},
      {{0x11, 0x22, 0x00, 0x33}, {0x03, 0x11, 0x22, 0x02, 0x33}},
      {{0x11, 0x22, 0x33, 0x44}, {0x05, 0x11, 0x22, 0x33, 0x44}},
      {{0x11, 0x00, 0x00, 0x00}, {0x02, 0x11, 0x01, 0x01, 0x01}},
  };
  // 254 non-zero bytes encode as 0xFF followed by the bytes themselves, with no code byte after
  // them.
  Case block;  // 254 non-zero bytes: one full block
  for (int i = 1; i <= 254; ++i) block.plain.push_back(static_cast<uint8_t>(i));
  block.encoded.push_back(0xFF);
  block.encoded.insert(block.encoded.end(), block.plain.begin(), block.plain.end());
  cases.push_back(block);
  // A zero after a full block adds 0x01, a block that ends at that zero, then 0x01 for the empty
  // tail.
  Case blockAndZero = block;  // the zero after a full block needs its own code byte
  blockAndZero.plain.push_back(0);
  blockAndZero.encoded.push_back(0x01);
  blockAndZero.encoded.push_back(0x01);
  cases.push_back(blockAndZero);
  for (const Case& c : cases) {
    // Room for one code byte per 254 input bytes plus two spare.
    Bytes out(c.plain.size() + c.plain.size() / 254 + 2);
    out.resize(cobs_encode(c.plain.data(), c.plain.size(), out.data()));
    EXPECT_EQ(c.encoded, out);
    Bytes inplace = c.plain;
    // Encoding in place grows the data, so the buffer gets the encoded size plus one before the
    // call and is cut to the returned length after it.
    inplace.resize(c.encoded.size() + 1);
    inplace.resize(cobs_encode_inplace(inplace.data(), c.plain.size()));
    EXPECT_EQ(c.encoded, inplace);
    Bytes decoded(c.encoded.size());
    decoded.resize(cobs_decode(c.encoded.data(), c.encoded.size(), decoded.data()));
    EXPECT_EQ(c.plain, decoded);
  }
}

// Code 0x05 promises four bytes but only two follow, and a zero inside a frame is not a valid
// code; both decode to 0 bytes. In 02 11 01, code 2 yields 0x11 plus an implied zero, and the
// final 01 adds nothing: 2 bytes.
TEST(Cobs, DecodeRefusesCodesPastTheEnd) {
  const Bytes shortRun{0x05, 0x11, 0x22};
  Bytes out(8);
  EXPECT_EQ(0u, cobs_decode(shortRun.data(), shortRun.size(), out.data()));
  const Bytes zeroCode{0x02, 0x11, 0x00, 0x01};
  EXPECT_EQ(0u, cobs_decode(zeroCode.data(), zeroCode.size(), out.data()));
  const Bytes trailingOne{0x02, 0x11, 0x01};
  EXPECT_EQ(2u, cobs_decode(trailingOne.data(), trailingOne.size(), out.data()));
}

class CobsStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(aErrNone,
              aStream_CreateCobsEncoding(FakeTransport::Get, FakeTransport::Put, FakeTransport::Write,
                                         FakeTransport::Delete, &transport, &stream));
  }
  void TearDown() override {
    if (stream) aStream_Destroy(&stream);
  }
  // Calls get until it yields bytes or reports an error other than "not ready"
  // once the input is used up; returns every result in order.
  std::vector<std::pair<aErr, int>> Drain() {
    std::vector<std::pair<aErr, int>> results;
    int quiet = 0;  // "not ready" answers since the input ran dry
    for (int guard = 0; guard < 200 && quiet < 2; ++guard) {
      uint8_t b = 0;
      aErr err = stream->getProc(&b, stream->procRef);
      quiet = err == aErrNotReady && transport.input.empty() ? quiet + 1 : 0;
      results.push_back({err, err == aErrNone ? b : -1});
    }
    return results;
  }
  Bytes Delivered(const std::vector<std::pair<aErr, int>>& results) {
    Bytes out;
    for (auto& r : results)
      if (r.first == aErrNone) out.push_back(static_cast<uint8_t>(r.second));
    return out;
  }
  FakeTransport transport;
  aStream* stream = nullptr;
};

TEST_F(CobsStream, WritesOneFramePerPacket) {
  const Bytes wire{0x04, 0x01, 0x05};
  ASSERT_EQ(aErrNone, aStream_Write(stream, wire.data(), wire.size()));
  ASSERT_EQ(1u, transport.writes.size());
  EXPECT_EQ(Frame(wire), transport.writes[0]);
}

// The block holds a (length 2), b (length 0) and the first two bytes of c. Two frames go out at
// once, and c waits for its last three bytes.
TEST_F(CobsStream, TwoPacketsInOneWriteAndOneSplitAcrossWrites) {
  const Bytes a{0x04, 0x02, 0x00, 0x00}, b{0x06, 0x00}, c{0x08, 0x03, 1, 0, 3};
  Bytes block = a;
  block.insert(block.end(), b.begin(), b.end());
  block.insert(block.end(), c.begin(), c.begin() + 2);
  ASSERT_EQ(aErrNone, aStream_Write(stream, block.data(), block.size()));
  ASSERT_EQ(2u, transport.writes.size());
  ASSERT_EQ(aErrNone, aStream_Write(stream, c.data() + 2, 3));
  ASSERT_EQ(3u, transport.writes.size());
  EXPECT_EQ(Frame(a), transport.writes[0]);
  EXPECT_EQ(Frame(b), transport.writes[1]);
  EXPECT_EQ(Frame(c), transport.writes[2]);
}

// Length 28 with i % 3 zeros inside: 30 packet bytes, 31 with the CRC, 32 after COBS and 33 with
// the delimiter.
TEST_F(CobsStream, LargestPacketCrossesWhole) {
  Bytes wire{0x04, 28};
  for (int i = 0; i < 28; ++i) wire.push_back(static_cast<uint8_t>(i % 3));  // zeros inside
  ASSERT_EQ(aErrNone, aStream_Write(stream, wire.data(), wire.size()));
  ASSERT_EQ(1u, transport.writes.size());
  EXPECT_EQ(Frame(wire), transport.writes[0]);
  EXPECT_EQ(33u, transport.writes[0].size());
  transport.Bytes(transport.writes[0]);
  EXPECT_EQ(wire, Delivered(Drain()));
}

// Length 29 exceeds the largest packet. Those two bytes are dropped without a frame, and the next
// packet still goes out on its own.
TEST_F(CobsStream, BadLengthByteIsSkippedWithoutWedgingTheWriter) {
  const Bytes junk{0x04, 29};
  const Bytes good{0x06, 0x01, 0x09};
  aStream_Write(stream, junk.data(), junk.size());
  aStream_Write(stream, good.data(), good.size());
  ASSERT_EQ(1u, transport.writes.size());
  EXPECT_EQ(Frame(good), transport.writes[0]);
}

// Nothing comes out until the delimiter closes the frame; then the decoded bytes come one per
// call.
TEST_F(CobsStream, ReadsFrameBytesOneByOne) {
  transport.Bytes(Frame({0x04, 0x01, 0x05}));
  auto results = Drain();
  // Encoded bytes and the delimiter each answer "not ready", then three bytes come out.
  ASSERT_GE(results.size(), 4u);
  EXPECT_EQ(Bytes({0x04, 0x01, 0x05}), Delivered(results));
  size_t firstByte = 0;
  while (results[firstByte].first != aErrNone) ++firstByte;
  EXPECT_EQ(aErrNotReady, results[firstByte - 1].first);  // the delimiter
}

TEST_F(CobsStream, RejectsBadFrames) {
  Bytes badCrc = Frame({0x04, 0x01, 0x05});
  // Flips a bit in the last encoded byte before the delimiter, so the CRC check fails.
  badCrc[badCrc.size() - 2] ^= 0x01;
  // Decoded length byte says 2 but one data byte follows.
  Bytes badBody{0x04, 0x02, 0x05};
  badBody.push_back(Crc(badBody));
  Bytes badLength(8);
  badLength.resize(cobs_encode(badBody.data(), badBody.size(), badLength.data()));
  badLength.push_back(0);
  // 40 non-zero bytes before a delimiter are longer than any frame.
  Bytes overlong(40, 0x11);
  overlong.push_back(0);
  for (const Bytes& frame : {badCrc, badLength, overlong}) {
    transport.Bytes(frame);
    auto results = Drain();
    EXPECT_TRUE(Delivered(results).empty());
    bool sawPacketError = false;
    for (auto& r : results) sawPacketError |= r.first == aErrPacket;
    EXPECT_TRUE(sawPacketError);
  }
  // The reader recovers for the next good frame.
  transport.Bytes(Frame({0x06, 0x00}));
  EXPECT_EQ(Bytes({0x06, 0x00}), Delivered(Drain()));
}

// Empty frames between delimiters are consumed as "not ready", not as packet errors.
TEST_F(CobsStream, DelimitersInARowAreQuiet) {
  transport.Bytes({0, 0});
  uint8_t b;
  EXPECT_EQ(aErrNotReady, stream->getProc(&b, stream->procRef));
  EXPECT_EQ(aErrNotReady, stream->getProc(&b, stream->procRef));
  EXPECT_TRUE(transport.input.empty());
}

// put sends its byte unframed; an error from the inner get is reported as "not ready".
TEST_F(CobsStream, PutIsRawAndInnerFailuresReadAsNotReady) {
  ASSERT_EQ(aErrNone, stream->putProc(0x42, stream->procRef));
  EXPECT_EQ(Bytes({0x42}), transport.Written());
  transport.Error(aErrIO);
  uint8_t b;
  EXPECT_EQ(aErrNotReady, stream->getProc(&b, stream->procRef));
}

// The fake's queued bytes as a bulk read: all of them up to the first error.
aErr BulkFromFake(uint8_t* buffer, size_t capacity, size_t* count, uint32_t, void* ref) {
  auto* t = static_cast<FakeTransport*>(ref);
  *count = 0;
  while (*count < capacity && !t->input.empty() && t->input.front().err == aErrNone) {
    buffer[(*count)++] = t->input.front().byte;
    t->input.pop_front();
  }
  if (*count > 0) return aErrNone;
  if (t->input.empty()) return t->whenEmpty;
  const aErr err = t->input.front().err;
  t->input.pop_front();
  return err;
}

// Framed bulk reads hand out whole decoded packets; a garbled frame ends a
// read after the good ones before it, and on its own is a packet error.
TEST_F(CobsStream, BulkReadsCutWholePacketsAndSkipGarbledFrames) {
  ASSERT_EQ(aErrNone, aStream_SetCobsInnerRead(stream, BulkFromFake, nullptr));
  const Bytes a{0x04, 0x01, 0x05}, b{0x06, 0x00}, c{0x08, 0x03, 1, 0, 3};
  Bytes badCrc = Frame(a);
  badCrc[badCrc.size() - 2] ^= 0x01;
  for (const Bytes& frame : {Frame(a), badCrc, Frame(b), Frame(c)}) transport.Bytes(frame);
  uint8_t buffer[64];
  size_t count = 0;
  // badCrc follows a's frame, so the first read ends with a; the second gets b and c together.
  ASSERT_EQ(aErrNone, aStream_ReadAvailable(stream, buffer, sizeof buffer, &count, 0));
  EXPECT_EQ(a, Bytes(buffer, buffer + count));
  ASSERT_EQ(aErrNone, aStream_ReadAvailable(stream, buffer, sizeof buffer, &count, 0));
  Bytes both = b;
  both.insert(both.end(), c.begin(), c.end());
  EXPECT_EQ(both, Bytes(buffer, buffer + count));
  EXPECT_EQ(aErrNotReady, aStream_ReadAvailable(stream, buffer, sizeof buffer, &count, 0));

  transport.Bytes(badCrc);
  EXPECT_EQ(aErrPacket, aStream_ReadAvailable(stream, buffer, sizeof buffer, &count, 0));
  // A packet larger than the room left comes out over two reads.
  transport.Bytes(Frame(c));
  // Room for two bytes: c's five bytes come out as 2, then 3.
  ASSERT_EQ(aErrNone, aStream_ReadAvailable(stream, buffer, 2, &count, 0));
  Bytes split(buffer, buffer + count);
  ASSERT_EQ(aErrNone, aStream_ReadAvailable(stream, buffer, sizeof buffer, &count, 0));
  split.insert(split.end(), buffer, buffer + count);
  EXPECT_EQ(c, split);
  // As for get, a failing transport reads as "nothing yet".
  transport.Error(aErrIO);
  EXPECT_EQ(aErrNotReady, aStream_ReadAvailable(stream, buffer, sizeof buffer, &count, 0));
  aStream* plain = transport.MakeStream();
  // Only a COBS stream takes an inner bulk read.
  EXPECT_EQ(aErrParam, aStream_SetCobsInnerRead(plain, BulkFromFake, nullptr));
  aStream_Destroy(&plain);
}

TEST(CobsStreamLifetime, DeleteReleasesInnerState) {
  FakeTransport t;
  bool deleted = false;
  t.deleted = &deleted;
  aStream* s = nullptr;
  // A null out-pointer for the stream is refused.
  EXPECT_EQ(aErrParam,
            aStream_CreateCobsEncoding(FakeTransport::Get, nullptr, nullptr, nullptr, &t, nullptr));
  ASSERT_EQ(aErrNone, aStream_CreateCobsEncoding(FakeTransport::Get, FakeTransport::Put, nullptr,
                                                 FakeTransport::Delete, &t, &s));
  // Without an inner write procedure, frames go out through put.
  const Bytes wire{0x04, 0x00};
  aStream_Write(s, wire.data(), wire.size());
  EXPECT_EQ(Frame(wire), t.Written());
  // Destroying the stream calls the Delete procedure, which sets the flag.
  EXPECT_EQ(aErrNone, aStream_Destroy(&s));
  EXPECT_TRUE(deleted);
}

}  // namespace
