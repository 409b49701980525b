// Misbehaviour switched on by --fault SPEC (repeatable) or set directly by
// tests. Counts are 1-based: the first C command is copy number 1.
#pragma once

#include <cstdint>
#include <string>

namespace vlpc {

struct Faults {
  bool silent = false;           // "silent": nothing is ever sent
  uint32_t resendChecksums = 0;  // "resend:N": the first N W checksum lines get RESEND
  uint32_t copyFailCode = 0;     // "copy-fail:CODE[:K]": the K-th C answers CODE and copies nothing
  uint32_t copyFailIndex = 0;
  uint32_t dropEcho = 0;   // "drop-echo:N": the N-th echoed byte is not sent
  bool stuckEcho = false;  // "stuck-echo": A 0 answers 0 but echo stays on
};

// Adds one SPEC to faults; false with *error set when SPEC is not understood.
bool ParseFault(const std::string& spec, Faults* faults, std::string* error);

}  // namespace vlpc
