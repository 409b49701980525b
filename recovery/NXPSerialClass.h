// Host side of the NXP LPC in-system-programming (ISP) protocol, spoken by
// the ROM boot loader of LPC17xx parts over a UART.
//
// Text commands end with CR LF; numbers are decimal. Each command is answered
// by a return-code line ("0\r\n" success, else an ISP error number). While
// echo is on (the boot loader's default) every received byte is echoed first.
//
//   sync      ? -> "Synchronized\r\n"; "Synchronized\r\n" -> "OK\r\n";
//             crystal kHz "14745\r\n" -> "OK\r\n"
//   A e       echo on/off          U 23130   unlock
//   B r s     baud rate, stop bits P a b     prepare sectors a..b
//   E a b     erase sectors a..b   C f r n   copy n RAM bytes at r to flash f
//   W a n     write n bytes to RAM, then uuencoded lines of at most 45 bytes,
//             a decimal checksum line after every 20 lines and after the last
//             -> "OK\r\n" or "RESEND\r\n"
//   R a n     read: the same lines and checksums from the boot loader
//   G a T     run from a (Thumb)   N/J/K     identifier words, part, version
//
// The boot loader keeps its state (rate, echo, unlock) between connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Corvantis2/common/aError.h"

struct aStream;

// Milliseconds a reply of `bytes` characters takes on the line, plus a margin
// of two characters and one millisecond; 1 for a rate of 0.
uint32_t WAIT_TIME_MS(uint32_t bytes, uint32_t baud);

class NXPSerialClass {
 public:
  static constexpr uint32_t WRITE_ADDRESS = 0x10001000;  // RAM staging area for flash writes
  static constexpr uint32_t MAX_BYTES_PER_LINE = 45;
  static constexpr uint32_t LINES_PER_CHECKSUM = 20;
  static constexpr uint32_t MAX_READ_RETRY = 3;       // checksum failures per transfer; the last one ends it
  static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz
  static constexpr int MAX_ERROR = 20;
  static const char* const ERROR_TEXT[MAX_ERROR + 1];
  static constexpr uint32_t SECTOR_COUNT = 30;  // LPC17xx flash: 16 x 4 KB, then 14 x 32 KB

  NXPSerialClass() = default;
  ~NXPSerialClass();
  NXPSerialClass(const NXPSerialClass&) = delete;
  NXPSerialClass& operator=(const NXPSerialClass&) = delete;

  // Opens the port at the first supported rate at or above `baud` (above
  // 230400: 9600), 8N1, no flow control. Closes an open port first.
  aErr Connect(const char* port, uint32_t baud);
  // errno of the last Connect that could not open its port, else 0.
  int ConnectErrno() const { return connectErrno; }
  aErr Disconnect();

  aErr Sync();
  aErr SetEcho(bool on);
  aErr SetBaudRate(uint32_t baud);
  aErr Unlock();
  aErr Prepare(uint32_t firstSector, uint32_t lastSector);
  aErr Erase(uint32_t firstSector, uint32_t lastSector);
  aErr Write(uint32_t address, uint32_t count, const uint8_t* bytes);
  aErr Read(uint32_t address, uint32_t count, uint8_t* buffer);
  aErr CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
  aErr ExecuteFrom(uint32_t address);
  aErr GetDeviceID();
  aErr GetPartNumber(int64_t& partNumber);
  aErr GetBootLoaderVersion(uint8_t (&version)[2]);

  // The ERROR_TEXT entry of the number a return-code line starts with.
  static const char* GetErrorText(const char* line);
  // The smallest copy size (256, 512, 1024, 4096) that holds count; a count
  // above 4096 comes back unchanged (and CopyToFlash then refuses it).
  static uint32_t CopyLength(uint32_t count);
  // The flash sector holding address; SECTOR_COUNT at or above 0x80000.
  static uint32_t SectorFromAddress(uint32_t address);
  // Rate chosen for a requested baud rate, and its index in the rate table.
  static uint32_t ChooseRate(uint32_t requested, int32_t& index);

  static uint32_t sum(const uint8_t* bytes, size_t count);
  static char uuchar(uint32_t value);
  // Encodes up to MAX_BYTES_PER_LINE bytes as one line into text (room for
  // 62 characters and the terminator); returns the bytes consumed.
  static size_t uuencode(const uint8_t* bytes, size_t count, char* text, size_t textSize);
  // Decodes one line into buffer; returns the byte count, 0 when the line is
  // malformed or its count exceeds bufferSize.
  static size_t uudecode(const char* text, uint8_t* buffer, size_t bufferSize);

  bool Echo() const { return echo; }
  uint32_t BaudRate() const { return baudRate; }
  const std::string& PortName() const { return portName; }
  const uint32_t (&DeviceID() const)[4] { return deviceId; }

 private:
  aErr Send(const char* text, size_t length, bool waitForEcho);
  // One stream write of the bytes (it returns once they are on the wire);
  // a failure is logged and returned.
  aErr WriteLogged(const char* bytes, size_t length);
  aErr SendCommand(const char* text, uint32_t waitMs);
  aErr GetEcho(const char* expected, size_t count, size_t& matched);
  aErr GetLine(char* buffer, size_t size, size_t& length, uint32_t missBudget);
  aErr Response(char* buffer, size_t size, size_t& length, const char* expected, size_t expectedLength);
  // Sends a command and reads its return-code line: 0, the ISP failure 2
  // (aErrParam), or the stream's error when no line came. `who` prefixes the
  // log lines; failures are logged only with logFailure. `missBudget` is the
  // line read's budget of empty polls (1 ms each) for the return code.
  aErr Command(const char* text, const char* who, bool logFailure, uint32_t missBudget);
  // One complete value line after a return code (N, J, K): aErrNotReady when
  // nothing came, aErrIO for a line that never ended.
  aErr GetValueLine(char* line, size_t size, size_t& length);
  aErr ReadByte(uint8_t& byte);

  aStream* stream = nullptr;
  bool echo = true;
  uint32_t baudRate = 0;
  std::string portName;
  int connectErrno = 0;
  uint32_t deviceId[4] = {0, 0, 0, 0};
};
