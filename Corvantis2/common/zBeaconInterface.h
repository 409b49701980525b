// The process-wide choice of the network interface that czmq's UDP beacons
// use, and the lock that serialises changing it.
//
// A beacon reads czmq's interface setting once, when it is configured, and
// the setting is one per process: whoever sets it must configure its beacon
// before anyone else changes it. So set it only through here, configure the
// beacon, then unlock (or restore and unlock).
//
// Beacon exchange on UDP port 8585 (broadcast on the chosen interface):
//   client announcement  the 20 bytes "Corvantis2-Discovery" (no terminator)
//   server answer        the server's 128-byte linkSpec, published as its beacon
#pragma once

#include <cstddef>
#include <string>

inline constexpr int zBEACON_PORT = 8585;
inline constexpr char zBEACON_ANNOUNCEMENT[] = "Corvantis2-Discovery";
inline constexpr size_t zBEACON_ANNOUNCEMENT_SIZE = sizeof zBEACON_ANNOUNCEMENT - 1;

// A valid text is a dotted IPv4 address, "" (czmq's first interface) or "*"
// (every interface). Invalid text (null, an interface name) returns false
// and takes no lock; otherwise these wait for the lock, then change the
// setting and return true, holding the lock.
bool zBeaconInterface_setAndLock(const char* text);
// Like setAndLock, and first saves the setting in force as the backup.
bool zBeaconInterface_backupSetAndLock(const char* text);
// Releases the lock (any thread may; a no-op when it is not held).
void zBeaconInterface_unlock();
// Puts the backup back as the setting, then releases the lock.
void zBeaconInterface_restoreAndUnlock();

// The setting in force, copied.
std::string zBeaconInterface_get();
// Waits for the lock, then answers the setting; the caller unlocks.
std::string zBeaconInterface_getAndLock();
// The setting saved by the last backupSetAndLock ("" before any).
std::string zBeaconInterface_getBackup();
std::string zBeaconInterface_getBackupAndLock();
