// Moves bytes both ways between the host's side and the module's side of a
// relay through the two directions' fault pipes, until one side goes away,
// a fault ends the exchange or the relay stops. Both descriptors must be
// non-blocking; neither is closed here.
#pragma once

#include <atomic>
#include <optional>

#include "sim/relay/FaultPipe.h"

namespace relay {

enum class Finish {
  kHostClosed,     // the host's side ended (end of file)
  kModuleClosed,
  kHostReset,      // the host's side failed (reset, I/O error)
  kModuleReset,
  kCut,            // a fault ended the exchange
  kReset,
  kStopped,        // the relay is stopping
};

const char* FinishName(Finish finish);

struct ShuttleEnds {
  int hostFd;
  int moduleFd;
  FaultPipe& up;    // host to module
  FaultPipe& down;  // module to host
  std::optional<Clock::time_point> endAt;  // a timed end of the exchange
  Ending endingAt = Ending::kCut;
};

Finish Shuttle(ShuttleEnds ends, const std::atomic<bool>& stopping);

}  // namespace relay
