// The host-wide mark that a sharing server (linkshare) holds a module: an
// advisory lock on a file per serial number, taken for as long as the
// server runs and released by the kernel when it ends, however it ends.
// Other programs on this host (the updater) ask before they connect.
//
// The files live in $CORVANTIS_RUN_DIR when set (tests keep theirs apart),
// else /run/lock when writable, else /tmp.
#pragma once

#include <cstdint>
#include <string>

// The lock file of a module.
std::string aShareHold_Path(uint32_t serial);
// A descriptor holding the module's lock (>= 0); -1 when another process
// holds it; -2 when the lock file cannot be opened.
int aShareHold_Acquire(uint32_t serial);
void aShareHold_Release(int* descriptor);
// Whether a process on this host holds the module's lock now.
bool aShareHold_IsHeld(uint32_t serial);
