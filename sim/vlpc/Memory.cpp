/*
 * Models the flash as a byte vector that starts erased (0xFF), the RAM as zeros based at kRamBase,
 * and one prepare flag per sector. The static range checks compare a count against the room left,
 * so a huge count cannot wrap around. Read, WriteRam and Copy repeat these checks before touching
 * the vectors. Prepare sets flags, and the session clears them all through ConsumePrepare after
 * each erase or copy.
 */
#include "sim/vlpc/Memory.h"

#include <algorithm>

namespace vlpc {

namespace {
constexpr uint32_t kSmallSectors = 16;
constexpr uint32_t kSmallSize = 0x1000;
constexpr uint32_t kLargeStart = 0x10000;
constexpr uint32_t kLargeSize = 0x8000;

// 0x3FFF is in small sector 3; 0x18000 is (0x18000 − 0x10000) / 0x8000 = 1 large sector on, so
// sector 17.
uint32_t SectorOf(uint32_t address) {
  if (address < kLargeStart) return address / kSmallSize;
  return kSmallSectors + (address - kLargeStart) / kLargeSize;
}
}  // namespace

Sector SectorAt(uint32_t k) {
  if (k < kSmallSectors) return {k * kSmallSize, kSmallSize};
  return {kLargeStart + (k - kSmallSectors) * kLargeSize, kLargeSize};
}

Memory::Memory() : flash_(kFlashSize, 0xFF), ram_(kRamSize, 0), prepared_(kSectorCount, false) {}

bool Memory::InFlash(uint64_t address, uint64_t count) {
  // Comparing count with the room left avoids computing address + count. An address equal to
  // kFlashSize passes only with count 0.
  return address <= kFlashSize && count <= kFlashSize - address;
}

bool Memory::InRam(uint64_t address, uint64_t count) {
  // 0x10007FFC with count 4 fits, but with count 8 it does not: only 4 bytes of room remain.
  return address >= kRamBase && address - kRamBase <= kRamSize && count <= kRamSize - (address - kRamBase);
}

bool Memory::InIspRam(uint64_t address, uint64_t count) {
  return address >= kIspRamStart && InRam(address, count);
}

std::span<const uint8_t> Memory::Read(uint32_t address, uint32_t count) const {
  if (InFlash(address, count)) return {flash_.data() + address, count};
  if (InRam(address, count)) return {ram_.data() + (address - kRamBase), count};
  return {};
}

bool Memory::WriteRam(uint32_t address, std::span<const uint8_t> bytes) {
  if (!InRam(address, bytes.size())) return false;
  std::copy(bytes.begin(), bytes.end(), ram_.begin() + (address - kRamBase));
  return true;
}

void Memory::Prepare(uint32_t first, uint32_t last) {
  // Sectors past kSectorCount are skipped, so a last beyond the end prepares only up to sector 29.
  for (uint32_t k = first; k <= last && k < kSectorCount; ++k) prepared_[k] = true;
}

bool Memory::SectorsPrepared(uint32_t first, uint32_t last) const {
  // A sector past the end counts as unprepared, so such a range is never fully prepared.
  for (uint32_t k = first; k <= last; ++k)
    if (k >= kSectorCount || !prepared_[k]) return false;
  return true;
}

bool Memory::Prepared(uint32_t address, uint32_t count) const {
  if (count == 0 || !InFlash(address, count)) return false;
  // The sector of the last byte is used: 0x0F00 with 512 bytes ends at 0x10FF, so sectors 0 and 1
  // must both be prepared.
  return SectorsPrepared(SectorOf(address), SectorOf(address + count - 1));
}

void Memory::ConsumePrepare() { std::fill(prepared_.begin(), prepared_.end(), false); }

void Memory::Erase(uint32_t first, uint32_t last) {
  for (uint32_t k = first; k <= last && k < kSectorCount; ++k) {
    const Sector s = SectorAt(k);
    std::fill_n(flash_.begin() + s.start, s.size, 0xFF);
  }
}

void Memory::Copy(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
  if (!InFlash(flashAddress, count) || !InRam(ramAddress, count)) return;
  const uint8_t* from = ram_.data() + (ramAddress - kRamBase);
  // Programming can only clear bits: 0xF0 in flash ANDed with 0x3C from RAM gives 0x30.
  for (uint32_t i = 0; i < count; ++i) flash_[flashAddress + i] &= from[i];
}

std::optional<Memory::NonBlank> Memory::BlankCheck(uint32_t first, uint32_t last) const {
  const uint32_t start = SectorAt(first).start;
  const Sector end = SectorAt(last);
  // The scan runs from the start of sector first to the end of sector last, reading each word
  // little-endian.
  for (uint32_t a = start; a < end.start + end.size; a += 4) {
    // The top byte is widened to uint32_t before shifting by 24, because after promotion to int a
    // byte of 0x80 or more could not be shifted there.
    const uint32_t word =
        flash_[a] | flash_[a + 1] << 8 | flash_[a + 2] << 16 | uint32_t{flash_[a + 3]} << 24;
    if (word != 0xFFFFFFFF) return NonBlank{a - start, word};
  }
  return std::nullopt;
}

bool Memory::Load(std::span<const uint8_t> image) {
  // The image goes in at offset 0, and the flash beyond it is left as it was.
  if (image.size() > flash_.size()) return false;
  std::copy(image.begin(), image.end(), flash_.begin());
  return true;
}

}  // namespace vlpc
