/*
 * Implements the owned descriptor, the eventfd wake-up and a poll over one descriptor plus that
 * wake-up. When a poll sees the wake-up, it drains the counter so the next wait blocks again.
 */
#include "Corvantis2/unix/aStreamFd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

void aUniqueFd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

aWakeFd::aWakeFd() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void aWakeFd::wake() const {
  const uint64_t one = 1;
  // A full counter is still readable: nothing is lost when this fails.
  [[maybe_unused]] const ssize_t written = write(fd_.get(), &one, sizeof one);
}

void aWakeFd::clear() const {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t got = read(fd_.get(), &count, sizeof count);
}

aPollResult aPollWithWake(int fd, short events, const aWakeFd& wake, int waitMs) {
  pollfd waiters[2] = {{fd, events, 0}, {wake.get(), POLLIN, 0}};
  int ready = 0;
  // Interrupted polls are retried with the full waitMs each time, so a wait broken by signals can
  // last longer than waitMs.
  do {
    ready = poll(waiters, 2, waitMs);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return aPollResult::Failed;
  if (ready == 0) return aPollResult::TimedOut;
  const bool woken = waiters[1].revents != 0;
  if (woken) wake.clear();
  return waiters[0].revents != 0 ? aPollResult::Ready : aPollResult::Woken;
}
