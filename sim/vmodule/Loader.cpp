/*
 * Parses each loader request, updates the loader state guarded by mutex_, and builds the replies;
 * it also encodes, decodes and writes the flash file. Handle checks the command byte and takes the
 * lock. HandleLocked then sends plain options through a switch and UEI get/set requests through
 * SequencePacket or an error echo. DATA and option-10 sequences both end in Accept: before LOAD it
 * stores bytes in ram_, and after LOAD it fills chunk_, which WRITE later commits to flash_. Both
 * maps are stored through StoreInMemory, which keeps records merged and counts ram_ and flash_
 * together in memoryUsed_ against memoryLimit.
 */
#include "sim/vmodule/Loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "sim/birdwriter/VirtualImage.h"

namespace vmodule {

namespace {

// A plain 5F 0A never reaches the kDataUei case: it falls to the switch's default and is counted
// as malformed.
enum Option : uint8_t {
  kInit = 0,
  kData = 1,
  kLoad = 2,
  kPrepare = 3,
  kSum = 4,
  kWrite = 5,
  kReboot = 6,
  kStatus = 7,
  kDataUei = 10,
};

// The top two bits of the option byte select a UEI get or set, and the low six bits carry the
// option number. kErrorBit and kMoreBit share the top bit but sit in other bytes: the index byte
// of an error reply, and the last byte of a sequence packet.
constexpr uint8_t kGetBit = 0x40;
constexpr uint8_t kSetBit = 0x80;
constexpr uint8_t kErrorBit = 0x80;
constexpr uint8_t kMoreBit = 0x80;
// A plain DATA request is therefore 3 to 28 bytes long. Every option-10 packet except the last
// carries exactly kSequenceChunk bytes.
constexpr size_t kMaxPlainData = 26;
constexpr size_t kSequenceChunk = 24;
// A byte sequence before LOAD goes to RAM without a block size to bound it.
constexpr size_t kRamSequenceLimit = 64 * 1024;

// Status bytes of the 5F 07 reply.
constexpr uint8_t kStatusOk = 0;
constexpr uint8_t kStatusCountMismatch = 2;
constexpr uint8_t kStatusNotInLoader = 4;
constexpr uint8_t kStatusNotPrepared = 5;
constexpr uint8_t kStatusNoRoom = 6;
constexpr uint8_t kStatusLoaderThere = 8;

// Device error codes of option-10 error replies.
constexpr uint8_t kErrMode = 7;
constexpr uint8_t kErrOverrun = 15;
constexpr uint8_t kErrUnimplemented = 21;
constexpr uint8_t kErrPacket = 24;
constexpr uint8_t kErrIndexRange = 26;
constexpr uint8_t kErrInvalidOption = 29;

// 4 GiB. Address plus length is computed in 64 bits, so a write that runs past 0xFFFFFFFF is
// refused instead of wrapping to a low address.
constexpr uint64_t kAddressSpace = uint64_t{1} << 32;

void PutBig16(LoaderBytes& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void PutBig32(LoaderBytes& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t GetBig32(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

// Gives 5F 07 status; PREPARE and SUM append their own fields to it.
LoaderBytes StatusReply(uint8_t status) { return {LoaderModel::kCommand, kStatus, status}; }

// The error bit rides on the index byte. For example, index 2 with kErrPacket gives 5F option 82
// code.
LoaderBytes UeiError(uint8_t option, uint8_t index, uint8_t code) {
  return {LoaderModel::kCommand, option, static_cast<uint8_t>(index | kErrorBit), code};
}

// Takes one from a countdown knob; false when it is already 0.
bool TakeOne(std::atomic<uint32_t>& countdown) {
  // On failure compare_exchange_weak reloads left, so the loop retries until it either decrements
  // a positive value or sees 0. Two concurrent callers can never both take the last count.
  uint32_t left = countdown.load();
  while (left > 0 && !countdown.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

// "A.B.C" with each part 0-255.
bool ParseTriple(const std::string& text, uint8_t* a, uint8_t* b, uint8_t* c) {
  unsigned x = 0, y = 0, z = 0;
  char tail = 0;
  // %3u caps each field at three digits, and the trailing %c must match nothing. So "1.2.3"
  // passes, while "1.2.3-rc" (four conversions) and "1.256.0" fail. On failure the outputs are
  // left untouched.
  if (std::sscanf(text.c_str(), "%3u.%3u.%3u%c", &x, &y, &z, &tail) != 3 || x > 255 || y > 255 || z > 255) {
    return false;
  }
  *a = static_cast<uint8_t>(x);
  *b = static_cast<uint8_t>(y);
  *c = static_cast<uint8_t>(z);
  return true;
}

}  // namespace

// With startInLoader the model begins in the loader stage, as if a LOAD had already run.
LoaderModel::LoaderModel(LoaderSettings settings)
    : settings_(std::move(settings)), inLoader_(settings_.startInLoader) {}

LoaderOutcome LoaderModel::Handle(const LoaderBytes& data) {
  // A request without the 5F command byte is counted and gets an empty outcome without taking the
  // lock; the counters are atomic.
  if (data.size() < 2 || data[0] != kCommand) {
    ++counters_.malformed;
    return {};
  }
  LoaderOutcome out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    out = HandleLocked(data);
  }
  // The delay is read after the lock is released, and it applies only when there is something to
  // send.
  if (!out.replies.empty()) out.delayMs = knobs_.replyDelayMs.load();
  return out;
}

LoaderOutcome LoaderModel::HandleLocked(const LoaderBytes& data) {
  LoaderOutcome out;
  const uint8_t option = data[1];
  if (option & (kGetBit | kSetBit)) {
    // Only the set of option 10 that carries at least an index and a sequence byte is processed.
    // Every other get or set gets an error reply, and a shorter one gets nothing.
    if ((option & 0x3F) == kDataUei && (option & (kGetBit | kSetBit)) == kSetBit && data.size() >= 4) {
      SequencePacket(data, out);
    } else if (data.size() >= 3) {
      const bool set = (option & (kGetBit | kSetBit)) == kSetBit;
      // A set is echoed with both bits set, a get with neither. For example, 5F 47 03 is answered
      // 5F 07 83 with kErrInvalidOption, and 5F 85 03 is answered 5F C5 83 with kErrUnimplemented.
      const uint8_t echoed = set ? static_cast<uint8_t>(option | kGetBit | kSetBit) : (option & 0x3F);
      out.replies.push_back(UeiError(echoed, data[2] & 0x1F, set ? kErrUnimplemented : kErrInvalidOption));
    } else {
      ++counters_.malformed;
    }
    return out;
  }
  // A plain request of the wrong length is counted as malformed and gets no reply at all.
  auto wrongLength = [&](size_t expected) {
    if (data.size() == expected) return false;
    ++counters_.malformed;
    return true;
  };
  switch (option) {
    case kInit: {
      if (wrongLength(2)) break;
      LoaderBytes reply{kCommand, kInit};
      PutBig32(reply, settings_.loadBase);
      out.replies.push_back(std::move(reply));
      break;
    }
    case kData:
      if (data.size() < 3 || data.size() > 2 + kMaxPlainData) {
        ++counters_.malformed;
        break;
      }
      Data(data, out);
      break;
    case kLoad:
      if (wrongLength(2)) break;
      ++counters_.loads;
      // LOAD drops any prepared block, pending chunk and open sequence. RAM is kept, so InRam can
      // later find the loader that was loaded there.
      inLoader_ = true;
      prepared_ = false;
      chunk_.clear();
      sequenceOpen_ = sequenceBroken_ = false;
      // Without a restart, the answer goes out on this link and nothing else happens.
      if (!settings_.restartOnLoad) {
        out.replies.push_back({kCommand, kLoad});
        break;
      }
      if (settings_.answerLoadBeforeRestart) out.replies.push_back({kCommand, kLoad});
      out.event = LinkEvent::kRestart;
      out.comesBack = !knobs_.neverBackAfterLoad.load();
      // The LOAD answer is held for OnLinkUp only when the device is coming back.
      loadAnswerPending_ = out.comesBack;
      break;
    case kPrepare: {
      // 5F 03 flags address(4) is exactly 7 bytes. The chunk, sum and offset are reset before the
      // knob is consulted, so even a refused PREPARE discards the previous block's state.
      if (wrongLength(7)) break;
      ++counters_.prepares;
      chunk_.clear();
      sequenceOpen_ = sequenceBroken_ = false;
      sum_ = 0;
      blockOffset_ = 0;
      if (TakeOne(knobs_.refusePrepares)) {
        prepared_ = false;
        // A refused PREPARE reports a block size of 0.
        LoaderBytes reply = StatusReply(knobs_.refuseStatus.load());
        PutBig16(reply, 0);
        out.replies.push_back(std::move(reply));
        break;
      }
      address_ = GetBig32(&data[3]);
      // The running loader executes from the RAM its blocks were loaded
      // into, and it will not overwrite itself.
      if (inLoader_ && InRam(address_)) {
        prepared_ = false;
        LoaderBytes reply = StatusReply(kStatusLoaderThere);
        PutBig16(reply, 0);
        out.replies.push_back(std::move(reply));
        break;
      }
      prepared_ = true;
      flags_ = data[2];
      LoaderBytes reply = StatusReply(kStatusOk);
      PutBig16(reply, settings_.blockSize);
      out.replies.push_back(std::move(reply));
      break;
    }
    case kSum: {
      if (wrongLength(2)) break;
      ++counters_.sums;
      // The wrongSums knob corrupts only the reported value. The running sum is reset either way,
      // so the next SUM starts from 0.
      uint32_t sum = sum_;
      if (TakeOne(knobs_.wrongSums)) ++sum;
      sum_ = 0;
      LoaderBytes reply = StatusReply(kStatusOk);
      PutBig32(reply, sum);
      out.replies.push_back(std::move(reply));
      break;
    }
    case kWrite: {
      if (wrongLength(4)) break;
      ++counters_.writes;
      // The count is big-endian and must equal the chunk size exactly. For example, 5F 05 02 00
      // commits a 512-byte chunk at address_ + blockOffset_.
      const size_t count = (size_t{data[2]} << 8) | data[3];
      const uint64_t at = uint64_t{address_} + blockOffset_;
      // The checks run in order, and the first one that fails decides the status. chunk_ is
      // emptied whatever the status, but blockOffset_ advances only on success, so after a failure
      // the next WRITE targets the same flash address.
      uint8_t status = kStatusOk;
      if (!inLoader_) {
        status = kStatusNotInLoader;
      } else if (!prepared_) {
        status = kStatusNotPrepared;
      } else if (count != chunk_.size()) {
        status = kStatusCountMismatch;
      } else if (count > 0 && (at + count > kAddressSpace ||
                               !StoreInMemory(flash_, static_cast<uint32_t>(at), chunk_.data(), count))) {
        status = kStatusNoRoom;
      } else {
        blockOffset_ += count;
      }
      chunk_.clear();
      out.replies.push_back(StatusReply(status));
      break;
    }
    case kReboot: {
      // With dropReboot the request is consumed silently: no counter, no reply and no state
      // change.
      if (wrongLength(2) || knobs_.dropReboot.load()) break;
      ++counters_.reboots;
      inLoader_ = false;
      prepared_ = false;
      loadAnswerPending_ = false;
      chunk_.clear();
      sequenceOpen_ = sequenceBroken_ = false;
      // RAM is emptied and its bytes are returned to the shared memoryUsed_ budget; flash is kept.
      for (const auto& [address, bytes] : ram_) memoryUsed_ -= bytes.size();
      ram_.clear();
      if (!settings_.flashOut.empty()) {
        std::string error;
        if (!WriteFlashFile(settings_.flashOut, flash_, &error)) {
          std::fprintf(stderr, "vmodule: %s\n", error.c_str());
        }
      }
      out.event = LinkEvent::kReboot;
      out.comesBack = !knobs_.neverBackAfterReboot.load();
      // With bootFails, identity stays nullopt.
      if (!knobs_.bootFails.load()) out.identity = FlashIdentityLocked();
      break;
    }
    default: ++counters_.malformed; break;
  }
  return out;
}

bool LoaderModel::DataAckDropped() {
  // Every acknowledgement that is due is counted. So dropNthDataAck = 3 loses the third one,
  // whether it is plain or option-10.
  const uint32_t n = ++counters_.dataAcks;
  return n == knobs_.dropNthDataAck.load();
}

void LoaderModel::Data(const LoaderBytes& data, LoaderOutcome& out) {
  const uint32_t n = ++counters_.dataPackets;
  // The bytes of the closing packet are neither taken nor answered.
  if (n == knobs_.closeAtDataPacket.load()) {
    out.event = LinkEvent::kClose;
    return;
  }
  const size_t length = data.size() - 2;
  const uint32_t wrongFrom = knobs_.wrongCountNth.load();
  const uint32_t repeat = std::max<uint32_t>(1, knobs_.wrongCountRepeat.load());
  size_t accepted = 0;
  // A repeat of 0 is treated as 1. With wrongCountNth 5 and wrongCountRepeat 2, packets 5 and 6
  // are answered one byte short and stored nowhere. n - wrongFrom is computed only once n >=
  // wrongFrom, so it cannot wrap.
  if (wrongFrom != 0 && n >= wrongFrom && n - wrongFrom < repeat) {
    accepted = length - 1;  // and the bytes are not kept
  } else {
    accepted = Accept(&data[2], length);
  }
  if (DataAckDropped()) return;
  out.replies.push_back({kCommand, kData, static_cast<uint8_t>(accepted)});
}

void LoaderModel::SequencePacket(const LoaderBytes& data, LoaderOutcome& out) {
  const uint32_t n = ++counters_.dataPackets;
  if (n == knobs_.closeAtDataPacket.load()) {
    out.event = LinkEvent::kClose;
    return;
  }
  const uint8_t ack = kDataUei | kGetBit | kSetBit;
  const uint8_t index = data[2] & 0x1F;
  // Only index 0 exists. Any other index is rejected without touching the open sequence.
  if (index != 0) {
    out.replies.push_back(UeiError(ack, index, kErrIndexRange));
    return;
  }
  const uint8_t sequenceByte = data.back();
  const uint8_t number = sequenceByte & 0x7F;
  const bool more = sequenceByte & kMoreBit;
  // The packet is laid out as 5F 8A index bytes seq, so the payload lies between the index byte
  // and the last byte.
  const size_t length = data.size() - 4;
  auto fail = [&](uint8_t code) {
    ++counters_.sequenceErrors;
    sequenceOpen_ = false;
    sequenceBroken_ = true;
    sequence_.clear();
    out.replies.push_back(UeiError(ack, index, code));
  };

  // Packet 0 starts a transfer, except as the 129th packet of one in progress.
  if (number == 0 && !(sequenceOpen_ && expectedSequence_ == 0)) {
    sequenceOpen_ = true;
    sequenceBroken_ = false;
    expectedSequence_ = 0;
    sequence_.clear();
  }
  if (!sequenceOpen_) {
    if (!sequenceBroken_) fail(kErrPacket);  // its start is missing
    return;                                  // the rest of a broken transfer is ignored
  }
  // A gap or a repeat fails the whole transfer. The packets after it are ignored until a new
  // packet 0 arrives.
  if (number != expectedSequence_) return fail(kErrPacket);
  // Only the last packet may be short. A 60-byte block goes as 0 (24, more), 1 (24, more), 2 (12).
  if (more && length != kSequenceChunk) return fail(kErrPacket);
  const size_t limit = inLoader_ ? settings_.blockSize : kRamSequenceLimit;
  // The running total is bounded by the block size in the loader stage, and by kRamSequenceLimit
  // before it.
  if (sequence_.size() + length > limit) return fail(kErrOverrun);
  sequence_.insert(sequence_.end(), data.begin() + 3, data.end() - 1);
  // Numbers wrap from 127 to 0, which is why packet 0 continues a transfer when 0 is expected.
  expectedSequence_ = (expectedSequence_ + 1) & 0x7F;
  if (more) return;

  sequenceOpen_ = false;
  LoaderBytes bytes;
  bytes.swap(sequence_);
  uint8_t code = 0;
  // The whole sequence is checked before any byte is taken. The ternary binds as inLoader_ ? chunk
  // room : (address space || memory budget). A partial Accept is also reported as an overrun.
  if (!prepared_) {
    code = kErrMode;
  } else if (inLoader_ ? chunk_.size() + bytes.size() > settings_.blockSize
                       : uint64_t{address_} + blockOffset_ + bytes.size() > kAddressSpace ||
                             memoryUsed_ + bytes.size() > settings_.memoryLimit) {
    code = kErrOverrun;
  } else if (Accept(bytes.data(), bytes.size()) != bytes.size()) {
    code = kErrOverrun;
  }
  if (DataAckDropped()) return;
  out.replies.push_back(code ? UeiError(ack, index, code) : LoaderBytes{kCommand, ack, index});
}

// upper_bound finds the first record that starts after address; the record before it is the only
// one that can contain address. For example, a record at 0x2000 of 0x100 bytes contains 0x20FF but
// not 0x2100.
bool LoaderModel::InRam(uint32_t address) const {
  auto after = ram_.upper_bound(address);
  if (after == ram_.begin()) return false;
  const auto& [start, bytes] = *std::prev(after);
  return uint64_t{address} < uint64_t{start} + bytes.size();
}

// In the loader stage, bytes beyond the block size are cut off: with a block of 512 and 500 bytes
// already chunked, 26 offered bytes yield 12. Before LOAD a packet is stored whole or not at all.
// Only the bytes taken enter the wrapping 32-bit sum.
size_t LoaderModel::Accept(const uint8_t* bytes, size_t length) {
  if (!prepared_) return 0;
  size_t taken = 0;
  if (inLoader_) {
    taken = std::min(length, settings_.blockSize - std::min<size_t>(settings_.blockSize, chunk_.size()));
    chunk_.insert(chunk_.end(), bytes, bytes + taken);
  } else {
    const uint64_t at = uint64_t{address_} + blockOffset_;
    if (at + length > kAddressSpace || !StoreInMemory(ram_, static_cast<uint32_t>(at), bytes, length)) {
      return 0;
    }
    taken = length;
    blockOffset_ += taken;
  }
  for (size_t i = 0; i < taken; ++i) sum_ += bytes[i];
  return taken;
}

// Keeps each map's records disjoint and non-touching. Keeps memoryUsed_ equal to the bytes held in
// RAM and flash together. A write that would push memoryUsed_ past memoryLimit changes nothing.
bool LoaderModel::StoreInMemory(MemoryMap& map, uint32_t address, const uint8_t* bytes, size_t length) {
  if (length == 0) return true;
  const uint64_t start = address;
  const uint64_t end = start + length;
  // The first record that overlaps or touches [start, end).
  auto first = map.upper_bound(address);
  if (first != map.begin()) {
    auto before = std::prev(first);
    // A record that ends exactly at start touches it, so it is included.
    if (before->first + uint64_t{before->second.size()} >= start) first = before;
  }
  // Appending to the end of one record, the common case, needs no copy.
  if (first != map.end() && first->first + uint64_t{first->second.size()} == start) {
    auto next = std::next(first);
    // The fast path applies only when the next record starts beyond end; a record starting exactly
    // at end must be merged.
    if (next == map.end() || next->first > end) {
      if (memoryUsed_ + length > settings_.memoryLimit) return false;
      first->second.insert(first->second.end(), bytes, bytes + length);
      memoryUsed_ += length;
      return true;
    }
  }
  uint64_t mergedStart = start;
  uint64_t mergedEnd = end;
  size_t oldBytes = 0;
  auto last = first;
  // Every record that starts at or before end overlaps or touches the write. For example, with
  // records at 0x100 (16 bytes) and 0x120 (16 bytes), a write of 16 bytes at 0x110 sweeps both
  // into one record at 0x100 of 48 bytes.
  for (; last != map.end() && last->first <= end; ++last) {
    mergedStart = std::min<uint64_t>(mergedStart, last->first);
    mergedEnd = std::max<uint64_t>(mergedEnd, last->first + uint64_t{last->second.size()});
    oldBytes += last->second.size();
  }
  const size_t mergedSize = static_cast<size_t>(mergedEnd - mergedStart);
  if (memoryUsed_ - oldBytes + mergedSize > settings_.memoryLimit) return false;
  LoaderBytes merged(mergedSize);
  for (auto it = first; it != last; ++it) {
    std::copy(it->second.begin(), it->second.end(), merged.begin() + (it->first - mergedStart));
  }
  // The new bytes are copied last, so they win over old contents wherever they overlap.
  std::copy(bytes, bytes + length, merged.begin() + (start - mergedStart));
  map.erase(first, last);
  map.emplace(static_cast<uint32_t>(mergedStart), std::move(merged));
  memoryUsed_ = memoryUsed_ - oldBytes + mergedSize;
  return true;
}

std::vector<LoaderBytes> LoaderModel::OnLinkUp() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The held LOAD answer is handed out at most once per LOAD.
  if (!loadAnswerPending_) return {};
  loadAnswerPending_ = false;
  return {{kCommand, kLoad}};
}

uint32_t LoaderModel::ProtocolFeatures() const { return settings_.pooledPackets ? kPooledPacketsFeature : 0; }

uint8_t LoaderModel::CapabilityAnswer(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) const {
  // Only the plain or set form of option 10, on index 0 of the loader command, is claimed, and
  // only while ueiData is on.
  const bool known = command == kCommand && index == 0 && (flags == 0 || flags == kSetBit) &&
                     option == kDataUei && settings_.ueiData;
  return known ? 0 : kErrUnimplemented;
}

bool LoaderModel::InLoader() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inLoader_;
}

// Flash and Ram return copies taken under the lock.
MemoryMap LoaderModel::Flash() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flash_;
}

MemoryMap LoaderModel::Ram() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ram_;
}

std::optional<FirmwareIdentity> LoaderModel::FlashIdentity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return FlashIdentityLocked();
}

std::optional<FirmwareIdentity> LoaderModel::FlashIdentityLocked() const {
  // Records are tried in address order, and the first one that parses as a virtual firmware image
  // gives the identity. A version that is not A.B.C leaves 0.0.0.
  for (const auto& [address, bytes] : flash_) {
    auto image = birdwriter::ParseVirtualFirmwareImage(bytes.data(), bytes.size());
    if (!image) continue;
    FirmwareIdentity identity;
    identity.build = image->descriptor.build;
    identity.version = image->descriptor.version;
    ParseTriple(identity.version, &identity.versionMajor, &identity.versionMinor, &identity.versionPatch);
    identity.modelName = image->descriptor.model;
    identity.model = image->modelNumber;
    return identity;
  }
  return std::nullopt;
}

bool LoaderModel::SaveFlash(std::string* error) const {
  if (settings_.flashOut.empty()) return true;
  // Flash() takes a locked copy, so the file is written without holding mutex_.
  return WriteFlashFile(settings_.flashOut, Flash(), error);
}

// --- flash file ---

namespace {
constexpr char kFlashMagic[] = "vmflash1";
// The magic is compared as 8 bytes, without the terminating NUL.
constexpr size_t kFlashMagicSize = 8;
}  // namespace

LoaderBytes EncodeFlash(const MemoryMap& flash) {
  // For example, one 3-byte record at 0x1000 encodes as 8 magic + 4 count + 4 address + 4 length +
  // 3 data = 23 bytes.
  LoaderBytes out(kFlashMagic, kFlashMagic + kFlashMagicSize);
  PutBig32(out, static_cast<uint32_t>(flash.size()));
  for (const auto& [address, bytes] : flash) {
    PutBig32(out, address);
    PutBig32(out, static_cast<uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

std::optional<MemoryMap> DecodeFlash(const LoaderBytes& bytes, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<MemoryMap> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (bytes.size() < kFlashMagicSize + 4 || std::memcmp(bytes.data(), kFlashMagic, kFlashMagicSize) != 0) {
    return fail("not a flash file (no vmflash1 header)");
  }
  const uint32_t count = GetBig32(&bytes[kFlashMagicSize]);
  size_t at = kFlashMagicSize + 4;
  MemoryMap flash;
  uint64_t previousEnd = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // at never exceeds bytes.size(), so these subtractions cannot wrap. Each length is checked
    // against what remains before it is used, so an inflated record count fails at the first
    // missing header.
    if (bytes.size() - at < 8) return fail("record " + std::to_string(i) + " header runs past the end");
    const uint32_t address = GetBig32(&bytes[at]);
    const uint32_t length = GetBig32(&bytes[at + 4]);
    at += 8;
    if (bytes.size() - at < length) return fail("record " + std::to_string(i) + " runs past the end");
    if (uint64_t{address} + length > kAddressSpace) {
      return fail("record " + std::to_string(i) + " runs past the address space");
    }
    // Records must come in ascending address order without overlapping.
    if (i > 0 && address < previousEnd) {
      return fail("record " + std::to_string(i) + " overlaps or precedes the one before");
    }
    previousEnd = uint64_t{address} + length;
    flash.emplace(address, LoaderBytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(at + length)));
    at += length;
  }
  // Bytes left after the last counted record make the whole file invalid.
  if (at != bytes.size()) return fail(std::to_string(bytes.size() - at) + " bytes after the last record");
  return flash;
}

bool WriteFlashFile(const std::string& path, const MemoryMap& flash, std::string* error) {
  const LoaderBytes bytes = EncodeFlash(flash);
  // The temporary file sits next to path, so the rename replaces it in one step, and a reader sees
  // either the old file or the new one.
  std::string temp = path + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    if (error) *error = "cannot create a temporary file for " + path + ": " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried, and a short write continues from done; 0 or any other error
    // stops the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  // mkstemp makes the file 0600; the flash file is an ordinary output.
  ok = ok && fchmod(fd, 0644) == 0;
  // close is evaluated before ok, so the descriptor is closed even after a failed write.
  ok = close(fd) == 0 && ok;
  ok = ok && std::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
    // On any failure the temporary file is removed and path is left as it was.
    unlink(temp.c_str());
  }
  return ok;
}

std::optional<MemoryMap> ReadFlashFile(const std::string& path, std::string* error) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    if (error) *error = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  LoaderBytes bytes;
  uint8_t buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  const bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) {
    if (error) *error = "cannot read " + path;
    return std::nullopt;
  }
  auto flash = DecodeFlash(bytes, error);
  // Decode errors are prefixed with the path.
  if (!flash && error) *error = path + ": " + *error;
  return flash;
}

}  // namespace vmodule
