/*
 * Parses one colon-separated fault spec, such as "copy-fail:9:2", into the fields of a Faults
 * value. Split cuts the spec at each colon, and the first piece must name an entry of kKinds. The
 * remaining pieces must all be decimal numbers whose count lies within that kind's minimum and
 * maximum. The kind's apply function then stores them and can still reject the values. Repeated
 * calls with the same Faults add up, so several --fault options combine.
 */
#include "sim/vlpc/Faults.h"

#include <charconv>
#include <string_view>
#include <vector>

namespace vlpc {

namespace {
std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t from = 0;;) {
    const size_t colon = text.find(':', from);
    // The last piece runs to the end of the text: "a::b" gives "a", "" and "b", and an empty spec
    // gives one empty part, so parts[0] always exists.
    parts.push_back(text.substr(from, colon == std::string_view::npos ? colon : colon - from));
    if (colon == std::string_view::npos) return parts;
    from = colon + 1;
  }
}

bool Number(std::string_view text, uint32_t* value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

struct FaultKind {
  std::string_view name;
  size_t minArgs, maxArgs;
  bool (*apply)(const std::vector<uint32_t>& args, Faults* faults);
};

// apply writes the fields first and then returns whether the values are acceptable. drop-echo:0 is
// refused, copy-fail needs CODE 1..19 with K defaulting to 1 and K=0 refused, and resend accepts
// any N, 0 included.
const FaultKind kKinds[] = {
    {"silent", 0, 0, [](const std::vector<uint32_t>&, Faults* f) { return f->silent = true; }},
    {"stuck-echo", 0, 0, [](const std::vector<uint32_t>&, Faults* f) { return f->stuckEcho = true; }},
    {"resend", 1, 1,
     [](const std::vector<uint32_t>& a, Faults* f) { return (f->resendChecksums = a[0], true); }},
    {"drop-echo", 1, 1, [](const std::vector<uint32_t>& a, Faults* f) { return (f->dropEcho = a[0]) != 0; }},
    {"copy-fail", 1, 2,
     [](const std::vector<uint32_t>& a, Faults* f) {
       f->copyFailCode = a[0];
       f->copyFailIndex = a.size() > 1 ? a[1] : 1;
       return a[0] != 0 && a[0] <= 19 && f->copyFailIndex != 0;
     }},
};
}  // namespace

bool ParseFault(const std::string& spec, Faults* faults, std::string* error) {
  const auto parts = Split(spec);
  for (const FaultKind& kind : kKinds) {
    if (parts[0] != kind.name) continue;
    std::vector<uint32_t> args;
    for (size_t i = 1; i < parts.size(); ++i) {
      uint32_t value = 0;
      // A piece that is not a number stops the collection. The size check below then rejects the
      // spec: for "resend:x", args has 0 entries while there are 2 parts.
      if (!Number(parts[i], &value)) break;
      args.push_back(value);
    }
    if (args.size() == parts.size() - 1 && args.size() >= kind.minArgs && args.size() <= kind.maxArgs &&
        kind.apply(args, faults))
      return true;
    *error = "bad fault \"" + spec + "\"";
    return false;
  }
  *error = "unknown fault \"" + spec + "\" (silent, resend:N, copy-fail:CODE[:K], drop-echo:N, stuck-echo)";
  return false;
}

}  // namespace vlpc
