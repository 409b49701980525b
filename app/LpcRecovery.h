// Programming an LPC part's flash through its ISP boot loader, written
// against any client with NXPSerialClass's calls so that the sequence can be
// checked against a scripted boot loader as well as run against the chip.
//
// Sequence: connect, unlock, prepare and erase sectors 0-29, echo off, then
// per firmware image and per chunk of at most 4096 bytes: write the chunk to
// the RAM staging area, prepare the sectors the copy covers, copy RAM to
// flash; finally echo on and start the chip at address 0.
//
// A copy moves 256, 512, 1024 or 4096 bytes, so a shorter last chunk is
// staged padded with 0xFF (the erased value): the flash then holds exactly
// the image, and erased bytes after it, never what an earlier chunk left in
// RAM.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "Corvantis2/common/aByteOrder.h"
#include "Corvantis2/common/aError.h"
#include "Corvantis2/unix/aInterrupt.h"
#include "app/Interruption.h"
#include "app/Log.h"
#include "app/Updater.h"
#include "app/UpdaterDisplayInterface.h"
#include "recovery/NXPSerialClass.h"
#include "store/BirdFile.h"

inline constexpr uint32_t LPC_CHUNK_SIZE = 4096;
inline constexpr uint32_t LPC_COPY_ALIGNMENT = 256;
inline constexpr uint32_t LPC_LAST_SECTOR = NXPSerialClass::SECTOR_COUNT - 1;
inline constexpr uint32_t LPC_FLASH_END = 0x80000;

// Where an LPC17xx may keep its stack: the local SRAM and the two AHB SRAM
// banks. A full-descending stack starts at the top, so the end counts.
struct LpcRamRange {
  uint32_t start;
  uint32_t end;  // exclusive
};
inline constexpr LpcRamRange LPC_RAM[] = {{0x10000000, 0x10008000}, {0x2007C000, 0x20084000}};

// One firmware image as it goes into flash; `bytes` points into the file.
struct LpcImage {
  uint32_t address = 0;
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
};

// The firmware images to program, in file order, up to the end marker (an
// image of exactly 4 bytes). False, with `problem` saying why, when one of
// them cannot be programmed as it stands: no load address, an address the
// copy command refuses, flash it does not fit, or images whose copies would
// overwrite each other. Checked before anything is erased.
bool _lpc_images(const BirdFile& file, std::vector<LpcImage>& images, std::string& problem);

// The start of a Cortex-M image is its vector table: the initial stack
// pointer, then the reset handler's address with bit 0 (Thumb) set.
// What the image the chip starts from (at address 0) says of the file: that
// it can be code for this part, that there is none (or too short a one to
// hold a vector table), or that its vector table points outside the part's
// RAM and flash, as an image unscrambled with another chip's identifier does.
enum class LpcStartImage { kPlausible, kMissing, kNotForThisPart };
LpcStartImage _lpc_check_start_image(const std::vector<LpcImage>& images, std::string& problem);
// The image at address 0, or null.
const LpcImage* _lpc_start_image(const std::vector<LpcImage>& images);
// The error line refusing a file whose start image is not kPlausible for
// the chip `fp`.
void _lpc_refuse_start_image(UpdaterDisplayInterface& display, const std::string& path, const Fingerprint& fp,
                             LpcStartImage verdict, const std::string& problem);

// The error line naming a failed step, and the one saying what a failure
// after the erase leaves in the chip (the erase itself may stop part way).
void _lpc_step_failed(UpdaterDisplayInterface& display, const std::string& step, aErr err);
void _lpc_flash_left_erased(UpdaterDisplayInterface& display, bool partly);

// Reads the chip's identifier through its boot loader; the diagnostics go to
// the debug log only, the caller says what failed. A port that cannot be
// opened is described in *portProblem when one is given.
bool _get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& fp,
                          std::string* portProblem = nullptr);
// "Cannot open serial port PORT: REASON" for the errno of a failed open.
std::string _serial_port_problem(const std::string& port, int error);
// Programs the firmware images (already unscrambled) into the chip's flash.
bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& file, const std::string& port,
                           uint32_t baud, Fingerprint& fp);

template <class Isp>
bool _read_lpc_fingerprint(Isp& isp, const std::string& port, uint32_t baud, Fingerprint& fp) {
  aErr err = isp.Connect(port.c_str(), baud);
  if (err != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", static_cast<int>(err));
    return false;
  }
  Log::log(DEBUG_APP, "\n\tSync to Device:\n");
  if ((err = isp.Sync()) != aErrNone) {
    Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
             static_cast<int>(err));
    return false;
  }
  Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
  if (isp.GetDeviceID() != aErrNone) {
    Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
    return false;
  }
  std::copy(std::begin(isp.DeviceID()), std::end(isp.DeviceID()), fp.word);
  return true;
}

template <class Isp>
bool _program_lpc_flash(UpdaterDisplayInterface& display, const BirdFile& file, Isp& isp,
                        const std::string& port, uint32_t baud) {
  constexpr auto INFO = UpdaterDisplayInterface::LEVEL_INFO;
  constexpr auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

  std::vector<LpcImage> images;
  std::string problem;
  if (!_lpc_images(file, images, problem)) {
    display.message(ERROR, "BIRD file %s cannot be used for recovery: %s", file.path.c_str(),
                    problem.c_str());
    return false;
  }

  aErr err = isp.Connect(port.c_str(), baud);
  if (err != aErrNone) {
    Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
    _lpc_step_failed(display, "opening serial port " + port, err);
    return false;
  }
  // Until the erase the chip is untouched; the caller says it stopped.
  if (aInterrupt_Requested()) return false;
  Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
  if ((err = isp.Unlock()) != aErrNone) {
    Log::log(DEBUG_Network, "Could not unlock\n");
    _lpc_step_failed(display, "unlocking the chip", err);
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
  if ((err = isp.Prepare(0, LPC_LAST_SECTOR)) != aErrNone) {
    Log::log(DEBUG_Updater, "Could not prepare\n");
    _lpc_step_failed(display, "preparing the flash for erasing", err);
    return false;
  }
  Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
  if ((err = isp.Erase(0, LPC_LAST_SECTOR)) != aErrNone) {
    Log::log(DEBUG_Updater, "Could not erase\n");
    _lpc_step_failed(display, "erasing the flash", err);
    _lpc_flash_left_erased(display, true);
    return false;
  }
  // Echo only slows the data lines down; a chip that keeps echoing is still
  // understood, so the answer does not matter.
  (void)isp.SetEcho(false);
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", file.path.c_str());

  const int n = static_cast<int>(images.size());
  int k = 1;
  uint32_t total = 0;
  std::vector<uint8_t> staging(LPC_CHUNK_SIZE);
  for (const LpcImage& image : images) {
    display.message(INFO, "Transferring firmware block %d of %d, %d bytes", k, n,
                    static_cast<int>(image.length));
    display.display_progress(true);
    Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
             static_cast<int>(image.length), image.address);
    uint32_t address = image.address;
    uint32_t done = 0;
    while (done < image.length) {
      const uint32_t chunk = std::min(LPC_CHUNK_SIZE, image.length - done);
      const uint32_t copy = NXPSerialClass::CopyLength(chunk);
      const char* failed = nullptr;
      if (aInterrupt_Requested()) {
        display.display_progress(false);
        _report_interruption(display, InterruptedWork::kChipRecovery);
        return false;
      }
      Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", static_cast<int>(chunk),
               address);
      Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", static_cast<int>(chunk),
               NXPSerialClass::WRITE_ADDRESS);
      std::fill(staging.begin(), staging.end(), 0xFF);
      std::copy_n(image.bytes + done, chunk, staging.begin());
      // The boot ROM starts the flash after a reset only with this word right.
      if (address == 0 && chunk >= VECTOR_TABLE_BYTES) {
        const uint32_t checksum = VectorChecksum(staging.data());
        aByteOrder_PutLittle32(staging.data() + VECTOR_CHECKSUM_AT, checksum);
        Log::log(DEBUG_Updater, "\t Vector checksum 0x%08X at 0x%08X\n", checksum, VECTOR_CHECKSUM_AT);
      }
      if ((err = isp.Write(NXPSerialClass::WRITE_ADDRESS, copy, staging.data())) != aErrNone) {
        Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
        failed = "write to RAM";
      }
      if (!failed) {
        const uint32_t first = NXPSerialClass::SectorFromAddress(address);
        const uint32_t last = NXPSerialClass::SectorFromAddress(address + copy - 1);
        Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", static_cast<int>(first),
                 static_cast<int>(last));
        if ((err = isp.Prepare(first, last)) != aErrNone) {
          Log::log(DEBUG_Updater, "\t Prepare failed\n");
          failed = "prepare of its sectors";
        }
      }
      if (!failed) {
        Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", static_cast<int>(copy),
                 NXPSerialClass::WRITE_ADDRESS, address);
        if ((err = isp.CopyToFlash(address, NXPSerialClass::WRITE_ADDRESS, copy)) != aErrNone) {
          Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
          failed = "copy to flash";
        }
      }
      if (failed) {
        display.display_progress(false);
        char step[96];
        std::snprintf(step, sizeof step, "writing %d bytes to 0x%08X (%s)", static_cast<int>(chunk), address,
                      failed);
        _lpc_step_failed(display, step, err);
        _lpc_flash_left_erased(display, false);
        return false;
      }
      address += chunk;
      done += chunk;
      display.update_progress(static_cast<double>(done) / image.length, nullptr);
    }
    display.display_progress(false);
    total += done;
    ++k;
  }
  display.message(INFO, "Transferred %d blocks, %d total bytes", n, static_cast<int>(total));

  // A boot loader that no longer answers a plain command after the writes
  // may not have taken them either: the chip is not started, and the
  // recovery counts as failed.
  if ((err = isp.SetEcho(true)) != aErrNone) {
    display.message(ERROR, "Recovery Error transfering data to device ==> [%d, %s]", static_cast<int>(err),
                    aError_GetErrorText(err));
    display.message(ERROR, "The chip was programmed but not started: run the recovery again");
    return false;
  }
  display.message(INFO, "Rebooting Device");
  // On a Cortex-M part the boot loader's Go to address 0 does not always
  // start the new firmware; a reset always does.
  (void)isp.ExecuteFrom(0);
  display.message(INFO, "If the module does not start, reset or power-cycle it.");
  return true;
}
