// The host side of the LPC ISP exchange. Every command is written whole and,
// while the boot loader echoes, its echo is consumed up to the final line
// feed (which the next line read drops). Replies are read a byte at a time
// with 1 ms polls: the boot loader answers at line speed, and the serial
// stream never blocks.
//
// Every wait is bounded: line reads by a budget of empty polls, echoes and
// replies also by the number of bytes they may skip, so a silent or babbling
// port ends the command with an error instead of holding the client.
#include "recovery/NXPSerialClass.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>

#include "Corvantis2/common/aStream.h"
#include "Corvantis2/unix/aStreamSerial.h"
#include "Corvantis2/unix/aTime.h"
#include "app/Log.h"
#include "recovery/IspReplies.h"

namespace {

constexpr uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr int32_t kFallbackRateIndex = 2;  // 9600

// Empty polls a line read may spend (1 ms each); the checksum answer of a
// write waits longer, while the boot loader stores the data. A part answers
// within microseconds, but what reaches us can be later: a USB serial adapter
// holds received bytes up to its latency timer (16 ms on FTDI parts), and on
// a busy host a 1 ms sleep can last far longer. A read ends as soon as its
// line is complete, so the budget only bounds how long a silent part takes
// to be given up: a second, not a tenth, so that a slow path is never read
// as a dead chip.
constexpr uint32_t kLineBudget = 1000;
constexpr uint32_t kChecksumBudget = 2000;
// The return code of an erase comes only once the sectors are erased, about
// 100 ms each on an LPC17xx (95 to 105 ms in its data sheet): a whole-flash
// erase takes 3 s, far beyond the plain line budget.
constexpr uint32_t kEraseBudgetPerSector = 200;
// Bytes an echo or a reply may skip or drop beyond what it expects.
constexpr size_t kSkipAllowance = 64;
// Room for a return-code or number line, and for a data line (61 characters
// and the line end).
constexpr size_t kLineSize = 64;
constexpr size_t kDataLineSize = 128;
constexpr uint32_t kMaxCopy = 4096;
constexpr uint32_t kCopySizes[] = {256, 512, 1024, kMaxCopy};
constexpr uint32_t kUnlockCode = 23130;

constexpr uint32_t kSmallSectorSize = 0x1000;
constexpr uint32_t kSmallSectorCount = 16;
constexpr uint32_t kLargeSectorBase = kSmallSectorSize * kSmallSectorCount;  // 0x10000
constexpr uint32_t kLargeSectorSize = 0x8000;
constexpr uint32_t kFlashEnd = 0x80000;

bool Enabled(unsigned package) { return (Log::package_bitmask & package) != 0; }

// The bytes as "41 0D 0A" and as text with "\r" and "\n" spelt out and other
// unprintable bytes as spaces.
std::string Hex(const char* bytes, size_t length) {
  std::string out;
  char two[4];
  for (size_t i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%s%02X", i ? " " : "", static_cast<uint8_t>(bytes[i]));
    out += two;
  }
  return out;
}

std::string Printable(const char* bytes, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; ++i) {
    const char c = bytes[i];
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += (c >= 0x20 && c < 0x7F) ? c : ' ';
  }
  return out;
}

std::string Printable(const char* text) { return Printable(text, std::strlen(text)); }

void LogSending(const char* text, size_t length) {
  if (!Enabled(DEBUG_NXPSerial_SR)) return;
  Log::log(DEBUG_NXPSerial_SR, "Sending:[%s] [%s]\n", Hex(text, length).c_str(),
           Printable(text, length).c_str());
}

double Percent(uint32_t done, uint32_t total) { return total ? 100.0 * done / total : 100.0; }

}  // namespace

uint32_t WAIT_TIME_MS(uint32_t bytes, uint32_t baud) {
  if (baud == 0) return 1;
  const uint64_t ms = (static_cast<uint64_t>(bytes) * 9000 + 18000) / baud + 1;
  return static_cast<uint32_t>(std::min<uint64_t>(ms, UINT32_MAX));
}

NXPSerialClass::~NXPSerialClass() { Disconnect(); }

uint32_t NXPSerialClass::ChooseRate(uint32_t requested, int32_t& index) {
  for (size_t i = 0; i < std::size(kRates); ++i) {
    if (kRates[i] >= requested) {
      index = static_cast<int32_t>(i);
      return kRates[i];
    }
  }
  index = kFallbackRateIndex;
  return kRates[kFallbackRateIndex];
}

uint32_t NXPSerialClass::CopyLength(uint32_t count) {
  for (uint32_t size : kCopySizes)
    if (count <= size) return size;
  Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(count));
  return count;
}

uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
  if (address < kLargeSectorBase) return address / kSmallSectorSize;
  if (address < kFlashEnd) return kSmallSectorCount + (address - kLargeSectorBase) / kLargeSectorSize;
  return SECTOR_COUNT;
}

aErr NXPSerialClass::Connect(const char* port, uint32_t baud) {
  Disconnect();
  if (!port) return aErrParam;
  int32_t index = 0;
  baudRate = ChooseRate(baud, index);
  Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port, index,
           static_cast<int>(baudRate));
  const aErr err = aStream_CreateSerial(port, index, 0, 0, 0, &stream);
  connectErrno = err != aErrNone ? errno : 0;
  if (err != aErrNone) {
    stream = nullptr;
    Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port, aError_GetErrorText(err));
    return err;
  }
  portName.assign(port, strnlen(port, 2047));
  return aErrNone;
}

aErr NXPSerialClass::Disconnect() {
  if (stream) aStream_Destroy(&stream);
  stream = nullptr;
  return aErrNone;
}

aErr NXPSerialClass::ReadByte(uint8_t& byte) {
  if (!stream) return aErrConnection;
  return aStream_Read(stream, &byte, 1);
}

aErr NXPSerialClass::Send(const char* text, size_t length, bool waitForEcho) {
  if (!stream) return aErrConnection;
  LogSending(text, length);
  if (aErr err = WriteLogged(text, length); err != aErrNone) return err;
  if (waitForEcho && length > 1) {
    size_t matched = 0;
    GetEcho(text, length - 1, matched);
  }
  return aErrNone;
}

aErr NXPSerialClass::WriteLogged(const char* bytes, size_t length) {
  const aErr err = aStream_Write(stream, reinterpret_cast<const uint8_t*>(bytes), length);
  if (err != aErrNone) Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
  return err;
}

aErr NXPSerialClass::SendCommand(const char* text, uint32_t waitMs) {
  if (!stream) return aErrConnection;
  const size_t length = std::strlen(text);
  LogSending(text, length);
  const aErr err = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), length);
  if (waitMs > 0) {
    Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n",
             static_cast<int>(waitMs));
    aTime_MSSleep(waitMs);
  }
  if (err != aErrNone) {
    Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
    Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
    return err;
  }
  if (echo && length > 1) {
    size_t matched = 0;
    GetEcho(text, length - 1, matched);
    if (matched < length - 1)
      Log::log(DEBUG_NXPSerial, "Error SendCommand() bad echo [%d!=%d]\n", static_cast<int>(matched),
               static_cast<int>(length));
  }
  return aErrNone;
}

aErr NXPSerialClass::GetEcho(const char* expected, size_t count, size_t& matched) {
  matched = 0;
  if (Enabled(DEBUG_NXPSerial_E)) {
    Log::log(DEBUG_NXPSerial_E, "GetEcho([%s] %d, ...)\n", Hex(expected, count).c_str(),
             static_cast<int>(count));
    Log::log(DEBUG_NXPSerial_E, "recv Echo:[");
  }
  // Only empty polls count against the misses; bytes that never match are
  // bounded separately, or a port that keeps talking would hold us for ever.
  uint32_t misses = 0;
  size_t skipped = 0;
  aErr result = aErrNone;
  while (matched < count) {
    uint8_t byte = 0;
    const aErr err = ReadByte(byte);
    if (err == aErrNotReady) {
      if (++misses >= kLineBudget) {
        result = aErrNotReady;
        break;
      }
      Log::log(DEBUG_NXPSerial_E, ".");
      aTime_MSSleep(1);
      continue;
    }
    if (err != aErrNone) {
      result = err;
      break;
    }
    const uint8_t want = static_cast<uint8_t>(expected[matched]);
    if (byte == want) {
      Log::log(DEBUG_NXPSerial_E, " %02X", byte);
      ++matched;
      continue;
    }
    Log::log(DEBUG_NXPSerial_E, " %02X!=%02X", byte, want);
    if (++skipped > count + kSkipAllowance) {
      result = aErrIO;
      break;
    }
  }
  Log::log(DEBUG_NXPSerial_E, "]\n");
  return result;
}

aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t& length, uint32_t missBudget) {
  length = 0;
  if (!buffer || size == 0) return aErrParam;
  aErr last = aErrNone;
  uint32_t misses = 0;
  while (length + 1 < size && !isp::IsTerminated(buffer, length)) {
    if (misses >= missBudget) {
      // Dropped line feeds spend the budget too; either way the line ran dry.
      last = aErrNotReady;
      break;
    }
    uint8_t byte = 0;
    last = ReadByte(byte);
    if (last == aErrNotReady) {
      ++misses;
      Log::log(DEBUG_NXPSerial_E, ".");
      aTime_MSSleep(1);
      continue;
    }
    if (last != aErrNone) break;
    if (byte == '\n' && length == 0) {
      ++misses;
      Log::log(DEBUG_NXPSerial_E, ",");
      aTime_MSSleep(1);
      continue;
    }
    buffer[length++] = static_cast<char>(byte);
  }
  buffer[length] = '\0';
  if (Enabled(DEBUG_NXPSerial_SR))
    Log::log(DEBUG_NXPSerial_SR, "GetLine() Received: [%s] [%s] %d %s [%s]\n", Hex(buffer, length).c_str(),
             Printable(buffer, length).c_str(), static_cast<int>(length),
             isp::IsTerminated(buffer, length) ? "term" : "non-term", aError_GetErrorText(last));
  return last;
}

aErr NXPSerialClass::Response(char* buffer, size_t size, size_t& length, const char* expected,
                              size_t expectedLength) {
  length = 0;
  if (!buffer || size == 0) return aErrParam;
  buffer[0] = '\0';
  const size_t limit = std::min(expected ? expectedLength : size - 1, size - 1);
  const uint32_t waitMs = WAIT_TIME_MS(static_cast<uint32_t>(expectedLength), baudRate) + 20;
  Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%d bytes, %d, %d ms]\n",
           static_cast<int>(expectedLength), static_cast<int>(baudRate), static_cast<int>(waitMs));
  aTime_MSSleep(waitMs);

  aErr result = aErrNone;
  size_t dropped = 0;
  uint32_t misses = 0;
  while (length < limit && !isp::IsTerminated(buffer, length)) {
    uint8_t byte = 0;
    const aErr err = ReadByte(byte);
    if (err != aErrNone) {
      if (err == aErrNotReady) {
        Log::log(DEBUG_NXPSerial_E, ".");
        aTime_MSSleep(1);
        // A reply that has not all arrived within the line-time wait is
        // given the line budget before it counts as missing, for the same
        // reasons a line read is.
        if (++misses < kLineBudget) continue;
      }
      result = err;
      break;
    }
    const char* ignored = nullptr;
    if (length == 0 && byte == '\n')
      ignored = "Response ignoring leading \\n\n";
    else if (length == 0 && byte == '\r')
      ignored = "Response ignoring leading \\r\n";
    else if (byte == 0 && length <= 2)
      ignored = "Response ignoring leading 0 byte\n";
    if (ignored) {
      Log::log(DEBUG_NXPSerial_E, "%s", ignored);
      // Dropped bytes do not count towards the limit, so they need a bound
      // of their own.
      if (++dropped > limit + kSkipAllowance) {
        result = aErrIO;
        break;
      }
      continue;
    }
    if (expected && byte != static_cast<uint8_t>(expected[length])) {
      const char want = expected[length];
      Log::log(DEBUG_NXPSerial,
               "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
               static_cast<int>(length), byte, (byte >= 0x20 && byte < 0x7F) ? byte : ' ',
               (want >= 0x20 && want < 0x7F) ? want : ' ', static_cast<uint8_t>(want));
    }
    buffer[length++] = static_cast<char>(byte);
  }
  buffer[length] = '\0';
  if (Enabled(DEBUG_NXPSerial_SR))
    Log::log(DEBUG_NXPSerial_SR, "Response: [%s] [%s]\n", Hex(buffer, length).c_str(),
             Printable(buffer, length).c_str());
  return result;
}

aErr NXPSerialClass::Command(const char* text, const char* who, bool logFailure, uint32_t missBudget) {
  const std::string shown = Printable(text, std::strlen(text) >= 2 ? std::strlen(text) - 2 : 0);
  const aErr sent = SendCommand(text, 0);
  if (sent != aErrNone) {
    Log::log(DEBUG_NXPSerial, "%sError Sending command [%s] [%s]\n", who, shown.c_str(),
             aError_GetErrorText(sent));
    return sent;
  }
  char line[kLineSize];
  size_t length = 0;
  const aErr read = GetLine(line, sizeof line, length, missBudget);
  uint32_t code = 0;
  const bool parsed = isp::ParseReturnCode(line, length, echo, code);
  if (parsed && code == 0) return aErrNone;
  // Named by the code as judged, which with echo on ends the line.
  const char* name = parsed ? ERROR_TEXT[std::min<uint32_t>(code, MAX_ERROR)] : GetErrorText(line);
  if (logFailure) Log::log(DEBUG_NXPSerial, "%sError response ==>[%s]\n", who, name);
  // A silent boot loader is not an ISP error code.
  if (length == 0) return read != aErrNone ? read : aErrNotReady;
  return aErrParam;
}

aErr NXPSerialClass::GetValueLine(char* line, size_t size, size_t& length) {
  const aErr err = GetLine(line, size, length, kLineBudget);
  if (length == 0) return err != aErrNone ? err : aErrNotReady;
  if (!isp::IsTerminated(line, length)) return aErrIO;
  return aErrNone;
}

aErr NXPSerialClass::Sync() {
  static const char kSynchronized[] = "Synchronized\r\n";
  static const char kOk[] = "OK\r\n";
  constexpr size_t kSynchronizedLength = sizeof kSynchronized - 1;
  constexpr size_t kOkLength = sizeof kOk - 1;
  char reply[kLineSize];
  size_t length = 0;

  if (aErr err = Send("?", 1, false); err != aErrNone) return err;
  if (aErr err = Response(reply, sizeof reply, length, kSynchronized, kSynchronizedLength); err != aErrNone) {
    Log::log(DEBUG_NXPSerial,
             "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n", "?",
             Printable(reply).c_str());
    return err;
  }
  if (std::strncmp(reply, kSynchronized, kSynchronizedLength) != 0)
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", Printable(reply).c_str());

  aErr result = aErrNone;
  if (aErr err = Send(kSynchronized, kSynchronizedLength, false); err != aErrNone) return err;
  Response(reply, sizeof reply, length, kSynchronized, kSynchronizedLength - 1);
  reply[0] = '\0';
  Response(reply, sizeof reply, length, kOk, kOkLength);
  if (std::strncmp(reply, "OK", 2) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", Printable(reply).c_str(),
             Printable(kOk).c_str());
    result = aErrIO;
  }

  // The crystal in kHz, truncated in single precision: 14745.
  char crystal[24];
  const int crystalLength =
      std::snprintf(crystal, sizeof crystal, "%d\r\n", static_cast<int>(CRYSTAL_DEFAULT * 1000.0f));
  if (aErr err = Send(crystal, static_cast<size_t>(crystalLength), false); err != aErrNone) return err;
  Response(reply, sizeof reply, length, crystal, static_cast<size_t>(crystalLength) - 1);
  reply[0] = '\0';
  const aErr last = Response(reply, sizeof reply, length, kOk, kOkLength);
  if (result != aErrNone) return result;
  if (last != aErrNone) return last;
  // A crystal line answered with anything but OK is no synchronisation.
  if (std::strncmp(reply, "OK", 2) != 0) {
    Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", Printable(reply).c_str(),
             Printable(kOk).c_str());
    return aErrIO;
  }
  return aErrNone;
}

aErr NXPSerialClass::SetEcho(bool on) {
  Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
  char command[16];
  std::snprintf(command, sizeof command, "A %d\r\n", on ? 1 : 0);
  const aErr err = Command(command, "", false, kLineBudget);
  if (err == aErrNone) echo = on;
  return err;
}

aErr NXPSerialClass::SetBaudRate(uint32_t baud) {
  char command[32];
  std::snprintf(command, sizeof command, "B %u %d\r\n", baud, 1);
  return Command(command, "", false, kLineBudget);
}

aErr NXPSerialClass::Unlock() {
  char command[16];
  std::snprintf(command, sizeof command, "U %u\r\n", kUnlockCode);
  return Command(command, "", false, kLineBudget);
}

aErr NXPSerialClass::Prepare(uint32_t firstSector, uint32_t lastSector) {
  if (lastSector < firstSector) return aErrParam;
  char command[32];
  std::snprintf(command, sizeof command, "P %u %u\r\n", firstSector, lastSector);
  return Command(command, "", true, kLineBudget);
}

aErr NXPSerialClass::Erase(uint32_t firstSector, uint32_t lastSector) {
  if (lastSector < firstSector) return aErrParam;
  char command[32];
  std::snprintf(command, sizeof command, "E %u %u\r\n", firstSector, lastSector);
  // The part has SECTOR_COUNT sectors; a wider range is refused, not erased.
  const uint32_t sectors = std::min<uint64_t>(uint64_t{lastSector} - firstSector + 1, SECTOR_COUNT);
  return Command(command, "", true, kLineBudget + kEraseBudgetPerSector * sectors);
}

aErr NXPSerialClass::CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
  if (flashAddress % 256 != 0 ||
      std::find(std::begin(kCopySizes), std::end(kCopySizes), count) == std::end(kCopySizes))
    return aErrParam;
  char command[48];
  std::snprintf(command, sizeof command, "C %u %u %u\r\n", flashAddress, ramAddress, count);
  return Command(command, "", true, kLineBudget);
}

aErr NXPSerialClass::ExecuteFrom(uint32_t address) {
  char command[32];
  std::snprintf(command, sizeof command, "G %u T\r\n", address);
  return SendCommand(command, 0);
}

aErr NXPSerialClass::Write(uint32_t address, uint32_t count, const uint8_t* bytes) {
  if (count == 0 || count % 4 != 0 || !bytes) return aErrParam;
  char command[48];
  std::snprintf(command, sizeof command, "W %u %u\r\n", address, count);
  if (aErr err = Command(command, "Write() ", true, kLineBudget); err != aErrNone) return err;

  // The boot loader checks a sum after every LINES_PER_CHECKSUM lines and
  // after the last; RESEND means "again from the last accepted checkpoint".
  // Without echo a block's lines and checksum go in one write: each write
  // waits until its bytes are on the wire, and a wait per line would leave
  // the line idle between lines for a wake-up (on a USB serial adapter, for
  // a transfer round trip).
  std::string block;
  const auto send = [&](const char* text, size_t length) {
    if (echo) return Send(text, length, true);
    LogSending(text, length);
    block.append(text, length);
    return aErrNone;
  };
  uint32_t checkpoint = 0;
  uint32_t failures = 0;
  while (checkpoint < count) {
    uint32_t position = checkpoint;
    block.clear();
    for (uint32_t lines = 0; lines < LINES_PER_CHECKSUM && position < count; ++lines) {
      char line[kDataLineSize];
      const size_t used = uuencode(bytes + position, count - position, line, sizeof line - 2);
      const size_t length = std::strlen(line);
      line[length] = '\r';
      line[length + 1] = '\n';
      if (aErr err = send(line, length + 2); err != aErrNone) return err;
      position += static_cast<uint32_t>(used);
    }
    const uint32_t checksum = sum(bytes + checkpoint, position - checkpoint);
    Log::log(DEBUG_NXPSerial_E, "Write() Checksum: %08X (%d)\n", checksum, static_cast<int>(checksum));
    char checksumLine[24];
    const int checksumLength = std::snprintf(checksumLine, sizeof checksumLine, "%u\r\n", checksum);
    if (aErr err = send(checksumLine, static_cast<size_t>(checksumLength)); err != aErrNone) return err;
    if (!block.empty())
      if (aErr err = WriteLogged(block.data(), block.size()); err != aErrNone) return err;

    char answer[kLineSize];
    size_t answerLength = 0;
    const uint64_t started = aTime_GetMSTicks();
    GetLine(answer, sizeof answer, answerLength, kChecksumBudget);
    Log::log(DEBUG_NXPSerial_E, "Write() waited for checksum %d ms\n",
             static_cast<int>(aTime_GetMSTicks() - started));
    if (std::strcmp(answer, "OK\r\n") == 0) {
      checkpoint = position;
      Log::log(DEBUG_NXPSerial, "Write() valid transfer of %d of %d (%.0f%%) bytes\n",
               static_cast<int>(checkpoint), static_cast<int>(count), Percent(checkpoint, count));
    } else if (std::strcmp(answer, "RESEND\r\n") == 0) {
      if (++failures >= MAX_READ_RETRY) {
        Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
        return aErrTimeout;
      }
    } else {
      Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", Printable(answer).c_str());
      return aErrIO;
    }
  }
  return aErrNone;
}

aErr NXPSerialClass::Read(uint32_t address, uint32_t count, uint8_t* buffer) {
  if (count == 0 || count % 4 != 0 || !buffer) return aErrParam;
  char command[48];
  std::snprintf(command, sizeof command, "R %u %u\r\n", address, count);
  if (aErr err = Command(command, "", true, kLineBudget); err != aErrNone) return err;

  uint32_t checkpoint = 0;
  uint32_t failures = 0;
  while (checkpoint < count) {
    uint32_t position = checkpoint;
    // A line that cannot be decoded spoils its block; the block is still
    // read to its checksum so that RESEND finds the boot loader in step.
    bool damaged = false;
    for (uint32_t lines = 0; lines < LINES_PER_CHECKSUM && position < count; ++lines) {
      char line[kDataLineSize];
      size_t length = 0;
      const aErr err = GetLine(line, sizeof line, length, kLineBudget);
      if (length == 0) return err != aErrNone ? err : aErrNotReady;
      size_t decoded =
          isp::IsTerminated(line, length) ? uudecode(line, buffer + position, count - position) : 0;
      if (decoded == 0) {
        Log::log(DEBUG_NXPSerial, "Read() malformed line [%s]\n", Printable(line, length).c_str());
        damaged = true;
        decoded = std::min(MAX_BYTES_PER_LINE, count - position);
      }
      position += static_cast<uint32_t>(decoded);
    }
    char checksumLine[kLineSize];
    size_t checksumLength = 0;
    if (aErr err = GetValueLine(checksumLine, sizeof checksumLine, checksumLength); err != aErrNone)
      return err;
    uint32_t theirs = 0;
    const bool parsed = isp::ParseUnsignedLine(checksumLine, checksumLength, theirs);
    if (!damaged && parsed && theirs == sum(buffer + checkpoint, position - checkpoint)) {
      if (aErr err = Send("OK\r\n", 4, false); err != aErrNone) return err;
      if (echo) {
        char reply[8];
        size_t replyLength = 0;
        Response(reply, sizeof reply, replyLength, "OK\r\n", position < count ? 3 : 4);
      }
      checkpoint = position;
      Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n", static_cast<int>(checkpoint),
               static_cast<int>(count), Percent(checkpoint, count));
      continue;
    }
    Log::log(DEBUG_NXPSerial, "Read() checksum mismatch [%s]\n",
             Printable(checksumLine, checksumLength).c_str());
    if (++failures >= MAX_READ_RETRY) {
      Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
      return aErrTimeout;
    }
    if (aErr err = Send("RESEND\r\n", 8, echo); err != aErrNone) return err;
  }
  return aErrNone;
}

aErr NXPSerialClass::GetDeviceID() {
  if (aErr err = Command("N\r\n", "", true, kLineBudget); err != aErrNone) return err;
  // All four words or none: a chip that stops answering must not leave a
  // half-new identifier behind.
  uint32_t words[4] = {};
  for (uint32_t& word : words) {
    char line[kLineSize];
    size_t length = 0;
    if (aErr err = GetValueLine(line, sizeof line, length); err != aErrNone) return err;
    if (!isp::ParseUnsignedLine(line, length, word)) {
      Log::log(DEBUG_NXPSerial, "GetDeviceID() unreadable word [%s]\n", Printable(line, length).c_str());
      return aErrIO;
    }
  }
  std::copy(std::begin(words), std::end(words), deviceId);
  return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(int64_t& partNumber) {
  if (aErr err = Command("J\r\n", "", true, kLineBudget); err != aErrNone) return err;
  char line[kLineSize];
  size_t length = 0;
  if (aErr err = GetValueLine(line, sizeof line, length); err != aErrNone) return err;
  int64_t value = 0;
  if (!isp::ParseSignedLine(line, length, value)) {
    Log::log(DEBUG_NXPSerial, "GetPartNumber() unreadable reply [%s]\n", Printable(line, length).c_str());
    return aErrIO;
  }
  partNumber = value;
  Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", static_cast<long long>(partNumber));
  return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(uint8_t (&version)[2]) {
  if (aErr err = Command("K\r\n", "", true, kLineBudget); err != aErrNone) return err;
  uint8_t received[2] = {};
  for (uint8_t& part : received) {
    char line[kLineSize];
    size_t length = 0;
    if (aErr err = GetValueLine(line, sizeof line, length); err != aErrNone) return err;
    uint32_t value = 0;
    if (!isp::ParseUnsignedLine(line, length, value) || value > UINT8_MAX) {
      Log::log(DEBUG_NXPSerial, "GetBootLoaderVersion() unreadable reply [%s]\n",
               Printable(line, length).c_str());
      return aErrIO;
    }
    part = static_cast<uint8_t>(value);
  }
  version[0] = received[0];
  version[1] = received[1];
  Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", version[0], version[1]);
  return aErrNone;
}
