// Helpers shared by the device flows (discovery, update) and the server
// flows. Each is a file-local function of its flow in spirit; they live here
// so that one copy serves every flow.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Corvantis2/common/aError.h"

class BirdFile;
class UpdaterDisplayInterface;
namespace Vorantix::Corvantis {
class Module;
}

// Opens devices directly, never through a link-sharing server. Prints
// "Failed to SET network configuration" and returns the code on failure.
aErr _disableNetworkSharing(Vorantix::Corvantis::Module& module, UpdaterDisplayInterface& display);

// The device's firmware build number, 0 on any failure.
uint32_t _get_build_number(Vorantix::Corvantis::Module& module);

// A build number sent by the update server, surrounding white space allowed.
// Logs "Error: Could not convert %s to int." and gives nothing otherwise.
std::optional<uint32_t> ParseServerBuild(const std::string& text);

// Sets *failure, when the caller asked for it, to the formatted line (cut at
// 255 characters).
__attribute__((format(printf, 2, 3))) void NoteFailure(std::string* failure, const char* format, ...);

// The local time in ctime form without its newline.
std::string LocalTimeText();

// Connects the module to the USB device with that serial number once it
// (re)appears, as after a loader start: up to 15 attempts 1 s apart, the
// process's libusb context released before every third so that a fresh one
// enumerates. False when it never answered or SIGINT or SIGTERM came.
bool _await_usb_device(Vorantix::Corvantis::Module& module, uint32_t serial);

// True when the file fits the connected device. Otherwise *reason (when
// given) says why, unless a line on the display already did.
bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file, Vorantix::Corvantis::Module& module,
                        uint32_t serial, std::string* reason = nullptr);
// Why a BIRD file at path cannot be opened, or loaded, as a phrase ("it
// does not exist"), or "" when it can.
std::string _bird_open_problem(const std::string& path);
std::string _bird_file_problem(const std::string& path);
// The line after "Failed to load bird file": what is wrong with the file
// given, or which build the store lacks and how to get it.
void _report_bird_problem(UpdaterDisplayInterface& display, const std::string& birdFile, uint32_t serial,
                          uint32_t build);
// The line after "Failed to connect to module" for a device that is held
// by another process, or "".
std::string _busy_module_hint(aErr err);
// The two transfer phases. A failed one sets *failure to the line that says
// which block failed, after how many attempts and what the device answered,
// for the caller to show once; it stays empty when the phase has shown its
// own error. A device whose loader already runs (an earlier update was cut
// after starting it) gets no loader: the loader phase says so and succeeds.
aErr _transfer_loader(UpdaterDisplayInterface& display, Vorantix::Corvantis::Module& module, BirdFile& file,
                      std::string* failure = nullptr);
aErr _transfer_firmware(UpdaterDisplayInterface& display, Vorantix::Corvantis::Module& module, BirdFile& file,
                        bool throughLinkModule, bool useUEIBytes, std::string* failure = nullptr);
// After the reboot into the new firmware: waits for the device as after the
// loader start and compares the build, version and (without override) model
// it reports with the file's descriptor. False with *failure set to the line
// that says what the device runs, or that it did not come back. A file that
// names no build cannot be checked: true once the device answers, said on
// the display.
bool _verify_running_firmware(UpdaterDisplayInterface& display, Vorantix::Corvantis::Module& module,
                              const BirdFile& file, uint32_t serial, bool throughLinkModule, bool override,
                              std::string* failure);
