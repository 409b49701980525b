// What a relay does to the bytes it forwards, per direction: "up" is from
// the host to the module, "down" from the module to the host. Offsets count
// the bytes read from the sending side of one connection, from 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace relay {

enum class Ending { kCut, kReset };  // close both sides / reset both sides

struct DirectionFaults {
  std::chrono::microseconds delay{0};  // every chunk is held this long
  uint32_t stallMs = 0;         // a pause in forwarding ...
  uint64_t stallEvery = 0;      // ... before every this many bytes, or
  std::optional<uint64_t> stallAt;  // ... once, before the byte at this offset
  std::optional<uint64_t> endAt;    // forward this many bytes, then end the connection
  Ending ending = Ending::kCut;
  double dropRate = 0;          // chance per byte (seeded)
  double corruptRate = 0;
  std::set<uint64_t> dropAt;    // offsets of bytes dropped / changed
  std::set<uint64_t> corruptAt;
};

struct FaultPlan {
  DirectionFaults up, down;
  std::optional<uint32_t> endAfterMs;  // end the connection this long after it opened
  Ending endingAfter = Ending::kCut;
  uint32_t connection = 0;  // 1-based: only that connection misbehaves; 0: every one
  bool endOnce = false;     // a cut or reset at an offset happens on the first connection that gets there
  uint32_t seed = 1;

  bool AppliesTo(uint32_t connectionNumber) const { return connection == 0 || connection == connectionNumber; }
  bool Ends() const { return endAfterMs || up.endAt || down.endAt; }
};

// Takes one fault option (without its value) and its value into plan:
//   --delay [DIR:]MS[.FFF]       --stall [DIR:]MS,every=N | [DIR:]MS,at=K
//   --cut [DIR:]at=K | after=MS  --reset [DIR:]at=K | after=MS
//   --drop [DIR:]rate=P | [DIR:]at=K[+K...]   --corrupt (the same)
//   --connection N               --seed N
// DIR is up, down or both (the default; for at= of --cut and --reset: up).
// false (with a message in *error) for a value it cannot read; option names
// it does not know are left to the caller: *known is set when it knew it.
bool ParseFaultOption(const std::string& option, const std::string& value, FaultPlan* plan, bool* known,
                      std::string* error);

// The usage lines of the fault options.
extern const char* const kFaultUsage;

}  // namespace relay
