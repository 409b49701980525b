// What the two relays' command lines share: the fault options, --help, the
// messages and exit statuses, and the stop signals.
#pragma once

#include <signal.h>

#include <functional>
#include <string>

#include "sim/relay/FaultPlan.h"

namespace relay {

// Takes one of the program's own options and its value: false when it is
// not one of them, *ok false when the value will not do.
using OwnOption = std::function<bool(const std::string& option, const std::string& value, bool* ok)>;

// Reads the command line into plan and through own. -1 to go on, or the
// status to exit with: 0 after --help (usage printed), 2 after a message
// and the usage on standard error.
int ParseCommandLine(int argc, char** argv, const char* program, const char* usage, FaultPlan* plan,
                     const OwnOption& own);

// Says what is missing (program: message, then the usage) and gives 2.
int Refuse(const char* program, const std::string& message, const char* usage);

// Blocks SIGTERM and SIGINT in this thread and the threads it starts; the
// set is for sigwait.
sigset_t BlockStopSignals();

}  // namespace relay
