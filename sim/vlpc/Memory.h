// The LPC1768's memories as the ISP boot loader sees them: 512 KiB of flash
// in 30 sectors (16 of 4 KiB from 0, 14 of 32 KiB from 0x10000) that erase to
// 0xFF and program NOR-style (new = old AND data), and the 32 KiB local RAM
// at 0x10000000 whose first 0x200 bytes belong to the boot loader itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vlpc {

inline constexpr uint32_t kFlashSize = 0x80000;
inline constexpr uint32_t kSectorCount = 30;
inline constexpr uint32_t kRamBase = 0x10000000;
inline constexpr uint32_t kRamSize = 0x8000;
// ISP commands may not write RAM below this: the boot loader's own variables.
inline constexpr uint32_t kIspRamStart = 0x10000200;

struct Sector {
  uint32_t start;
  uint32_t size;
};

// Sector k's place in flash; k must be below kSectorCount.
Sector SectorAt(uint32_t k);

class Memory {
 public:
  Memory();

  // Whether [address, address + count) lies wholly in flash, in RAM, or in
  // the part of RAM that W may write. Counts are taken as untrusted.
  static bool InFlash(uint64_t address, uint64_t count);
  static bool InRam(uint64_t address, uint64_t count);
  static bool InIspRam(uint64_t address, uint64_t count);
  static bool Mapped(uint64_t address, uint64_t count) {
    return InFlash(address, count) || InRam(address, count);
  }

  // Bytes of a mapped range (caller checked Mapped); empty span otherwise.
  std::span<const uint8_t> Read(uint32_t address, uint32_t count) const;
  // Writes a RAM range (caller checked InRam); false when not RAM.
  bool WriteRam(uint32_t address, std::span<const uint8_t> bytes);

  void Prepare(uint32_t first, uint32_t last);
  // Whether every sector touched by [address, address + count) is prepared.
  bool Prepared(uint32_t address, uint32_t count) const;
  bool SectorsPrepared(uint32_t first, uint32_t last) const;
  // A completed erase or copy ends the write permission, as on the part.
  void ConsumePrepare();

  void Erase(uint32_t first, uint32_t last);
  // ANDs RAM bytes into flash: programming only clears bits.
  void Copy(uint32_t flashAddress, uint32_t ramAddress, uint32_t count);
  // Offset from the start of sector `first` of the first word that is not
  // 0xFFFFFFFF in sectors first..last, with that word; nullopt when blank.
  struct NonBlank {
    uint32_t offset;
    uint32_t word;
  };
  std::optional<NonBlank> BlankCheck(uint32_t first, uint32_t last) const;

  const std::vector<uint8_t>& flash() const { return flash_; }
  // Replaces the start of flash with an image (the rest stays erased);
  // false when the image is larger than flash.
  bool Load(std::span<const uint8_t> image);

 private:
  std::vector<uint8_t> flash_;
  std::vector<uint8_t> ram_;
  std::vector<bool> prepared_;
};

}  // namespace vlpc
