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
  // Waits until the next received byte, in the port by `arrived`, has fully
  // come in.
  void TakeIn(Clock::time_point arrived);
  // Waits until the next sent byte, ready to go at `ready`, has fully left.
  // Sending runs beside receiving, as on a full-duplex UART.
  void SendOut(Clock::time_point ready);
  // Holds the next sent byte back until `duration` after `ready`.
  void Busy(Clock::time_point ready, std::chrono::nanoseconds duration);

 private:
  void SleepUntil(Clock::time_point deadline) const;

  const bool enabled_;
  const std::atomic<bool>& stop_;
  const Clock::duration byteTime_;
  Clock::time_point in_{};   // receiving thread only
  Clock::time_point out_{};  // sending thread only
};

}  // namespace vlpc
