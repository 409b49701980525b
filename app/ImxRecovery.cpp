#include "app/ImxRecovery.h"

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "Corvantis2/api/Module.h"
#include "Corvantis2/api/SystemClass.h"
#include "app/Interruption.h"
#include "app/UpdaterDevices.h"
#include "recovery/SDPLoader.h"
#include "store/BuildPath.h"
#include "store/UpdaterStore.h"

using Vorantix::Corvantis::Module;
using Vorantix::Corvantis::SystemClass;

namespace {

constexpr auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

constexpr uint32_t kAddressSize = 4;
constexpr uint8_t kOptionChipId = 39;
constexpr uint8_t kChipIdWords = 4;
constexpr int kConnectRounds = 15;
constexpr int kConnectPauseMs = 1000;

// Said when the recovery loader was started but cannot be reached: a user
// can only start over from the boot ROM, which a power cycle brings back.
void RecoveryLoaderMissing(UpdaterDisplayInterface& display) {
  display.message(ERROR,
                  "The recovery loader was started but does not answer on USB: check the USB connection, "
                  "power-cycle the device and try again");
}

// Said when no boot loader answers. A serial port was tried for an LPC boot
// loader first; "USB" names only the i.MX boot ROM's HID interface.
std::string NoBootLoaderAnswers(const std::string& port) {
  if (port == IMX_USB_PORT)
    return "No i.MX boot ROM answers on USB\n"
           "Likely causes: the chip was not reset into its boot loader since the last command, or it is not "
           "connected by USB; reset it into its boot loader and try again";
  return "Neither an LPC boot loader nor an i.MX boot ROM answers on " + port +
         "\nLikely causes: the chip was not reset into its boot loader since the last command, the wrong "
         "port (-s) or the wrong baud rate (-o); reset it into its boot loader and try again";
}

// The recovery loader's BIRD file for the fingerprint: the given path, the
// device's latest download, or the latest build downloaded now, but only
// when romAnswers() says there is a boot ROM to take it. Null, after saying
// why (a silent ROM is the caller's to say), when there is none.
std::unique_ptr<BirdFile> RecoveryLoaderFile(UpdaterDisplayInterface& display, Updater& updater,
                                             UpdaterStore& store, uint32_t serial,
                                             const std::string& birdFile,
                                             const std::function<bool()>& romAnswers) {
  UpdaterStoreItem device;
  store.FindDevice(serial, &device);
  std::string fileName;
  if (!birdFile.empty()) {
    if (serial == IMX_DEFAULT_SERIAL) {
      display.message(ERROR,
                      "Add serial number or remove the bird filename to use a default recovery image.");
      return nullptr;
    }
  } else if (device.IsValid()) {
    fileName = device.settings.GetString("LATEST_DOWNLOAD");
    // The key names a file of the device's own directory, nothing else.
    if (fileName.find('/') != std::string::npos) {
      Log::log(DEBUG_APP, "LATEST_DOWNLOAD %s is not a file name\n", fileName.c_str());
      return nullptr;
    }
  } else {
    if (!romAnswers()) return nullptr;
    display.mute_messages(true);
    Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
    const uint32_t build = updater.Download_Firmware(serial, std::string(), false, false);
    if (build != 0) {
      fileName = std::to_string(build) + ".bird";
      store.FindDevice(serial, &device);
    }
    display.mute_messages(false);
    // The download's own errors were muted with the rest of it; without
    // this line the user would read the chip's silence as the cause.
    if (build == 0) {
      display.message(ERROR, "Could not download a recovery loader for device [%08X]", serial);
      return nullptr;
    }
  }
  try {
    return std::make_unique<BirdFile>(birdFile.empty() ? device.ReadBirdFile(fileName) : BirdFile(birdFile));
  } catch (const std::runtime_error& e) {
    Log::log(DEBUG_APP, "%s\n", e.what());
    // Otherwise the chip, never reached, would be blamed.
    const std::string name =
        birdFile.empty() ? BuildPath(device.basePath.c_str(), device.name.c_str(), fileName.c_str(), nullptr)
                         : birdFile;
    display.message(ERROR, "Could not load the recovery loader from %s", name.c_str());
    return nullptr;
  }
}

// The boot ROM's transport: its USB HID interface for "USB", else the serial device.
bool OpenBootRom(SDPLoader& sdp, const std::string& port) {
  if (port == IMX_USB_PORT)
    sdp.setLoader(new HID_SDPLoader(IMX_ROM_USB_VENDOR, IMX_ROM_USB_PRODUCT));
  else
    sdp.setLoader(new Serial_SDPLoader(port));
  return sdp.init() == 0;
}

}  // namespace

void _report_recovery_loader_left(UpdaterDisplayInterface& display) {
  display.message(
      ERROR,
      "The device may still run its recovery loader: power-cycle it before the next fingerprint or "
      "recovery");
}

bool _imx_recovery_loader(UpdaterDisplayInterface& display, const BirdFile& file,
                          std::vector<ImxLoaderImage>& images, uint32_t& start) {
  images.clear();
  const std::vector<BirdBlock> blocks = file.FindBlocks(BLOCK_TYPE_LOADER);
  std::string problem = file.FramingProblem();
  if (problem.empty() && blocks.empty()) problem = "it holds no recovery loader";
  for (size_t i = 0; problem.empty() && i < blocks.size(); ++i) {
    const BirdBlock& block = blocks[i];
    if (block.length < kAddressSize) {
      NoteFailure(&problem, "loader block %zu of %zu has %u bytes, too few for its load address", i + 1,
                  blocks.size(), block.length);
      break;
    }
    images.push_back({GetInt(block.data), block.data + kAddressSize, block.length - kAddressSize});
  }
  if (!problem.empty()) {
    images.clear();
    display.message(ERROR, "BIRD file %s cannot be used for recovery: %s", file.path.c_str(),
                    problem.c_str());
    return false;
  }
  start = file.GetLoaderStart();
  return true;
}

aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& file, const std::string& port) {
  Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
  std::vector<ImxLoaderImage> images;
  uint32_t start = 0;
  if (!_imx_recovery_loader(display, file, images, start)) return aErrParam;
  SDPLoader sdp;
  if (!OpenBootRom(sdp, port) || !sdp.answers()) return aErrNotReady;
  return _send_recovery_loader(sdp, images, start);
}

bool _read_imx_identifier(Module& module, Fingerprint& fp, bool reset) {
  SystemClass system;
  system.init(&module, 0);
  for (uint8_t i = 0; i < kChipIdWords; ++i) {
    if (system.getUEI32(kOptionChipId, i, &fp.word[kChipIdWords - 1 - i]) != aErrNone) {
      Log::log(DEBUG_APP, "Error getting Identifier %d.\n", i);
      return false;
    }
  }
  if (reset) system.reset();
  return true;
}

bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                          uint32_t serial, const std::string& birdFile, Fingerprint& fp, bool reset,
                          std::string* silence) {
  std::unique_ptr<UpdaterStore> store =
      _createUpdaterStore(display, updater.StoreRoot(), "_get_fingerprint_imx");
  if (!store) return false;
  if (serial == 0) serial = IMX_DEFAULT_SERIAL;
  const auto romAnswers = [&port, silence] {
    SDPLoader sdp;
    if (OpenBootRom(sdp, port) && sdp.answers()) return true;
    if (silence != nullptr) *silence = NoBootLoaderAnswers(port);
    return false;
  };
  std::unique_ptr<BirdFile> file = RecoveryLoaderFile(display, updater, *store, serial, birdFile, romAnswers);
  if (!file) return false;
  if (aInterrupt_Requested()) return false;
  const aErr sent = _transfer_recovery_loader(display, *file, port);
  if (sent != aErrNone) {
    Log::log(DEBUG_APP, "Error loading liveloader.\n");
    if (sent == aErrNotReady && silence != nullptr) *silence = NoBootLoaderAnswers(port);
    return false;
  }
  Module module(0, static_cast<uint8_t>(0));
  if (_disableNetworkSharing(module, display) != aErrNone) return false;
  if (!_await_usb_device(module, serial)) {
    Log::log(DEBUG_APP, "Could not connect to device.\n");
    if (aInterrupt_Requested())
      _report_interruption(display, InterruptedWork::kRecoveryLoader);
    else
      RecoveryLoaderMissing(display);
    return false;
  }
  return _read_imx_identifier(module, fp, reset);
}

bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& file, uint32_t serial,
                           bool useUEIBytes) {
  Module module(0, static_cast<uint8_t>(0));
  if (_disableNetworkSharing(module, display) != aErrNone) {
    display.message(ERROR, "Failed to transfer firmware");
    return false;
  }
  // The default recovery loader answers as 0xDEADDEAD, one made for the
  // device under the device's own serial number.
  const auto connect = [&module](uint32_t number) {
    if (module.discoverAndConnect(USB, number) == aErrNone && module.isConnected()) return true;
    module.disconnect();
    return false;
  };
  bool connected = false;
  for (int round = 0; round < kConnectRounds && !connected && !aInterrupt_Requested(); ++round) {
    connected = connect(IMX_DEFAULT_SERIAL) || connect(serial);
    if (!connected) std::this_thread::sleep_for(std::chrono::milliseconds(kConnectPauseMs));
  }
  if (!connected) {
    if (aInterrupt_Requested()) {
      _report_interruption(display, InterruptedWork::kRecoveryLoader);
      return false;
    }
    display.message(ERROR, "Could not connect to device");
    RecoveryLoaderMissing(display);
    return false;
  }
  std::string failure;
  const aErr err = _transfer_firmware(display, module, file, false, useUEIBytes, &failure);
  if (err == aErrNone) return true;
  if (err == aErrCancel) {
    _report_interruption(display, InterruptedWork::kRecoveryLoader);
    return false;
  }
  if (!failure.empty()) display.message(ERROR, "%s", failure.c_str());
  display.message(ERROR, "Failed to transfer firmware");
  _report_recovery_loader_left(display);
  return false;
}
