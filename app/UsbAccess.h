// The hint for a user whose account may not open the family's USB devices
// (no udev rules, or not at the console): without it a refused device looks
// exactly like a missing one.
#pragma once

#include <string>

#include "app/UpdaterDisplayInterface.h"

// The sentence shown: it names the installed rules file when there is one
// beside this program (PREFIX/bin/updater, PREFIX/lib/udev/rules.d).
std::string _usb_access_hint();

// Shows the hint as an error when a family device on the bus refused this
// process; true when it did.
bool _report_usb_access(UpdaterDisplayInterface& display);
