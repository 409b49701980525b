#include "sim/vimx/Ram.h"

#include <algorithm>

namespace vimx {

namespace {
uint64_t End(const std::pair<const uint32_t, std::vector<uint8_t>>& region) {
  return uint64_t{region.first} + region.second.size();
}
}  // namespace

void Ram::Write(uint32_t address, const uint8_t* bytes, size_t size) {
  if (size == 0) return;
  const uint64_t end = uint64_t{address} + size;
  // The first region that ends at or after address may touch the new bytes.
  auto first = regions_.upper_bound(address);
  if (first != regions_.begin() && End(*std::prev(first)) >= address) --first;
  // Appending to the region that ends exactly here, with nothing after it to
  // merge, is what a data phase does packet after packet: keep it cheap.
  if (first != regions_.end() && End(*first) == address &&
      (std::next(first) == regions_.end() || std::next(first)->first > end)) {
    first->second.insert(first->second.end(), bytes, bytes + size);
    held_ += size;
    return;
  }
  auto last = first;
  uint64_t start = address;
  uint64_t stop = end;
  while (last != regions_.end() && last->first <= end) {
    start = std::min<uint64_t>(start, last->first);
    stop = std::max(stop, End(*last));
    ++last;
  }
  std::vector<uint8_t> merged(static_cast<size_t>(stop - start));
  for (auto it = first; it != last; ++it) {
    std::copy(it->second.begin(), it->second.end(), merged.begin() + (it->first - start));
    held_ -= it->second.size();
  }
  std::copy(bytes, bytes + size, merged.begin() + (address - start));
  regions_.erase(first, last);
  held_ += merged.size();
  regions_.emplace(static_cast<uint32_t>(start), std::move(merged));
}

std::vector<uint8_t> Ram::Read(uint32_t address, size_t size) const {
  std::vector<uint8_t> out(size, 0);
  const uint64_t end = uint64_t{address} + size;
  auto it = regions_.upper_bound(address);
  if (it != regions_.begin()) --it;
  for (; it != regions_.end() && it->first < end; ++it) {
    const uint64_t from = std::max<uint64_t>(address, it->first);
    const uint64_t to = std::min(end, End(*it));
    for (uint64_t a = from; a < to; ++a) out[a - address] = it->second[a - it->first];
  }
  return out;
}

bool Ram::Written(uint32_t address) const {
  auto it = regions_.upper_bound(address);
  return it != regions_.begin() && End(*std::prev(it)) > address;
}

}  // namespace vimx
