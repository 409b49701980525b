// The Link's UEI exchange (requests, reply matching), plain command packets
// and the address query. Byte layouts: Uei.h and aProtocol.h.
#include <cstring>

#include "Corvantis2/api/LinkImpl.h"
#include "Corvantis2/common/aByteOrder.h"
#include "Corvantis2/common/aProtocol.h"

namespace Vorantix::Corvantis {

namespace {

// The first data byte is the command, so a plain packet carries one payload byte fewer.
constexpr uint8_t kMaxPlainLength = aPACKET_MAX_DATA - 1;  // after the command byte
// Compared with the requested reply's value length in receiveUEI to choose
// kLINK_LONG_REPLY_WAIT_MS.
constexpr size_t kLongSequence = 1000;  // byte sequences above this wait longer for their reply
// A byte sequence goes to the engine link in runs of as many packets as one
// pooled write carries, held on the stack: memory stays bounded however
// long the sequence, and an idle link writes each run at once.
constexpr size_t kRunPackets = aLINK_POOL_BYTES / aPACKET_MAX_WIRE;

// The packets live in the array and putRun takes pointers to them; count is reset before each run.
struct PacketRun {
  aPacket packets[kRunPackets];
  const aPacket* pointers[kRunPackets];
  size_t count = 0;
};

// A prefix for sCommandFilter: a packet matches when its data begins with these bytes.
struct CommandMatch {
  const uint8_t* bytes;
  uint8_t length;
};

}  // namespace

// A scalar value is encoded into one payload and put. A byte sequence is split by
// aUEI_EncodeBytesPacket into numbered packets, which are sent in runs.
aErr Link::sendUEI(const uei& request) {
  if (const aErr ready = impl_->exchangeReady(request.module); ready != aErrNone) return ready;
  UeiPayload payload;
  if (request.type != typeBytes) {
    if (aUEI_EncodeScalar(request, &payload) != aErrNone) return aErrParam;
    return impl_->put(request.module, payload.length, payload.bytes);
  }
  // A zero-length byte value needs no data pointer.
  if (request.value.length > 0 && !request.value.data) return aErrParam;
  PacketRun run;
  bool more = true;
  // more keeps the last encoder result, and the outer loop ends only after an encode call reports
  // no further packet. When a run fills, the encoder is not called, so more stays true and another
  // run begins.
  for (size_t n = 0; more; run.count = 0) {
    while (run.count < kRunPackets && (more = aUEI_EncodeBytesPacket(request, n, &payload))) {
      aPacket* packet = &run.packets[run.count];
      aPacket_InitWithData(packet, request.module, payload.length, payload.bytes);
      run.pointers[run.count++] = packet;
      ++n;
    }
    // On failure the packets of earlier runs have already been written.
    if (const aErr result = impl_->putRun(run.pointers, run.count); result != aErrNone) return result;
  }
  return aErrNone;
}

// Scalar values only; there is no byte-sequence path here.
aErr Link::sendUEI(const uei& request, uint8_t subindex) {
  if (const aErr ready = impl_->exchangeReady(request.module); ready != aErrNone) return ready;
  UeiPayload payload;
  if (aUEI_EncodeScalarWithSubindex(request, subindex, &payload) != aErrNone) return aErrParam;
  return impl_->put(request.module, payload.length, payload.bytes);
}

// Matches module, command and option exactly and the index under kUEI_INDEX_MASK. On a match it
// writes the reply into the uei given as ref.
bool Link::sUEIFilter(const aPacket* packet, void* ref) {
  auto* u = static_cast<uei*>(ref);
  if (packet->address != u->module || packet->dataSize < kUEI_HEADER) return false;
  const uint8_t* d = packet->data;
  if (d[0] != u->command || d[1] != u->option || (d[2] & kUEI_INDEX_MASK) != u->index) return false;
  const uint8_t* value = d + kUEI_HEADER;
  if (d[2] & kUEI_ERROR) {
    // The raw index byte is kept so that the caller can test kUEI_ERROR.
    u->index = d[2];
    u->value.byteValue = packet->dataSize > kUEI_HEADER ? value[0] : 0;
    return true;
  }
  // The type follows the payload length. A length of 3 or above 4 still matches but leaves type
  // and value as they were.
  switch (packet->dataSize - kUEI_HEADER) {
    case 0: u->type = typeVoid; break;
    case 1:
      u->type = typeByte;
      u->value.byteValue = value[0];
      break;
    case 2:
      u->type = typeShort;
      u->value.shortValue = aByteOrder_GetBig16(value);
      break;
    case 4:
      u->type = typeInt;
      u->value.intValue = aByteOrder_GetBig32(value);
      break;
    default: break;
  }
  return true;
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply) {
  return receiveUEI(module, command, option, index, reply, sUEIFilter);
}

// Matching uses only the fields already set in *reply, so the caller must fill in module, command,
// option and index there.
aErr Link::receiveUEI(uint8_t module, uint8_t, uint8_t, uint8_t, uei* reply, LinkFilter filter) {
  if (const aErr ready = impl_->exchangeReady(module); ready != aErrNone) return ready;
  if (!reply || !filter) return aErrParam;
  const bool longSequence = reply->type == typeBytes && reply->value.length > kLongSequence;
  const uint32_t wait = longSequence ? kLINK_LONG_REPLY_WAIT_MS : kLINK_REPLY_WAIT_MS;
  // A false return from await, meaning no match within the wait, becomes aErrTimeout.
  return impl_->await(filter, reply, wait) ? aErrNone : aErrTimeout;
}

aErr Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
  if (const aErr ready = impl_->exchangeReady(module); ready != aErrNone) return ready;
  uei match{};
  match.module = module;
  match.command = command;
  match.option = option;
  match.index = index;
  // Matching packets are discarded; what sUEIFilter writes into match is not used.
  aLink_DrainPackets(impl_->linkId, sUEIFilter, &match);
  return aErrNone;
}

// Plain packets ----------------------------------------------------------

aErr Link::sendPacket(uint8_t module, uint8_t command, uint8_t length, const uint8_t* data) {
  if (const aErr ready = impl_->exchangeReady(module); ready != aErrNone) return ready;
  if (length > kMaxPlainLength || (length > 0 && !data)) return aErrParam;
  uint8_t bytes[aPACKET_MAX_DATA];
  bytes[0] = command;
  if (length) std::memcpy(bytes + 1, data, length);
  // Callers rely on the reply wait that follows, not on the put.
  (void)impl_->put(module, static_cast<uint8_t>(length + 1), bytes);
  return aErrNone;
}

// A zero-length prefix matches any packet.
bool Link::sCommandFilter(const aPacket* packet, void* ref) {
  const auto* m = static_cast<const CommandMatch*>(ref);
  return packet->dataSize >= m->length && std::memcmp(packet->data, m->bytes, m->length) == 0;
}

aErr Link::receivePacket(uint8_t module, const uint8_t* filterBytes, uint8_t* length, uint8_t* out) {
  if (const aErr ready = impl_->exchangeReady(module); ready != aErrNone) return ready;
  // *length is the prefix length on input and becomes the received packet's dataSize on output.
  if (!length || !out || *length > aPACKET_MAX_DATA || (*length > 0 && !filterBytes)) return aErrParam;
  // filterBytes and out may be one buffer.
  uint8_t wanted[aPACKET_MAX_DATA];
  if (*length) std::memcpy(wanted, filterBytes, *length);
  CommandMatch match{wanted, *length};
  PacketHolder got;
  if (!impl_->await(sCommandFilter, &match, kLINK_REPLY_WAIT_MS, &got.packet)) return aErrTimeout;
  *length = got.packet->dataSize;
  std::memcpy(out, got.packet->data, got.packet->dataSize);
  return aErrNone;
}

// Address query ----------------------------------------------------------

bool Link::MatchMagic(const aPacket* packet, void*) { return packet->dataSize == 0; }

// The query is put with cmdADDRESSQUERY in the address position and no data. The first reply with
// no data gives the address, and any failure returns aErrNotReady with the address left at 0.
aErr Link::getModuleAddress(uint8_t* address) {
  if (!address) return aErrParam;
  *address = 0;
  if (!isConnected()) return aErrNotReady;
  if (impl_->put(cmdADDRESSQUERY, 0, nullptr) != aErrNone) return aErrNotReady;
  PacketHolder got;
  if (!impl_->await(MatchMagic, nullptr, kLINK_REPLY_WAIT_MS, &got.packet)) return aErrNotReady;
  *address = got.packet->address;
  return aErrNone;
}

}  // namespace Vorantix::Corvantis
