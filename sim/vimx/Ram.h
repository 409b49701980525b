// The RAM a boot ROM loads images into, kept as the written regions only
// (the address space is 4 GiB; what a host loads is a few hundred KiB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace vimx {

class Ram {
 public:
  // Stores `size` bytes at address; adjoining and overlapping regions merge,
  // later bytes win. The caller keeps address + size within 4 GiB.
  void Write(uint32_t address, const uint8_t* bytes, size_t size);
  // `size` bytes from address; never-written bytes read as 0.
  std::vector<uint8_t> Read(uint32_t address, size_t size) const;
  // Whether the byte at address was ever written.
  bool Written(uint32_t address) const;
  // Bytes held in all regions.
  size_t Held() const { return held_; }
  // The regions by start address, merged.
  const std::map<uint32_t, std::vector<uint8_t>>& Regions() const { return regions_; }

 private:
  std::map<uint32_t, std::vector<uint8_t>> regions_;
  size_t held_ = 0;
};

}  // namespace vimx
