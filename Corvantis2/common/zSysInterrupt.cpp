#include "Corvantis2/common/zSysInterrupt.h"

#include <czmq.h>

#include <csignal>
#include <mutex>

namespace {

std::mutex gRelayLock;
bool gRelayed = false;  // guarded by gRelayLock

}  // namespace

void zSysInterruptHandler_process() {
  if (!zsys_interrupted) return;
  std::lock_guard<std::mutex> guard(gRelayLock);
  if (gRelayed) return;
  gRelayed = true;
  // Restores what was installed before czmq: the default action ends the
  // process, a program's own handler gets its SIGINT.
  zsys_handler_reset();
  std::raise(SIGINT);
}
