// The sharing server takes messages from any network client: whatever the
// frames hold, a message is either dropped or turns into packets that are
// whole and exactly what some client sent, and held transfers stay bounded.
//
// Input: a sequence of messages, each
//   byte   client (low 2 bits: one of four clients)
//   byte   frame count after the identity (low 2 bits)
//   per frame: a length byte (0-40 used) and that many bytes
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Corvantis2/common/aServerImpl.h"

namespace {

constexpr size_t kClients = 4;
constexpr size_t kMaxFrame = 40;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool WholePacket(const WireBytes& wire) {
  return wire.size() >= 2 && wire.size() <= aPACKET_MAX_WIRE && wire[1] == wire.size() - 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ServerPools pools;
  // Every packet a client sent in a well-formed message: a job may only
  // hold these.
  std::set<WireBytes> sent;
  size_t at = 0;
  while (at + 2 <= size) {
    const std::string client = "client-" + std::to_string(data[at] % kClients);
    const size_t count = data[at + 1] % 4;
    at += 2;
    // Each frame in a buffer of its own size, so that a read past it is caught.
    std::vector<std::vector<uint8_t>> owned;
    std::vector<ClientFrame> frames;
    for (size_t i = 0; i < count && at < size; ++i) {
      const size_t wanted = data[at++] % (kMaxFrame + 1);
      const size_t length = std::min(wanted, size - at);
      owned.emplace_back(data + at, data + at + length);
      at += length;
    }
    for (const auto& frame : owned) frames.push_back({frame.empty() ? nullptr : frame.data(), frame.size()});
    // The low bit of the count byte's high half stands for --allow-flash.
    const bool allowFlash = (data[at - 1] & 0x10) != 0;
    const ClientRequest request = sServerTakeRequest(pools, client, frames.data(), frames.size(), allowFlash);
    const bool whole = frames.size() == 1 && WholePacket(owned[0]);
    Check(request.wellFormed == whole);
    Check(!request.enablesStreaming || request.wellFormed);
    if (request.wellFormed) sent.insert(owned[0]);
    Check(request.job.empty() || request.wellFormed);
    Check(!request.refused || (request.wellFormed && !allowFlash && request.job.empty()));
    for (const WireBytes& packet : request.job) {
      Check(WholePacket(packet));
      Check(sent.count(packet) == 1);
    }
    Check(pools.size() <= kClients);
  }
  return 0;
}
