// The SDP exchanges: a status request to see that the ROM answers, then one
// command per operation. A file goes as a write-file command followed by data
// packets of up to DATA_SIZE bytes; between packets the client only polls,
// because the ROM speaks during a transfer only to report an error, and waits
// for the reply after the last packet. Transports decode the response
// word; this file judges it.
#include "recovery/SDPLoader.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "app/Log.h"

namespace {

constexpr uint8_t kCommandReport = 0x01;
constexpr uint8_t kDataReport = 0x02;

enum class CommandType : uint8_t {
  ReadRegister = 0x01,
  WriteFile = 0x04,
  Status = 0x05,  // ERROR_STATUS
  Jump = 0x0B,
};
constexpr uint8_t kFormat32 = 0x20;

constexpr int kStatusAttempts = 5;
constexpr int kReplyTimeoutMs = 100;
constexpr int kPollTimeoutMs = 0;
// The slowest line the ROM is reached over: its UART at 115200 baud, 8N1.
constexpr size_t kSlowestLineBaud = 115200;
constexpr size_t kBitsPerByte = 10;

// The processor's unique identifier, low word then high word.
constexpr uint32_t kUniqueIdLow = 0x401F4410;
constexpr uint32_t kUniqueIdHigh = 0x401F4420;

// Log::log formats into a 2048-byte line, so long buffers go in pieces of
// at most 3 x kBytesPerLogCall characters.
constexpr size_t kBytesPerLogCall = 256;

void AppendBigEndian(std::vector<uint8_t>& packet, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) packet.push_back(static_cast<uint8_t>(value >> shift));
}

// Every command has the same shape; the fields a command does not use stay 0.
std::vector<uint8_t> BuildCommand(CommandType type, uint32_t address, uint8_t format, uint32_t count) {
  std::vector<uint8_t> packet;
  packet.reserve(SDPLoader::COMMAND_SIZE);
  packet.push_back(kCommandReport);
  packet.push_back(static_cast<uint8_t>(type));
  packet.push_back(static_cast<uint8_t>(type));
  AppendBigEndian(packet, address);
  packet.push_back(format);
  AppendBigEndian(packet, count);
  // Data word and reserved byte.
  packet.resize(SDPLoader::COMMAND_SIZE, 0);
  return packet;
}

// Each byte as "%X ", then a line end.
void PrintBuffer(const std::vector<uint8_t>& bytes) {
  if ((Log::package_bitmask & DEBUG_iMXSerial) == 0) return;
  std::string text;
  char one[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(one, sizeof one, "%X ", bytes[i]);
    text += one;
    if ((i + 1) % kBytesPerLogCall == 0) {
      Log::log(DEBUG_iMXSerial, "%s", text.c_str());
      text.clear();
    }
  }
  Log::log(DEBUG_iMXSerial, "%s\n", text.c_str());
}

// One command and the reply that follows it within kReplyTimeoutMs.
std::vector<uint8_t> Exchange(SDPLoader_Interface& transport, const std::vector<uint8_t>& command) {
  const long written = transport.writeData(command);
  Log::log(DEBUG_iMXSerial, "bytesWritten: %zd\n", static_cast<ssize_t>(written));
  PrintBuffer(command);
  std::vector<uint8_t> reply;
  const long got = transport.readData(reply, kReplyTimeoutMs);
  Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(got));
  PrintBuffer(reply);
  return reply;
}

}  // namespace

std::vector<uint8_t> SDPLoader::_createStatusPacket() { return BuildCommand(CommandType::Status, 0, 0, 0); }

std::vector<uint8_t> SDPLoader::_createWriteFilePacket(uint32_t address, uint32_t length) {
  return BuildCommand(CommandType::WriteFile, address, kFormat32, length);
}

std::vector<uint8_t> SDPLoader::_createJumpPacket(uint32_t address) {
  return BuildCommand(CommandType::Jump, address, 0, 0);
}

std::vector<uint8_t> SDPLoader::_create4ByteReadRegisterPacket(uint32_t address) {
  return BuildCommand(CommandType::ReadRegister, address, kFormat32, 4);
}

bool SDPLoader::setLoader(SDPLoader_Interface* newTransport) {
  if (newTransport == nullptr || transport) return false;
  transport.reset(newTransport);
  return true;
}

int SDPLoader::init() {
  if (!transport) return 1;
  return transport->init() ? 0 : 6;
}

bool SDPLoader::_isConnectionAlive() {
  if (!transport) {
    Log::log(DEBUG_iMXSerial, "Error: no transport to the iMX device\n");
    return false;
  }
  const std::vector<uint8_t> status = _createStatusPacket();
  for (int attempt = 0; attempt < kStatusAttempts; ++attempt) {
    uint32_t word = 0;
    if (transport->getDataFromBuffer(Exchange(*transport, status), 0, word)) return true;
  }
  Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
  return false;
}

int SDPLoader::writeLoader(const uint8_t* image, size_t length, uint32_t address) {
  // The command counts the file in 32 bits; anything it cannot describe is
  // refused before the ROM hears of it.
  if ((image == nullptr && length > 0) || length > UINT32_MAX) {
    Log::log(DEBUG_iMXSerial, "Error: cannot send an image of %zu bytes\n", length);
    return 4;
  }
  if (!_isConnectionAlive()) return 2;

  const std::vector<uint8_t> command = _createWriteFilePacket(address, static_cast<uint32_t>(length));
  const long commandResult = transport->writeData(command);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(commandResult));
  PrintBuffer(command);
  // A packet that did not go out would shift everything after it in RAM:
  // stop rather than send the rest.
  if (commandResult < 0) {
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return 4;
  }

  int total = 0;
  int loop = 0;
  size_t consumed = 0;
  std::vector<uint8_t> packet;
  packet.reserve(DATA_SIZE + 1);
  while (consumed < length) {
    std::vector<uint8_t> unsolicited;
    const long got = transport->readData(unsolicited, kPollTimeoutMs);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(got));
    PrintBuffer(unsolicited);
    if (!unsolicited.empty()) {
      Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
      return 3;
    }

    const size_t size = std::min(DATA_SIZE, length - consumed);
    packet.assign(1, kDataReport);
    packet.insert(packet.end(), image + consumed, image + consumed + size);
    const long result = transport->writeData(packet);
    consumed += size;
    if (result > 0) total += static_cast<int>(result);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
             static_cast<ssize_t>(result), total, loop, static_cast<long>(consumed),
             static_cast<ssize_t>(size));
    if (result < 0) {
      Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
      return 4;
    }
    ++loop;
  }

  Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
  // A write returns once the bytes are queued, not sent: over a UART the
  // last of the file (a transmit buffer of 4 KiB takes 0.36 s at 115200 baud,
  // a pseudo-terminal holds far more) is still on its way when the wait for
  // the completion reply starts. So the wait goes on, 100 ms at a time, for
  // as long as the whole file could take on the line, and ends at the first
  // reply that decodes.
  const size_t lineMs = (length + COMMAND_SIZE) * kBitsPerByte * 1000 / kSlowestLineBaud;
  const size_t attempts = 1 + (lineMs + kReplyTimeoutMs - 1) / kReplyTimeoutMs;
  std::vector<uint8_t> reply;
  uint32_t word = 0;
  bool decoded = false;
  for (size_t attempt = 0; attempt < attempts && !decoded; ++attempt) {
    transport->readData(reply, kReplyTimeoutMs);
    word = 0;
    decoded = transport->getDataFromBuffer(reply, 0, word);
  }
  Log::log(DEBUG_iMXSerial, "Data Read: \n");
  PrintBuffer(reply);
  if (decoded && word == WRITE_COMPLETE) {
    Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
    return 0;
  }
  Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
  return 4;
}

void SDPLoader::startLoader(uint32_t address) {
  if (!transport) {
    Log::log(DEBUG_iMXSerial, "Error: no transport to the iMX device\n");
    return;
  }
  const std::vector<uint8_t> jump = _createJumpPacket(address);
  const long result = transport->writeData(jump);
  Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(result));
  PrintBuffer(jump);
  // The ROM leaves for the loader; whatever it says last is not judged.
  std::vector<uint8_t> reply;
  transport->readData(reply, kReplyTimeoutMs);
}

int SDPLoader::getFingerprint(uint64_t& fingerprint) {
  if (!_isConnectionAlive()) return 2;
  uint32_t words[2] = {0, 0};
  const uint32_t addresses[2] = {kUniqueIdLow, kUniqueIdHigh};
  for (int i = 0; i < 2; ++i) {
    const std::vector<uint8_t> reply = Exchange(*transport, _create4ByteReadRegisterPacket(addresses[i]));
    if (!transport->getDataFromBuffer(reply, 0, words[i])) return 7;
  }
  // Only a whole identifier reaches the caller.
  fingerprint |= static_cast<uint64_t>(words[1]) << 32 | words[0];
  return 0;
}
