// Configuration of vusb-run: the devices to put on the emulated bus (see
// sim/README.md).
#pragma once

#include <string>
#include <vector>

#include "sim/vimx/SdpRom.h"
#include "sim/vmodule/VirtualModule.h"
#include "sim/vusb/UsbBus.h"

namespace vusb {

enum class DeviceKind {
  kModule,        // a family device (or a stranger) on the bus
  kImxSerialRom,  // an i.MX boot ROM on a pseudo-terminal
  kImxHidRom,     // an i.MX boot ROM as a HID device on the bus
};

// An i.MX boot ROM and the recovery loader its jump starts on the bus.
struct ImxRomConfig {
  std::string ptyLink;  // kImxSerialRom
  bool pace = false;
  uint32_t baud = 115200;
  vimx::RomConfig rom;
  std::string flashOut;     // the recovery loader's flash file; empty: none
  uint8_t loaderModel = 5;  // the model the recovery loader reports
};

struct DeviceConfig {
  DeviceKind kind = DeviceKind::kModule;
  DeviceSpec spec;
  bool busy = false;
  bool hasModule = true;
  vmodule::Options module;  // when hasModule
  ImxRomConfig imx;         // the i.MX kinds
};

// Reads the JSON file at path; false with a message in *error.
bool LoadRunConfig(const std::string& path, std::vector<DeviceConfig>* devices, std::string* error);

}  // namespace vusb
