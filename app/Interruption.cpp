/*
 * Prints the one error line that says which signal stopped the run and what the interrupted work
 * left behind. The signal number comes from aInterrupt_Signal. A process-wide atomic flag lets
 * only the first report through.
 */
#include "app/Interruption.h"

#include <signal.h>

#include <atomic>

#include "Corvantis2/unix/aInterrupt.h"
#include "app/UpdaterDisplayInterface.h"

namespace {

// Set by the first report. exchange reads and sets it in one step, so two callers racing still
// print a single line.
std::atomic<bool> gReported{false};

const char* SignalName(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "a signal";
  }
}

}  // namespace

void _report_interruption(UpdaterDisplayInterface& display, InterruptedWork work) {
  if (gReported.exchange(true)) return;
  const char* signal = SignalName(aInterrupt_Signal());
  // Each kind of work names what it left behind; kOther, or any unlisted value, gets the generic
  // line.
  if (work == InterruptedWork::kDeviceTransfer) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Update interrupted by %s: the device may be left in its loader; run the update again "
                    "to finish it",
                    signal);
  } else if (work == InterruptedWork::kChipRecovery) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Recovery interrupted by %s: the chip's flash is erased; run the recovery again to "
                    "program it",
                    signal);
  } else if (work == InterruptedWork::kRecoveryLoader) {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR,
                    "Interrupted by %s: the device is left running its recovery loader; power-cycle it "
                    "before the next fingerprint or recovery",
                    signal);
  } else {
    display.message(UpdaterDisplayInterface::LEVEL_ERROR, "Interrupted by %s: stopped before finishing",
                    signal);
  }
}
