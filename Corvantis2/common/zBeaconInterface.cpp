#include "Corvantis2/common/zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <condition_variable>
#include <mutex>
#include <string_view>

namespace {

// Lock order: the gate (held for a whole beacon set-up or discovery, seconds)
// before textMutex (held only while the setting or backup is read or written).
struct BeaconInterface {
  // The gate is a flag rather than a mutex because it is taken and released
  // by separate calls, possibly from different threads.
  std::mutex gateMutex;
  std::condition_variable gateFree;
  bool held = false;  // guarded by gateMutex

  std::mutex textMutex;
  std::string backup;  // guarded by textMutex

  void lock() {
    std::unique_lock<std::mutex> hold(gateMutex);
    gateFree.wait(hold, [this] { return !held; });
    held = true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> hold(gateMutex);
      if (!held) return;
      held = false;
    }
    gateFree.notify_one();
  }
};

// Never destroyed: server threads may still reach it while the process exits.
BeaconInterface& sState() {
  static BeaconInterface* state = new BeaconInterface;
  return *state;
}

bool sValid(const char* text) {
  if (!text) return false;
  if (text[0] == '\0' || std::string_view(text) == "*") return true;
  in_addr ignored{};
  return inet_pton(AF_INET, text, &ignored) == 1;
}

// Under textMutex.
std::string sCurrent() {
  const char* text = zsys_interface();
  return text ? text : "";
}

bool sSetAndLock(const char* text, bool keepBackup) {
  if (!sValid(text)) return false;
  BeaconInterface& state = sState();
  state.lock();
  std::lock_guard<std::mutex> hold(state.textMutex);
  if (keepBackup) state.backup = sCurrent();
  zsys_set_interface(text);
  return true;
}

}  // namespace

bool zBeaconInterface_setAndLock(const char* text) { return sSetAndLock(text, false); }

bool zBeaconInterface_backupSetAndLock(const char* text) { return sSetAndLock(text, true); }

void zBeaconInterface_unlock() { sState().unlock(); }

void zBeaconInterface_restoreAndUnlock() {
  BeaconInterface& state = sState();
  {
    std::lock_guard<std::mutex> hold(state.textMutex);
    zsys_set_interface(state.backup.c_str());
  }
  zBeaconInterface_unlock();
}

std::string zBeaconInterface_get() {
  std::lock_guard<std::mutex> hold(sState().textMutex);
  return sCurrent();
}

std::string zBeaconInterface_getAndLock() {
  sState().lock();
  return zBeaconInterface_get();
}

std::string zBeaconInterface_getBackup() {
  std::lock_guard<std::mutex> hold(sState().textMutex);
  return sState().backup;
}

std::string zBeaconInterface_getBackupAndLock() {
  sState().lock();
  return zBeaconInterface_getBackup();
}
