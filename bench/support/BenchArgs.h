// The command line the longer benchmarks share: [--quick] [--rounds N].
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bench {

struct RoundsArgs {
  bool quick = false;  // a small case, one round: what ctest runs
  int rounds;
};

// Parses argv into args (rounds keeps its default unless given; --quick
// makes it 1); false after printing the usage line for anything else.
inline bool ParseRoundsArgs(int argc, char** argv, const char* program, RoundsArgs& args) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quick") == 0) {
      args.quick = true;
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      args.rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--quick] [--rounds N]\n", program);
      return false;
    }
  }
  if (args.quick) args.rounds = 1;
  return true;
}

}  // namespace bench
