// The firmware update of a running device: choose the BIRD file, connect
// (directly or through a router), check the file fits, send and start the
// loader, wait for the device to come back, send the firmware, reboot, and
// record the transfer in the device's settings.
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "Corvantis2/api/Module.h"
#include "Corvantis2/api/SystemClass.h"
#include "Corvantis2/common/aDefs.h"
#include "Corvantis2/common/aLinkSpec.h"
#include "Corvantis2/common/aVersion.h"
#include "Corvantis2/common/aDiscovery.h"
#include "Corvantis2/unix/aInterrupt.h"
#include "Corvantis2/unix/aLock.h"
#include "Corvantis2/unix/aShareHold.h"
#include "Corvantis2/unix/aTime.h"
#include "Corvantis2/unix/cvusb.h"
#include "app/Interruption.h"
#include "app/Log.h"
#include "app/Updater.h"
#include "app/UpdaterDevices.h"
#include "app/UsbAccess.h"
#include "loader/UpdaterEntity.h"
#include "server/UpdateServerRequest.h"
#include "store/BirdFile.h"
#include "store/BuildPath.h"
#include "store/RegularFile.h"
#include "store/UpdaterStore.h"

using Vorantix::Corvantis::Module;
using Vorantix::Corvantis::SystemClass;

namespace {

constexpr auto INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

constexpr int kFirmwareAttempts = 5;
constexpr int kReenumerationAttempts = 15;
constexpr int kReenumerationPauseMs = 1000;
// Between questions to a device that reboots into new firmware.
constexpr int kRebootPollMs = 250;
// The spinner's label while the device reboots and is asked what it runs.
constexpr const char* kVerifying = "Verifying Update";

std::string BirdName(uint32_t build) { return std::to_string(build) + ".bird"; }

const char* ErrorText(aErr err) { return aError_GetErrorText(err); }

// Connects the module by USB, then by TCP/IP when USB does not know it.
aErr ConnectDirect(Module& module, uint32_t serial) {
  aErr err = module.connect(USB, serial);
  if (err == aErrNotFound) err = module.connect(TCPIP, serial);
  return err;
}

const char* Plural(int count) { return count == 1 ? "" : "s"; }

// A model number outside the name table: its name is the table's "Unknown".
constexpr unsigned kUnnamedModel = 0x100;

// What a device says it runs.
struct RunningFirmware {
  uint32_t build = 0;
  std::string version;  // "A.B.C"
  std::string model;    // the model's name
};

std::optional<RunningFirmware> ReadRunningFirmware(Module& module) {
  RunningFirmware running;
  if (module.getBuild(&running.build) != aErrNone) return std::nullopt;
  SystemClass system;
  system.init(&module, 0);
  uint32_t packed = 0;
  uint8_t model = 0;
  if (system.getVersion(&packed) != aErrNone || system.getModel(&model) != aErrNone) return std::nullopt;
  char version[32];
  std::snprintf(version, sizeof version, "%u.%u.%u", aVersion_ParseMajor(packed), aVersion_ParseMinor(packed),
                static_cast<unsigned>(aVersion_ParsePatch(packed)));
  running.version = version;
  running.model = aDefs_GetModelName(model);
  return running;
}

// The version text as the device reports it ("2.16.0" from "02.16.00"), or
// nothing when it is not three numbers of a byte each.
std::optional<std::string> NormalVersion(const std::string& text) {
  unsigned parts[3] = {};
  int used = 0;
  if (std::sscanf(text.c_str(), "%3u.%3u.%3u%n", &parts[0], &parts[1], &parts[2], &used) != 3 ||
      static_cast<size_t>(used) != text.size() || parts[0] > 255 || parts[1] > 255 || parts[2] > 255)
    return std::nullopt;
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

// Why the device does not run what the file holds, as the end of "Device
// X came back running ...", or "" when it does. The file's build is not 0.
// The model is not compared for a file sent with -OVERRIDE, which may name
// another model than its image reports.
std::string Mismatch(const RunningFirmware& running, const BirdFile& file, bool compareModel) {
  char text[160];
  if (running.build != file.GetBuild()) {
    std::snprintf(text, sizeof text, "build %u, not %u", running.build, file.GetBuild());
    return text;
  }
  const std::optional<std::string> version = NormalVersion(file.GetVersion());
  if (version && *version != running.version) {
    std::snprintf(text, sizeof text, "build %u version %s, not version %s", running.build,
                  running.version.c_str(), version->c_str());
    return text;
  }
  // A model number the name table lacks has no name to compare.
  if (compareModel && !file.GetModel().empty() && running.model != aDefs_GetModelName(kUnnamedModel) &&
      !file.ValidateModel(running.model)) {
    std::snprintf(text, sizeof text, "build %u on a %s, not a %s", running.build, running.model.c_str(),
                  file.GetModel().c_str());
    return text;
  }
  return "";
}

// One try at a link to the device after its reboot. A USB device comes back
// as a new device on the bus, found by its serial number with a fresh
// library context every third try; a TCP/IP one at the address it had.
bool ReconnectAfterReboot(Module& module, uint32_t serial, bool usb, int attempt) {
  if (module.isConnected()) return true;
  module.disconnect();
  if (!usb) return module.reconnect() == aErrNone && module.isConnected();
  if (attempt % 3 == 0) {
    Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
    Corvantis_libusb_exit();
  }
  return module.discoverAndConnect(USB, serial) == aErrNone && module.isConnected();
}

// Why a file without serial-number offsets is not for the device, or "".
std::string SerialMismatch(const BirdFile& file, uint32_t serial) {
  if (file.hasSerialOffsets || file.ValidateSerialNumber(serial)) return "";
  if (file.GetSerialNumber() == 0)
    return "BIRD file " + file.path + " names no device and carries no serial-number offsets";
  return "BIRD file " + file.path + " is for device " + UpdaterStore::SerialText(file.GetSerialNumber()) +
         ", not " + UpdaterStore::SerialText(serial);
}

// The line after "Failed to connect to module": busy, or not there at all.
void ReportUnreachable(UpdaterDisplayInterface& display, uint32_t serial, aErr err) {
  const std::string busy = _busy_module_hint(err);
  if (!busy.empty())
    display.message(ERROR, "%s", busy.c_str());
  else if (err == aErrNotFound)
    display.message(ERROR, "Device %08X was found neither on USB nor on TCP/IP (list the devices with -D)",
                    serial);
}

// The lines after "Could not find valid build": where no build was found,
// and whether the device is there at all (USB only: looking on TCP/IP would
// multicast and wait seconds for an answer).
void ReportNoBuild(UpdaterDisplayInterface& display, uint32_t serial, const std::string& serverFailure) {
  const std::string server =
      serverFailure.empty() ? "" : " and the update server gave none (" + serverFailure + ")";
  display.message(ERROR,
                  "The store holds no build for device %08X%s: download one with -G -d %08X, or give a "
                  "BIRD file with -f FILE",
                  serial, server.c_str(), serial);
  std::unique_ptr<linkSpec, void (*)(linkSpec*)> found(aDiscovery_FindModule(USB, serial, 0),
                                                       [](linkSpec* spec) { aLinkSpec_Destroy(&spec); });
  if (!found)
    display.message(ERROR, "Device %08X was not found on USB (list the connected devices with -D)", serial);
}

}  // namespace

std::string _bird_open_problem(const std::string& path) {
  errno = 0;
  if (OpenRegularFile(path)) return "";
  switch (errno) {
    case ENOENT: return "it does not exist";
    case EISDIR: return "it is a directory";
    case EINVAL: return "it is not a regular file";
    default: return std::strerror(errno);
  }
}

std::string _bird_file_problem(const std::string& path) {
  if (std::string problem = _bird_open_problem(path); !problem.empty()) return problem;
  try {
    (void)BirdFile(path);
  } catch (const std::runtime_error&) {
    return BirdFile::VerifyFile(path) ? "its payload cannot be decompressed" : "it has no BIRD header";
  }
  return "";
}

void _report_bird_problem(UpdaterDisplayInterface& display, const std::string& birdFile, uint32_t serial,
                          uint32_t build) {
  if (!birdFile.empty()) {
    const std::string problem = _bird_file_problem(birdFile);
    if (!problem.empty())
      display.message(ERROR, "BIRD file %s cannot be used: %s", birdFile.c_str(), problem.c_str());
    return;
  }
  display.message(ERROR,
                  "The store holds no usable build %u for device %08X: download it with -G -d %08X -b %u",
                  build, serial, serial, build);
}

void NoteFailure(std::string* failure, const char* format, ...) {
  if (!failure) return;
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  *failure = line;
}

bool _await_usb_device(Module& module, uint32_t serial) {
  for (int attempt = 1; attempt <= kReenumerationAttempts && !aInterrupt_Requested(); ++attempt) {
    if (attempt % 3 == 0) {
      Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
      Corvantis_libusb_exit();
    }
    if (module.discoverAndConnect(USB, serial) == aErrNone && module.isConnected()) return true;
    module.disconnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(kReenumerationPauseMs));
  }
  return false;
}

bool _check_bird_framing(UpdaterDisplayInterface& display, const BirdFile& file, const std::string& name) {
  std::string problem = file.FramingProblem();
  if (problem.empty() && file.FindBlocks(BLOCK_TYPE_FIRMWARE).empty()) problem = "it holds no firmware block";
  if (problem.empty()) return true;
  display.message(ERROR, "BIRD file %s cannot be used: %s", name.c_str(), problem.c_str());
  return false;
}

std::string _busy_module_hint(aErr err) {
  if (err != aErrBusy) return "";
  return "The module is busy: another process holds it (wait for it to finish, or stop it)";
}

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file, Module& module, uint32_t serial,
                        std::string* reason) {
  if (file.blockCount == 0 || file.blocks.empty()) {
    NoteFailure(reason, "BIRD file %s holds no blocks", file.path.c_str());
    return false;
  }
  if (const std::string mismatch = SerialMismatch(file, serial); !mismatch.empty()) {
    if (reason) *reason = mismatch;
    return false;
  }
  Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
  SystemClass system;
  system.init(&module, 0);
  uint32_t deviceSerial = 0;
  aErr err = system.getSerialNumber(&deviceSerial);
  if (err != aErrNone || deviceSerial != serial) {
    Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", err);
    // A module that another updater is flashing runs its loader and does
    // not answer the question the way its firmware would.
    if (err != aErrNone)
      NoteFailure(reason,
                  "The module did not report its serial number (%s): it may be busy, held by another "
                  "process such as another updater; wait for that to finish and try again",
                  ErrorText(err));
    else
      NoteFailure(reason, "The connected device reports serial number %08X, not %08X", deviceSerial, serial);
    return false;
  }
  uint8_t model = 0;
  err = system.getModel(&model);
  const char* name = aDefs_GetModelName(model);
  if (err != aErrNone || !file.ValidateModel(name)) {
    display.message(ERROR, "Connected device model and Bird file model do not match [%s] (%d)", name, err);
    return false;
  }
  return true;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& file,
                      std::string* failure) {
  UpdaterEntity loader;
  loader.init(&module, 0, true, false);
  aErr err = loader.LoaderInit();
  if (err != aErrNone) {
    Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", err, ErrorText(err));
    NoteFailure(failure, "Loader initialisation failed: %s", loader.FailureAnswer().c_str());
    return err;
  }
  display.message(INFO, "Transferring loader to device");
  const std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_TYPE_LOADER);
  display.display_progress(true);
  const int n = static_cast<int>(blocks.size());
  int k = 1;
  uint32_t total = 0;
  bool alreadyRunning = false;
  for (const BirdBlock& block : blocks) {
    if (aInterrupt_Requested()) {
      err = aErrCancel;
      break;
    }
    display.message(INFO, "Transferring loader block %d of %d, %d bytes", k, n,
                    static_cast<int>(block.length));
    uint16_t blockSize = 0;
    err = loader.TransferPrepare(block.data, block.length, block.flags, blockSize);
    if (err != aErrNone && err != aErrTimeout) {
      Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", err, ErrorText(err));
      // Only a loader that runs from where the first block would go has
      // been started before; the firmware phase takes it from here.
      alreadyRunning = k == 1 && loader.LoaderAlreadyRunning();
      if (alreadyRunning) {
        display.message(INFO, "The device already runs its loader");
        err = aErrNone;
      }
      break;
    }
    err = loader.LoaderTransfer(block.data, block.length);
    if (err != aErrNone) {
      // A loader with a block missing must never be started.
      Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", err, ErrorText(err));
      break;
    }
    total += block.length;
    ++k;
  }
  if (err != aErrNone)
    NoteFailure(failure, "Loader block %d of %d failed after 1 attempt: %s", k, n,
                loader.FailureAnswer().c_str());
  display.message(INFO, "Transferred %d blocks, %d total bytes", k - 1, static_cast<int>(total));
  display.display_progress(false);
  if (err == aErrNone && !alreadyRunning) {
    display.message(INFO, "Starting Load on Device");
    err = loader.LoaderStart();
    if (err == aErrTimeout) {
      Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
      err = aErrNone;
    } else if (err != aErrNone) {
      display.message(ERROR, "Error starting loader [%d, %s]", err, ErrorText(err));
    }
  }
  return err;
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& file,
                        bool throughLinkModule, bool useUEIBytes, std::string* failure) {
  UpdaterEntity loader;
  loader.init(&module, 0, true, throughLinkModule);
  if (useUEIBytes && loader.CheckUEIDataSupport() == aErrNone) loader.CheckPooledPacketsSupport();
  Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.path.c_str());
  const std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_TYPE_FIRMWARE);
  aErr err = aErrNone;
  unsigned k = 1;
  uint32_t total = 0;
  for (const BirdBlock& block : blocks) {
    int attempts = 0;
    for (int attempt = 0; attempt < kFirmwareAttempts; ++attempt) {
      if (aInterrupt_Requested()) {
        err = aErrCancel;
        break;
      }
      ++attempts;
      display.message(INFO, "Transferring firmware block %u of %u, %d bytes", k,
                      static_cast<unsigned>(blocks.size()), static_cast<int>(block.length));
      if (attempt > 0) display.message(INFO, "  Retry %d", attempt);
      uint16_t blockSize = 0;
      err = loader.TransferPrepare(block.data, block.length, block.flags, blockSize);
      if (err != aErrNone) {
        Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", err, ErrorText(err));
        // A PREPARE lost with a dropped connection goes again on the one the
        // stream made in its place; a link that is gone for good is not.
        if (!module.isConnected()) break;
        continue;
      }
      err = loader.FirmwareTransfer(block.data, block.length, blockSize, display);
      if (err == aErrNone) break;
      Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", err, ErrorText(err));
    }
    if (err != aErrNone) {
      Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
      NoteFailure(failure, "Firmware block %u of %u failed after %d attempt%s: %s", k,
                  static_cast<unsigned>(blocks.size()), attempts, Plural(attempts),
                  loader.FailureAnswer().c_str());
      break;
    }
    total += block.length;
    ++k;
  }
  display.message(INFO, "Transferred %d blocks, %d total bytes", static_cast<int>(k - 1),
                  static_cast<int>(total));
  if (err == aErrNone) {
    err = loader.LoaderReboot(display);
    if (err != aErrNone)
      NoteFailure(failure, "Reboot into the new firmware failed: %s", loader.FailureAnswer().c_str());
  }
  return err;
}

bool _verify_running_firmware(UpdaterDisplayInterface& display, Module& module, const BirdFile& file,
                              uint32_t serial, bool throughLinkModule, bool override, std::string* failure) {
  std::optional<RunningFirmware> running;
  std::string mismatch;
  // As long as the wait after the loader start; a TCP/IP device or one
  // behind a router is asked more often, a USB one gets the time the bus
  // needs to enumerate it between tries.
  linkSpec spec{};
  const bool usb = !throughLinkModule && module.getLinkSpecifier(&spec) == aErrNone && spec.type == USB;
  const auto pause = std::chrono::milliseconds(usb ? kReenumerationPauseMs : kRebootPollMs);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kReenumerationAttempts * kReenumerationPauseMs);
  for (int attempt = 1; !aInterrupt_Requested(); ++attempt) {
    if (attempt > 1) {
      if (std::chrono::steady_clock::now() + pause > deadline) break;
      std::this_thread::sleep_for(pause);
    }
    display.update_spinner(true, kVerifying);
    // Behind a router the link stays up through the reboot, so an answer
    // may still come from the old firmware: only a match ends the wait
    // early. A direct link has dropped and come back (or never dropped in
    // the whole reboot wait): what the device says then is final.
    if (!throughLinkModule && !ReconnectAfterReboot(module, serial, usb, attempt)) continue;
    running = ReadRunningFirmware(module);
    if (!running) continue;
    if (file.GetBuild() == 0) break;
    mismatch = Mismatch(*running, file, !override);
    if (mismatch.empty() || !throughLinkModule) break;
  }
  display.update_spinner(false, kVerifying);
  if (!running) {
    NoteFailure(failure, "Device %08X did not come back after the reboot into the new firmware", serial);
    return false;
  }
  if (file.GetBuild() == 0) {
    // Nothing to compare with: the device is back, which is all that can be
    // known. The user chose such a file (-OVERRIDE) and is told.
    display.message(ERROR, "The build could not be verified: the file names none; device %08X runs build %u",
                    serial, running->build);
    return true;
  }
  if (!mismatch.empty()) {
    NoteFailure(failure, "Device %08X came back running %s", serial, mismatch.c_str());
    return false;
  }
  Log::log(DEBUG_Updater, "Device %08X runs build %u version %s\n", serial, running->build,
           running->version.c_str());
  return true;
}

BirdFile Updater::load_bird(const char* action, const std::string& birdFile, uint32_t serial, uint32_t build,
                            bool downloadWhenMissing) {
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_root, "load_bird");
  if (!store) return BirdFile();
  // Loading keeps what fits of a damaged file; sending it would flash part
  // of an image (or none) and call that an update.
  const auto usable = [this](BirdFile file) {
    if (!_check_bird_framing(display, file, file.path)) throw std::runtime_error("Unusable bird file");
    return file;
  };
  if (!birdFile.empty()) {
    display.message(INFO, "%s from Birdfile: %s", action, birdFile.c_str());
    return usable(BirdFile(birdFile));
  }
  UpdaterStoreItem item = store->AddDevice(serial);
  display.message(INFO, "%s firmware with build: %u", action, build);
  BirdFile file;
  try {
    file = item.ReadBirdFile(BirdName(build));
  } catch (const std::runtime_error&) {
    if (!downloadWhenMissing) throw std::runtime_error("Error reading birdfile");
    display.message(INFO, "Downloading firmware build %u", build);
    Download_Firmware(serial, std::to_string(build), false, false);
    file = item.ReadBirdFile(BirdName(build));
  }
  return usable(std::move(file));
}

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, const std::string& birdFile,
                              uint8_t moduleAddress, uint32_t routerSerial, bool override) {
  if (serial == 0) {
    display.message(ERROR, "Update command must specify the specific device");
    return false;
  }
  std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display, store_root, "Update_Firmware");
  if (!store) return false;
  UpdaterStoreItem device;
  store->FindDevice(serial, &device);
  const auto start = std::chrono::steady_clock::now();

  if (birdFile.empty()) {
    std::string serverFailure;
    if (build == 0) {
      std::string buildText, versionText;
      if (!UpdateServerRequest::QueryBuild(serial, buildText, versionText, server_url.c_str()))
        serverFailure = UpdateServerRequest::LastFailure();
      build = ParseServerBuild(buildText).value_or(0);
      if (build != 0) {
        try {
          (void)device.ReadBirdFile(BirdName(build));
        } catch (const std::runtime_error&) {
          display.message(
              INFO, "New firmware is available.  Updater will proceed if valid firmware is found locally.");
          build = 0;
        }
      }
    }
    if (build == 0) {
      build = static_cast<uint32_t>(device.settings.GetInt("LATEST_DOWNLOAD", 0));
      if (build != 0) display.message(INFO, "Updating with the Latest Download");
    }
    if (build == 0) {
      build = static_cast<uint32_t>(device.settings.GetInt("LATEST_TRANSFER", 0));
      if (build != 0) display.message(INFO, "Updating with the Latest Transfer");
    }
    if (build == 0) {
      display.message(ERROR, "Could not find valid build for this device.");
      ReportNoBuild(display, serial, serverFailure);
      return false;
    }
  }

  BirdFile file;
  try {
    file = load_bird("Updating", birdFile, serial, build, false);
  } catch (const std::runtime_error&) {
    display.message(ERROR, "Failed to load bird file");
    _report_bird_problem(display, birdFile, serial, build);
    return false;
  }
  if (file.blocks.empty() && file.path.empty()) {
    display.message(ERROR, "Failed to load bird file");
    return false;
  }
  if (file.hasSerialOffsets) {
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!file.ReplaceSerialNumber(serial)) {
      Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
      return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
  }

  // What the file alone tells is checked before the device is looked for.
  if (const std::string mismatch = SerialMismatch(file, serial); !override && !mismatch.empty()) {
    display.message(ERROR, "Birdfile failed validation");
    display.message(ERROR, "%s", mismatch.c_str());
    return false;
  }
  for (const uint32_t held : {serial, routerSerial}) {
    if (held != 0 && aShareHold_IsHeld(held)) {
      display.message(ERROR, "Failed to connect to module [%08X]", held);
      display.message(ERROR, "linkshare serves module %08X on this host: stop linkshare first", held);
      return false;
    }
  }

  // One updater of this store at a time per module: a module answers every
  // connection, and a second updater would mix its blocks into the first
  // one's transfer. The lock goes when this flow returns, or the process ends.
  long holder = 0;
  std::unique_ptr<aLock, void (*)(aLock*)> moduleLock(nullptr, [](aLock* lock) { aLock_Release(&lock); });
  {
    aLock* taken = nullptr;
    const std::string lockPath =
        BuildPath(store_root.c_str(), ("." + UpdaterStore::SerialText(serial) + ".lock").c_str(), nullptr);
    const aErr locked = aLock_TryAcquire(lockPath.c_str(), &taken, &holder);
    moduleLock.reset(taken);
    if (locked == aErrBusy) {
      display.message(ERROR, "Failed to connect to module [%08X]", serial);
      display.message(
          ERROR, "The module is busy: another updater (process %ld) is updating it; wait for it to finish",
          holder);
      return false;
    }
    if (locked != aErrNone) Log::log(DEBUG_Updater, "No lock %s: %s\n", lockPath.c_str(), ErrorText(locked));
  }

  Module target(moduleAddress, 0);
  aErr err = _disableNetworkSharing(target, display);
  if (err == aErrNone) {
    if (routerSerial == 0) {
      err = ConnectDirect(target, serial);
      if (err != aErrNone) {
        display.message(ERROR, "Failed to connect to module [%08X]", serial);
        if (!_report_usb_access(display)) ReportUnreachable(display, serial, err);
      }
    } else {
      if (moduleAddress == 0) {
        const std::vector<DeviceInfo> bus = Discover_CorvantisNetwork_Devices(routerSerial, INVALID);
        if (bus.empty()) {
          display.message(ERROR, "Unable to find modules on Network");
          return false;
        }
        uint16_t address = 0;
        for (const DeviceInfo& entry : bus)
          if (entry.spec.serialNumber == serial) address = entry.network_address;
        if (address == 0) {
          display.message(
              ERROR,
              "Module address required for indirect firmware update, could not find serial number "
              "[0x%08X] on network",
              serial);
          return false;
        }
        target.setModuleAddress(static_cast<uint8_t>(address));
      }
      {
        Module router(0, 0);
        err = _disableNetworkSharing(router, display);
        if (err == aErrNone) err = ConnectDirect(router, routerSerial);
        if (err != aErrNone) {
          display.message(ERROR, "Failed to connect to link module [%08X]", routerSerial);
          if (!_report_usb_access(display) && !_busy_module_hint(err).empty())
            display.message(ERROR, "%s", _busy_module_hint(err).c_str());
          return false;
        }
        err = target.connectThroughLinkModule(&router);
        if (err != aErrNone) display.message(ERROR, "Failed to connect to module [%08X]", serial);
      }
    }
  }

  std::string mismatch;
  if (err == aErrNone && !override && !_validate_birdfile(display, file, target, serial, &mismatch)) {
    display.message(ERROR, "Birdfile failed validation");
    if (!mismatch.empty()) display.message(ERROR, "%s", mismatch.c_str());
    return false;
  }
  // Until the loader goes out the device is untouched: nothing to warn about.
  if (err == aErrNone && aInterrupt_Requested()) return false;
  std::string failure;
  if (err == aErrNone) err = _transfer_loader(display, target, file, &failure);
  bool cameBack = true;
  if (err == aErrNone && !target.isConnected()) {
    target.disconnect();
    cameBack = _await_usb_device(target, serial);
  }
  if (err == aErrNone)
    err = _transfer_firmware(display, target, file, routerSerial != 0, use_uei_bytes, &failure);
  // The firmware phase still runs (and shows its lines) on a device that
  // never came back; why it failed is that, not the link it found closed.
  if (!cameBack) failure = "Device did not come back after the loader start";
  // A REBOOT lost on the way or an image the device cannot start leaves it
  // running the old build: only what it runs afterwards makes an update.
  if (err == aErrNone &&
      !_verify_running_firmware(display, target, file, serial, routerSerial != 0, override, &failure))
    err = aInterrupt_Requested() ? aErrCancel : aErrVersion;
  if (err != aErrNone) {
    if (err == aErrCancel)
      _report_interruption(display, InterruptedWork::kDeviceTransfer);
    else if (!failure.empty())
      display.message(ERROR, "%s", failure.c_str());
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
    return false;
  }

  // A device the store has never seen (an update from -f) gets its directory
  // now, so that the record lands in its own settings file.
  if (!device.IsValid()) {
    try {
      device = store->AddDevice(serial);
    } catch (const std::runtime_error& e) {
      Log::log(DEBUG_Updater, "Could not record the transfer: %s\n", e.what());
    }
  }
  const std::string recorded = birdFile.empty() ? BirdName(build) : birdFile;
  if (device.IsValid()) {
    device.settings.Add("LATEST_TRANSFER", recorded);
    device.settings.Add("LAST_TRANSFER_DATE", LocalTimeText());
    // The device does run the new firmware, so the update stays a success;
    // only the record of it is missing, and that is said.
    if (!device.settings.Save())
      display.message(ERROR, "Failed to save settings file %s", device.SettingsPath().c_str());
  }
  Log::log(DEBUG_Updater, "Updating device firmware: \n");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  display.message(INFO, "Update time: %.4f sec", seconds);
  return true;
}
