#include "sim/relay/CommandLine.h"

#include <cstdio>

namespace relay {

int Refuse(const char* program, const std::string& message, const char* usage) {
  std::fprintf(stderr, "%s: %s\n%s%s", program, message.c_str(), usage, kFaultUsage);
  return 2;
}

int ParseCommandLine(int argc, char** argv, const char* program, const char* usage, FaultPlan* plan,
                     const OwnOption& own) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--help" || option == "-h") {
      std::printf("%s%s", usage, kFaultUsage);
      return 0;
    }
    if (option == "--once") {
      plan->endOnce = true;
      continue;
    }
    if (i + 1 >= argc) return Refuse(program, option + " needs a value", usage);
    const std::string value = argv[++i];
    std::string error = "bad value for " + option + ": " + value;
    bool ok = true;
    if (own(option, value, &ok)) {
      if (!ok) return Refuse(program, error, usage);
      continue;
    }
    bool known = false;
    if (!ParseFaultOption(option, value, plan, &known, &error)) return Refuse(program, error, usage);
    if (!known) return Refuse(program, "unknown option " + option, usage);
  }
  return -1;
}

sigset_t BlockStopSignals() {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  return stopSignals;
}

}  // namespace relay
