// One direction of a relay: the bytes read from the sending side wait here,
// changed, thinned and timed as the direction's faults say, until the
// receiving side may have them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "sim/relay/FaultPlan.h"

namespace relay {

using Clock = std::chrono::steady_clock;

class FaultPipe {
 public:
  // active false: the bytes pass unchanged and at once. With endOnce, the
  // end at an offset happens only when it is the first to take that flag.
  FaultPipe(const DirectionFaults& faults, bool active, uint32_t seed, std::atomic<bool>* endOnce = nullptr);

  void Feed(const uint8_t* data, size_t length, Clock::time_point now);
  // The bytes that may go now (at most up to the next pause): their count,
  // and *data points at them; 0 when none.
  size_t Ready(Clock::time_point now, const uint8_t** data);
  void Consume(size_t count);
  // When something next becomes due (bytes or the end), if anything waits.
  std::optional<Clock::time_point> NextDue() const;
  // The connection is to end now: every byte before the end has gone.
  bool EndDue(Clock::time_point now) const;
  Ending ending() const { return faults_.ending; }
  size_t Waiting() const { return waiting_; }

  uint64_t received() const { return received_; }
  uint64_t dropped() const { return dropped_; }
  uint64_t corrupted() const { return corrupted_; }

 private:
  struct Segment {
    std::vector<uint8_t> bytes;
    size_t sent = 0;
    Clock::time_point due;
  };
  // A chance in [0, 1) from the seeded sequence.
  double Chance();

  DirectionFaults faults_;
  std::atomic<bool>* endOnce_;
  uint64_t state_;  // xorshift64, never 0
  std::deque<Segment> segments_;
  Clock::time_point lastDue_{};
  std::optional<Clock::time_point> endDue_;  // set once the end offset is reached
  size_t waiting_ = 0;
  uint64_t received_ = 0, dropped_ = 0, corrupted_ = 0;
};

}  // namespace relay
