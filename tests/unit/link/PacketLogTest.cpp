/*
 * Unit tests for two pieces of the common layer: a bounded log that holds typed byte records, and
 * a logger that repeatedly calls a procedure on its own thread, passing an open file and a fixed
 * value. The packet log tests put records and read them back with aPacketLog_Get, which fills a
 * type, a length and a buffer. They check which records survive when space runs out, the order
 * records come out in, and how bad input is refused. The logger tests check enabling, disabling,
 * stopping from inside the procedure and creation failures.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Corvantis2/common/aLogger.h"
#include "Corvantis2/common/aPacketLog.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct LogHolder {
  // Tying aPacketLog_Destroy to scope releases the log even when an ASSERT leaves a test early.
  explicit LogHolder(uint32_t capacity) : log(aPacketLog_Create(capacity)) {}
  ~LogHolder() { aPacketLog_Destroy(&log); }
  aPacketLog* log;
};

// Adapts a vector to the length-and-pointer form of aPacketLog_Put; the size is narrowed to
// uint32_t.
aErr Put(aPacketLog* log, uint8_t type, const Bytes& bytes) {
  return aPacketLog_Put(log, type, static_cast<uint32_t>(bytes.size()), bytes.data());
}

// With capacity 16, two 10-byte records cannot both be held, so the second put evicts the first.
// The test expects a 14-byte put to be refused and expects that refusal to leave the stored record
// untouched: the only record read back is type 2.
TEST(PacketLog, KeepsTheNewestRecordsThatFit) {
  LogHolder h(16);
  const Bytes ten(10, 0xA1), otherTen(10, 0xB2);
  ASSERT_EQ(aErrNone, Put(h.log, 1, ten));
  ASSERT_EQ(aErrNone, Put(h.log, 2, otherTen));  // drops the first
  EXPECT_EQ(aErrOverrun, Put(h.log, 1, Bytes(14, 1)));
  uint8_t type = 0;
  // The length works both ways: it goes in as the buffer's capacity and comes back as the record's
  // length.
  uint32_t length = 64;
  uint8_t buffer[64];
  ASSERT_EQ(aErrNone, aPacketLog_Get(h.log, &type, &length, buffer));
  EXPECT_EQ(2, type);
  EXPECT_EQ(otherTen, Bytes(buffer, buffer + length));
  // Reset, because the previous Get overwrote it with 10.
  length = 64;
  EXPECT_EQ(aErrNotFound, aPacketLog_Get(h.log, &type, &length, buffer));
}

// A buffer too small for the record gives aErrOverrun, reports the needed length (6) and leaves
// the record in the log, so a retry with a larger buffer succeeds.
TEST(PacketLog, SmallBufferLeavesTheRecord) {
  LogHolder h(64);
  ASSERT_EQ(aErrNone, Put(h.log, 3, {1, 2, 3, 4, 5, 6}));
  uint8_t type = 0;
  uint32_t length = 4;
  uint8_t buffer[64];
  EXPECT_EQ(aErrOverrun, aPacketLog_Get(h.log, &type, &length, buffer));
  EXPECT_EQ(6u, length);
  length = 64;
  ASSERT_EQ(aErrNone, aPacketLog_Get(h.log, &type, &length, buffer));
  EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 6}), Bytes(buffer, buffer + length));
}

TEST(PacketLog, WrapsAroundManyTimes) {
  LogHolder h(37);  // records do not divide the ring evenly
  uint8_t type;
  uint8_t buffer[64];
  // Lengths cycle through 0..6 and every payload byte equals the record's type (i truncated to a
  // byte). On every third put one record is taken out, so the check can compare each byte to the
  // type that came back.
  for (int i = 0; i < 500; ++i) {
    const Bytes record(static_cast<size_t>(i % 7), static_cast<uint8_t>(i));
    ASSERT_EQ(aErrNone, Put(h.log, static_cast<uint8_t>(i), record));
    if (i % 3 == 0) {
      uint32_t length = sizeof buffer;
      ASSERT_EQ(aErrNone, aPacketLog_Get(h.log, &type, &length, buffer));
      for (uint32_t k = 0; k < length; ++k) EXPECT_EQ(type, buffer[k]);
    }
  }
  // What is left comes out oldest first, newest last.
  int last = -1;
  // Drain until Get fails; only the type of the last record read is kept.
  for (;;) {
    uint32_t length = sizeof buffer;
    if (aPacketLog_Get(h.log, &type, &length, buffer) != aErrNone) break;
    last = type;
  }
  // The final put was i = 499, stored with type 499 truncated to a byte, 243.
  EXPECT_EQ(499 % 256, last);
}

// Capacity 0 gives no log. A null data pointer with a nonzero length is a parameter error, and so
// is a null log. Destroying through a null pointer succeeds as a no-op.
TEST(PacketLog, RefusesWhatCannotBeStored) {
  EXPECT_EQ(nullptr, aPacketLog_Create(0));
  LogHolder h(1024);
  EXPECT_EQ(aErrOverrun, Put(h.log, 1, Bytes(256, 1)));
  EXPECT_EQ(aErrParam, aPacketLog_Put(h.log, 1, 3, nullptr));
  EXPECT_EQ(aErrParam, aPacketLog_Put(nullptr, 1, 0, nullptr));
  aPacketLog* none = nullptr;
  EXPECT_EQ(aErrNone, aPacketLog_Destroy(&none));
}

// Atomic because the logger's thread writes it while the test thread polls it.
std::atomic<int> gCalls{0};

// Each call is counted and prints the value on its own line. The 5 ms sleep spaces the calls out,
// so the quiet-period check below has time to notice an extra one.
void CountingProc(aFile* file, uint32_t value) {
  gCalls++;
  aFile_Printf(file, "%u\n", value);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(Logger, RunsTheProcedureUntilDisabled) {
  TempDir dir;
  aLogger* logger = aLogger_Create(42, CountingProc, dir.file("log.txt").c_str());
  ASSERT_NE(nullptr, logger);
  // Disabling a logger that was never enabled succeeds, and enabling twice also succeeds.
  EXPECT_EQ(aErrNone, aLogger_Disable(logger));  // never enabled
  gCalls = 0;
  ASSERT_EQ(aErrNone, aLogger_Enable(logger));
  EXPECT_EQ(aErrNone, aLogger_Enable(logger));
  ASSERT_TRUE(Eventually([] { return gCalls >= 3; }));
  ASSERT_EQ(aErrNone, aLogger_Disable(logger));
  // The thread is gone: no call follows.
  const int calls = gCalls;
  // After the disable, no call is expected within 30 ms, several times the procedure's own sleep.
  EXPECT_FALSE(Eventually([&] { return gCalls != calls; }, std::chrono::milliseconds(30)));
  ASSERT_EQ(aErrNone, aLogger_Destroy(&logger));
  EXPECT_EQ(nullptr, logger);
  const std::string text = ReadWholeFile(dir.file("log.txt"));
  // find returning 0 means the file starts with the value 42 given to aLogger_Create.
  EXPECT_EQ(0u, text.find("42\n"));
}

aLogger* gSelf = nullptr;
// aErrUnknown marks "procedure has not run yet", so the test can wait for the procedure to store a
// real result.
std::atomic<aErr> gSelfDisable{aErrUnknown};
std::atomic<aErr> gSelfDestroy{aErrUnknown};

// Disables and then destroys the logger from inside its own procedure, storing both results for
// the test thread to check.
void SelfStoppingProc(aFile*, uint32_t) {
  gSelfDisable = aLogger_Disable(gSelf);
  gSelfDestroy = aLogger_Destroy(&gSelf);
}

TEST(Logger, StoppingFromItsOwnThread) {
  TempDir dir;
  aLogger* logger = aLogger_Create(1, SelfStoppingProc, dir.file("self.txt").c_str());
  ASSERT_NE(nullptr, logger);
  gSelf = logger;
  ASSERT_EQ(aErrNone, aLogger_Enable(logger));
  ASSERT_TRUE(Eventually([] { return gSelfDestroy != aErrUnknown; }));
  EXPECT_EQ(aErrNone, gSelfDisable.load());
  EXPECT_EQ(aErrBusy, gSelfDestroy.load());  // a thread cannot join itself
  // Once the self-destroy has been refused, the test thread can destroy the logger, and the
  // pointer is nulled.
  EXPECT_EQ(aErrNone, aLogger_Destroy(&logger));
  EXPECT_EQ(nullptr, logger);
}

TEST(Logger, CreateFailures) {
  TempDir dir;
  // Creation fails when the file cannot be opened (its directory does not exist) and when no
  // procedure is given.
  EXPECT_EQ(nullptr, aLogger_Create(1, CountingProc, dir.file("no/such/dir/log").c_str()));
  EXPECT_EQ(nullptr, aLogger_Create(1, nullptr, dir.file("log").c_str()));
  EXPECT_EQ(aErrParam, aLogger_Enable(nullptr));
  EXPECT_EQ(aErrParam, aLogger_Disable(nullptr));
  aLogger* none = nullptr;
  EXPECT_EQ(aErrNone, aLogger_Destroy(&none));
}

}  // namespace
