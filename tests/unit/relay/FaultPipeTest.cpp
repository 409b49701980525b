/*
 * Exercises the relay's fault injection: command-line style options are parsed into a FaultPlan,
 * and its up or down half drives a FaultPipe built with an active flag and a seed. Each test feeds
 * bytes stamped with a time and then drains, through Take, everything ready at a chosen instant,
 * so stalls, delays and end offsets are checked against exact time points and byte counts. An
 * optional shared atomic flag lets only the first of several pipes carry out an end. Bad values
 * are refused with a fixed error text, and unknown options are accepted with known cleared.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "sim/relay/FaultPipe.h"
#include "sim/relay/FaultPlan.h"

namespace relay {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<uint8_t>;

// Bytes 1, 2, 3 and so on, so each output byte shows which input offset it came from; past 255 the
// values wrap.
Bytes Counting(size_t n) {
  Bytes bytes(n);
  std::iota(bytes.begin(), bytes.end(), uint8_t{1});
  return bytes;
}

// Everything due at now, taken out.
Bytes Take(FaultPipe& pipe, Clock::time_point now) {
  // Ready exposes the next run that is due at now, and Consume releases it. The loop gathers runs
  // until none is due, for example up to a stall boundary.
  Bytes out;
  const uint8_t* data = nullptr;
  while (size_t n = pipe.Ready(now, &data)) {
    out.insert(out.end(), data, data + n);
    pipe.Consume(n);
  }
  return out;
}

// Every option must parse and be recognised. A failure is recorded as a test failure, but the
// partly filled plan is still returned.
FaultPlan Parsed(const std::vector<std::pair<std::string, std::string>>& options) {
  FaultPlan plan;
  for (const auto& [option, value] : options) {
    bool known = false;
    std::string error;
    EXPECT_TRUE(ParseFaultOption(option, value, &plan, &known, &error)) << error;
    EXPECT_TRUE(known) << option;
  }
  return plan;
}

// With a 50 ms stall every 4 bytes, 10 bytes fed at t0 come out as 4 at t0, 4 at t0+50 ms and the
// last 2 at t0+100 ms. Nothing is due at 49 ms, and NextDue is empty once everything has been
// taken.
TEST(FaultPipe, StallEveryNBytesHoldsTheRestBackOncePerBoundary) {
  const FaultPlan plan = Parsed({{"--stall", "up:50,every=4"}});
  FaultPipe pipe(plan.up, true, 1);
  const Clock::time_point t0 = Clock::now();
  const Bytes in = Counting(10);
  pipe.Feed(in.data(), in.size(), t0);
  EXPECT_EQ(Take(pipe, t0), Bytes(in.begin(), in.begin() + 4));
  EXPECT_EQ(pipe.NextDue(), t0 + milliseconds(50));
  EXPECT_EQ(Take(pipe, t0 + milliseconds(49)), Bytes{});
  EXPECT_EQ(Take(pipe, t0 + milliseconds(50)), Bytes(in.begin() + 4, in.begin() + 8));
  EXPECT_EQ(Take(pipe, t0 + milliseconds(100)), Bytes(in.begin() + 8, in.end()));
  EXPECT_FALSE(pipe.NextDue());
}

// A delay given without a direction also applies to the down half. Each chunk keeps its own feed
// time, so the chunk fed at 5 ms is due at 25 ms, after the first chunk at 20 ms.
TEST(FaultPipe, DelayKeepsTheOrderOfChunks) {
  const FaultPlan plan = Parsed({{"--delay", "20"}});
  FaultPipe pipe(plan.down, true, 1);
  const Clock::time_point t0 = Clock::now();
  const Bytes in = Counting(6);
  pipe.Feed(in.data(), 3, t0);
  pipe.Feed(in.data() + 3, 3, t0 + milliseconds(5));
  EXPECT_EQ(Take(pipe, t0 + milliseconds(19)), Bytes{});
  EXPECT_EQ(Take(pipe, t0 + milliseconds(20)), Bytes(in.begin(), in.begin() + 3));
  EXPECT_EQ(Take(pipe, t0 + milliseconds(25)), Bytes(in.begin() + 3, in.end()));
}

// Delays are in milliseconds with an optional fraction kept to the microsecond: 12.25 becomes
// 12250 µs, 0.001 is the smallest value at 1 µs, and 600000 ms is the largest accepted.
TEST(FaultPlan, DelayTakesMillisecondsToTheMicrosecond) {
  const std::vector<std::pair<std::string, long>> cases{
      {"0.1", 100}, {"0.5", 500}, {"2", 2000}, {"12.25", 12250}, {"up:0.001", 1}, {"600000", 600000000}};
  for (const auto& [text, micros] : cases) {
    const FaultPlan plan = Parsed({{"--delay", text}});
    EXPECT_EQ(plan.up.delay, std::chrono::microseconds(micros)) << text;
  }
  // A delay below a millisecond holds the bytes exactly that long.
  const FaultPlan plan = Parsed({{"--delay", "0.1"}});
  FaultPipe pipe(plan.up, true, 1);
  const Clock::time_point t0 = Clock::now();
  const Bytes in = Counting(3);
  pipe.Feed(in.data(), in.size(), t0);
  EXPECT_EQ(pipe.NextDue(), t0 + std::chrono::microseconds(100));
  EXPECT_EQ(Take(pipe, t0 + std::chrono::microseconds(99)), Bytes{});
  EXPECT_EQ(Take(pipe, t0 + std::chrono::microseconds(100)), in);
}

// With a reset at offset 5, bytes 0 to 4 pass and the rest are held back. The end becomes due only
// after those five bytes have been taken.
TEST(FaultPipe, EndAtAnOffsetPassesExactlyTheBytesBeforeIt) {
  const FaultPlan plan = Parsed({{"--reset", "at=5"}});
  FaultPipe pipe(plan.up, true, 1);
  const Clock::time_point t0 = Clock::now();
  const Bytes in = Counting(8);
  pipe.Feed(in.data(), in.size(), t0);
  EXPECT_FALSE(pipe.EndDue(t0));  // five bytes still wait
  EXPECT_EQ(Take(pipe, t0), Bytes(in.begin(), in.begin() + 5));
  EXPECT_TRUE(pipe.EndDue(t0));
  EXPECT_EQ(pipe.ending(), Ending::kReset);
}

// Both pipes share the flag. The first ends after 2 bytes; once it has claimed the flag, the
// second passes all 4 bytes and never ends.
TEST(FaultPipe, EndOnceFiresOnTheFirstPipeOnly) {
  const FaultPlan plan = Parsed({{"--cut", "up:at=2"}});
  std::atomic<bool> once{false};
  FaultPipe first(plan.up, true, 1, &once), second(plan.up, true, 1, &once);
  const Bytes in = Counting(4);
  const Clock::time_point t0 = Clock::now();
  first.Feed(in.data(), in.size(), t0);
  second.Feed(in.data(), in.size(), t0);
  EXPECT_EQ(Take(first, t0).size(), 2u);
  EXPECT_EQ(Take(second, t0).size(), 4u);
  EXPECT_TRUE(first.EndDue(t0));
  EXPECT_FALSE(second.EndDue(t0));
}

// "at=1+3" drops offsets 1 and 3 and "at=0" alters offset 0, so of five bytes the altered first,
// the third and the fifth remain.
TEST(FaultPipe, DropsAndChangesAtOffsetsAndBySeededChance) {
  const FaultPlan plan = Parsed({{"--drop", "at=1+3"}, {"--corrupt", "at=0"}});
  FaultPipe pipe(plan.up, true, 1);
  const Bytes in = Counting(5);
  const Clock::time_point t0 = Clock::now();
  pipe.Feed(in.data(), in.size(), t0);
  const Bytes out = Take(pipe, t0);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_NE(out[0], in[0]);
  EXPECT_EQ(out[1], in[2]);
  EXPECT_EQ(out[2], in[4]);
  EXPECT_EQ(pipe.dropped(), 2u);
  EXPECT_EQ(pipe.corrupted(), 1u);

  // The same seed thins the same bytes; another seed others.
  const FaultPlan rated = Parsed({{"--drop", "rate=0.1"}, {"--corrupt", "rate=0.1"}});
  const Bytes many = Counting(4000);
  auto run = [&](uint32_t seed) {
    FaultPipe p(rated.up, true, seed);
    p.Feed(many.data(), many.size(), t0);
    return Take(p, t0);
  };
  const Bytes a = run(7);
  EXPECT_EQ(a, run(7));
  EXPECT_NE(a, run(8));
  // A 10% drop rate keeps about 3600 of 4000 bytes; corruption changes bytes without removing
  // them, and the bounds allow for the seeded spread.
  EXPECT_GT(a.size(), 3400u);
  EXPECT_LT(a.size(), 3800u);
}

// A pipe built inactive ignores delay, drop and cut alike and passes the bytes through unchanged
// at the feed time.
TEST(FaultPipe, InactivePipePassesEverythingAtOnce) {
  const FaultPlan plan = Parsed({{"--delay", "500"}, {"--drop", "rate=1"}, {"--cut", "at=0"}});
  FaultPipe pipe(plan.up, false, 1);
  const Bytes in = Counting(10);
  const Clock::time_point t0 = Clock::now();
  pipe.Feed(in.data(), in.size(), t0);
  EXPECT_EQ(Take(pipe, t0), in);
  EXPECT_FALSE(pipe.EndDue(t0));
}

// Each malformed value is refused with the exact text "bad value for <option>: <value>". The
// values include an unknown direction, a negative or bare-point delay, a delay finer than 1 µs or
// above 600000 ms, a stall without every= or with every=0, and a rate above 1.
TEST(FaultPlan, RefusesValuesItCannotRead) {
  for (const auto& [option, value] :
       std::vector<std::pair<std::string, std::string>>{{"--delay", "sideways:5"},
                                                        {"--delay", "-5"},
                                                        {"--delay", ".5"},
                                                        {"--delay", "0."},
                                                        {"--delay", "0.0001"},
                                                        {"--delay", "600000.001"},
                                                        {"--stall", "50"},
                                                        {"--stall", "50,every=0"},
                                                        {"--cut", "at="},
                                                        {"--reset", "when=5"},
                                                        {"--drop", "rate=1.5"},
                                                        {"--corrupt", "at=1++2"},
                                                        {"--seed", "x"}}) {
    FaultPlan plan;
    bool known = false;
    std::string error;
    EXPECT_FALSE(ParseFaultOption(option, value, &plan, &known, &error)) << option << " " << value;
    EXPECT_EQ(error, "bad value for " + option + ": " + value);
  }
  FaultPlan plan;
  bool known = true;
  std::string error;
  // An unknown option is not an error: the call succeeds and clears known, leaving the caller to
  // decide what to do.
  EXPECT_TRUE(ParseFaultOption("--bogus", "1", &plan, &known, &error));
  EXPECT_FALSE(known);
}

}  // namespace
}  // namespace relay
