/*
 * Converts between bytes and single uuencoded lines. Encoding packs each three bytes big-endian
 * into 24 bits and emits four 6-bit characters; decoding reverses that and trims the last group's
 * padding to the length character's count.
 */
#include "sim/vlpc/UuLine.h"

namespace vlpc {

namespace {
char Encode6(uint32_t v) {
  v &= 0x3F;
  // Zero becomes the grave accent rather than a space; 1 gives '!' (32 + 1).
  return v == 0 ? '`' : static_cast<char>(' ' + v);
}

std::optional<uint32_t> Decode6(char c) {
  if (c < ' ' || c > '`') return std::nullopt;
  // The mask lets both space and grave accent decode to 0, as 96 - 32 = 64.
  return static_cast<uint32_t>(c - ' ') & 0x3F;
}
}  // namespace

std::string UuEncodeLine(std::span<const uint8_t> bytes) {
  if (bytes.size() > kUuLineBytes) bytes = bytes.first(kUuLineBytes);
  std::string line(1, Encode6(static_cast<uint32_t>(bytes.size())));
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t group = 0;
    // A short last group is padded with zero bytes, so 2 bytes still yield four characters.
    for (size_t j = 0; j < 3; ++j) group = group << 8 | (i + j < bytes.size() ? bytes[i + j] : 0);
    for (int shift = 18; shift >= 0; shift -= 6) line += Encode6(group >> shift);
  }
  return line;
}

std::optional<std::vector<uint8_t>> UuDecodeLine(std::string_view line) {
  if (line.empty()) return std::nullopt;
  const auto count = Decode6(line[0]);
  if (!count || *count > kUuLineBytes) return std::nullopt;
  const size_t groups = (*count + 2) / 3;
  if (line.size() < 1 + groups * 4) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(groups * 3);
  for (size_t g = 0; g < groups; ++g) {
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      const auto v = Decode6(line[1 + g * 4 + j]);
      if (!v) return std::nullopt;
      group = group << 6 | *v;
    }
    for (int shift = 16; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(group >> shift));
  }
  bytes.resize(*count);
  return bytes;
}

}  // namespace vlpc
