// Recovery of a device whose firmware no longer runs, through the boot
// loader of its chip, and reading that chip's identifier (its fingerprint).
// A chip that does not answer the LPC boot loader is taken for an i.MX part
// (app/ImxRecovery.h).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "Corvantis2/common/aByteOrder.h"
#include "Corvantis2/unix/aInterrupt.h"
#include "app/ImxRecovery.h"
#include "app/Interruption.h"
#include "app/Log.h"
#include "app/LpcRecovery.h"
#include "app/Updater.h"
#include "app/UpdaterDevices.h"
#include "server/UpdateServerRequest.h"
#include "store/BirdFile.h"

namespace {

constexpr auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;
constexpr auto INFO = UpdaterDisplayInterface::LEVEL_INFO;

// Get_Fingerprint stores one of these in recovery_chip, and Recover_Firmware dispatches on it. Any
// other value ends in "Unknown device".
constexpr uint8_t kChipImx = 1;
constexpr uint8_t kChipLpc = 2;
// Each firmware block starts with a 4-byte load address ahead of the image bytes, so the image
// length is the block length minus this.
constexpr uint32_t kAddressSize = 4;
// A block whose payload after the address is exactly this long ends the scan, and blocks after it
// are ignored.
constexpr uint32_t kEndMarkerLength = 4;

// The flash bytes the copies of an image cover: whole chunks, then the last
// chunk rounded up to the copy size that holds it.
uint64_t CopiedLength(uint32_t length) {
  // Whole chunks count as they are, and only the remainder is rounded up by CopyLength; a length
  // that is an exact multiple of LPC_CHUNK_SIZE comes back unchanged. The result is 64-bit so that
  // adding an address near the top of the 32-bit range cannot wrap.
  const uint32_t rest = length % LPC_CHUNK_SIZE;
  return uint64_t{length} - rest + (rest != 0 ? NXPSerialClass::CopyLength(rest) : 0);
}

}  // namespace

// Fills images in file order, numbering blocks from 1 for messages. It returns false at the first
// malformed block, when no image precedes the end marker, or when a padded image overlaps another.
bool _lpc_images(const BirdFile& file, std::vector<LpcImage>& images, std::string& problem) {
  images.clear();
  int number = 0;
  for (const BirdBlock& block : file.FindBlocks(BLOCK_TYPE_FIRMWARE)) {
    ++number;
    if (block.length < kAddressSize) {
      NoteFailure(&problem, "firmware block %d has no load address", number);
      return false;
    }
    const uint32_t length = block.length - kAddressSize;
    if (length == kEndMarkerLength) break;
    if (block.address % LPC_COPY_ALIGNMENT != 0) {
      NoteFailure(&problem, "firmware block %d starts at 0x%08X, which is not a multiple of %u", number,
                  block.address, LPC_COPY_ALIGNMENT);
      return false;
    }
    // The sum is 64-bit, so a block placed near 0xFFFFFFFF cannot wrap around and pass this check.
    if (block.address + CopiedLength(length) > LPC_FLASH_END) {
      NoteFailure(
          &problem,
          "firmware block %d (%u bytes at 0x%08X) does not fit the chip's flash, which ends at 0x%08X",
          number, length, block.address, LPC_FLASH_END);
      return false;
    }
    images.push_back({block.address, block.data + kAddressSize, length});
  }
  // Also reached when the first firmware block is the end marker.
  if (images.empty()) {
    problem = "it holds no firmware image to program";
    return false;
  }
  // The padding of one image's last copy must not land on another image.
  for (const LpcImage& padded : images) {
    const uint64_t copiedEnd = padded.address + CopiedLength(padded.length);
    for (const LpcImage& other : images) {
      if (&padded == &other || padded.length == 0 || other.length == 0) continue;
      if (padded.address < uint64_t{other.address} + other.length && other.address < copiedEnd) {
        NoteFailure(&problem, "firmware images at 0x%08X and 0x%08X overlap in flash", padded.address,
                    other.address);
        return false;
      }
    }
  }
  return true;
}

// Returns the first image at address 0 in file order, or null if there is none.
const LpcImage* _lpc_start_image(const std::vector<LpcImage>& images) {
  for (const LpcImage& image : images)
    if (image.address == 0) return &image;
  return nullptr;
}

// kMissing means no usable vector table at address 0. kNotForThisPart means one is present but its
// stack pointer or reset vector cannot belong to this chip.
LpcStartImage _lpc_check_start_image(const std::vector<LpcImage>& images, std::string& problem) {
  const LpcImage* start = _lpc_start_image(images);
  if (!start) {
    problem = "it has no firmware image at address 0, where the chip starts";
    return LpcStartImage::kMissing;
  }
  if (start->length < VECTOR_TABLE_BYTES) {
    NoteFailure(&problem, "its image at address 0 (%u bytes) is shorter than a vector table", start->length);
    return LpcStartImage::kMissing;
  }
  // The first two little-endian words of the vector table are the initial stack pointer and the
  // reset vector.
  const uint32_t stack = aByteOrder_GetLittle32(start->bytes);
  const uint32_t reset = aByteOrder_GetLittle32(start->bytes + 4);
  // The stack pointer may equal a RAM range's end but not its start, since the range check
  // excludes start and includes end.
  const bool inRam = std::any_of(std::begin(LPC_RAM), std::end(LPC_RAM), [stack](const LpcRamRange& ram) {
    return stack > ram.start && stack <= ram.end;
  });
  if (!inRam) {
    NoteFailure(&problem, "its initial stack pointer 0x%08X is outside the chip's RAM", stack);
    return LpcStartImage::kNotForThisPart;
  }
  // A Cortex-M reset vector must have its low (Thumb) bit set and must point below LPC_FLASH_END.
  if ((reset & 1) == 0 || reset >= LPC_FLASH_END) {
    NoteFailure(&problem, "its reset vector 0x%08X is not a Thumb address in the chip's flash", reset);
    return LpcStartImage::kNotForThisPart;
  }
  return LpcStartImage::kPlausible;
}

void _lpc_refuse_start_image(UpdaterDisplayInterface& display, const std::string& path, const Fingerprint& fp,
                             LpcStartImage verdict, const std::string& problem) {
  // A missing start image is a plain file error. Any other verdict is reported as a file made for
  // another chip, with the detail going only to the debug log.
  if (verdict == LpcStartImage::kMissing) {
    display.message(ERROR, "BIRD file %s cannot be used for recovery: %s", path.c_str(), problem.c_str());
    return;
  }
  Log::log(DEBUG_Updater, "Recovery file %s unscrambled for [ %08X %08X %08X %08X ]: %s\n", path.c_str(),
           fp.word[0], fp.word[1], fp.word[2], fp.word[3], problem.c_str());
  display.message(ERROR,
                  "BIRD file %s does not unscramble to a valid image for chip [ %08X %08X %08X %08X ]: "
                  "it was made for another chip",
                  path.c_str(), fp.word[0], fp.word[1], fp.word[2], fp.word[3]);
}

void _lpc_step_failed(UpdaterDisplayInterface& display, const std::string& step, aErr err) {
  display.message(ERROR, "Recovery failed %s: [%d, %s]", step.c_str(), static_cast<int>(err),
                  aError_GetErrorText(err));
}

void _lpc_flash_left_erased(UpdaterDisplayInterface& display, bool partly) {
  display.message(ERROR, partly
                             ? "The chip's flash may be partly erased: run the recovery again to program it"
                             : "The chip's flash is erased: run the recovery again to program it");
}

// ENOTTY and permission errors get their own wording, the latter with a group hint. An error of 0
// falls back to a generic text.
std::string _serial_port_problem(const std::string& port, int error) {
  const std::string line = "Cannot open serial port " + port + ": ";
  if (error == ENOTTY) return line + "it is not a serial port";
  if (error == EACCES || error == EPERM)
    return line + std::strerror(error) + " (add your user to the dialout group)";
  return line + (error != 0 ? std::strerror(error) : "it cannot be opened");
}

bool _get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& fp, std::string* portProblem) {
  NXPSerialClass isp;
  // portProblem is filled only when connecting failed with an errno. A port that opens but gets no
  // answer leaves it empty, so the caller moves on to i.MX.
  if (_read_lpc_fingerprint(isp, port, baud, fp)) return true;
  if (portProblem != nullptr && isp.ConnectErrno() != 0)
    *portProblem = _serial_port_problem(port, isp.ConnectErrno());
  return false;
}

bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& file, const std::string& port,
                           uint32_t baud, Fingerprint& fp) {
  // Scrambled for another chip, the images unscramble to noise: nothing may
  // be erased for it. (_program_lpc_flash says what else is wrong.)
  std::vector<LpcImage> images;
  std::string problem;
  // The start image is judged only when the images parse. Otherwise programming still goes ahead
  // and _program_lpc_flash reports the parse problem.
  if (_lpc_images(file, images, problem)) {
    const LpcStartImage verdict = _lpc_check_start_image(images, problem);
    if (verdict != LpcStartImage::kPlausible) {
      _lpc_refuse_start_image(display, file.path, fp, verdict, problem);
      return false;
    }
  }
  NXPSerialClass isp;
  return _program_lpc_flash(display, file, isp, port, baud);
}

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                              const std::string& birdFile, uint32_t baud, bool reset) {
  // Cleared first so that a problem left by an earlier call is never reported for this one.
  fingerprint_problem.clear();
  // "USB" names the i.MX boot ROM's HID interface, never an LPC port.
  if (port != IMX_USB_PORT) {
    std::string portProblem;
    if (_get_fingerprint_lpc(port, baud, fingerprint, &portProblem)) {
      recovery_chip = kChipLpc;
      return true;
    }
    // Nothing is fetched for a chip on a port that cannot even be opened.
    if (!portProblem.empty()) {
      fingerprint_problem = portProblem;
      return false;
    }
  }
  // Reached for the USB port name or when an LPC boot loader did not answer on an openable port.
  recovery_chip = kChipImx;
  return _get_fingerprint_imx(display, *this, port, serial, birdFile, fingerprint, reset,
                              &fingerprint_problem);
}

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                               const std::string& birdFile, bool) {
  // Timing starts before the fingerprint and download, so the reported time covers them too. Paths
  // that leave through stop() report no time.
  const auto start = std::chrono::steady_clock::now();
  // The boot loader keeps the rate it synchronised at for the programming
  // connection that follows, so both use the same rate.
  Fingerprint fp;
  if (!Get_Fingerprint(fp, port, serial, birdFile, baud, false)) {
    display.message(ERROR, "Could not get Device Identifier");
    if (!fingerprint_problem.empty()) display.message(ERROR, "%s", fingerprint_problem.c_str());
    return false;
  }
  // From here an i.MX part runs the recovery loader in its RAM.
  const auto stop = [this] {
    if (recovery_chip == kChipImx) {
      if (aInterrupt_Requested())
        _report_interruption(display, InterruptedWork::kRecoveryLoader);
      else
        _report_recovery_loader_left(display);
    }
    return false;
  };
  if (aInterrupt_Requested()) return stop();

  // Without a local file the server supplies the serial and, unless a build was given, the build.
  // With a local file the build is forced to 0.
  if (birdFile.empty()) {
    uint32_t serverSerial = 0, recoveryBuild = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(fp.word, serverSerial, recoveryBuild, server_url.c_str())) {
      display.message(ERROR, "Failed to retrieve recovery information from Vorantix server");
      return stop();
    }
    serial = serverSerial;
    if (build == 0) build = recoveryBuild;
  } else {
    build = 0;
  }
  BirdFile file;
  try {
    file = load_bird("Recovering", birdFile, serial, build, true);
  } catch (const std::runtime_error& e) {
    Log::log(DEBUG_Updater, "Recover_Firmware: %s\n", e.what());
    display.message(ERROR, "Failed to load bird file");
    // From the store the download has said what went wrong.
    if (!birdFile.empty()) _report_bird_problem(display, birdFile, serial, build);
    return stop();
  }
  // Without a store there is no file, and the store has said why.
  if (file.blocks.empty() && file.path.empty()) return stop();
  if (file.hasSerialOffsets) {
    display.message(ERROR, "Updater does not support offline recovery");
    return stop();
  }
  if (aInterrupt_Requested()) return stop();

  bool recovered = false;
  if (recovery_chip == kChipLpc) {
    // Firmware blocks are unscrambled with the four fingerprint words before the LPC checks, so
    // those checks see the decoded images.
    file.DecodeFirmwareBlocks(fp.word[0], fp.word[1], fp.word[2], fp.word[3]);
    recovered = _recover_firmware_lpc(display, file, port, baud, fp);
  } else if (recovery_chip == kChipImx) {
    recovered = _recover_firmware_imx(display, file, serial, use_uei_bytes);
  } else {
    display.message(ERROR, "Unknown device");
  }
  // Reached after either chip's recovery or the unknown-chip message, whether or not recovery
  // succeeded.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  display.message(INFO, "Update time: %.4f sec", seconds);
  return recovered;
}
