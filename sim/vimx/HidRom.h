// The ROM's USB HID front, as a device model for the emulated bus
// (vusb::HidModel). Reports, each led by its number:
//   1 out  16 bytes   a command
//   2 out  1024 bytes file data (a shorter report carries the last bytes;
//                     bytes past the announced count are padding)
//   3 in   4 bytes    security status
//   4 in   64 bytes   response, zero-padded; longer responses take several
//
// Threads: OnOutputReport runs on the bus's worker thread; the accessors may
// be called from any thread. onStart runs on the thread that delivered the
// jump, without the ROM's lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/vimx/LockedRom.h"
#include "sim/vimx/SdpRom.h"
#include "sim/vusb/HidModel.h"

namespace vimx {

inline constexpr uint16_t kRomVendor = 0x1FC9;
inline constexpr uint16_t kRomProduct = 0x0130;
inline constexpr uint8_t kReportCommand = 1;
inline constexpr uint8_t kReportData = 2;
inline constexpr uint8_t kReportSecurity = 3;
inline constexpr uint8_t kReportResponse = 4;
inline constexpr size_t kResponseReportSize = 64;

// How the ROM shows itself on USB: ids, strings and report descriptor.
vusb::HidSpec RomHidSpec();

class HidRom : public vusb::HidModel, public LockedRom {
 public:
  HidRom(RomConfig config, std::function<void(uint32_t address)> onStart);

  void OnOutputReport(const uint8_t* report, size_t length, vusb::HidInput& input) override;

 private:
  const std::function<void(uint32_t)> onStart_;
};

}  // namespace vimx
