// A ROM fed by one thread (its front's) and looked at by others: the
// accessors both fronts offer, and the lock they take.
#pragma once

#include <mutex>
#include <vector>

#include "sim/vimx/SdpRom.h"

namespace vimx {

class LockedRom {
 public:
  explicit LockedRom(const RomConfig& config) : rom_(config) {}

  std::vector<uint8_t> ReadRam(uint32_t address, size_t size) const {
    std::lock_guard lock(mutex_);
    return rom_.ram().Read(address, size);
  }
  std::vector<Command> Commands() const {
    std::lock_guard lock(mutex_);
    return rom_.Commands();
  }
  bool Gone() const {
    std::lock_guard lock(mutex_);
    return rom_.Gone();
  }

 protected:
  mutable std::mutex mutex_;  // guards rom_
  SdpRom rom_;
};

}  // namespace vimx
