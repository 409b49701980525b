// Host side of NXP's i.MX Serial Download Protocol (SDP), spoken by the boot
// ROM of i.MX RT parts over USB HID or a UART.
//
// Command (17 bytes as built; byte 0 is the HID report number 0x01 and is not
// sent over a UART):
//   01 | type (2, both bytes equal) | address (4, BE) | format (1) | count (4, BE) | data (4) | 00
//   status 05 05; write file 04 04 (format 0x20, count = file length);
//   jump 0B 0B; read register 01 01 (format 0x20, count 4)
// Data: 02 (HID report number) | up to 1024 file bytes.
// Replies: HID report 3 (security status, 4 bytes) then report 4 (64 bytes),
// collected as 5 + 65 = 70 bytes, the response word little-endian in bytes
// 6-9; over a UART the 4-byte status then the response, its word in bytes 4-7.
// 0x88888888 after a write file: the file was written completely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// A byte transport to the ROM. No data of its own.
class SDPLoader_Interface {
 public:
  virtual ~SDPLoader_Interface() = default;
  // Opens the transport; true when ready.
  virtual bool init() = 0;
  // Sends one packet (byte 0 is the HID report number); bytes written,
  // negative on error.
  virtual long writeData(const std::vector<uint8_t>& packet) = 0;
  // Appends what the device sends within timeoutMs; the number of bytes appended.
  virtual long readData(std::vector<uint8_t>& reply, int timeoutMs) = 0;
  // ORs the response word at offset of a reply into word; false when the
  // reply cannot be decoded.
  virtual bool getDataFromBuffer(const std::vector<uint8_t>& reply, size_t offset, uint32_t& word) const = 0;
};

// USB HID through hidapi (hidraw backend): the first device with the ids.
class HID_SDPLoader : public SDPLoader_Interface {
 public:
  HID_SDPLoader(uint16_t vendor, uint16_t product);
  ~HID_SDPLoader() override;
  bool init() override;
  long writeData(const std::vector<uint8_t>& packet) override;
  // Returns once a response report is in (a whole reply) or a read of
  // timeoutMs brings nothing; a report after the response stays queued.
  long readData(std::vector<uint8_t>& reply, int timeoutMs) override;
  bool getDataFromBuffer(const std::vector<uint8_t>& reply, size_t offset, uint32_t& word) const override;

 private:
  struct hid_device_* handle = nullptr;
  uint16_t vendor;
  uint16_t product;
};

// A UART at 115200 8N1, raw. A path that is not a terminal is refused.
class Serial_SDPLoader : public SDPLoader_Interface {
 public:
  explicit Serial_SDPLoader(std::string path);
  ~Serial_SDPLoader() override;
  bool init() override;
  long writeData(const std::vector<uint8_t>& packet) override;
  long readData(std::vector<uint8_t>& reply, int timeoutMs) override;
  bool getDataFromBuffer(const std::vector<uint8_t>& reply, size_t offset, uint32_t& word) const override;

 private:
  struct PrivateSerial_SDPLoader;
  std::unique_ptr<PrivateSerial_SDPLoader> port;
};

class SDPLoader {
 public:
  static constexpr size_t COMMAND_SIZE = 17;
  static constexpr size_t DATA_SIZE = 1024;
  static constexpr uint32_t WRITE_COMPLETE = 0x88888888;
  static constexpr uint32_t ACK = 0xF0F0F0F0;

  SDPLoader() = default;
  ~SDPLoader() = default;
  SDPLoader(const SDPLoader&) = delete;
  SDPLoader& operator=(const SDPLoader&) = delete;

  // Takes the transport; false (not taking it) for null or when one is set.
  bool setLoader(SDPLoader_Interface* transport);
  // 0 ready; 1 no transport; 6 the transport's init failed.
  int init();
  // 0 written; 2 the ROM did not answer; 3 the device sent data during the
  // transfer; 4 the final reply was not WRITE_COMPLETE.
  int writeLoader(const uint8_t* image, size_t length, uint32_t address);
  void startLoader(uint32_t address);
  // True when the ROM answers a status request: asked before anything is
  // fetched for it, so that a silent chip is reported as such.
  bool answers() { return _isConnectionAlive(); }
  // 0; 2 the ROM does not answer; 7 a register reply cannot be decoded.
  int getFingerprint(uint64_t& fingerprint);

  static std::vector<uint8_t> _createStatusPacket();
  static std::vector<uint8_t> _createWriteFilePacket(uint32_t address, uint32_t length);
  static std::vector<uint8_t> _createJumpPacket(uint32_t address);
  static std::vector<uint8_t> _create4ByteReadRegisterPacket(uint32_t address);

 private:
  bool _isConnectionAlive();
  std::unique_ptr<SDPLoader_Interface> transport;
};
