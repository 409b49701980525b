#include "sim/vlpc/Pacer.h"

#include <time.h>

#include <algorithm>

namespace vlpc {

namespace {
constexpr int kBitsPerByte = 10;
// Sleeps are cut into slices this long so that stop is seen within one.
constexpr auto kSlice = std::chrono::milliseconds(50);
}  // namespace

Pacer::Pacer(uint32_t baud, bool enabled, const std::atomic<bool>& stop)
    : enabled_(enabled && baud > 0),
      stop_(stop),
      byteTime_(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
          baud > 0 ? static_cast<int64_t>(kBitsPerByte) * 1'000'000'000 / baud : 0))) {}

void Pacer::SleepUntil(Clock::time_point deadline) const {
  for (auto now = Clock::now(); now < deadline && !stop_; now = Clock::now()) {
    // steady_clock is CLOCK_MONOTONIC here; sleeping to an absolute time
    // keeps the error of each wake-up from carrying into the next.
    const auto until = std::min(deadline, now + kSlice).time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(until);
    const timespec ts{static_cast<time_t>(secs.count()),
                      static_cast<long>(std::chrono::nanoseconds(until - secs).count())};
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
  }
}

void Pacer::TakeIn(Clock::time_point arrived) {
  if (!enabled_) return;
  in_ = std::max(in_, arrived) + byteTime_;
  SleepUntil(in_);
}

void Pacer::SendOut(Clock::time_point ready) {
  if (!enabled_) return;
  out_ = std::max(out_, ready) + byteTime_;
  SleepUntil(out_);
}

void Pacer::Busy(Clock::time_point ready, std::chrono::nanoseconds duration) {
  if (!enabled_) return;
  out_ = std::max(out_, ready + std::chrono::duration_cast<Clock::duration>(duration));
}

}  // namespace vlpc
