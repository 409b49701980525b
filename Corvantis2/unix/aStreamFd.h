// Descriptors of the POSIX streams: one owner per descriptor (-1 meaning
// none), closed when the owner goes, and a wake-up descriptor that ends a
// reader's poll from another thread.
#pragma once

#include <poll.h>

#include <cstdint>

class aUniqueFd {
 public:
  aUniqueFd() = default;
  explicit aUniqueFd(int fd) : fd_(fd) {}
  ~aUniqueFd() { reset(); }
  aUniqueFd(aUniqueFd&& other) noexcept : fd_(other.release()) {}
  aUniqueFd& operator=(aUniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  aUniqueFd(const aUniqueFd&) = delete;
  aUniqueFd& operator=(const aUniqueFd&) = delete;

  int get() const { return fd_; }
  bool isValid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (if any) and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An eventfd: wake() from any thread makes it readable until clear().
class aWakeFd {
 public:
  aWakeFd();
  bool isValid() const { return fd_.isValid(); }
  int get() const { return fd_.get(); }
  void wake() const;
  void clear() const;

 private:
  aUniqueFd fd_;
};

enum class aPollResult { Ready, Woken, TimedOut, Failed };

// Waits up to waitMs for `events` on fd (skipped when fd is -1) or for the
// wake descriptor, which it clears. Ready wins when both are signalled.
aPollResult aPollWithWake(int fd, short events, const aWakeFd& wake, int waitMs);
