// The host's side of the serial download protocol, written for the tests
// apart from both the ROM and the product's client.
#pragma once

#include <cstdint>
#include <vector>

namespace sdpwire {

constexpr uint16_t kReadRegister = 0x0101;
constexpr uint16_t kWriteFile = 0x0404;
constexpr uint16_t kErrorStatus = 0x0505;
constexpr uint16_t kJump = 0x0B0B;

// The 16 command bytes: type, address, format, count (big-endian), data 0, reserved 0.
inline std::vector<uint8_t> Command(uint16_t type, uint32_t address = 0, uint8_t format = 0,
                                    uint32_t count = 0) {
  std::vector<uint8_t> c(16, 0);
  c[0] = static_cast<uint8_t>(type >> 8);
  c[1] = static_cast<uint8_t>(type);
  for (int i = 0; i < 4; ++i) {
    c[2 + i] = static_cast<uint8_t>(address >> (24 - 8 * i));
    c[7 + i] = static_cast<uint8_t>(count >> (24 - 8 * i));
  }
  c[6] = format;
  return c;
}

inline uint32_t LittleWord(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t{bytes.at(at)} | uint32_t{bytes.at(at + 1)} << 8 | uint32_t{bytes.at(at + 2)} << 16 |
         uint32_t{bytes.at(at + 3)} << 24;
}

inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> bytes(n);
  uint32_t x = seed | 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return bytes;
}

}  // namespace sdpwire
