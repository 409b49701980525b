#include "recovery/IspReplies.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

#include "recovery/NXPSerialClass.h"

namespace isp {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The number text of a terminated line, trimmed of blanks: [begin, end).
bool NumberField(const char* line, size_t length, size_t& begin, size_t& end) {
  if (!IsTerminated(line, length)) return false;
  begin = 0;
  end = length - 2;
  while (begin < end && IsBlank(line[begin])) ++begin;
  while (end > begin && IsBlank(line[end - 1])) --end;
  return begin < end;
}

// Parses exactly [begin, end) with strtoll/strtoull rules on a copy that is
// terminated, so that a line without a NUL of its own is never overread.
template <typename T, typename Parse>
bool ParseWhole(const char* line, size_t begin, size_t end, T& value, Parse parse) {
  const std::string field(line + begin, end - begin);
  char* stop = nullptr;
  errno = 0;
  const T parsed = parse(field.c_str(), &stop, 0);
  if (errno == ERANGE || stop != field.c_str() + field.size()) return false;
  value = parsed;
  return true;
}

}  // namespace

bool IsTerminated(const char* line, size_t length) {
  return line && length >= 2 && line[length - 2] == '\r' && line[length - 1] == '\n';
}

bool ParseReturnCode(const char* line, size_t length, bool echo, uint32_t& code) {
  if (!IsTerminated(line, length)) return false;
  const size_t end = length - 2;
  size_t begin = 0;
  if (echo) {
    begin = end;
    while (begin > 0 && IsDigit(line[begin - 1])) --begin;
  }
  size_t stop = begin;
  while (stop < end && IsDigit(line[stop])) ++stop;
  if (stop == begin || stop != end) return false;
  // Return codes are small; anything longer than a few digits is not one.
  if (stop - begin > 4) return false;
  uint32_t parsed = 0;
  for (size_t i = begin; i < stop; ++i) parsed = parsed * 10 + static_cast<uint32_t>(line[i] - '0');
  code = parsed;
  return true;
}

bool ParseUnsignedLine(const char* line, size_t length, uint32_t& value) {
  size_t begin = 0, end = 0;
  // strtoull would take "-1" as the largest value.
  if (!NumberField(line, length, begin, end) || !IsDigit(line[begin])) return false;
  unsigned long long parsed = 0;
  if (!ParseWhole(line, begin, end, parsed, std::strtoull) || parsed > UINT32_MAX) return false;
  value = static_cast<uint32_t>(parsed);
  return true;
}

bool ParseSignedLine(const char* line, size_t length, int64_t& value) {
  size_t begin = 0, end = 0;
  if (!NumberField(line, length, begin, end)) return false;
  const size_t digit = (line[begin] == '-' || line[begin] == '+') ? begin + 1 : begin;
  if (digit >= end || !IsDigit(line[digit])) return false;
  long long parsed = 0;
  if (!ParseWhole(line, begin, end, parsed, std::strtoll)) return false;
  value = parsed;
  return true;
}

}  // namespace isp

const char* const NXPSerialClass::ERROR_TEXT[NXPSerialClass::MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

const char* NXPSerialClass::GetErrorText(const char* line) {
  const char* unknown = ERROR_TEXT[MAX_ERROR];
  if (!line) return unknown;
  char* stop = nullptr;
  errno = 0;
  const long code = std::strtol(line, &stop, 0);
  // A line without a number names no code at all, not CMD_SUCCESS.
  if (stop == line || errno == ERANGE || code < 0 || code >= MAX_ERROR) return unknown;
  return ERROR_TEXT[code];
}
