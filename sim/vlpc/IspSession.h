// The ISP command handler of the LPC17xx boot ROM, fed one received byte at
// a time. It answers through a Wire, which owns the line (and its timing).
//
//   host                          part (echo on)
//   ?                             Synchronized\r\n
//   Synchronized\r\n              Synchronized\r\n OK\r\n
//   14745\r\n                     14745\r\n OK\r\n          (crystal, kHz)
//   <cmd> <args>\r\n              <cmd> <args>\r\n <code>\r\n [result lines]
//
// Every byte of a line is echoed as it arrives, its CR LF included, while
// echo is on (the default; "A 0" turns it off). W and R then carry data as
// uuencoded lines with a decimal checksum line after every 20 lines and
// after the last one, answered OK or RESEND (by the part for W, by the host
// for R). Return codes are NXP's 0..19.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/vlpc/Faults.h"
#include "sim/vlpc/Memory.h"

namespace vlpc {

enum ReturnCode : uint32_t {
  kSuccess = 0,
  kInvalidCommand = 1,
  kSrcAddrError = 2,
  kDstAddrError = 3,
  kSrcAddrNotMapped = 4,
  kDstAddrNotMapped = 5,
  kCountError = 6,
  kInvalidSector = 7,
  kSectorNotBlank = 8,
  kSectorNotPrepared = 9,
  kCompareError = 10,
  kBusy = 11,
  kParamError = 12,
  kAddrError = 13,
  kAddrNotMapped = 14,
  kCmdLocked = 15,
  kInvalidCode = 16,
  kInvalidBaudRate = 17,
  kInvalidStopBit = 18,
  kCodeReadProtectionEnabled = 19,
};

inline constexpr uint32_t kUnlockCode = 23130;
inline constexpr uint32_t kPartId = 0x26013F37;  // LPC1768
inline constexpr uint32_t kBootCodeMajor = 4;
inline constexpr uint32_t kBootCodeMinor = 1;
inline constexpr std::array<uint32_t, 4> kDefaultUid = {0x11223344, 0x55667788, 0x99AABBCC, 0xDDEEFF00};

// The line as the session sees it; called on the serving thread.
class Wire {
 public:
  virtual ~Wire() = default;
  virtual void Send(std::string_view bytes) = 0;
  // The flash is busy this long before the next answer may leave.
  virtual void Busy(std::chrono::nanoseconds duration) = 0;
  // The part was reset into ISP: what the host had not read is gone.
  virtual void Reset() = 0;
};

struct SessionConfig {
  std::array<uint32_t, 4> uid = kDefaultUid;
  // A "?" at the start of a command line resets into ISP (as a reset with
  // the ISP pin held would), so that a host can synchronise again.
  bool resync = false;
  Faults faults;
  std::function<void()> onGo;                         // after G was answered
  std::function<void(const std::string&)> onCommand;  // each command line
};

class IspSession {
 public:
  IspSession(Memory& memory, SessionConfig config, Wire& wire);

  void Feed(uint8_t byte);
  // After G the part runs the program and no longer answers ISP commands.
  bool running() const { return state_ == State::kRunning; }
  bool echo() const { return echo_; }

 private:
  enum class State { kSync, kSyncWord, kCrystal, kCommand, kWriteData, kWriteChecksum, kReadAck, kRunning };
  struct Answer {
    uint32_t code;
    std::string tail;  // result lines after the code line
  };
  using Args = std::vector<std::string_view>;
  using Handler = Answer (IspSession::*)(const Args&);
  struct Command {
    char letter;
    size_t args;
    Handler handler;
  };
  static const Command kCommands[];

  void Reply(std::string_view text);
  void EchoByte(uint8_t byte);
  void ResetIntoIsp();
  void LineDone(std::string_view line);
  void RunCommand(std::string_view line);
  void WriteLine(std::string_view line);
  void WriteChecksum(std::string_view line);
  void ReadAck(std::string_view line);
  void SendReadBlock();

  Answer Unlock(const Args& a);
  Answer SetBaud(const Args& a);
  Answer SetEcho(const Args& a);
  Answer WriteRam(const Args& a);
  Answer ReadMemory(const Args& a);
  Answer Prepare(const Args& a);
  Answer CopyToFlash(const Args& a);
  Answer Go(const Args& a);
  Answer Erase(const Args& a);
  Answer BlankCheck(const Args& a);
  Answer PartId(const Args& a);
  Answer BootVersion(const Args& a);
  Answer Compare(const Args& a);
  Answer SerialNumber(const Args& a);
  bool SectorRange(const Args& a, uint32_t* first, uint32_t* last, Answer* refusal) const;

  Memory& memory_;
  const SessionConfig config_;
  Wire& wire_;
  State state_ = State::kSync;
  bool echo_ = true;
  bool unlocked_ = false;
  std::string line_;
  bool lineOverflow_ = false;
  uint64_t echoedBytes_ = 0;
  uint32_t checksumLines_ = 0;
  uint32_t copies_ = 0;

  // W transfer: [address, address + count), `done` bytes accepted at the
  // last checkpoint, `pending` received since; a bad line forces RESEND.
  struct Transfer {
    uint32_t address = 0, count = 0, done = 0, pending = 0, lines = 0, sum = 0;
    bool bad = false;
  } transfer_;
};

}  // namespace vlpc
