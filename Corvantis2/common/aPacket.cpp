/*
 * Builds device packets, assembles them from wire bytes and reads them back, and classifies the
 * UEI payloads they carry. A packet comes from aPacket_Create, aPacket_CreateWithData,
 * aPacket_Copy or caller storage through aPacket_InitWithData. A received packet is fed to
 * aPacket_AddByte one wire byte at a time until aPacket_IsComplete holds, then read through
 * aPacket_GetBytes or the command, option and index accessors. The check word marks a live record:
 * it is set on creation and zeroed by aPacket_Destroy.
 */
#include "Corvantis2/common/aPacket.h"

#include <cstring>
#include <new>

#include "Corvantis2/common/aByteOrder.h"
#include "Corvantis2/common/aProtocol.h"

namespace {

// The check word is left alone, so aPacket_Reset keeps the packet valid.
void sClear(aPacket* packet) {
  packet->byteCount = 0;
  packet->address = 0;
  packet->dataSize = 0;
  std::memset(packet->data, 0, sizeof packet->data);
}

// A null out is aErrParam before the packet is looked at; a position at or past dataSize is
// aErrPacket, so aPacket_GetIndex needs at least 3 data bytes.
aErr sDataByte(const aPacket* packet, uint8_t position, uint8_t mask, uint8_t* out) {
  if (!out) return aErrParam;
  if (!aPacket_IsValid(packet) || packet->dataSize <= position) return aErrPacket;
  *out = packet->data[position] & mask;
  return aErrNone;
}

}  // namespace

bool aPacket_IsValid(const aPacket* packet) { return packet && packet->check == aPACKET_CHECK; }

aPacket* aPacket_Create() {
  auto* packet = new (std::nothrow) aPacket;
  if (!packet) return nullptr;
  sClear(packet);
  packet->check = aPACKET_CHECK;
  return packet;
}

aErr aPacket_InitWithData(aPacket* storage, uint8_t address, uint8_t length, const uint8_t* bytes) {
  if (!storage || !bytes || length > aPACKET_MAX_DATA) return aErrParam;
  storage->check = aPACKET_CHECK;
  storage->address = address;
  storage->dataSize = length;
  // byteCount is set as if the whole packet had arrived, so aPacket_IsComplete holds: length 3
  // gives 5.
  storage->byteCount = static_cast<uint8_t>(length + 2);
  std::memcpy(storage->data, bytes, length);
  return aErrNone;
}

aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* bytes) {
  if (!bytes || length > aPACKET_MAX_DATA) return nullptr;
  aPacket* packet = aPacket_Create();
  if (!packet) return nullptr;
  // The result is not checked because the bounds tested above are the ones aPacket_InitWithData
  // refuses.
  aPacket_InitWithData(packet, address, length, bytes);
  return packet;
}

aPacket* aPacket_Copy(const aPacket* packet) {
  if (!aPacket_IsValid(packet)) return nullptr;
  aPacket* copy = aPacket_Create();
  if (!copy) return nullptr;
  *copy = *packet;
  return copy;
}

aErr aPacket_Reset(aPacket* packet) {
  if (!aPacket_IsValid(packet)) return aErrParam;
  sClear(packet);
  return aErrNone;
}

aErr aPacket_AddByte(aPacket* packet, uint8_t byte) {
  if (!aPacket_IsValid(packet)) return aErrParam;
  // The count rises before any test, so a rejected byte still counts, and the 31st byte is
  // aErrOverrun.
  packet->byteCount++;
  if (packet->byteCount > aPACKET_MAX_WIRE) return aErrOverrun;
  // Address 0 means no byte seen yet, so a zero first byte cannot be taken as an address.
  if (packet->address == 0) {
    if (byte == 0) return aErrPacket;
    packet->address = byte;
    return aErrNone;
  }
  // A length byte of 0 completes the packet at once (byteCount 2 equals 0 + 2), which is why
  // completion is tested after every byte.
  if (packet->dataSize == 0) {
    packet->dataSize = byte;
    return byte > aPACKET_MAX_DATA ? aErrPacket : aErrNone;
  }
  // dataSize may hold a rejected length above 28: the bound below keeps the
  // store inside data[] either way.
  if (packet->byteCount > packet->dataSize + 2 || packet->byteCount - 3 >= aPACKET_MAX_DATA)
    return aErrPacket;
  // For address, length 3 and data at counts 3, 4 and 5, the bytes land in data[0] to data[2]; a
  // byte at count 6 exceeds 3 + 2 and is rejected.
  packet->data[packet->byteCount - 3] = byte;
  return aErrNone;
}

bool aPacket_IsComplete(const aPacket* packet) {
  // A length above 28, kept in dataSize after rejection, never counts as complete.
  return aPacket_IsValid(packet) && packet->dataSize <= aPACKET_MAX_DATA &&
         packet->byteCount == packet->dataSize + 2;
}

aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, size_t size, size_t* written) {
  if (!aPacket_IsValid(packet) || !buffer) return aErrParam;
  if (packet->dataSize > aPACKET_MAX_DATA) return aErrPacket;
  // The address and length bytes come first: 4 data bytes need a 6-byte buffer.
  const size_t length = packet->dataSize + 2u;
  if (size < length) return aErrOverrun;
  buffer[0] = packet->address;
  buffer[1] = packet->dataSize;
  std::memcpy(buffer + 2, packet->data, packet->dataSize);
  if (written) *written = length;
  return aErrNone;
}

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* command) { return sDataByte(packet, 0, 0xFF, command); }

aErr aPacket_GetOption(const aPacket* packet, uint8_t* option) {
  return sDataByte(packet, 1, kUEI_OPTION_MASK, option);
}

aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index) {
  return sDataByte(packet, 2, kUEI_INDEX_MASK, index);
}

aErr aPacket_Destroy(aPacket** packet) {
  if (!packet || !*packet) return aErrParam;
  (*packet)->check = 0;
  delete *packet;
  *packet = nullptr;
  return aErrNone;
}

void aUEI_StoreShort(uint8_t* buffer, uint16_t value) { aByteOrder_PutBig16(buffer, value); }

void aUEI_StoreInt(uint8_t* buffer, uint32_t value) { aByteOrder_PutBig32(buffer, value); }

uint16_t aUEI_RetrieveShort(const uint8_t* buffer) { return aByteOrder_GetBig16(buffer); }

uint32_t aUEI_RetrieveInt(const uint8_t* buffer) { return aByteOrder_GetBig32(buffer); }

void aUEI_ModifyIntBuffer(uint32_t* words, size_t count) {
  if (!words) return;
  for (size_t i = 0; i < count; ++i) {
    uint8_t bytes[4];
    // The word's bytes are read in their memory order, so a word filled straight from a big-endian
    // stream becomes its host value.
    std::memcpy(bytes, &words[i], 4);
    words[i] = aByteOrder_GetBig32(bytes);
  }
}

namespace {

// The sequence byte is the last data byte; an empty packet has none.
uint8_t sSequenceByte(const aPacket* packet) {
  if (!aPacket_IsValid(packet) || packet->dataSize == 0 || packet->dataSize > aPACKET_MAX_DATA) return 0;
  return packet->data[packet->dataSize - 1];
}

}  // namespace

uint8_t aUEI_getBytesSequence(const aPacket* packet) { return sSequenceByte(packet) & kUEI_SEQUENCE_MASK; }

uint8_t aUEI_getBytesContinue(const aPacket* packet) { return (sSequenceByte(packet) & kUEI_MORE) ? 1 : 0; }

bool aUEI_getBytesFullPacket(const aPacket* packet) {
  return packet && (packet->dataSize == 27 || packet->dataSize == 28);
}

bool aUEI_isNotUEIPayload(const aPacket* packet) {
  if (!packet) return false;
  // Only the first data byte, the command, is compared against the list.
  for (uint8_t command : kNON_UEI_COMMANDS)
    if (packet->data[0] == command) return true;
  return false;
}

bool aUEI_isUEIPayload(const aPacket* packet) { return !aUEI_isNotUEIPayload(packet); }

bool aUEI_isStreamPacket(const aPacket* packet) {
  // A stream packet has more than 4 data bytes, a UEI command, neither the get nor the set bit in
  // the option byte, and the stream bit in the index byte.
  return packet && packet->dataSize > 4 && aUEI_isUEIPayload(packet) &&
         (packet->data[1] & (kUEI_GET | kUEI_SET)) == 0 && (packet->data[2] & kUEI_STREAM) != 0;
}
