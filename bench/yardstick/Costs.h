// What one request/reply exchange costs the host: context switches, system
// calls and futex calls, for the product and for the minimal client. Each
// side runs in a process of its own (this program again, with --side), so
// that nothing else is counted: twice, with a count and with twice the count,
// and the difference is divided by the exchanges it added, so that process
// start and connection drop out. System calls come from `perf stat` when it
// works here, else from `strace -c -f`; context switches from perf, or from
// the side's own count of its threads' switches.
#pragma once

#include <string>

#include "bench/yardstick/Loads.h"

namespace yardstick {

// One side as a process of its own: argv after the program name, which
// begins with --side. The exit status.
int RunSide(int argc, char** argv);

// Prints the costs of a serial-number get and of a phase's exchange in
// every mode (an image of imageSize bytes), one line per side and kind:
// against modules whose loaders announce 512-byte blocks, one offering
// pooled packets and one not.
void PrintCosts(const Endpoint& pooledModule, const Endpoint& unpooledModule, uint32_t serial,
                size_t imageSize);

}  // namespace yardstick
