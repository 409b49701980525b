// The boot loader's data lines: classic uuencoding with a grave accent for
// zero. A line is one count character, then every three bytes (the last
// group padded with zeros) as four characters of six bits each, most
// significant first. Checksums are plain byte sums.
#include <algorithm>
#include <cstring>

#include "app/Log.h"
#include "recovery/NXPSerialClass.h"

namespace {

// Characters a uuencoded line is made of: space (or grave accent) to grave accent.
bool IsUuChar(char c) { return c >= 0x20 && c <= 0x60; }
uint32_t UuValue(char c) { return static_cast<uint32_t>(c - 0x20) & 0x3F; }
size_t EncodedLength(size_t count) { return 1 + (count + 2) / 3 * 4; }

}  // namespace

uint32_t NXPSerialClass::sum(const uint8_t* bytes, size_t count) {
  uint32_t total = 0;
  if (!bytes) return 0;
  for (size_t i = 0; i < count; ++i) total += bytes[i];
  return total;
}

char NXPSerialClass::uuchar(uint32_t value) {
  const uint32_t six = value & 0x3F;
  return six == 0 ? '`' : static_cast<char>(0x20 + six);
}

size_t NXPSerialClass::uuencode(const uint8_t* bytes, size_t count, char* text, size_t textSize) {
  if (!text || textSize == 0) return 0;
  text[0] = '\0';
  if (!bytes || textSize < EncodedLength(1) + 1) return 0;
  // As many whole groups as fit the caller's text, and never more than a line.
  const size_t groupsThatFit = (textSize - 2) / 4;
  const size_t n = std::min({count, static_cast<size_t>(MAX_BYTES_PER_LINE), groupsThatFit * 3});
  size_t out = 0;
  text[out++] = uuchar(static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; i += 3) {
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) group = (group << 8) | (i + k < n ? bytes[i + k] : 0u);
    text[out++] = uuchar(group >> 18);
    text[out++] = uuchar(group >> 12);
    text[out++] = uuchar(group >> 6);
    text[out++] = uuchar(group);
  }
  text[out] = '\0';
  return n;
}

size_t NXPSerialClass::uudecode(const char* text, uint8_t* buffer, size_t bufferSize) {
  if (!text || !buffer || text[0] == '\0' || !IsUuChar(text[0])) return 0;
  const size_t count = UuValue(text[0]);
  if (count == 0 || count > MAX_BYTES_PER_LINE || count > bufferSize) return 0;
  // Check the whole line before storing anything: a refused line leaves the
  // buffer as it was.
  const size_t needed = EncodedLength(count);
  for (size_t i = 1; i < needed; ++i) {
    if (text[i] == '\0') {
      Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
      return 0;
    }
    if (!IsUuChar(text[i])) return 0;
  }
  // Only the line end may follow the characters the count calls for.
  const char* rest = text + needed;
  if (std::strcmp(rest, "") != 0 && std::strcmp(rest, "\r\n") != 0 && std::strcmp(rest, "\n") != 0 &&
      std::strcmp(rest, "\r") != 0)
    return 0;
  size_t stored = 0;
  for (size_t i = 1; stored < count; i += 4) {
    const uint32_t group = UuValue(text[i]) << 18 | UuValue(text[i + 1]) << 12 | UuValue(text[i + 2]) << 6 |
                           UuValue(text[i + 3]);
    for (int shift = 16; shift >= 0 && stored < count; shift -= 8)
      buffer[stored++] = static_cast<uint8_t>(group >> shift);
  }
  return count;
}
