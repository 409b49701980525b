// One firmware phase of an update, timed, two ways: by the product (its
// loader entity on a Module's engine link, the calls the updater's -U makes
// after the loader has started) and by the minimal client (one thread, one
// blocking socket, its own framing). Both send the same packets in the same
// order; the yardstick's check compares them packet for packet.
//
// The phase: with UEI transfers, "can option 10 of class 95 be set" and,
// when it can, the protocol features (bit 31: pooled packets accepted);
// then PREPARE, and per chunk of the announced block size its DATA packets
// (or one UEI byte sequence), SUM and WRITE. The connection is made before
// the timing starts and closed after it ends; the module is already in its
// loader and stays there (no LOAD, no REBOOT), so the phase can be repeated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace yardstick {

using Bytes = std::vector<uint8_t>;

struct Endpoint {
  uint32_t ip;  // network order
  uint16_t port;
};

struct LoadRun {
  bool ok = false;
  std::string failure;       // what went wrong when not ok
  bool pooled = false;       // the module offered pooled packets and they were used
  double seconds = 0;        // the phase, summed over the repeats
  long contextSwitches = 0;  // this process's, during the phase
  uint32_t exchanges = 0;    // request/reply exchanges of the phase, summed
};

// block: a firmware block as a BIRD file holds it (address, then the image).
// repeat: phases run one after another on one connection.
LoadRun ProductLoad(const Endpoint& module, uint32_t serial, bool uei, const Bytes& block, int repeat = 1);
LoadRun ClientLoad(const Endpoint& module, bool uei, const Bytes& block, int repeat = 1);

// The exchanges of one phase with a module that offers UEI transfers: the
// two queries of a UEI transfer, PREPARE, and per chunk its DATA packets (or
// its one byte sequence), SUM and WRITE.
uint32_t PhaseExchanges(bool uei, size_t imageSize, size_t blockSize);

// A firmware block of imageSize bytes of noise at 0x08000000.
Bytes FirmwareBlock(size_t imageSize);

}  // namespace yardstick
