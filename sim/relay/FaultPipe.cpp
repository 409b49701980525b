#include "sim/relay/FaultPipe.h"

#include <algorithm>

namespace relay {

FaultPipe::FaultPipe(const DirectionFaults& faults, bool active, uint32_t seed, std::atomic<bool>* endOnce)
    : faults_(active ? faults : DirectionFaults{}), endOnce_(endOnce), state_(0x9E3779B97F4A7C15ull ^ seed) {
  if (state_ == 0) state_ = 1;
}

double FaultPipe::Chance() {
  state_ ^= state_ << 13;
  state_ ^= state_ >> 7;
  state_ ^= state_ << 17;
  return static_cast<double>(state_ >> 11) / 9007199254740992.0;  // 2^53
}

void FaultPipe::Feed(const uint8_t* data, size_t length, Clock::time_point now) {
  Clock::time_point due = std::max(now + faults_.delay, lastDue_);
  const auto pause = std::chrono::milliseconds(faults_.stallMs);
  auto segment = [&]() -> Segment& {
    if (segments_.empty() || segments_.back().due != due) segments_.push_back(Segment{{}, 0, due});
    return segments_.back();
  };
  for (size_t i = 0; i < length; ++i) {
    const uint64_t offset = received_++;
    if (endDue_) continue;  // past the end: nothing more goes
    if (faults_.endAt && offset == *faults_.endAt && (!endOnce_ || !endOnce_->exchange(true))) {
      endDue_ = due;
      continue;
    }
    const bool stallEvery = faults_.stallEvery && offset > 0 && offset % faults_.stallEvery == 0;
    if (stallEvery || (faults_.stallAt && offset == *faults_.stallAt)) due += pause;
    // Both chances are drawn for every byte, so that one rate does not
    // shift the other's sequence.
    const bool drop = Chance() < faults_.dropRate || faults_.dropAt.count(offset);
    const bool corrupt = Chance() < faults_.corruptRate || faults_.corruptAt.count(offset);
    const uint8_t flip = static_cast<uint8_t>(1 + Chance() * 255);
    if (drop) {
      ++dropped_;
      continue;
    }
    uint8_t byte = data[i];
    if (corrupt) {
      byte ^= flip;
      ++corrupted_;
    }
    segment().bytes.push_back(byte);
    ++waiting_;
  }
  lastDue_ = due;
  if (endDue_) endDue_ = std::max(*endDue_, due);
}

size_t FaultPipe::Ready(Clock::time_point now, const uint8_t** data) {
  while (!segments_.empty() && segments_.front().sent == segments_.front().bytes.size()) segments_.pop_front();
  if (segments_.empty() || segments_.front().due > now) return 0;
  const Segment& front = segments_.front();
  *data = front.bytes.data() + front.sent;
  return front.bytes.size() - front.sent;
}

void FaultPipe::Consume(size_t count) {
  segments_.front().sent += count;
  waiting_ -= count;
}

std::optional<Clock::time_point> FaultPipe::NextDue() const {
  for (const Segment& s : segments_)
    if (s.sent < s.bytes.size()) return s.due;
  return endDue_;
}

bool FaultPipe::EndDue(Clock::time_point now) const { return endDue_ && waiting_ == 0 && now >= *endDue_; }

}  // namespace relay
