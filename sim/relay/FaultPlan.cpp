#include "sim/relay/FaultPlan.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace relay {

const char* const kFaultUsage =
    "  --delay [DIR:]MS[.FFF]         hold every chunk MS ms (to the microsecond: 0.1 is 100 us)\n"
    "  --stall [DIR:]MS,every=N       pause MS ms before every N bytes\n"
    "  --stall [DIR:]MS,at=K          pause MS ms once, before the byte at offset K\n"
    "  --cut [DIR:]at=K | after=MS    close both sides after K bytes (DIR default up) or MS ms\n"
    "  --reset [DIR:]at=K | after=MS  the same with a reset (RST) of both sides\n"
    "  --drop [DIR:]rate=P | [DIR:]at=K[+K...]     drop bytes: each with chance P, or those at K...\n"
    "  --corrupt [DIR:]rate=P | [DIR:]at=K[+K...]  change bytes the same way\n"
    "  --connection N                 only the Nth connection misbehaves (default: every one)\n"
    "  --once                         a cut or reset at=K happens once, on the first connection there\n"
    "  --seed N                       seed of the chances (default 1)\n"
    "  DIR: up (host to module), down (module to host) or both (default)\n";

namespace {

bool ParseNumber(const std::string& text, uint64_t maximum, uint64_t* value) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed > maximum) return false;
  *value = parsed;
  return true;
}

// Milliseconds with up to three decimals ("0.1", "2", "12.250"), as microseconds.
bool ParseMilliseconds(const std::string& text, uint64_t maximumMs, std::chrono::microseconds* value) {
  const size_t point = text.find('.');
  uint64_t whole = 0, fraction = 0;
  if (!ParseNumber(text.substr(0, point), maximumMs, &whole)) return false;
  if (point != std::string::npos) {
    const std::string decimals = text.substr(point + 1);
    if (decimals.empty() || decimals.size() > 3 || !ParseNumber(decimals, 999, &fraction)) return false;
    for (size_t i = decimals.size(); i < 3; ++i) fraction *= 10;
  }
  const uint64_t micros = whole * 1000 + fraction;
  if (micros > maximumMs * 1000) return false;
  *value = std::chrono::microseconds(micros);
  return true;
}

bool ParseRate(const std::string& text, double* rate) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double parsed = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !(parsed >= 0 && parsed <= 1)) return false;
  *rate = parsed;
  return true;
}

// Splits "DIR:REST" into the directions it names and REST.
bool SplitDirection(const std::string& value, bool upByDefault, std::vector<DirectionFaults*> both,
                    std::vector<DirectionFaults*>* chosen, std::string* rest) {
  const size_t colon = value.find(':');
  const std::string name = colon == std::string::npos ? "" : value.substr(0, colon);
  *rest = colon == std::string::npos ? value : value.substr(colon + 1);
  if (name.empty()) {
    *chosen = upByDefault ? std::vector<DirectionFaults*>{both[0]} : both;
  } else if (name == "up") {
    *chosen = {both[0]};
  } else if (name == "down") {
    *chosen = {both[1]};
  } else if (name == "both") {
    *chosen = both;
  } else {
    return false;
  }
  return true;
}

// "key=VALUE" -> VALUE when text starts with key=.
bool Keyed(const std::string& text, const std::string& key, std::string* value) {
  if (text.rfind(key + "=", 0) != 0) return false;
  *value = text.substr(key.size() + 1);
  return true;
}

bool ParseOffsets(const std::string& text, std::set<uint64_t>* offsets) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('+', at);
    if (end == std::string::npos) end = text.size();
    uint64_t offset = 0;
    if (!ParseNumber(text.substr(at, end - at), UINT64_MAX, &offset)) return false;
    offsets->insert(offset);
    at = end + 1;
  }
  return true;
}

}  // namespace

bool ParseFaultOption(const std::string& option, const std::string& value, FaultPlan* plan, bool* known,
                      std::string* error) {
  *known = true;
  auto bad = [&] {
    *error = "bad value for " + option + ": " + value;
    return false;
  };
  const std::vector<DirectionFaults*> both{&plan->up, &plan->down};
  std::vector<DirectionFaults*> chosen;
  std::string rest, arg;
  uint64_t number = 0;
  if (option == "--connection" || option == "--seed") {
    if (!ParseNumber(value, UINT32_MAX, &number)) return bad();
    (option == "--seed" ? plan->seed : plan->connection) = static_cast<uint32_t>(number);
  } else if (option == "--delay") {
    std::chrono::microseconds delay{0};
    if (!SplitDirection(value, false, both, &chosen, &rest) || !ParseMilliseconds(rest, 600000, &delay))
      return bad();
    for (DirectionFaults* d : chosen) d->delay = delay;
  } else if (option == "--stall") {
    if (!SplitDirection(value, false, both, &chosen, &rest)) return bad();
    const size_t comma = rest.find(',');
    if (comma == std::string::npos || !ParseNumber(rest.substr(0, comma), 600000, &number)) return bad();
    const std::string where = rest.substr(comma + 1);
    uint64_t offset = 0;
    const bool every = Keyed(where, "every", &arg);
    if ((!every && !Keyed(where, "at", &arg)) || !ParseNumber(arg, UINT64_MAX, &offset) || (every && offset == 0))
      return bad();
    for (DirectionFaults* d : chosen) {
      d->stallMs = static_cast<uint32_t>(number);
      if (every) d->stallEvery = offset;
      else d->stallAt = offset;
    }
  } else if (option == "--cut" || option == "--reset") {
    const Ending ending = option == "--cut" ? Ending::kCut : Ending::kReset;
    if (!SplitDirection(value, true, both, &chosen, &rest)) return bad();
    if (Keyed(rest, "after", &arg)) {
      if (!ParseNumber(arg, 3600000, &number)) return bad();
      plan->endAfterMs = static_cast<uint32_t>(number);
      plan->endingAfter = ending;
    } else if (Keyed(rest, "at", &arg) && ParseNumber(arg, UINT64_MAX, &number)) {
      for (DirectionFaults* d : chosen) {
        d->endAt = number;
        d->ending = ending;
      }
    } else {
      return bad();
    }
  } else if (option == "--drop" || option == "--corrupt") {
    const bool drop = option == "--drop";
    if (!SplitDirection(value, false, both, &chosen, &rest)) return bad();
    double rate = 0;
    std::set<uint64_t> offsets;
    if (Keyed(rest, "rate", &arg)) {
      if (!ParseRate(arg, &rate)) return bad();
    } else if (!Keyed(rest, "at", &arg) || !ParseOffsets(arg, &offsets)) {
      return bad();
    }
    for (DirectionFaults* d : chosen) {
      if (!offsets.empty()) (drop ? d->dropAt : d->corruptAt).insert(offsets.begin(), offsets.end());
      else (drop ? d->dropRate : d->corruptRate) = rate;
    }
  } else {
    *known = false;
  }
  return true;
}

}  // namespace relay
