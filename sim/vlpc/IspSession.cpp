/*
 * Emulates the boot ROM's ISP dialogue one received byte at a time. Feed walks a state machine
 * from the autobaud "?", through the "Synchronized" handshake and the crystal line, to command
 * lines. Bytes are echoed while echo is on and gathered into lines of at most 128 characters for
 * LineDone. RunCommand tokenises each line, dispatches it by letter through kCommands with an
 * exact argument count, and replies with the return code and any result lines. W and R move into
 * data states, where uuencoded lines and checksums flow in blocks tracked by transfer_. Memory
 * holds the effects, Wire carries replies and busy time, and the configured Faults alter the
 * replies.
 */
#include "sim/vlpc/IspSession.h"

#include <algorithm>
#include <charconv>
#include <numeric>

#include "sim/vlpc/UuLine.h"

namespace vlpc {

namespace {
// Characters beyond this many are dropped and the line is marked overflowed, so that it is
// replaced whole when its LF arrives.
constexpr size_t kMaxLine = 128;
// A checksum line follows every 20 data lines in both directions, and also follows the last line
// of a transfer.
constexpr uint32_t kLinesPerChecksum = 20;
// Simulated busy time: "E 0 1" holds the next answer back 200 ms, and a 4096-byte C holds it back
// 16 ms (4096 / 256 × 1 ms).
constexpr auto kSectorEraseTime = std::chrono::milliseconds(100);
constexpr auto kProgramTimePer256 = std::chrono::milliseconds(1);
// C accepts exactly these byte counts; 2048, for example, answers kCountError.
constexpr uint32_t kCopySizes[] = {256, 512, 1024, 4096};
// B must name one of these rates; 14400, for example, answers kInvalidBaudRate.
constexpr uint32_t kBaudRates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};

bool Number(std::string_view text, uint32_t* value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// Every argument a number; false on any that is not (or overflows 32 bits).
bool Numbers(const std::vector<std::string_view>& args, std::initializer_list<uint32_t*> out) {
  // args[0] is the command letter, so values come from args[1] onward, in the order of out. The
  // caller must have checked the argument count, and it stops at the first failure.
  size_t i = 1;
  for (uint32_t* value : out)
    if (!Number(args[i++], value)) return false;
  return true;
}

// Runs of spaces separate tokens, and leading or trailing spaces add no empty token: "W  268435968
// 4 " gives three tokens. Only the space character separates.
std::vector<std::string_view> Tokens(std::string_view line) {
  std::vector<std::string_view> tokens;
  size_t from = 0;
  while (from < line.size()) {
    if (line[from] == ' ') {
      ++from;
      continue;
    }
    const size_t end = std::min(line.find(' ', from), line.size());
    tokens.push_back(line.substr(from, end - from));
    from = end;
  }
  return tokens;
}

// Each value is written in decimal and ended with CR LF: Lines({1, 4}) gives "1\r\n4\r\n".
std::string Lines(std::initializer_list<uint32_t> values) {
  std::string text;
  for (uint32_t v : values) text += std::to_string(v) + "\r\n";
  return text;
}
}  // namespace

// Each entry gives the letter and the exact number of arguments after it. A wrong count answers
// kParamError, and a letter not listed answers kInvalidCommand.
const IspSession::Command IspSession::kCommands[] = {
    {'U', 1, &IspSession::Unlock},      {'B', 2, &IspSession::SetBaud},
    {'A', 1, &IspSession::SetEcho},     {'W', 2, &IspSession::WriteRam},
    {'R', 2, &IspSession::ReadMemory},  {'P', 2, &IspSession::Prepare},
    {'C', 3, &IspSession::CopyToFlash}, {'G', 2, &IspSession::Go},
    {'E', 2, &IspSession::Erase},       {'I', 2, &IspSession::BlankCheck},
    {'J', 0, &IspSession::PartId},      {'K', 0, &IspSession::BootVersion},
    {'M', 3, &IspSession::Compare},     {'N', 0, &IspSession::SerialNumber},
};

IspSession::IspSession(Memory& memory, SessionConfig config, Wire& wire)
    : memory_(memory), config_(std::move(config)), wire_(wire) {}

void IspSession::Reply(std::string_view text) {
  // Echoes also pass through here, so the silent fault suppresses them as well as every answer.
  if (!config_.faults.silent) wire_.Send(text);
}

void IspSession::EchoByte(uint8_t byte) {
  if (!echo_) return;
  // The counter runs for the whole session and survives ResetIntoIsp. Because it is incremented
  // before the comparison, dropEcho 0 never matches, and dropEcho 3 skips only the third echoed
  // byte.
  if (++echoedBytes_ == config_.faults.dropEcho) return;
  const char c = static_cast<char>(byte);
  Reply(std::string_view(&c, 1));
}

// Only the line state, echo, lock and prepare flags return to their start. Memory contents,
// copies_, checksumLines_ and echoedBytes_ carry over.
void IspSession::ResetIntoIsp() {
  wire_.Reset();
  state_ = State::kSync;
  echo_ = true;
  unlocked_ = false;
  memory_.ConsumePrepare();
  line_.clear();
  lineOverflow_ = false;
}

void IspSession::Feed(uint8_t byte) {
  switch (state_) {
    case State::kRunning:
      // Whatever the program makes of its UART is not modelled; a "?" stands
      // for the part having been reset into ISP and autobauding again.
      if (byte != '?') return;
      // Falls through so that the same '?' that caused the reset is answered with "Synchronized"
      // in kSync.
      ResetIntoIsp();
      [[fallthrough]];
    case State::kSync:
      if (byte == '?') {
        Reply("Synchronized\r\n");
        state_ = State::kSyncWord;
      }
      return;
    case State::kSyncWord:
      // The host repeats "?" until it sees an answer; a late one is not text.
      if (byte == '?' && line_.empty()) {
        Reply("Synchronized\r\n");
        return;
      }
      break;
    case State::kCommand:
      // With resync on, the '?' resets the session and is fed again. It then meets kSync and is
      // answered, and the recursion ends there because kSync returns.
      if (byte == '?' && line_.empty() && config_.resync) {
        ResetIntoIsp();
        Feed(byte);
        return;
      }
      break;
    default: break;
  }
  // kSync and kRunning return above, so their bytes are never echoed. For a line, the echo of its
  // LF leaves before any reply to that line.
  EchoByte(byte);
  // Only LF ends a line. A trailing CR is stripped below, so "J\r\n" and "J\n" both arrive as "J".
  if (byte != '\n') {
    if (line_.size() < kMaxLine)
      line_ += static_cast<char>(byte);
    else
      lineOverflow_ = true;
    return;
  }
  // line_ is cleared after the move so that the next line starts empty whatever state the
  // moved-from string was left in.
  std::string line = std::move(line_);
  line_.clear();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (lineOverflow_) line = std::string(kMaxLine + 1, '\x7f');  // never a valid line of any kind
  lineOverflow_ = false;
  LineDone(line);
}

void IspSession::LineDone(std::string_view line) {
  switch (state_) {
    case State::kSyncWord:
      // Anything but exactly "Synchronized" drops back to kSync without a reply, so the host must
      // begin again with '?'.
      if (line == "Synchronized") {
        Reply("OK\r\n");
        state_ = State::kCrystal;
      } else {
        state_ = State::kSync;
      }
      return;
    case State::kCrystal: {
      uint32_t kHz = 0;
      // Any positive decimal value is accepted and otherwise unused. Zero or a non-number gets no
      // reply and stays in kCrystal for another line.
      if (Number(line, &kHz) && kHz > 0) {
        Reply("OK\r\n");
        state_ = State::kCommand;
      }
      return;
    }
    case State::kCommand: return RunCommand(line);
    case State::kWriteData: return WriteLine(line);
    case State::kWriteChecksum: return WriteChecksum(line);
    case State::kReadAck: return ReadAck(line);
    default: return;
  }
}

void IspSession::RunCommand(std::string_view line) {
  // An empty line, such as a bare CR LF, gets no reply at all.
  if (line.empty()) return;
  if (config_.onCommand) config_.onCommand(std::string(line));
  const Args args = Tokens(line);
  Answer answer{kInvalidCommand, {}};
  // The command token must be one character: "JJ" and "" both answer kInvalidCommand (1).
  if (!args.empty() && args[0].size() == 1) {
    for (const Command& command : kCommands) {
      if (command.letter != args[0][0]) continue;
      // For "U" alone, args has 1 entry where 2 are needed, so the answer is kParamError (12) and
      // Unlock is not run.
      answer = args.size() == command.args + 1 ? (this->*command.handler)(args) : Answer{kParamError, {}};
      break;
    }
  }
  // The code line goes first, so the first R data block follows "0\r\n". The onGo callback runs
  // only after G's answer has been queued.
  Reply(std::to_string(answer.code) + "\r\n" + answer.tail);
  if (state_ == State::kReadAck) SendReadBlock();
  if (state_ == State::kRunning && config_.onGo) config_.onGo();
}

// --- commands ---------------------------------------------------------------

IspSession::Answer IspSession::Unlock(const Args& a) {
  uint32_t code = 0;
  if (!Numbers(a, {&code})) return {kParamError, {}};
  // Only the exact value 23130 unlocks; any other number answers kInvalidCode (16), and the
  // session stays locked.
  if (code != kUnlockCode) return {kInvalidCode, {}};
  unlocked_ = true;
  return {kSuccess, {}};
}

IspSession::Answer IspSession::SetBaud(const Args& a) {
  uint32_t rate = 0, stop = 0;
  if (!Numbers(a, {&rate, &stop})) return {kParamError, {}};
  if (std::find(std::begin(kBaudRates), std::end(kBaudRates), rate) == std::end(kBaudRates))
    return {kInvalidBaudRate, {}};
  // The rate is checked before the stop bits, so "B 14400 3" answers 17, not 18.
  if (stop != 1 && stop != 2) return {kInvalidStopBit, {}};
  return {kSuccess, {}};  // a pseudo-terminal has no rate to change
}

IspSession::Answer IspSession::SetEcho(const Args& a) {
  uint32_t on = 0;
  if (!Numbers(a, {&on}) || on > 1) return {kParamError, {}};
  // With the stuck-echo fault, "A 0" still answers 0 but echo stays on.
  echo_ = on == 1 || config_.faults.stuckEcho;
  return {kSuccess, {}};
}

IspSession::Answer IspSession::WriteRam(const Args& a) {
  uint32_t address = 0, count = 0;
  if (!Numbers(a, {&address, &count})) return {kParamError, {}};
  // The checks run in a fixed order, so a misaligned address answers 13 even when the count is
  // also bad.
  if (address % 4 != 0) return {kAddrError, {}};
  if (count % 4 != 0) return {kCountError, {}};
  // Only RAM from kIspRamStart up may be written. A range that starts lower or runs past the end
  // of RAM answers 14.
  if (!Memory::InIspRam(address, count)) return {kAddrNotMapped, {}};
  transfer_ = Transfer{address, count};
  // The whole Transfer is replaced, so its counters start at zero. With count 0 the answer is 0
  // and the session stays in kCommand.
  if (count > 0) state_ = State::kWriteData;
  return {kSuccess, {}};
}

IspSession::Answer IspSession::ReadMemory(const Args& a) {
  uint32_t address = 0, count = 0;
  if (!Numbers(a, {&address, &count})) return {kParamError, {}};
  if (address % 4 != 0) return {kAddrError, {}};
  if (count % 4 != 0) return {kCountError, {}};
  if (!Memory::Mapped(address, count)) return {kAddrNotMapped, {}};
  transfer_ = Transfer{address, count};
  // RunCommand sees kReadAck right after replying and sends the first data block at once.
  if (count > 0) state_ = State::kReadAck;
  return {kSuccess, {}};
}

bool IspSession::SectorRange(const Args& a, uint32_t* first, uint32_t* last, Answer* refusal) const {
  if (!Numbers(a, {first, last})) {
    *refusal = {kParamError, {}};
    return false;
  }
  // "P 3 2" and "P 0 30" both answer kInvalidSector; first equal to last names a single sector.
  if (*first > *last || *last >= kSectorCount) {
    *refusal = {kInvalidSector, {}};
    return false;
  }
  return true;
}

IspSession::Answer IspSession::Prepare(const Args& a) {
  uint32_t first = 0, last = 0;
  Answer refusal{};
  if (!SectorRange(a, &first, &last, &refusal)) return refusal;
  // Prepare needs no unlock, and its flags stay set until an erase, a copy or a reset clears them.
  memory_.Prepare(first, last);
  return {kSuccess, {}};
}

IspSession::Answer IspSession::Erase(const Args& a) {
  if (!unlocked_) return {kCmdLocked, {}};
  uint32_t first = 0, last = 0;
  Answer refusal{};
  if (!SectorRange(a, &first, &last, &refusal)) return refusal;
  // Every sector in the range must be prepared. Because ConsumePrepare then clears all flags, each
  // E or C needs a fresh P.
  if (!memory_.SectorsPrepared(first, last)) return {kSectorNotPrepared, {}};
  memory_.Erase(first, last);
  memory_.ConsumePrepare();
  // The busy time is queued before RunCommand queues the answer, so the "0" leaves only after the
  // simulated erase.
  wire_.Busy(kSectorEraseTime * (last - first + 1));
  return {kSuccess, {}};
}

IspSession::Answer IspSession::BlankCheck(const Args& a) {
  uint32_t first = 0, last = 0;
  Answer refusal{};
  if (!SectorRange(a, &first, &last, &refusal)) return refusal;
  const auto nonBlank = memory_.BlankCheck(first, last);
  if (!nonBlank) return {kSuccess, {}};
  // The two result lines are the offset from the start of sector first and the non-blank word,
  // both in decimal.
  return {kSectorNotBlank, Lines({nonBlank->offset, nonBlank->word})};
}

IspSession::Answer IspSession::CopyToFlash(const Args& a) {
  if (!unlocked_) return {kCmdLocked, {}};
  uint32_t flash = 0, ram = 0, count = 0;
  if (!Numbers(a, {&flash, &ram, &count})) return {kParamError, {}};
  if (flash % 256 != 0) return {kDstAddrError, {}};
  if (ram % 4 != 0) return {kSrcAddrError, {}};
  // Only the exact sizes in kCopySizes pass; any other count answers kCountError.
  if (std::find(std::begin(kCopySizes), std::end(kCopySizes), count) == std::end(kCopySizes))
    return {kCountError, {}};
  if (!Memory::InFlash(flash, count)) return {kDstAddrNotMapped, {}};
  if (!Memory::InRam(ram, count)) return {kSrcAddrNotMapped, {}};
  if (!memory_.Prepared(flash, count)) return {kSectorNotPrepared, {}};
  // copies_ counts only C commands that passed every check, across resets. With copy-fail:9:2, the
  // second such C answers 9, copies nothing and leaves the prepare flags set.
  if (++copies_ == config_.faults.copyFailIndex && config_.faults.copyFailCode != 0)
    return {config_.faults.copyFailCode, {}};
  memory_.Copy(flash, ram, count);
  memory_.ConsumePrepare();
  // One millisecond per 256 bytes: 1024 bytes give 4 ms before the answer.
  wire_.Busy(kProgramTimePer256 * (count / 256));
  return {kSuccess, {}};
}

IspSession::Answer IspSession::Go(const Args& a) {
  if (!unlocked_) return {kCmdLocked, {}};
  uint32_t address = 0;
  // The mode must be exactly "T" or "A". Either one only moves the session to kRunning.
  if (!Number(a[1], &address) || (a[2] != "T" && a[2] != "A")) return {kParamError, {}};
  if (address % 4 != 0) return {kAddrError, {}};
  // After the answer, Feed ignores every byte except '?', which restarts the handshake.
  if (!Memory::Mapped(address, 4)) return {kAddrNotMapped, {}};
  state_ = State::kRunning;
  return {kSuccess, {}};
}

IspSession::Answer IspSession::PartId(const Args&) { return {kSuccess, Lines({kPartId})}; }

// <byte1 (major)>.<byte0 (minor)>, byte 0 sent first.
IspSession::Answer IspSession::BootVersion(const Args&) {
  return {kSuccess, Lines({kBootCodeMinor, kBootCodeMajor})};
}

IspSession::Answer IspSession::SerialNumber(const Args&) {
  const auto& u = config_.uid;
  // The four words are sent in array order, each as a decimal line.
  return {kSuccess, Lines({u[0], u[1], u[2], u[3]})};
}

IspSession::Answer IspSession::Compare(const Args& a) {
  uint32_t first = 0, second = 0, count = 0;
  if (!Numbers(a, {&first, &second, &count})) return {kParamError, {}};
  if (first % 4 != 0 || second % 4 != 0) return {kAddrError, {}};
  if (count % 4 != 0) return {kCountError, {}};
  // Both ranges only need to be mapped, in flash or RAM, and they may overlap. Count 0 compares
  // nothing and answers 0.
  if (!Memory::Mapped(first, count) || !Memory::Mapped(second, count)) return {kAddrNotMapped, {}};
  const auto x = memory_.Read(first, count);
  const auto y = memory_.Read(second, count);
  const auto mismatch = std::mismatch(x.begin(), x.end(), y.begin());
  if (mismatch.first == x.end()) return {kSuccess, {}};
  // The offset of the first differing byte: if 8-byte ranges differ first at byte 5, the reply is
  // "10\r\n5\r\n".
  return {kCompareError, Lines({static_cast<uint32_t>(mismatch.first - x.begin())})};
}

// --- data phases ------------------------------------------------------------

void IspSession::WriteLine(std::string_view line) {
  Transfer& t = transfer_;
  // The bytes of the transfer not yet received, whether accepted at a checkpoint or pending in
  // this block.
  const uint32_t room = t.count - t.done - t.pending;
  const auto bytes = UuDecodeLine(line);
  uint32_t taken = room;
  if (bytes) {
    // Decoded bytes beyond room are dropped, and the block is marked bad so its checksum is
    // refused.
    taken = std::min<uint32_t>(room, static_cast<uint32_t>(bytes->size()));
    t.bad |= bytes->size() > room;
    // RAM is written before the checksum is judged. A RESEND discards pending, so the resent lines
    // land on the same addresses.
    memory_.WriteRam(t.address + t.done + t.pending, std::span(bytes->data(), taken));
    // The sum covers only the taken bytes, in uint32_t because the initial value has that type.
    t.sum = std::accumulate(bytes->begin(), bytes->begin() + taken, t.sum);
  } else {
    // Unreadable: it stood for a whole line (or what was left), and the
    // checksum that follows is refused whatever it says.
    taken = std::min<uint32_t>(room, kUuLineBytes);
    t.bad = true;
  }
  t.pending += taken;
  // The checksum line is expected after the 20th line or once every byte of the transfer is in: W
  // of 90 bytes with 45-byte lines needs 2 lines.
  if (++t.lines == kLinesPerChecksum || t.done + t.pending == t.count) state_ = State::kWriteChecksum;
}

void IspSession::WriteChecksum(std::string_view line) {
  Transfer& t = transfer_;
  uint32_t sum = 0;
  // checksumLines_ counts every checksum line of the session, and the first resendChecksums of
  // them get RESEND whatever they say.
  const bool forced = ++checksumLines_ <= config_.faults.resendChecksums;
  if (!forced && !t.bad && Number(line, &sum) && sum == t.sum) {
    Reply("OK\r\n");
    // Only OK advances done. After RESEND the block's bytes count as not received, and the host
    // sends the same lines again.
    t.done += t.pending;
  } else {
    Reply("RESEND\r\n");
  }
  t.pending = t.lines = t.sum = 0;
  t.bad = false;
  // Once done reaches count the transfer ends; otherwise the next block, or the repeat of this
  // one, is awaited.
  state_ = t.done == t.count ? State::kCommand : State::kWriteData;
}

void IspSession::SendReadBlock() {
  Transfer& t = transfer_;
  // Each block holds at most 20 lines' worth of bytes. Its last line is shorter when the bytes
  // left are not a whole line.
  const uint32_t block = std::min(t.count - t.done, kLinesPerChecksum * static_cast<uint32_t>(kUuLineBytes));
  const auto bytes = memory_.Read(t.address + t.done, block);
  std::string text;
  for (size_t at = 0; at < bytes.size(); at += kUuLineBytes)
    text += UuEncodeLine(bytes.subspan(at, std::min(kUuLineBytes, bytes.size() - at))) + "\r\n";
  // done is unchanged until the host answers, so RESEND sends this same block again and OK adds
  // block to done.
  t.pending = block;
  // The checksum is the plain sum of the block's raw bytes, sent as one decimal line after the
  // data lines.
  Reply(text + Lines({std::accumulate(bytes.begin(), bytes.end(), 0u)}));
}

void IspSession::ReadAck(std::string_view line) {
  Transfer& t = transfer_;
  if (line == "RESEND") return SendReadBlock();
  if (line != "OK") {
    state_ = State::kCommand;  // the host gave up on the transfer
    return;
  }
  t.done += t.pending;
  if (t.done == t.count) {
    state_ = State::kCommand;
    return;
  }
  SendReadBlock();
}

}  // namespace vlpc
