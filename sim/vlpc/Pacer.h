// A UART's timing on a line that has none: each byte takes 10 bit times
// (start, 8 data, stop) in each direction, and flash work holds back the
// next answer. Deadlines are kept on a virtual clock and slept to as
// absolute times, so that wake-up errors never add up over a transfer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vlpc {

class Pacer {
 public:
  using Clock = std::chrono::steady_clock;

  // Disabled, every wait returns at once. `stop` ends any wait early.
  Pacer(uint32_t baud, bool enabled, const std::atomic<bool>& stop);

  bool enabled() const { return enabled_; }
  // Waits until the next received byte has fully arrived.
  void TakeIn();
  // Waits until the next sent byte has fully left.
  void SendOut();
  // Holds the next sent byte back by `duration` more.
  void Busy(std::chrono::nanoseconds duration);

 private:
  void SleepUntil(Clock::time_point deadline) const;

  const bool enabled_;
  const std::atomic<bool>& stop_;
  const Clock::duration byteTime_;
  Clock::time_point in_{};
  Clock::time_point out_{};
};

}  // namespace vlpc
