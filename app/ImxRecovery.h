// Recovery of an i.MX RT part through its boot ROM. The BIRD file's loader
// blocks (the recovery loader) go into the chip's RAM over the Serial
// Download Protocol and are started; the recovery loader then appears on
// USB as a device of the family (serial number 0xDEADDEAD, or the device's
// own), reports the chip's identifier through system option 39 and takes
// the firmware through the ordinary loader protocol.
//
// Loader block data: load address (4, BE) | image. The jump goes to the
// address in the first loader-start block, or to 0x20000400.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Corvantis2/common/aError.h"
#include "Corvantis2/unix/aInterrupt.h"
#include "app/Log.h"
#include "app/Updater.h"
#include "app/UpdaterDisplayInterface.h"
#include "store/BirdFile.h"

namespace Vorantix::Corvantis {
class Module;
}

inline constexpr uint16_t IMX_ROM_USB_VENDOR = 0x1FC9;
inline constexpr uint16_t IMX_ROM_USB_PRODUCT = 0x0130;
// The serial number of a device that has none of its own, the default
// recovery loader's among them.
inline constexpr uint32_t IMX_DEFAULT_SERIAL = 0xDEADDEAD;
// The port text that selects the boot ROM's USB HID interface.
inline constexpr const char* IMX_USB_PORT = "USB";

// One recovery loader image as it goes into RAM; `bytes` points into the file.
struct ImxLoaderImage {
  uint32_t address = 0;
  const uint8_t* bytes = nullptr;
  size_t length = 0;
};

// The recovery loader's images in file order and the address it starts at.
// False, after printing why the file cannot be used, when it holds no
// loader block or one too short for its load address: nothing of it is then
// sent, so the ROM is never told to jump into a loader with a piece missing.
bool _imx_recovery_loader(UpdaterDisplayInterface& display, const BirdFile& file,
                          std::vector<ImxLoaderImage>& images, uint32_t& start);

// Writes the images through an initialised boot ROM client (anything with
// SDPLoader's writeLoader and startLoader) and jumps to start.
// aErrConnection when a write fails (the loader is then not started),
// aErrCancel when SIGINT or SIGTERM came between two writes.
template <class Sdp>
aErr _send_recovery_loader(Sdp& sdp, const std::vector<ImxLoaderImage>& images, uint32_t start) {
  int counter = 0;
  for (const ImxLoaderImage& image : images) {
    if (aInterrupt_Requested()) return aErrCancel;
    Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", counter++, image.length,
             static_cast<int>(image.address));
    if (sdp.writeLoader(image.bytes, image.length, image.address) != 0) return aErrConnection;
  }
  // The ROM stops answering once it has jumped, so there is nothing to check.
  sdp.startLoader(start);
  return aErrNone;
}

// Loads and starts the recovery loader through the boot ROM on port ("USB":
// its HID interface, otherwise a serial device path). aErrNotReady when the
// ROM's transport cannot be opened or the ROM does not answer.
aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& file, const std::string& port);

// Reads the identifier from a connected recovery loader: option 39 of the
// system entity, subindex i giving word 3 - i; then resets the device when
// asked. The failures go to the debug log only.
bool _read_imx_identifier(Vorantix::Corvantis::Module& module, Fingerprint& fp, bool reset);

// A boot ROM that does not answer is found before a recovery loader is
// downloaded for it; *silence (when given) then says so, with the likely
// causes, for the caller to show after its own line.
bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                          uint32_t serial, const std::string& birdFile, Fingerprint& fp, bool reset,
                          std::string* silence = nullptr);
// Says that the recovery loader may still run after a failure, so that the
// boot ROM the next attempt needs comes back only with a power cycle.
void _report_recovery_loader_left(UpdaterDisplayInterface& display);
// Sends the firmware through the running recovery loader and reboots into it.
bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, uint32_t serial,
                           bool useUEIBytes);
