// Interruption by SIGINT or SIGTERM. The handler only records which signal
// came; the program looks at the record at its safe points (between device
// exchanges, in its waits), stops there and cleans up on its ordinary way
// out, so that nothing is left half-written or half-sent.
//
// A second SIGINT takes the default action and ends the process at once, as
// a user pressing Ctrl-C twice expects; the temporary files such an end can
// leave are removed by the next run (see store/Temporaries.h).
#pragma once

#include "Corvantis2/common/aError.h"

// Installs the handler for SIGINT and SIGTERM; aErrResource when the system
// refuses. Call once, early, from the main thread.
aErr aInterrupt_Install();

// Whether an interruption was asked for. Any thread; async-signal-safe.
bool aInterrupt_Requested();

// The first signal that asked, 0 while none did.
int aInterrupt_Signal();

// Records an interruption as the handler does (signal is the number reported
// by aInterrupt_Signal); 0 forgets it. For tests and in-process callers.
void aInterrupt_Set(int signal);
