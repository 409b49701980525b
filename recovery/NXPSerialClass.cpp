// Placeholder for the LPC ISP client: the flows that use it build and link,
// and every exchange with a boot loader fails with aErrUnimplemented until the
// client itself replaces this file. The static helpers are the real ones.
#include "recovery/NXPSerialClass.h"

#include <cstdlib>
#include <iterator>

#include "app/Log.h"

namespace {

constexpr uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr int32_t kFallbackRateIndex = 2;  // 9600
constexpr uint32_t kCopySizes[] = {256, 512, 1024, 4096};
constexpr uint32_t kSmallSectorSize = 0x1000;
constexpr uint32_t kSmallSectorCount = 16;
constexpr uint32_t kLargeSectorBase = 0x10000;
constexpr uint32_t kLargeSectorSize = 0x8000;
constexpr uint32_t kFlashEnd = 0x80000;

}  // namespace

const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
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

uint32_t WAIT_TIME_MS(uint32_t bytes, uint32_t baud) {
  if (baud == 0) return 1;
  return (bytes * 9000 + 18000) / baud + 1;
}

NXPSerialClass::~NXPSerialClass() = default;

aErr NXPSerialClass::Connect(const char*, uint32_t) { return aErrUnimplemented; }
aErr NXPSerialClass::Disconnect() { return aErrNone; }
aErr NXPSerialClass::Sync() { return aErrUnimplemented; }
aErr NXPSerialClass::SetEcho(bool) { return aErrUnimplemented; }
aErr NXPSerialClass::SetBaudRate(uint32_t) { return aErrUnimplemented; }
aErr NXPSerialClass::Unlock() { return aErrUnimplemented; }
aErr NXPSerialClass::Prepare(uint32_t, uint32_t) { return aErrUnimplemented; }
aErr NXPSerialClass::Erase(uint32_t, uint32_t) { return aErrUnimplemented; }
aErr NXPSerialClass::Write(uint32_t, uint32_t, const uint8_t*) { return aErrUnimplemented; }
aErr NXPSerialClass::Read(uint32_t, uint32_t, uint8_t*) { return aErrUnimplemented; }
aErr NXPSerialClass::CopyToFlash(uint32_t, uint32_t, uint32_t) { return aErrUnimplemented; }
aErr NXPSerialClass::ExecuteFrom(uint32_t) { return aErrUnimplemented; }
aErr NXPSerialClass::GetDeviceID() { return aErrUnimplemented; }
aErr NXPSerialClass::GetPartNumber(int64_t&) { return aErrUnimplemented; }
aErr NXPSerialClass::GetBootLoaderVersion(uint8_t (&)[2]) { return aErrUnimplemented; }

const char* NXPSerialClass::GetErrorText(const char* line) {
  long code = line ? std::strtol(line, nullptr, 0) : MAX_ERROR;
  if (code < 0 || code > MAX_ERROR) code = MAX_ERROR;
  return ERROR_TEXT[code];
}

uint32_t NXPSerialClass::CopyLength(uint32_t count) {
  for (uint32_t size : kCopySizes)
    if (count <= size) return size;
  Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", static_cast<int>(count));
  return count;
}

uint32_t NXPSerialClass::SectorFromAddress(uint32_t address) {
  if (address >= kFlashEnd) return SECTOR_COUNT;
  if (address < kLargeSectorBase) return address / kSmallSectorSize;
  return kSmallSectorCount + (address - kLargeSectorBase) / kLargeSectorSize;
}

uint32_t NXPSerialClass::ChooseRate(uint32_t requested, int32_t& index) {
  for (int32_t i = 0; i < static_cast<int32_t>(std::size(kRates)); ++i) {
    if (kRates[i] >= requested) {
      index = i;
      return kRates[i];
    }
  }
  index = kFallbackRateIndex;
  return kRates[kFallbackRateIndex];
}

uint32_t NXPSerialClass::sum(const uint8_t* bytes, size_t count) {
  uint32_t total = 0;
  for (size_t i = 0; i < count; ++i) total += bytes[i];
  return total;
}

char NXPSerialClass::uuchar(uint32_t value) {
  value &= 0x3F;
  return value == 0 ? '`' : static_cast<char>(32 + value);
}

size_t NXPSerialClass::uuencode(const uint8_t*, size_t, char* text, size_t textSize) {
  if (text && textSize > 0) text[0] = '\0';
  return 0;
}

size_t NXPSerialClass::uudecode(const char*, uint8_t*, size_t) { return 0; }
