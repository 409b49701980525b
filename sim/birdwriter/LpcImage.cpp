/*
 * Generates LPC17xx-style test images: pseudo-random code bytes behind a vector table whose
 * handler addresses follow the load address.
 */
#include "sim/birdwriter/LpcImage.h"

#include <stdexcept>

namespace birdwriter {

namespace {

constexpr size_t kChecksumAt = 0x1C;
constexpr uint32_t kFirstHandler = 0x101;
constexpr int kHandlers = 6;  // reset, NMI, hard fault, memory, bus, usage

uint32_t Little32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

void PutLittle32(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

// Returns minus the sum, mod 2^32, so all eight words of the table add up to zero.
uint32_t LpcVectorChecksum(const uint8_t* table) {
  uint32_t sum = 0;
  for (size_t at = 0; at < kChecksumAt; at += 4) sum += Little32(table + at);
  return 0u - sum;
}

Bytes LpcFirmwareImage(uint32_t address, size_t size, uint32_t seed, bool withChecksum) {
  if (size < kLpcVectorTableSize) throw std::invalid_argument("an LPC image holds at least its vector table");
  Bytes image(size);
  // Xorshift never reaches zero from a nonzero state, and seed | 1 guarantees a nonzero start.
  uint32_t state = seed | 1;
  for (size_t i = kLpcVectorTableSize; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    image[i] = static_cast<uint8_t>(state >> 24);
  }
  PutLittle32(image, 0, kLpcStackTop);
  for (int k = 0; k < kHandlers; ++k) PutLittle32(image, 4 + 4 * k, address + kFirstHandler + 4 * k);
  // Written last because the checksum covers the stack and handler words stored just before.
  PutLittle32(image, kChecksumAt, withChecksum ? LpcVectorChecksum(image.data()) : 0);
  return image;
}

}  // namespace birdwriter
