/*
 * Runs the serial downloader's protocol state, independent of transport. Decoded 16-byte commands
 * are each recorded, then sent to status, register read, file write or jump, and replies go out
 * through a ReplySink. A file write opens a data phase that OnData fills packet by packet into the
 * sparse Ram, within file and total-RAM limits. A refused or failed file still takes its announced
 * bytes but drops them. Faults parsed from text can silence the ROM, fail a file partway,
 * misreport completion or make a jump start nothing.
 */
#include "sim/vimx/SdpRom.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace vimx {

namespace {

// Reads four bytes most significant first: 12 34 56 78 gives 0x12345678.
uint32_t BigEndian(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Takes every reply of a silent ROM.
class NoReplies : public ReplySink {
 public:
  void SecurityStatus(uint32_t) override {}
  void Response(const std::vector<uint8_t>&) override {}
};

// True only when the whole of text is a decimal uint32_t: "12" passes, while "12x", "" and
// "99999999999" fail.
bool Number(std::string_view text, uint32_t* value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

struct FaultKind {
  std::string_view name;
  bool takesCount;
  void (*apply)(uint32_t count, Faults* faults);
};

// The names ParseFault accepts; takesCount says whether the name must be followed by ":N".
const FaultKind kFaultKinds[] = {
    {"silent", false, [](uint32_t, Faults* f) { f->silent = true; }},
    {"error-mid-transfer", true, [](uint32_t n, Faults* f) { f->errorMidTransfer = n; }},
    {"bad-complete", false, [](uint32_t, Faults* f) { f->badComplete = true; }},
    {"no-jump", false, [](uint32_t, Faults* f) { f->noJump = true; }},
};

}  // namespace

std::vector<uint8_t> WordBytes(uint32_t word) {
  return {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word >> 16),
          static_cast<uint8_t>(word >> 24)};
}

std::optional<Command> DecodeCommand(const uint8_t* bytes, size_t size) {
  if (size < kCommandSize) return std::nullopt;
  Command c;
  c.type = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  c.address = BigEndian(bytes + 2);
  c.format = bytes[6];
  c.count = BigEndian(bytes + 7);
  c.data = BigEndian(bytes + 11);
  return c;
}

bool ParseFault(const std::string& spec, Faults* faults, std::string* error) {
  const std::string_view text = spec;
  const size_t colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  for (const FaultKind& kind : kFaultKinds) {
    if (name != kind.name) continue;
    uint32_t count = 0;
    const bool hasCount = colon != std::string_view::npos;
    // A count is needed exactly when the kind takes one, and it must be positive:
    // "error-mid-transfer:0" and "silent:1" are both refused.
    if (hasCount != kind.takesCount ||
        (hasCount && (!Number(text.substr(colon + 1), &count) || count == 0))) {
      *error = "bad fault \"" + spec + "\"";
      return false;
    }
    kind.apply(count, faults);
    return true;
  }
  *error = "unknown fault \"" + spec + "\" (silent, error-mid-transfer:N, bad-complete, no-jump)";
  return false;
}

void SdpRom::OnCommand(const Command& command, ReplySink& sink) {
  // Recorded even after the jump, so Commands shows everything a host sent to a gone ROM.
  commands_.push_back(command);
  if (gone_) return;
  phase_.reset();
  NoReplies nothing;
  // The silent fault swaps in a sink that drops everything, while the ROM's state still changes as
  // usual.
  ReplySink& out = config_.faults.silent ? nothing : sink;
  switch (static_cast<CommandType>(command.type)) {
    case CommandType::kErrorStatus:
      SendStatus(out);
      out.Response(WordBytes(status_));
      break;
    case CommandType::kReadRegister: ReadRegister(command, out); break;
    case CommandType::kWriteFile: WriteFile(command, out); break;
    case CommandType::kJumpAddress: Jump(command, out); break;
    default: break;  // not spoken by this ROM: left unanswered, as a host times out on it
  }
}

void SdpRom::SendStatus(ReplySink& sink) const {
  sink.SecurityStatus(config_.closed ? kHabClosed : kHabOpen);
}

void SdpRom::Fail(ReplySink& sink) {
  status_ = kWriteFailed;
  SendStatus(sink);
  sink.Response(WordBytes(kWriteFailed));
}

uint32_t SdpRom::Register(uint32_t address) const {
  address &= ~3u;
  // Register k of the four, 0x10 apart from kOcotpUid, returns uid[3 - k], so 0x401F4420 is k = 1
  // and gives uid[2]. Any other address reads RAM, where unwritten bytes read as 0.
  if (address >= kOcotpUid && address < kOcotpUid + 0x40 && (address - kOcotpUid) % 0x10 == 0)
    return config_.uid[3 - (address - kOcotpUid) / 0x10];
  const auto bytes = ram_.Read(address, 4);
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

void SdpRom::ReadRegister(const Command& command, ReplySink& sink) {
  const bool knownFormat = command.format == 0x08 || command.format == 0x10 || command.format == 0x20;
  if (!knownFormat || command.count == 0 || command.count > kMaxRegisterRead ||
      uint64_t{command.address} + command.count > (uint64_t{1} << 32)) {
    Fail(sink);
    return;
  }
  std::vector<uint8_t> bytes(command.count);
  for (uint32_t i = 0; i < command.count; ++i) {
    const uint32_t at = command.address + i;
    // Each byte comes from the aligned word holding it, little-endian: address 0x401F4412 gives
    // bits 16..23 of that word.
    bytes[i] = static_cast<uint8_t>(Register(at) >> (8 * (at & 3)));
  }
  status_ = kHabSuccess;
  SendStatus(sink);
  sink.Response(bytes);
}

void SdpRom::WriteFile(const Command& command, ReplySink& sink) {
  // The phase opens even when the file is refused, so its announced bytes are consumed instead of
  // being read as commands.
  phase_ = DataPhase{command.address, command.count};
  if (command.count > kMaxFile || uint64_t{command.address} + command.count > (uint64_t{1} << 32) ||
      ram_.Held() + command.count > kMaxRam) {
    // Refused before the data: what the host sends anyway is dropped.
    phase_->discard = true;
    Fail(sink);
    return;
  }
  // An empty file completes at once with the success reply.
  if (command.count == 0) OnData(nullptr, 0, sink);
}

size_t SdpRom::OnData(const uint8_t* bytes, size_t size, ReplySink& sink) {
  if (!phase_ || gone_) return 0;
  NoReplies nothing;
  ReplySink& out = config_.faults.silent ? nothing : sink;
  DataPhase& p = *phase_;
  const uint32_t taken = static_cast<uint32_t>(std::min<size_t>(size, p.remaining));
  uint32_t kept = p.discard ? 0 : taken;
  // With N = 2, errorAt is 2048. A 3000-byte file stores its first 2048 bytes and fails once the
  // second packet is in; its last 952 bytes are taken and dropped, and no completion follows. A
  // file of exactly 2048 bytes completes.
  const uint64_t errorAt = uint64_t{config_.faults.errorMidTransfer} * kDataPacketSize;
  if (errorAt != 0 && !p.discard)
    kept = static_cast<uint32_t>(std::min<uint64_t>(kept, errorAt - p.received));
  if (kept > 0) ram_.Write(p.address, bytes, kept);
  p.address += kept;
  p.received += taken;
  p.remaining -= taken;
  // A file of more than N packets fails once its N-th packet is in.
  if (errorAt != 0 && !p.discard && p.received >= errorAt && uint64_t{p.received} + p.remaining > errorAt) {
    p.discard = true;
    Fail(out);
  }
  if (p.remaining == 0) {
    const bool failed = p.discard;
    phase_.reset();
    if (!failed) {
      status_ = kHabSuccess;
      SendStatus(out);
      out.Response(WordBytes(config_.faults.badComplete ? kHabSuccess : kWriteComplete));
    }
  }
  return taken;
}

void SdpRom::Jump(const Command& command, ReplySink& sink) {
  SendStatus(sink);
  // Gone is set whether or not anything starts, so later commands go unanswered either way.
  gone_ = true;
  // An address outside what was loaded would run whatever the RAM holds:
  // the chip hangs, nothing comes up.
  if (!config_.faults.noJump && ram_.Written(command.address)) start_ = command.address;
}

}  // namespace vimx
