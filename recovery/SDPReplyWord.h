// The response word of an SDP reply, shared by the transports: each checks
// the reply's length before it reads.
#pragma once

#include <cstdint>

// The little-endian 32-bit value at bytes[0..3].
inline uint32_t SDPReplyWord(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}
