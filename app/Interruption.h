// Saying that SIGINT or SIGTERM stopped the run (Corvantis2/unix/aInterrupt.h
// records the signal; the flows stop at their next safe point).
#pragma once

class UpdaterDisplayInterface;

enum class InterruptedWork {
  // A device was being sent its loader or firmware: it may be left in its
  // loader, and the next update finishes the job.
  kDeviceTransfer,
  // A chip's flash was being programmed through its boot loader after the
  // erase: the chip holds no working firmware until a recovery finishes.
  kChipRecovery,
  // An i.MX part was running the recovery loader placed in its RAM (waiting
  // for it to appear, or sending it firmware): only a power cycle brings
  // back the boot ROM that the next fingerprint or recovery starts from.
  kRecoveryLoader,
  // Anything else (downloads, server requests, discovery, the store): what
  // was begun has been undone or finished whole.
  kOther,
};

// Prints the interruption as an error line, once per run: the first caller
// with the most specific knowledge says it, later calls print nothing.
void _report_interruption(UpdaterDisplayInterface& display, InterruptedWork work);
