// Lines come from a boot loader, which may be anything on the other end of a
// serial port: every reader must refuse what it cannot read and never read
// or write past the bytes it was given.
// Input: byte 0 picks the reader, byte 1 sizes the decode buffer, the rest
// is the line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "recovery/IspReplies.h"
#include "recovery/NXPSerialClass.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t pick = data[0];
  const size_t bufferSize = data[1] % 64;
  // Exactly the line received, in a buffer of its own size...
  const size_t length = size - 2;
  std::vector<char> exact(data + 2, data + size);
  const char* line = exact.empty() ? "" : exact.data();
  // ...and as the client holds it, terminated.
  std::vector<char> text(exact);
  text.push_back('\0');

  switch (pick % 4) {
    case 0: {
      std::vector<uint8_t> buffer(bufferSize + 1, 0xA5);
      const size_t count = NXPSerialClass::uudecode(text.data(), buffer.data(), bufferSize);
      Check(count <= bufferSize && count <= NXPSerialClass::MAX_BYTES_PER_LINE);
      Check(buffer[bufferSize] == 0xA5);
      if (count > 0) {
        // What decodes must encode back to the same line.
        char again[64];
        Check(NXPSerialClass::uuencode(buffer.data(), count, again, sizeof again) == count);
        std::vector<uint8_t> twice(count);
        Check(NXPSerialClass::uudecode(again, twice.data(), count) == count);
        Check(std::memcmp(twice.data(), buffer.data(), count) == 0);
      }
      break;
    }
    case 1: {
      uint32_t code = 0;
      const bool echo = pick & 0x10;
      if (isp::ParseReturnCode(line, length, echo, code)) Check(isp::IsTerminated(line, length));
      Check(isp::ReturnCodeIsSuccess(line, length, echo) ==
            (isp::ParseReturnCode(line, length, echo, code) && code == 0));
      break;
    }
    case 2: {
      uint32_t word = 0;
      int64_t number = 0;
      if (isp::ParseUnsignedLine(line, length, word))
        Check(isp::ParseSignedLine(line, length, number) && number == word);
      break;
    }
    default: {
      const char* name = NXPSerialClass::GetErrorText(text.data());
      Check(name != nullptr && std::strlen(name) > 0);
      break;
    }
  }
  return 0;
}
