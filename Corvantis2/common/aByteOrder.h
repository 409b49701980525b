// Multi-byte fields in byte buffers. Packets and BIRD files carry their
// numbers big-endian; discovery replies and the serial-number fields inside
// firmware images are little-endian. Every reader and writer of such a field
// goes through these, so the byte order is written down once.
//
// The caller has checked that the bytes are there: these read and write
// exactly 2, 4 or 8 bytes at the pointer.
#pragma once

#include <cstdint>

constexpr uint16_t aByteOrder_GetBig16(const uint8_t* bytes) {
  return static_cast<uint16_t>(uint16_t{bytes[0]} << 8 | bytes[1]);
}

constexpr uint32_t aByteOrder_GetBig32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

constexpr uint64_t aByteOrder_GetBig64(const uint8_t* bytes) {
  return uint64_t{aByteOrder_GetBig32(bytes)} << 32 | aByteOrder_GetBig32(bytes + 4);
}

constexpr uint16_t aByteOrder_GetLittle16(const uint8_t* bytes) {
  return static_cast<uint16_t>(bytes[0] | uint16_t{bytes[1]} << 8);
}

constexpr uint32_t aByteOrder_GetLittle32(const uint8_t* bytes) {
  return bytes[0] | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

constexpr void aByteOrder_PutBig16(uint8_t* bytes, uint16_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 8);
  bytes[1] = static_cast<uint8_t>(value);
}

constexpr void aByteOrder_PutBig32(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value >> 24);
  bytes[1] = static_cast<uint8_t>(value >> 16);
  bytes[2] = static_cast<uint8_t>(value >> 8);
  bytes[3] = static_cast<uint8_t>(value);
}

constexpr void aByteOrder_PutLittle32(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
  bytes[2] = static_cast<uint8_t>(value >> 16);
  bytes[3] = static_cast<uint8_t>(value >> 24);
}
