// A virtual i.MX RT boot ROM in its serial downloader: NXP's Serial Download
// Protocol (SDP), independent of the transport.
//
// Command, 16 bytes (over HID after report number 1), big-endian fields:
//   type (2, both bytes equal) | address (4) | format (1) | count (4) | data (4) | reserved (1)
//   01 01 READ_REGISTER  count bytes from address, format 0x08/0x10/0x20 bits
//   04 04 WRITE_FILE     a data phase of count bytes follows, stored at address
//   05 05 ERROR_STATUS   the status word of the last command
//   0B 0B JUMP_ADDRESS   starts the image at address; the ROM is gone after it
// Data phase: the file bytes (over HID in report 2, up to 1024 at a time).
// Every reply starts with the security (HAB) status, then the response:
//   ERROR_STATUS   security status, status word
//   READ_REGISTER  security status, count bytes
//   WRITE_FILE     after the last data byte: security status, 0x88888888
//   JUMP_ADDRESS   security status only
// Words travel little-endian. A transport frames the two parts its own way
// (ReplySink): a UART sends the bytes as they are, HID puts the security
// status in input report 3 and the response in 64-byte input reports 4.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/vimx/Ram.h"

namespace vimx {

inline constexpr size_t kCommandSize = 16;
inline constexpr size_t kDataPacketSize = 1024;  // the largest HID data report
inline constexpr uint32_t kHabOpen = 0x56787856;
inline constexpr uint32_t kHabClosed = 0x12343412;
inline constexpr uint32_t kHabSuccess = 0xF0F0F0F0;     // status word while nothing failed
inline constexpr uint32_t kWriteComplete = 0x88888888;  // a file arrived whole
inline constexpr uint32_t kWriteFailed = 0x89232389;    // a file did not arrive as announced
// The OCOTP fuse words holding the unique identifier: register k (k = 0..3,
// 0x10 apart) holds uid word 3 - k, the order in which the recovery loader's
// system option 39 answers subindex k.
inline constexpr uint32_t kOcotpUid = 0x401F4410;
// Limits of one file and of all RAM held, so that a count field cannot make
// the ROM take unbounded memory.
inline constexpr uint32_t kMaxFile = 16u << 20;
inline constexpr size_t kMaxRam = 64u << 20;
inline constexpr uint32_t kMaxRegisterRead = 64u << 10;

enum class CommandType : uint16_t {
  kReadRegister = 0x0101,
  kWriteFile = 0x0404,
  kErrorStatus = 0x0505,
  kJumpAddress = 0x0B0B,
};

struct Command {
  uint16_t type = 0;
  uint32_t address = 0;
  uint8_t format = 0;
  uint32_t count = 0;
  uint32_t data = 0;
};

// Decodes 16 command bytes; nullopt when fewer are given.
std::optional<Command> DecodeCommand(const uint8_t* bytes, size_t size);

// Misbehaviour switched on by --fault SPEC (repeatable) or set by tests.
struct Faults {
  bool silent = false;            // "silent": nothing is ever sent
  uint32_t errorMidTransfer = 0;  // "error-mid-transfer:N": after N data packets an unsolicited error reply
  bool badComplete = false;       // "bad-complete": a write ends with 0xF0F0F0F0, not 0x88888888
  bool noJump = false;            // "no-jump": a jump is answered, the ROM goes, nothing starts
};

// Adds one SPEC to faults; false with *error set when SPEC is not understood.
bool ParseFault(const std::string& spec, Faults* faults, std::string* error);

struct RomConfig {
  std::array<uint32_t, 4> uid{};  // the chip identifier, words in the order the host prints them
  bool closed = false;            // security status 0x12343412 (closed) instead of 0x56787856 (open)
  Faults faults;
};

// Where replies go; each transport frames them its own way.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void SecurityStatus(uint32_t word) = 0;
  virtual void Response(const std::vector<uint8_t>& bytes) = 0;
};

// The ROM's protocol state. Not thread-safe: its owner serialises the calls.
class SdpRom {
 public:
  explicit SdpRom(RomConfig config) : config_(config) {}

  // One 16-byte command. A command arriving inside a data phase ends the
  // phase (what it had received stays in RAM).
  void OnCommand(const Command& command, ReplySink& sink);
  // Bytes of a data phase; how many belonged to it (0 when none is open).
  size_t OnData(const uint8_t* bytes, size_t size, ReplySink& sink);
  // Drops an open data phase: the host went quiet in the middle of one.
  void AbandonData() { phase_.reset(); }

  bool InDataPhase() const { return phase_.has_value(); }
  // Whether the open data phase is of a refused or failed file.
  bool DataFailed() const { return phase_ && phase_->discard; }
  // After a jump nothing is answered any more.
  bool Gone() const { return gone_; }
  // The address of a jump that starts an image, once: the owner starts the
  // loaded program outside its lock.
  std::optional<uint32_t> TakeStart() { return std::exchange(start_, std::nullopt); }

  const Ram& ram() const { return ram_; }
  const std::vector<Command>& Commands() const { return commands_; }
  uint32_t StatusWord() const { return status_; }
  uint32_t Register(uint32_t address) const;

 private:
  struct DataPhase {
    uint32_t address;    // where the next byte goes
    uint32_t remaining;  // bytes still to come
    uint32_t received = 0;
    bool discard = false;  // the file failed: the rest is taken and dropped
  };

  void SendStatus(ReplySink& sink) const;
  void ReadRegister(const Command& command, ReplySink& sink);
  void WriteFile(const Command& command, ReplySink& sink);
  void Jump(const Command& command, ReplySink& sink);
  void Fail(ReplySink& sink);

  RomConfig config_;
  Ram ram_;
  std::optional<DataPhase> phase_;
  std::vector<Command> commands_;
  uint32_t status_ = kHabSuccess;
  bool gone_ = false;
  std::optional<uint32_t> start_;
};

// Little-endian word, as the ROM sends it.
std::vector<uint8_t> WordBytes(uint32_t word);

}  // namespace vimx
