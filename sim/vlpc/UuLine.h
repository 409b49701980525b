// One uuencoded line of the ISP data phase: a length character (32 + n, with
// the grave accent standing for 0), then groups of four characters carrying
// three bytes each, six bits per character (32 + v, grave accent for 0).
// At most 45 bytes (61 characters) per line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vlpc {

inline constexpr size_t kUuLineBytes = 45;

// Encodes up to 45 bytes as one line, without line end.
std::string UuEncodeLine(std::span<const uint8_t> bytes);

// Decodes one line (without line end). nullopt when the line is malformed:
// a length above 45, too few characters for it, or a character outside the
// uuencoding alphabet.
std::optional<std::vector<uint8_t>> UuDecodeLine(std::string_view line);

}  // namespace vlpc
