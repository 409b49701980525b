// -C: a BIRD file judged before it goes near a device. The file is loaded
// and checked by the very functions an update and a recovery use, so that
// "accepted" here means what -U would do with it; what a device alone can
// tell (its model) is asked only when -t says how to reach it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "Corvantis2/api/Module.h"
#include "Corvantis2/common/aByteOrder.h"
#include "Corvantis2/common/aDefs.h"
#include "app/ImxRecovery.h"
#include "app/LocalCommands.h"
#include "app/LpcRecovery.h"
#include "app/UpdaterDevices.h"
#include "store/BirdFile.h"
#include "store/RegularFile.h"
#include "store/UpdaterStore.h"

using Vorantix::Corvantis::Module;

namespace {

constexpr auto INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

constexpr uint32_t kAddressSize = 4;
constexpr unsigned kModelNumbers = 256;  // a device reports its model in one byte

// Keeps the last error line of the checks it is handed to, so that a check
// that explains itself to the user can also be asked quietly.
class QuietDisplay final : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char* text) override { lastError = text; }

  // The text after "prefix" in the last error line (all of it when the line
  // does not start so).
  std::string ReasonAfter(const std::string& prefix) const {
    return lastError.rfind(prefix, 0) == 0 ? lastError.substr(prefix.size()) : lastError;
  }

  std::string lastError;
};

struct BlockName {
  uint8_t type;
  const char* name;
};

constexpr BlockName kBlockNames[] = {
    {BLOCK_TYPE_LOADER, "loader"},
    {BLOCK_TYPE_FIRMWARE, "firmware"},
    {BLOCK_TYPE_SERIAL_OFFSETS, "serial offsets"},
    {BLOCK_TYPE_DESCRIPTOR, "descriptor"},
    {BLOCK_TYPE_LOADER_START, "loader start"},
};

std::string TypeName(uint8_t type) {
  for (const BlockName& row : kBlockNames)
    if (row.type == type) return row.name;
  return "type " + std::to_string(type) + " (unused)";
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
  return text;
}

// "0x08004000-0x08004F9F" for an image, "-" for a block of another type.
std::string AddressRange(const BirdBlock& block) {
  if (block.type != BLOCK_TYPE_LOADER && block.type != BLOCK_TYPE_FIRMWARE) return "-";
  if (block.length < kAddressSize) return "no address";
  const uint64_t length = block.length - kAddressSize;
  if (length == 0) return Hex(block.address) + " (empty)";
  return Hex(block.address) + "-" + Hex(block.address + length - 1);
}

std::string Count(size_t n, const char* noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

// "2 blocks, 80000 image bytes" or "none".
std::string Images(const std::vector<BirdBlock>& blocks) {
  if (blocks.empty()) return "none";
  uint64_t bytes = 0;
  for (const BirdBlock& block : blocks)
    bytes += block.length >= kAddressSize ? block.length - kAddressSize : 0;
  return Count(blocks.size(), "block") + ", " + std::to_string(bytes) + " image bytes";
}

// True when some model number's name (as a device reports it) matches the
// file's model the way an update compares them.
bool SomeDeviceHasModel(const BirdFile& file) {
  for (unsigned model = 0; model < kModelNumbers; ++model)
    if (file.ValidateModel(aDefs_GetModelName(model))) return true;
  return false;
}

struct Verdict {
  bool accepted = false;
  std::string reason;  // why not, or what makes it acceptable, as a phrase
};

class BirdCheck {
 public:
  BirdCheck(CLI_Display& display, const Parameters& params, BirdFile& file)
      : display(display), params(params), file(file), path(file.path) {}

  // Describe first: it works out what Judge goes by (the serial-number
  // write and the recovery paths) while it prints them.
  void Describe();
  // The exit status: 0 when -U would accept the file.
  int Judge();

 private:
  bool Refuse(const std::string& reason, const char* purpose = "") {
    display.message(ERROR, "BIRD file %s cannot be used%s: %s", path.c_str(), purpose, reason.c_str());
    return false;
  }
  void DescribeBlocks();
  void DescribeRecovery();
  void DescribeChip();
  Verdict OffsetsVerdict() const;
  bool JudgeUpdate();
  bool JudgeRecovery();
  bool JudgeOnDevice();

  CLI_Display& display;
  const Parameters& params;
  BirdFile& file;
  const std::string path;
  // Whether the serial number can be written into the firmware images,
  // tried once on the copy in memory (nothing is written to the file).
  bool serialWritable = false;
  // Why neither recovery path can take the file, or "": then lpc and imx
  // say what each of them makes of it.
  std::string recoveryProblem;
  Verdict lpc, imx;
  // The LPC chip the file is checked against (--chip-id, or read through
  // -s), and what its images unscramble to for it.
  bool chipKnown = false;
  bool chipUnread = false;
  Fingerprint chip;
  LpcStartImage startImage = LpcStartImage::kPlausible;
  std::string startProblem;
};

void BirdCheck::Describe() {
  display.message(INFO, "BIRD file: %s", path.c_str());
  display.message(INFO, "Format version: 0x%04X", file.version);
  if (!file.HasDescriptor()) {
    display.message(INFO, "Descriptor: none");
  } else {
    const std::string serial =
        file.hasSerialOffsets ? std::string("any device") : UpdaterStore::SerialText(file.GetSerialNumber());
    display.message(INFO, "Descriptor: build %u, version %s, serial number %s, model %s", file.GetBuild(),
                    file.GetVersion().c_str(), serial.c_str(), file.GetModel().c_str());
  }
  DescribeBlocks();
  const std::string framing = file.FramingProblem();
  display.message(INFO, "Framing: %s", framing.empty() ? "sound" : framing.c_str());
  display.message(INFO, "Firmware: %s", Images(file.FindBlocks(BLOCK_TYPE_FIRMWARE)).c_str());
  display.message(INFO, "Loader: %s", Images(file.FindBlocks(BLOCK_TYPE_LOADER)).c_str());
  const std::vector<BirdBlock> starts = file.FindBlocks(BLOCK_TYPE_LOADER_START);
  const bool startGiven = !starts.empty() && starts.front().length >= kAddressSize;
  display.message(INFO, "Loader start: 0x%08X%s", file.GetLoaderStart(),
                  startGiven ? "" : " (the default: no loader-start block)");
  if (file.hasSerialOffsets) {
    serialWritable = file.ReplaceSerialNumber(params.serial_num != 0 ? params.serial_num : 0xFFFFFFFF);
    const auto address = [](uint32_t a) { return a == 0 ? std::string("none") : Hex(a); };
    display.message(INFO, "Serial-number offsets: word at %s, text at %s (%s)",
                    address(file.serialNumberAddress).c_str(), address(file.descriptorAddress).c_str(),
                    serialWritable ? "inside the firmware" : "not inside the firmware");
  } else {
    display.message(INFO, "Serial-number offsets: none");
  }
  DescribeRecovery();
}

void BirdCheck::DescribeBlocks() {
  display.message(INFO, "Blocks: %u", file.blockCount);
  if (file.blocks.empty()) return;
  display.message(INFO, "    %3s  %-16s  %5s  %-27s  %s", "#", "Type", "Flags", "Load address range",
                  "Length");
  unsigned index = 0;
  for (const BirdBlock& block : file.blocks)
    display.message(INFO, "    %3u  %-16s  %5u  %-27s  %u", ++index, TypeName(block.type).c_str(),
                    static_cast<unsigned>(block.flags), AddressRange(block).c_str(), block.length);
}

// The two recovery paths, as the recovery checks them once it knows which
// chip answers: an LPC boot loader takes the firmware images, an i.MX boot
// ROM needs the recovery loader first.
void BirdCheck::DescribeRecovery() {
  QuietDisplay quiet;
  if (!_check_bird_framing(quiet, file, path)) {
    recoveryProblem = quiet.ReasonAfter("BIRD file " + path + " cannot be used: ");
  } else if (file.hasSerialOffsets) {
    recoveryProblem = "it carries serial-number offsets, which recovery refuses";
  }
  if (!recoveryProblem.empty()) {
    display.message(INFO, "Recovery file: no (%s)", recoveryProblem.c_str());
    return;
  }
  std::vector<LpcImage> images;
  lpc.accepted = _lpc_images(file, images, lpc.reason);
  if (lpc.accepted) lpc.reason = Count(images.size(), "firmware image");
  std::vector<ImxLoaderImage> loader;
  uint32_t start = 0;
  imx.accepted = _imx_recovery_loader(quiet, file, loader, start);
  imx.reason = imx.accepted ? "recovery loader of " + Count(loader.size(), "block")
                            : quiet.ReasonAfter("BIRD file " + path + " cannot be used for recovery: ");
  display.message(INFO, "Recovery file: %s (LPC boot loader: %s; i.MX boot ROM: %s)",
                  lpc.accepted || imx.accepted ? "yes" : "no", lpc.reason.c_str(), imx.reason.c_str());
  if (lpc.accepted) DescribeChip();
}

// Only the chip a file was scrambled for unscrambles it into code: with an
// identifier the images are judged as the recovery judges them before it
// erases anything, and the vector checksum the boot ROM needs is looked at.
void BirdCheck::DescribeChip() {
  const bool recover = params.transport_given && params.transport == TRANSPORT_RECOVER;
  if (!recover) return;
  if (params.chip_id_given) {
    std::copy(std::begin(params.chip_id), std::end(params.chip_id), chip.word);
    display.message(INFO, "Chip: [ %08X %08X %08X %08X ] (--chip-id)", chip.word[0], chip.word[1],
                    chip.word[2], chip.word[3]);
  } else if (!params.serial_port.empty()) {
    chipUnread = !_get_fingerprint_lpc(params.serial_port, params.baud_rate, chip);
    if (chipUnread) return;
    display.message(INFO, "Chip: [ %08X %08X %08X %08X ] (read through %s)", chip.word[0], chip.word[1],
                    chip.word[2], chip.word[3], params.serial_port.c_str());
  } else {
    return;
  }
  chipKnown = true;
  // The check's own copy of the file: unscrambled once, never written back.
  file.DecodeFirmwareBlocks(chip.word[0], chip.word[1], chip.word[2], chip.word[3]);
  std::vector<LpcImage> images;
  std::string problem;
  if (!_lpc_images(file, images, problem)) return;
  startImage = _lpc_check_start_image(images, startProblem);
  if (startImage != LpcStartImage::kPlausible) {
    display.message(INFO, "Unscrambled: no valid image (%s)", startProblem.c_str());
    return;
  }
  const LpcImage& start = *_lpc_start_image(images);
  display.message(INFO, "Unscrambled: vector table at 0x00000000 (stack 0x%08X, reset 0x%08X)",
                  aByteOrder_GetLittle32(start.bytes), aByteOrder_GetLittle32(start.bytes + 4));
  const uint32_t carried = aByteOrder_GetLittle32(start.bytes + VECTOR_CHECKSUM_AT);
  const uint32_t due = VectorChecksum(start.bytes);
  if (carried == due)
    display.message(INFO, "Vector checksum: 0x%08X, valid", carried);
  else
    display.message(INFO, "Vector checksum: 0x%08X in the file, 0x%08X due (the recovery writes it)", carried,
                    due);
}

int BirdCheck::Judge() {
  const bool recover = params.transport_given && params.transport == TRANSPORT_RECOVER;
  const bool accepted = recover ? JudgeRecovery() : JudgeUpdate();
  return accepted ? 0 : 1;
}

Verdict BirdCheck::OffsetsVerdict() const {
  if (serialWritable) return {true, ""};
  if (file.serialNumberAddress == 0 && file.descriptorAddress == 0)
    return {false, "its serial-number offsets name no address"};
  return {false, "its serial-number offsets lie outside its firmware images"};
}

bool BirdCheck::JudgeUpdate() {
  if (!_check_bird_framing(display, file, path)) return false;
  if (file.hasSerialOffsets) {
    const Verdict offsets = OffsetsVerdict();
    if (!offsets.accepted) return Refuse(offsets.reason);
  }
  const uint32_t serial = params.serial_num;
  if (params.override) {
    display.message(INFO, "Serial number and model: not checked (-OVERRIDE)");
  } else {
    const uint32_t named = file.GetSerialNumber();
    if (!file.hasSerialOffsets && named == 0)
      return Refuse("it names no device serial number and carries no serial-number offsets");
    if (!file.hasSerialOffsets && serial != 0 && named != serial) {
      char reason[64];
      std::snprintf(reason, sizeof reason, "it is for device %08X, not %08X", named, serial);
      return Refuse(reason);
    }
    if (!file.HasDescriptor() || file.GetModel().empty())
      return Refuse("it names no model, so no device matches it");
    if (!SomeDeviceHasModel(file)) return Refuse("no device has its model " + file.GetModel());
    if (!params.transport_given) {
      display.message(INFO, "Model: not checked against the device (give -t USB or -t TCPIP to ask it)");
    } else if (serial == 0) {
      display.message(INFO, "Model: not checked against a device (-t needs -d to name it)");
    } else if (!JudgeOnDevice()) {
      return false;
    }
  }
  if (serial != 0)
    display.message(INFO, "BIRD file %s would be accepted by -U for device %08X", path.c_str(), serial);
  else if (file.hasSerialOffsets || params.override)
    display.message(INFO, "BIRD file %s would be accepted by -U for any device", path.c_str());
  else
    display.message(INFO, "BIRD file %s would be accepted by -U for device %08X, the one it names",
                    path.c_str(), file.GetSerialNumber());
  return true;
}

// The checks an update makes on the connected device: its serial number and
// its model against the file.
bool BirdCheck::JudgeOnDevice() {
  const uint32_t serial = params.serial_num;
  Module module(0, 0);
  aErr err = _disableNetworkSharing(module, display);
  if (err == aErrNone) err = module.connect(static_cast<linkType>(params.transport), serial);
  if (err != aErrNone) {
    display.message(ERROR, "Failed to connect to module [%08X]", serial);
    return false;
  }
  std::string mismatch;
  const bool fits = _validate_birdfile(display, file, module, serial, &mismatch);
  module.disconnect();
  if (!fits) {
    display.message(ERROR, "Birdfile failed validation");
    if (!mismatch.empty()) display.message(ERROR, "%s", mismatch.c_str());
    return false;
  }
  display.message(INFO, "Model: %s, as the connected device [%08X] reports", file.GetModel().c_str(), serial);
  return true;
}

bool BirdCheck::JudgeRecovery() {
  if (!_check_bird_framing(display, file, path)) return false;
  if (!recoveryProblem.empty()) return Refuse(recoveryProblem, " for recovery");
  if (!lpc.accepted && !imx.accepted)
    return Refuse("LPC boot loader: " + lpc.reason + "; i.MX boot ROM: " + imx.reason, " for recovery");
  if (chipUnread) {
    display.message(ERROR, "No LPC boot loader answered on %s: the file was not checked against a chip",
                    params.serial_port.c_str());
    return false;
  }
  if (chipKnown && startImage != LpcStartImage::kPlausible) {
    _lpc_refuse_start_image(display, path, chip, startImage, startProblem);
    return false;
  }
  display.message(INFO, "BIRD file %s would be accepted by -U -t RECOVER", path.c_str());
  return true;
}

}  // namespace

int _check_bird_command(CLI_Display& display, const Parameters& params) {
  const std::string& path = params.bird_file;
  if (path.empty()) {
    display.message(ERROR, "-C needs a BIRD file (-f FILE)");
    return 1;
  }
  std::string problem = _bird_open_problem(path);
  BirdFile file;
  if (problem.empty()) {
    try {
      file = BirdFile(path);
    } catch (const std::runtime_error&) {
      problem = BirdFile::VerifyFile(path) ? "its payload cannot be decompressed" : "it has no BIRD header";
    }
  }
  if (!problem.empty()) {
    display.message(ERROR, "BIRD file %s cannot be used: %s", path.c_str(), problem.c_str());
    return 1;
  }
  BirdCheck check(display, params, file);
  check.Describe();
  return check.Judge();
}
