#include "sim/relay/Shuttle.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace relay {

namespace {

// A side stops being read while this much waits for the other.
constexpr size_t kMaxWaiting = 256 * 1024;
// The longest poll, so that a stop is noticed.
constexpr std::chrono::milliseconds kPollTimeout{50};

Finish EndingFinish(Ending ending) { return ending == Ending::kCut ? Finish::kCut : Finish::kReset; }

struct Side {
  int fd;
  FaultPipe& inbound;   // what this side sends
  FaultPipe& outbound;  // what this side receives
  Finish closed, failed;
  bool eof = false;
  bool blocked = false;  // its last write would have blocked
};

// Writes what is due to the side; false when the side failed.
bool Flush(Side& side, Clock::time_point now) {
  side.blocked = false;
  const uint8_t* data = nullptr;
  while (size_t count = side.outbound.Ready(now, &data)) {
    const ssize_t wrote = write(side.fd, data, count);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        side.blocked = true;
        return true;
      }
      return false;
    }
    side.outbound.Consume(static_cast<size_t>(wrote));
  }
  return true;
}

}  // namespace

const char* FinishName(Finish finish) {
  switch (finish) {
    case Finish::kHostClosed: return "host closed";
    case Finish::kModuleClosed: return "module closed";
    case Finish::kHostReset: return "host failed";
    case Finish::kModuleReset: return "module failed";
    case Finish::kCut: return "cut";
    case Finish::kReset: return "reset";
    case Finish::kStopped: return "stopped";
  }
  return "?";
}

Finish Shuttle(ShuttleEnds ends, const std::atomic<bool>& stopping) {
  Side sides[2] = {{ends.hostFd, ends.up, ends.down, Finish::kHostClosed, Finish::kHostReset},
                   {ends.moduleFd, ends.down, ends.up, Finish::kModuleClosed, Finish::kModuleReset}};
  uint8_t buffer[4096];
  for (;;) {
    if (stopping) return Finish::kStopped;
    Clock::time_point now = Clock::now();
    if (ends.endAt && now >= *ends.endAt) return EndingFinish(ends.endingAt);
    if (ends.up.EndDue(now)) return EndingFinish(ends.up.ending());
    if (ends.down.EndDue(now)) return EndingFinish(ends.down.ending());
    for (Side& side : sides) {
      if (!Flush(side, now)) return side.failed;
    }
    // A side that ended is reported once what it sent has been passed on.
    for (Side& side : sides) {
      if (side.eof && side.inbound.Waiting() == 0) return side.closed;
    }

    pollfd waiters[2];
    for (int i = 0; i < 2; ++i) {
      const Side& side = sides[i];
      const bool reading = !side.eof && side.inbound.Waiting() < kMaxWaiting;
      waiters[i] = {side.fd, static_cast<short>((reading ? POLLIN : 0) | (side.blocked ? POLLOUT : 0)), 0};
    }
    // To the nanosecond: a delay below a millisecond must not become one.
    std::chrono::nanoseconds timeout = kPollTimeout;
    for (auto due : {ends.up.NextDue(), ends.down.NextDue(), ends.endAt}) {
      if (due)
        timeout = std::clamp<std::chrono::nanoseconds>(*due - now, std::chrono::nanoseconds(0), timeout);
    }
    const timespec wait{static_cast<time_t>(timeout.count() / 1000000000),
                        static_cast<long>(timeout.count() % 1000000000)};
    if (ppoll(waiters, 2, &wait, nullptr) < 0 && errno != EINTR) return Finish::kStopped;
    now = Clock::now();
    for (int i = 0; i < 2; ++i) {
      Side& side = sides[i];
      if (side.eof || !(waiters[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (!(waiters[i].events & POLLIN)) {
        // Hung up or failed while not being read: let a write tell which.
        if (waiters[i].revents & POLLERR) return side.failed;
        continue;
      }
      const ssize_t got = read(side.fd, buffer, sizeof buffer);
      if (got > 0) {
        side.inbound.Feed(buffer, static_cast<size_t>(got), now);
      } else if (got == 0) {
        side.eof = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        return side.failed;
      }
    }
  }
}

}  // namespace relay
