// Readers of the text lines an LPC ISP boot loader sends back: return-code
// lines and number lines. Each takes the line exactly as received (carriage
// return and line feed included) with its length, refuses anything that is
// not a complete line of the expected form, and never reads past length.
#pragma once

#include <cstddef>
#include <cstdint>

namespace isp {

// True for a line ending in "\r\n".
bool IsTerminated(const char* line, size_t length);

// The return code of a command's reply line. With the boot loader's echo on,
// the code is the decimal number that ends the line (whatever remained of the
// echo comes before it); with echo off, the line is the number alone. False
// when the line holds no such number.
bool ParseReturnCode(const char* line, size_t length, bool echo, uint32_t& code);

// A command succeeded only when its reply line carries the return code 0.
inline bool ReturnCodeIsSuccess(const char* line, size_t length, bool echo) {
  uint32_t code = 0;
  return ParseReturnCode(line, length, echo, code) && code == 0;
}

// One number per line, with automatic base (decimal, 0x hexadecimal, 0
// octal), optional blanks around it. False when the line holds anything else
// or the number does not fit.
bool ParseUnsignedLine(const char* line, size_t length, uint32_t& value);
bool ParseSignedLine(const char* line, size_t length, int64_t& value);

}  // namespace isp
