#include "Corvantis2/unix/aInterrupt.h"

#include <signal.h>

#include <atomic>

namespace {

// A lock-free atomic is the one kind of shared object a handler may write.
std::atomic<int> gSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void sHandler(int signal) {
  int none = 0;
  gSignal.compare_exchange_strong(none, signal);
}

}  // namespace

aErr aInterrupt_Install() {
  struct Disposition {
    int signal;
    int flags;
  };
  // Restarted system calls: the link threads, libcurl and libusb keep their
  // waits; only the flag tells anyone about the signal. SIGINT's handler
  // resets itself, so that a second Ctrl-C ends the process at once.
  static constexpr Disposition kDispositions[] = {
      {SIGINT, static_cast<int>(SA_RESTART | SA_RESETHAND)},
      {SIGTERM, SA_RESTART},
  };
  for (const Disposition& d : kDispositions) {
    struct sigaction action {};
    action.sa_handler = sHandler;
    action.sa_flags = d.flags;
    sigemptyset(&action.sa_mask);
    if (sigaction(d.signal, &action, nullptr) != 0) return aErrResource;
  }
  return aErrNone;
}

bool aInterrupt_Requested() { return gSignal.load() != 0; }

int aInterrupt_Signal() { return gSignal.load(); }

void aInterrupt_Set(int signal) { gSignal.store(signal); }
