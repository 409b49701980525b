// What a jump starts on the real chip: the recovery loader, which comes up
// on USB as a family device with serial number 0xDEADDEAD, answers system
// option 39 with the chip's identifier, and takes firmware through the
// loader protocol into its flash. Here a virtual module on the emulated bus.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/vusb/UsbBus.h"

namespace vimx {

inline constexpr uint32_t kRecoverySerial = 0xDEADDEAD;

struct RecoveryLoaderSpec {
  std::array<uint32_t, 4> uid{};  // the chip identifier, words in the order the host prints them
  uint8_t model = 5;              // the model the loader reports (low byte of its USB product id)
  std::string flashOut;           // non-empty: its flash written here on every reboot and at exit
  uint32_t heartbeatMs = 1000;
};

// Puts the recovery loader's device on the bus, unplugged, and returns what
// plugs it in (the ROM's onStart; only the first call does anything). Call
// it while the bus is being set up, before other threads use it.
std::function<void(uint32_t address)> PrepareRecoveryLoader(vusb::UsbBus& bus,
                                                            const RecoveryLoaderSpec& spec);

}  // namespace vimx
