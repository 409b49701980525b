/*
 * Tests for aStream, a byte stream built over transport procedures, driven mostly by a scripted
 * FakeTransport. They cover the push-back ring: a read that comes up short returns aErrNotReady
 * and keeps the bytes it got, so the next read starts with them. They also cover how that ring
 * grows, how writes pick between the single-byte put and the bulk write, and record and C-string
 * reads that end on terminators or limits. The rest covers copying one stream into another, taking
 * whatever bytes are available with and without a bulk read procedure, destruction, and streams
 * over files.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Corvantis2/common/aStream.h"
#include "FakeTransport.h"
#include "support/TempDir.h"

namespace {

// Each test gets a fresh stream from its own fake transport. TearDown checks for null because a
// test may destroy the stream itself or replace it.
class Stream : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(nullptr, stream = transport.MakeStream()); }
  void TearDown() override {
    if (stream) aStream_Destroy(&stream);
  }
  FakeTransport transport;
  aStream* stream = nullptr;
};

// Five bytes are asked for but only three have arrived. The three are kept in the push-back ring
// rather than lost, and the next read delivers them ahead of 4 and 5, emptying the ring.
TEST_F(Stream, ShortReadIsPushedBackUntilComplete) {
  transport.Bytes({1, 2, 3});
  uint8_t buffer[5] = {};
  EXPECT_EQ(aErrNotReady, aStream_Read(stream, buffer, 5));
  EXPECT_EQ(3u, stream->pushBackCount);
  transport.Bytes({4, 5});
  ASSERT_EQ(aErrNone, aStream_Read(stream, buffer, 5));
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4, 5}), std::vector<uint8_t>(buffer, buffer + 5));
  EXPECT_EQ(0u, stream->pushBackCount);
}

// An error other than not-ready discards the bytes read before it (1 and 2) instead of pushing
// them back, so the next read returns 3.
TEST_F(Stream, OtherErrorsDropTheBytes) {
  transport.Bytes({1, 2});
  transport.Error(aErrIO);
  transport.Bytes({3});
  uint8_t buffer[4];
  EXPECT_EQ(aErrIO, aStream_Read(stream, buffer, 4));
  EXPECT_EQ(0u, stream->pushBackCount);
  EXPECT_EQ(aErrNone, aStream_Read(stream, buffer, 1));
  EXPECT_EQ(3, buffer[0]);
}

// The values are i * 7 truncated to a byte, so any reordering in the ring shows up. A 1600-byte
// read of 1500 arrived bytes pushes all 1500 back, and the ring reports a size of 1536.
TEST_F(Stream, RingGrowsPastItsFirstSizeInOrder) {
  std::vector<uint8_t> bytes;
  for (int i = 0; i < 1500; ++i) bytes.push_back(static_cast<uint8_t>(i * 7));
  transport.Bytes(bytes);
  std::vector<uint8_t> buffer(1600);
  EXPECT_EQ(aErrNotReady, aStream_Read(stream, buffer.data(), buffer.size()));
  EXPECT_EQ(1500u, stream->pushBackCount);
  EXPECT_EQ(1536u, stream->pushBackSize);
  // Interleave partial reads: take some, push back a short read again.
  ASSERT_EQ(aErrNone, aStream_Read(stream, buffer.data(), 700));
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 700),
            std::vector<uint8_t>(buffer.begin(), buffer.begin() + 700));
  // Only 800 bytes remain for a 900-byte request, so all 800 go back into the ring again.
  EXPECT_EQ(aErrNotReady, aStream_Read(stream, buffer.data(), 900));
  transport.Bytes({0xAA});
  // 801 is the 800 bytes still in the ring plus the newly arrived 0xAA, and they must come out in
  // their original order.
  ASSERT_EQ(aErrNone, aStream_Read(stream, buffer.data(), 801));
  std::vector<uint8_t> expected(bytes.begin() + 700, bytes.end());
  expected.push_back(0xAA);
  EXPECT_EQ(expected, std::vector<uint8_t>(buffer.begin(), buffer.begin() + 801));
}

// 511 pushed-back bytes leave the ring at 512, while 512 bytes take it to 1024.
TEST_F(Stream, RingGrowsAt512) {
  std::vector<uint8_t> bytes(511, 1);
  transport.Bytes(bytes);
  uint8_t buffer[600];
  aStream_Read(stream, buffer, 600);
  EXPECT_EQ(512u, stream->pushBackSize);
  aStream_Destroy(&stream);
  stream = transport.MakeStream();
  transport.Bytes(std::vector<uint8_t>(512, 2));
  aStream_Read(stream, buffer, 600);
  EXPECT_EQ(1024u, stream->pushBackSize);
  EXPECT_EQ(512u, stream->pushBackCount);
}

// A one-byte write goes through put and a two-byte write through the write procedure. A
// zero-length write succeeds without adding to the transport's list of writes, which still holds
// two.
TEST_F(Stream, WriteChoosesPutOrWrite) {
  const uint8_t bytes[] = {1, 2};
  EXPECT_EQ(aErrNone, aStream_Write(stream, bytes, 1));
  EXPECT_EQ(1, transport.putCalls);
  EXPECT_EQ(0, transport.writeCalls);
  EXPECT_EQ(aErrNone, aStream_Write(stream, bytes, 2));
  EXPECT_EQ(1, transport.writeCalls);
  EXPECT_EQ(aErrNone, aStream_Write(stream, bytes, 0));
  EXPECT_EQ(2u, transport.writes.size());
  EXPECT_EQ(aErrParam, aStream_Write(stream, nullptr, 1));
  // A stream given no put procedure refuses writes with aErrMode, and one given no get procedure
  // refuses reads the same way.
  aStream* readOnly = aStream_Create(FakeTransport::Get, nullptr, nullptr, nullptr, &transport);
  EXPECT_EQ(aErrMode, aStream_Write(readOnly, bytes, 2));
  aStream_Destroy(&readOnly);
  uint8_t b;
  aStream* writeOnly = aStream_Create(nullptr, FakeTransport::Put, nullptr, nullptr, &transport);
  EXPECT_EQ(aErrMode, aStream_Read(writeOnly, &b, 1));
  aStream_Destroy(&writeOnly);
}

TEST_F(Stream, RecordReads) {
  struct Case {
    const char* name;
    std::string input;
    std::string terminator;
    size_t maximum;
    aErr err;
    std::string record;
    std::string left;
  };
  // "crlf split" expects "a\rb\nz" to give "ab": the lone \r does not appear in the record. In
  // "maximum", the limit of 3 ends the record before any NUL terminator is seen, leaving "d". End
  // of input ends a record that has bytes, but gives aErrEOF when there are none.
  const Case cases[] = {
      {"crlf split", "a\rb\nz", "\r\n", 10, aErrNone, "ab", "z"},
      {"maximum", "abcd", std::string(1, '\0'), 3, aErrNone, "abc", "d"},
      {"eof ends record", "xy", "\n", 10, aErrNone, "xy", ""},
      {"eof on empty", "", "\n", 10, aErrEOF, "", ""},
  };
  for (const Case& c : cases) {
    FakeTransport t;
    // whenEmpty makes the drained fake report end of input rather than not-ready, which the
    // end-of-file cases depend on.
    t.whenEmpty = aErrEOF;
    t.Text(c.input);
    aStream* s = t.MakeStream();
    uint8_t buffer[16] = {};
    // Starting at 99 shows that every case overwrites the length, including the empty one, which
    // must come back as 0.
    size_t length = 99;
    EXPECT_EQ(c.err,
              aStream_ReadRecord(s, buffer, &length, c.maximum,
                                 reinterpret_cast<const uint8_t*>(c.terminator.data()), c.terminator.size()))
        << c.name;
    EXPECT_EQ(c.record, std::string(reinterpret_cast<char*>(buffer), length)) << c.name;
    std::string left;
    uint8_t b;
    while (aStream_Read(s, &b, 1) == aErrNone) left.push_back(static_cast<char>(b));
    EXPECT_EQ(c.left, left) << c.name;
    aStream_Destroy(&s);
  }
}

TEST_F(Stream, RecordCutShortIsReadAgainWhole) {
  // The terminator's first byte arrived before the pause: nothing is lost.
  transport.Text("ab\r");
  const uint8_t crlf[] = {'\r', '\n'};
  uint8_t buffer[16];
  size_t length = 0;
  EXPECT_EQ(aErrNotReady, aStream_ReadRecord(stream, buffer, &length, 16, crlf, 2));
  transport.Text("\nnext");
  // The second call returns the whole record, which shows the first call's bytes, including the
  // \r, were kept.
  ASSERT_EQ(aErrNone, aStream_ReadRecord(stream, buffer, &length, 16, crlf, 2));
  EXPECT_EQ("ab", std::string(reinterpret_cast<char*>(buffer), length));
}

TEST_F(Stream, CStrings) {
  transport.Bytes({'a', 'b', 'c', 'd', 0});
  char text[4];
  // A 4-byte buffer holds three characters plus the NUL, so "abc" is returned and 'd' and the
  // stream's own 0 stay in the stream.
  ASSERT_EQ(aErrNone, aStream_ReadCString(stream, text, sizeof text));
  EXPECT_STREQ("abc", text);
  uint8_t rest[2];
  ASSERT_EQ(aErrNone, aStream_Read(stream, rest, 2));
  EXPECT_EQ('d', rest[0]);
  EXPECT_EQ(0, rest[1]);
  // A buffer of size 1 leaves no room for any character and is refused.
  EXPECT_EQ(aErrParam, aStream_ReadCString(stream, text, 1));

  transport.Text("OK\r\n");
  char line[16];
  ASSERT_EQ(aErrNone, aStream_ReadCStringRecord(stream, line, sizeof line, "\r\n"));
  EXPECT_STREQ("OK", line);

  ASSERT_EQ(aErrNone, aStream_WriteCString(stream, "hi"));
  ASSERT_EQ(aErrNone, aStream_WriteCStringRecord(stream, "go", "\r\n"));
  // WriteCString sends the string's NUL too. WriteCStringRecord sends the text, then the
  // terminator, then a NUL.
  EXPECT_EQ((std::vector<uint8_t>{'h', 'i', 0, 'g', 'o', '\r', '\n', 0}), transport.Written());
}

// Flush copies from the source until it reports end of input, which counts as success. A transport
// error part way through is returned as the result instead.
TEST_F(Stream, FlushCopiesUntilEnd) {
  FakeTransport source;
  source.whenEmpty = aErrEOF;
  source.Text("copy me");
  aStream* from = source.MakeStream();
  ASSERT_EQ(aErrNone, aStream_Flush(from, stream));
  const auto written = transport.Written();
  EXPECT_EQ("copy me", std::string(written.begin(), written.end()));
  source.Text("x");
  source.Error(aErrIO);
  EXPECT_EQ(aErrIO, aStream_Flush(from, stream));
  aStream_Destroy(&from);
}

// A bulk read over a get-only transport gives one byte per call (a further
// get could wait for the next byte); pushed-back bytes come first.
TEST_F(Stream, ReadAvailableWithoutReadProcTakesPushBackThenOneByte) {
  transport.Bytes({1, 2});
  uint8_t buffer[8] = {};
  EXPECT_EQ(aErrNotReady, aStream_Read(stream, buffer, 3));  // 1 and 2 pushed back
  transport.Bytes({3, 4});
  size_t count = 0;
  ASSERT_EQ(aErrNone, aStream_ReadAvailable(stream, buffer, sizeof buffer, &count, 0));
  EXPECT_EQ((std::vector<uint8_t>{1, 2}), std::vector<uint8_t>(buffer, buffer + count));
  ASSERT_EQ(aErrNone, aStream_ReadAvailable(stream, buffer, sizeof buffer, &count, 0));
  EXPECT_EQ((std::vector<uint8_t>{3}), std::vector<uint8_t>(buffer, buffer + count));
  ASSERT_EQ(aErrNone, aStream_ReadAvailable(stream, buffer, sizeof buffer, &count, 0));
  EXPECT_EQ(1u, count);
  EXPECT_EQ(4, buffer[0]);
  EXPECT_EQ(aErrNotReady, aStream_ReadAvailable(stream, buffer, sizeof buffer, &count, 0));
  EXPECT_EQ(0u, count);
  transport.Error(aErrIO);
  EXPECT_EQ(aErrIO, aStream_ReadAvailable(stream, buffer, sizeof buffer, &count, 0));
  EXPECT_EQ(aErrNone, aStream_Wake(stream));  // no wake procedure: nothing to do
}

// A transport with a bulk read: every byte that arrived in one call, at
// most the capacity, and "not ready" for a call that brought none.
struct BulkTransport {
  // Bytes waiting to be read, in arrival order.
  std::vector<uint8_t> arrived;
  uint32_t lastWaitMs = 0;
  int wakes = 0;
  static aErr Read(uint8_t* buffer, size_t capacity, size_t* count, uint32_t waitMs, void* ref) {
    auto* t = static_cast<BulkTransport*>(ref);
    t->lastWaitMs = waitMs;
    *count = std::min(capacity, t->arrived.size());
    std::copy_n(t->arrived.begin(), *count, buffer);
    // Consumed bytes are erased so that a later call cannot return them again.
    t->arrived.erase(t->arrived.begin(), t->arrived.begin() + static_cast<std::ptrdiff_t>(*count));
    return *count ? aErrNone : aErrNotReady;
  }
  static aErr Wake(void* ref) {
    static_cast<BulkTransport*>(ref)->wakes++;
    return aErrNone;
  }
};

TEST_F(Stream, ReadAvailableUsesTheBulkRead) {
  BulkTransport bulk;
  // The procedures are installed first and procRef is pointed at the bulk transport afterwards,
  // since both receive it as their ref.
  ASSERT_EQ(aErrNone, aStream_SetReadProcs(stream, BulkTransport::Read, BulkTransport::Wake));
  bulk.arrived = {1, 2, 3, 4, 5};
  stream->procRef = &bulk;
  uint8_t buffer[4] = {};
  size_t count = 0;
  // The buffer's 4 bytes cap the 5 that arrived, and the 250 ms wait is passed through to the bulk
  // read unchanged.
  ASSERT_EQ(aErrNone, aStream_ReadAvailable(stream, buffer, sizeof buffer, &count, 250));
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3, 4}), std::vector<uint8_t>(buffer, buffer + count));
  EXPECT_EQ(250u, bulk.lastWaitMs);
  ASSERT_EQ(aErrNone, aStream_ReadAvailable(stream, buffer, sizeof buffer, &count, 0));
  EXPECT_EQ((std::vector<uint8_t>{5}), std::vector<uint8_t>(buffer, buffer + count));
  EXPECT_EQ(aErrNotReady, aStream_ReadAvailable(stream, buffer, sizeof buffer, &count, 0));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(aErrNone, aStream_Wake(stream));
  EXPECT_EQ(1, bulk.wakes);
  // procRef is pointed back at the fixture's fake before the remaining calls and TearDown.
  stream->procRef = &transport;
  // A null buffer, a zero capacity and a null stream are all parameter errors.
  EXPECT_EQ(aErrParam, aStream_ReadAvailable(stream, nullptr, 1, &count, 0));
  EXPECT_EQ(aErrParam, aStream_ReadAvailable(stream, buffer, 0, &count, 0));
  EXPECT_EQ(aErrParam, aStream_SetReadProcs(nullptr, BulkTransport::Read, nullptr));
}

// Destroy calls the transport's delete hook and nulls the pointer. Unlike the packet log and the
// logger, destroying through a null pointer, or passing a null address, is a parameter error here.
TEST(StreamLifetime, DestroyCallsDeleteOnce) {
  FakeTransport t;
  bool deleted = false;
  t.deleted = &deleted;
  aStream* s = t.MakeStream();
  EXPECT_EQ(aErrNone, aStream_Destroy(&s));
  EXPECT_TRUE(deleted);
  EXPECT_EQ(nullptr, s);
  EXPECT_EQ(aErrParam, aStream_Destroy(&s));
  EXPECT_EQ(aErrParam, aStream_Destroy(nullptr));
}

// A 3-byte file read with a 5-byte request fills the three bytes but returns aErrEOF, and every
// later read returns it too. A stream opened for input refuses writes with aErrMode.
TEST(FileStream, ShortFileEndsWithEOF) {
  TempDir dir;
  WriteWholeFile(dir.file("three"), "xyz");
  aStream* s = nullptr;
  ASSERT_EQ(aErrNone, aStream_CreateFileInput(dir.file("three").c_str(), &s));
  uint8_t buffer[5] = {};
  EXPECT_EQ(aErrEOF, aStream_Read(s, buffer, 5));
  EXPECT_EQ("xyz", std::string(reinterpret_cast<char*>(buffer), 3));
  EXPECT_EQ(aErrEOF, aStream_Read(s, buffer, 5));
  EXPECT_EQ(aErrMode, aStream_Write(s, buffer, 2));
  EXPECT_EQ(aErrNone, aStream_Destroy(&s));
}

// Writes to an output file appear in order ("hey" then "h"), and the file is read back only after
// the stream is destroyed.
TEST(FileStream, OutputAndFailures) {
  TempDir dir;
  aStream* s = nullptr;
  ASSERT_EQ(aErrNone, aStream_CreateFileOutput(dir.file("out").c_str(), &s));
  const uint8_t bytes[] = {'h', 'e', 'y'};
  EXPECT_EQ(aErrNone, aStream_Write(s, bytes, 3));
  EXPECT_EQ(aErrNone, aStream_Write(s, bytes, 1));
  EXPECT_EQ(aErrNone, aStream_Destroy(&s));
  EXPECT_EQ("heyh", ReadWholeFile(dir.file("out")));

  // A failed create sets the out pointer to null. A path in a missing directory, a missing input
  // file, a null path and a null out pointer all give aErrResource.
  EXPECT_EQ(aErrResource, aStream_CreateFileOutput(dir.file("no/such/dir").c_str(), &s));
  EXPECT_EQ(nullptr, s);
  EXPECT_EQ(aErrResource, aStream_CreateFileInput(dir.file("missing").c_str(), &s));
  EXPECT_EQ(aErrResource, aStream_CreateFileInput(nullptr, &s));
  EXPECT_EQ(aErrResource, aStream_CreateFileInput(dir.file("out").c_str(), nullptr));
}

}  // namespace
