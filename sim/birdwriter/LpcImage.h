// Firmware images an LPC17xx could run, for recovery fixtures.
//
// A Cortex-M image starts with its vector table, little-endian words:
//
//   0x00  initial stack pointer      top of the local RAM, 0x10008000
//   0x04  reset handler              address + 0x101 (Thumb bit set)
//   0x08  NMI .. usage fault (5)     address + 0x105, 0x109, ... (Thumb)
//   0x1C  vector checksum            0, as a linker leaves it; or the word
//                                    that makes the eight sum to 0, as a
//                                    programming tool leaves it
//   0x20  ...                        pseudo-random code bytes (incompressible,
//                                    as firmware nearly is)
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/birdwriter/BirdWriter.h"

namespace birdwriter {

inline constexpr uint32_t kLpcStackTop = 0x10008000;
inline constexpr size_t kLpcVectorTableSize = 32;

// An image of `size` bytes (at least kLpcVectorTableSize) to be loaded at
// `address`; `seed` picks the code bytes. Throws std::invalid_argument for a
// short size.
Bytes LpcFirmwareImage(uint32_t address, size_t size, uint32_t seed, bool withChecksum = false);

// The checksum word of a vector table: minus the sum of its first seven words.
uint32_t LpcVectorChecksum(const uint8_t* table);

}  // namespace birdwriter
