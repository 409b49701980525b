// Bytes that do not compress, as firmware images nearly do not: fixtures of
// BIRD files stay within the updater's 8:1 inflate limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

// `size` bytes, the same for the same seed.
inline std::vector<uint8_t> Noise(size_t size, uint32_t seed = 1) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 generator(seed);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(generator() >> 24);
  return bytes;
}
