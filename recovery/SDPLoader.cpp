// Stand-in for the i.MX Serial Download Protocol client until its
// implementation lands: the packets are built for real, but no transport
// opens and no ROM exchange succeeds, so every recovery through the boot ROM
// fails cleanly at `init` (6) or at the first exchange.
#include "recovery/SDPLoader.h"

#include <utility>

namespace {

void PutBig32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

std::vector<uint8_t> Command(uint8_t type, uint32_t address, uint8_t format, uint32_t count) {
  std::vector<uint8_t> packet{0x01, type, type};
  PutBig32(packet, address);
  packet.push_back(format);
  PutBig32(packet, count);
  packet.resize(SDPLoader::COMMAND_SIZE, 0);
  return packet;
}

}  // namespace

HID_SDPLoader::HID_SDPLoader(uint16_t vendorId, uint16_t productId) : vendor(vendorId), product(productId) {}
HID_SDPLoader::~HID_SDPLoader() = default;
bool HID_SDPLoader::init() { return false; }
long HID_SDPLoader::writeData(const std::vector<uint8_t>&) { return -1; }
long HID_SDPLoader::readData(std::vector<uint8_t>&, int) { return 0; }
bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>&, size_t, uint32_t&) const { return false; }

struct Serial_SDPLoader::PrivateSerial_SDPLoader {
  std::string path;
};

Serial_SDPLoader::Serial_SDPLoader(std::string path)
    : port(std::make_unique<PrivateSerial_SDPLoader>(PrivateSerial_SDPLoader{std::move(path)})) {}
Serial_SDPLoader::~Serial_SDPLoader() = default;
bool Serial_SDPLoader::init() { return false; }
long Serial_SDPLoader::writeData(const std::vector<uint8_t>&) { return -1; }
long Serial_SDPLoader::readData(std::vector<uint8_t>&, int) { return 0; }
bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>&, size_t, uint32_t&) const {
  return false;
}

bool SDPLoader::setLoader(SDPLoader_Interface* loader) {
  if (!loader || transport) return false;
  transport.reset(loader);
  return true;
}

int SDPLoader::init() {
  if (!transport) return 1;
  return transport->init() ? 0 : 6;
}

int SDPLoader::writeLoader(const uint8_t*, size_t, uint32_t) { return 2; }
void SDPLoader::startLoader(uint32_t) {}
int SDPLoader::getFingerprint(uint64_t&) { return 2; }
bool SDPLoader::_isConnectionAlive() { return false; }

std::vector<uint8_t> SDPLoader::_createStatusPacket() { return Command(0x05, 0, 0, 0); }
std::vector<uint8_t> SDPLoader::_createWriteFilePacket(uint32_t address, uint32_t length) {
  return Command(0x04, address, 0x20, length);
}
std::vector<uint8_t> SDPLoader::_createJumpPacket(uint32_t address) { return Command(0x0B, address, 0, 0); }
std::vector<uint8_t> SDPLoader::_create4ByteReadRegisterPacket(uint32_t address) {
  return Command(0x01, address, 0x20, 4);
}
