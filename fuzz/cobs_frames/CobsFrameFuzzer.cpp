// COBS frames from arbitrary line bytes: the COBS stream must hand out only
// whole, well-formed packets, the same ones whether read a byte per get or
// in bulk reads of any size, and the codec must round-trip any input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Corvantis2/common/aCOBS.h"
#include "Corvantis2/common/aPacket.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

struct Input {
  const uint8_t* data;
  size_t size;
  size_t next;
};

aErr Get(uint8_t* byte, void* ref) {
  auto* in = static_cast<Input*>(ref);
  if (in->next >= in->size) return aErrNotReady;
  *byte = in->data[in->next++];
  return aErrNone;
}

// The same bytes as bulk reads, in chunks whose sizes come from the input.
aErr Read(uint8_t* buffer, size_t capacity, size_t* count, uint32_t, void* ref) {
  auto* in = static_cast<Input*>(ref);
  *count = 0;
  if (in->next >= in->size) return aErrNotReady;
  const size_t chunk = 1 + in->data[in->next] % 64;
  while (*count < capacity && *count < chunk && in->next < in->size) buffer[(*count)++] = in->data[in->next++];
  return aErrNone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Codec: decode is bounded by its input; encode then decode gives the input back.
  std::vector<uint8_t> decoded(size + 1);
  Check(cobs_decode(data, size, decoded.data()) <= size);
  std::vector<uint8_t> encoded(size + size / 254 + 2);
  const size_t n = cobs_encode(data, size, encoded.data());
  Check(n <= encoded.size() && std::memchr(encoded.data(), 0, n) == nullptr);
  std::vector<uint8_t> back(n + 1);
  const size_t m = cobs_decode(encoded.data(), n, back.data());
  Check(m == size && std::memcmp(back.data(), data, size) == 0);

  // Stream: every run of bytes it hands out is one packet: address, length, data.
  Input in{data, size, 0};
  aStream* stream = nullptr;
  if (aStream_CreateCobsEncoding(Get, nullptr, nullptr, nullptr, &in, &stream) != aErrNone) return 0;
  std::vector<uint8_t> packet;
  std::vector<uint8_t> delivered;
  auto flush = [&] {
    if (packet.empty()) return;
    Check(packet.size() >= 2 && packet.size() == size_t{packet[1]} + 2 && packet[1] <= aPACKET_MAX_DATA);
    delivered.insert(delivered.end(), packet.begin(), packet.end());
    packet.clear();
  };
  int idleAtEnd = 0;
  for (size_t guard = 0; guard < 4 * size + 64; ++guard) {
    uint8_t byte;
    const aErr err = stream->getProc(&byte, stream->procRef);
    if (err == aErrNone) {
      packet.push_back(byte);
      continue;
    }
    flush();
    // At the end of the input one more get may still hand out the frame
    // that its last delimiter completed.
    if (err == aErrNotReady && in.next >= in.size && ++idleAtEnd > 1) break;
  }
  aStream_Destroy(&stream);

  // Bulk reads of any size deliver the very same bytes.
  Input bulkIn{data, size, 0};
  if (aStream_CreateCobsEncoding(Get, nullptr, nullptr, nullptr, &bulkIn, &stream) != aErrNone) return 0;
  Check(aStream_SetCobsInnerRead(stream, Read, nullptr) == aErrNone);
  std::vector<uint8_t> bulk;
  const size_t capacity = size > 0 ? 1 + data[0] % 40 : 1;
  for (size_t guard = 0; guard < 4 * size + 64; ++guard) {
    uint8_t buffer[40];
    size_t count = 0;
    const aErr err = aStream_ReadAvailable(stream, buffer, capacity, &count, 0);
    if (err == aErrNone) bulk.insert(bulk.end(), buffer, buffer + count);
    if (err == aErrNotReady && bulkIn.next >= bulkIn.size) break;
  }
  Check(bulk == delivered);
  aStream_Destroy(&stream);
  return 0;
}
