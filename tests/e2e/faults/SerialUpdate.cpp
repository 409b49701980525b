// serial_update: the updater's -U over a serial link, for a device that no
// command-line transport reaches (the updater opens USB and TCP/IP only).
// It runs the updater's own steps, in its order: load the file, connect,
// validate, send the loader, reconnect when the line went away, send the
// firmware and reboot, with the updater's messages and exit status.
//
//   serial_update PORT SERIAL BIRD [-m 0|1] [-X MASK]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Corvantis2/api/Module.h"
#include "Corvantis2/common/aLinkSpec.h"
#include "app/CLI_Display.h"
#include "app/Log.h"
#include "app/UpdaterDevices.h"
#include "store/BirdFile.h"

using Vorantix::Corvantis::Module;

namespace {

constexpr int kReconnectAttempts = 15;
constexpr auto INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

int Usage() {
  std::fprintf(stderr, "usage: serial_update PORT SERIAL BIRD [-m 0|1] [-X MASK]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Usage();
  const std::string port = argv[1];
  const uint32_t serial = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 16));
  const std::string birdPath = argv[3];
  bool ueiBytes = true;
  Log::SetOutput(stderr);
  for (int i = 4; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "-m") == 0) ueiBytes = argv[i + 1][0] == '1';
    else if (std::strcmp(argv[i], "-X") == 0) Log::ActivatePackage(static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 0)));
    else return Usage();
  }
  if (port.size() >= sizeof(linkSpec{}.portName)) return Usage();

  CLI_Display display;
  BirdFile file;
  try {
    display.message(INFO, "Updating from Birdfile: %s", birdPath.c_str());
    file = BirdFile(birdPath);
  } catch (const std::runtime_error&) {
    display.message(ERROR, "Failed to load bird file");
    return 1;
  }
  if (file.hasSerialOffsets && !file.ReplaceSerialNumber(serial)) return 1;

  Module target(0, static_cast<uint8_t>(0));
  aErr err = _disableNetworkSharing(target, display);
  linkSpec spec{};
  spec.type = SERIAL;
  spec.serialNumber = serial;
  spec.baudRate = 115200;
  std::snprintf(spec.portName, sizeof spec.portName, "%s", port.c_str());
  if (err == aErrNone) err = target.connectFromSpec(spec);
  if (err != aErrNone) {
    display.message(ERROR, "Failed to connect to module [%08X]", serial);
    return 1;
  }
  if (!_validate_birdfile(display, file, target, serial)) {
    display.message(ERROR, "Birdfile failed validation");
    return 1;
  }
  std::string failure;  // why a transfer failed, said once as the updater says it
  err = _transfer_loader(display, target, file, &failure);
  if (err == aErrNone && !target.isConnected()) {
    target.disconnect();
    for (int attempt = 0; attempt < kReconnectAttempts; ++attempt) {
      if (target.connectFromSpec(spec) == aErrNone && target.isConnected()) break;
      target.disconnect();
    }
  }
  // The serial line stays up while the device reboots, as a router's link
  // does: the reboot wait ends after its first pass instead of waiting for
  // a drop that never comes.
  if (err == aErrNone) err = _transfer_firmware(display, target, file, true, ueiBytes, &failure);
  if (err != aErrNone) {
    if (!failure.empty()) display.message(ERROR, "%s", failure.c_str());
    Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", err);
    return 1;
  }
  display.message(INFO, "Update done");
  return 0;
}
