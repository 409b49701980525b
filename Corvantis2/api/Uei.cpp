/*
 * Builds the data bytes of one UEI packet: a three-byte header of command, option and index, then
 * an optional subindex byte, then either the record's scalar value big-endian or one numbered
 * chunk of a byte sequence closed by its sequence byte.
 */
#include "Corvantis2/api/Uei.h"

#include <algorithm>
#include <cstring>

#include "Corvantis2/common/aByteOrder.h"

namespace Vorantix::Corvantis {

namespace {

// Appends the scalar value of the record's type; false for a type without one.
bool sPutValue(const uei& request, UeiPayload* out) {
  // Points past whatever the header and subindex already fill, so the value is appended after
  // them.
  uint8_t* at = out->bytes + out->length;
  switch (request.type) {
    // A void record adds nothing, leaving the payload as just its header.
    case typeVoid: return true;
    case typeByte:
      at[0] = request.value.byteValue;
      out->length += 1;
      return true;
    case typeShort:
      aByteOrder_PutBig16(at, request.value.shortValue);
      out->length += 2;
      return true;
    case typeInt:
      aByteOrder_PutBig32(at, request.value.intValue);
      out->length += 4;
      return true;
    case typeBytes: break;
  }
  return false;
}

void sPutHeader(const uei& request, UeiPayload* out) {
  out->bytes[0] = request.command;
  out->bytes[1] = request.option;
  out->bytes[2] = request.index;
  out->length = kUEI_HEADER;
}

}  // namespace

aErr aUEI_EncodeScalar(const uei& request, UeiPayload* out) {
  if (!out) return aErrParam;
  sPutHeader(request, out);
  return sPutValue(request, out) ? aErrNone : aErrParam;
}

aErr aUEI_EncodeScalarWithSubindex(const uei& request, uint8_t subindex, UeiPayload* out) {
  if (!out) return aErrParam;
  sPutHeader(request, out);
  out->bytes[out->length++] = subindex;
  return sPutValue(request, out) ? aErrNone : aErrParam;
}

bool aUEI_EncodeBytesPacket(const uei& request, size_t n, UeiPayload* out) {
  const size_t total = request.value.length;
  const size_t start = n * kUEI_BYTES_PER_PACKET;
  // Packet 0 is always produced, even for an empty sequence; any later n that starts at or past
  // the end returns false.
  if (n > 0 && start >= total) return false;
  // With 24 bytes per packet, 50 bytes give chunks of 24, 24 and 2; only the last packet clears
  // the more bit, and n = 3 starts at 72 and returns false.
  const size_t chunk = std::min(kUEI_BYTES_PER_PACKET, total - start);
  sPutHeader(request, out);
  if (chunk) std::memcpy(out->bytes + kUEI_HEADER, request.value.data + start, chunk);
  out->length = static_cast<uint8_t>(kUEI_HEADER + chunk);
  const bool more = start + chunk < total;
  out->bytes[out->length++] = static_cast<uint8_t>((more ? kUEI_MORE : 0) | (n & kUEI_SEQUENCE_MASK));
  return true;
}

}  // namespace Vorantix::Corvantis
