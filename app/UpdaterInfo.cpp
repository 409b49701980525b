// -I: what the store knows about its devices, read without writing a byte:
// no directory or settings file is created, no settings file saved (which
// would stamp UPDATED_TIME) and no leftover temporary removed.
#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "Corvantis2/unix/aDirectory.h"
#include "Corvantis2/unix/aFile.h"
#include "app/LocalCommands.h"
#include "app/Printers.h"
#include "app/Updater.h"
#include "store/BuildPath.h"
#include "store/KeyValueStore.h"
#include "store/UpdaterStore.h"

namespace {

constexpr auto INFO = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// The keys the flows keep, shown first and in this order, set or not.
constexpr const char* kKnownKeys[] = {"CREATED_TIME",       "UPDATED_TIME",    "LATEST_DOWNLOAD",
                                      "LAST_DOWNLOAD_DATE", "LATEST_TRANSFER", "LAST_TRANSFER_DATE"};

struct DeviceRecord {
  std::string directory;
  std::string settingsPath;
  bool hasSettings = false;
  KeyValueStore settings;
  BuildList builds;
};

DeviceRecord ReadDevice(const std::string& root, const std::string& name) {
  DeviceRecord device;
  device.directory = BuildPath(root.c_str(), name.c_str(), nullptr);
  device.settingsPath = BuildPath(root.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
  // Set before LoadExisting so that the load runs with the default file turned off; whether a
  // settings file was found is kept in hasSettings.
  device.settings.AllowDefaultFile(false);
  device.hasSettings = device.settings.LoadExisting(device.settingsPath.c_str());
  // Each visible entry of the device directory goes through _add_local_build, so builds holds
  // whatever it accepts, and its size is the count ShowDevices prints.
  for (const std::string& entry : UpdaterStore::ListVisibleEntries(device.directory))
    _add_local_build(device.builds, device.directory, entry);
  return device;
}

// "101.bird (Tue May 26 14:03:07 2026)", "101.bird", or "none".
std::string Event(const KeyValueStore& settings, const char* nameKey, const char* dateKey) {
  // An empty name gives "none" even when a date is stored. The date is added in parentheses only
  // when it is set, so a name with no date shows just the name.
  std::string text = settings.GetString(nameKey);
  if (text.empty()) return "none";
  const std::string date = settings.GetString(dateKey);
  if (!date.empty()) text += " (" + date + ")";
  return text;
}

// Lists one line per device that ListDevices returns, reading each device in full. An empty store
// is reported as information and still returns 0.
int ShowDevices(CLI_Display& display, const std::string& root) {
  const std::vector<std::string> names = UpdaterStore::ListDevices(root);
  if (names.empty()) {
    display.message(INFO, "The store %s holds no devices", root.c_str());
    return 0;
  }
  display.message(INFO, "Devices in the store %s:", root.c_str());
  for (const std::string& name : names) {
    const DeviceRecord device = ReadDevice(root, name);
    const size_t builds = device.builds.size();
    // The plural suffix is empty only for exactly one build, so 0 or 2 builds print "builds".
    display.message(INFO, "    %s  %zu build%s  latest download: %s  latest transfer: %s", name.c_str(),
                    builds, builds == 1 ? "" : "s",
                    Event(device.settings, "LATEST_DOWNLOAD", "LAST_DOWNLOAD_DATE").c_str(),
                    Event(device.settings, "LATEST_TRANSFER", "LAST_TRANSFER_DATE").c_str());
  }
  return 0;
}

int ShowDevice(CLI_Display& display, const std::string& root, uint32_t serial) {
  // Name and directory are built the same way ReadDevice builds them, so the existence check
  // covers the directory that is then read.
  const std::string name = UpdaterStore::SerialText(serial);
  const std::string directory = BuildPath(root.c_str(), name.c_str(), nullptr);
  if (!aDirectory_Exists(directory.c_str())) {
    // A device missing from the store is information, not an error, so this returns 0. %08X pads
    // the serial to eight hex digits, e.g. 0x1A2B prints 00001A2B.
    display.message(INFO, "Device [%08X] is not in the store %s", serial, root.c_str());
    return 0;
  }
  const DeviceRecord device = ReadDevice(root, name);
  display.message(INFO, "Device [%08X] in the store %s", serial, root.c_str());
  if (device.hasSettings) {
    display.message(INFO, "Settings (%s):", device.settingsPath.c_str());
    const std::map<std::string, std::string>& entries = device.settings.Entries();
    // Known keys always print in kKnownKeys order, with "(not set)" for the absent ones, so the
    // layout is the same for every device.
    for (const char* key : kKnownKeys) {
      const auto it = entries.find(key);
      display.message(INFO, "    %-20s %s", key, it == entries.end() ? "(not set)" : it->second.c_str());
    }
    // Any other keys follow in std::map key order. std::find compares each std::string with the
    // const char* entries by content.
    for (const auto& [key, value] : entries)
      if (std::find(std::begin(kKnownKeys), std::end(kKnownKeys), key) == std::end(kKnownKeys))
        display.message(INFO, "    %-20s %s", key.c_str(), value.c_str());
  } else {
    display.message(INFO, "No settings file (%s)", device.settingsPath.c_str());
  }
  // Builds are listed whether or not a settings file exists.
  _display_builds(display, device.builds, serial);
  return 0;
}

}  // namespace

// Checks the root first and the device directory only when the root is readable and a serial was
// given. The message names whichever directory failed, and an empty result means both are
// readable.
std::string _store_read_problem(const std::string& storeRoot, uint32_t serial) {
  std::string directory = storeRoot;
  std::string problem = UpdaterStore::ListingProblem(directory);
  if (problem.empty() && serial != 0) {
    directory = BuildPath(storeRoot.c_str(), UpdaterStore::SerialText(serial).c_str(), nullptr);
    problem = UpdaterStore::ListingProblem(directory);
  }
  if (problem.empty()) return "";
  return "The store " + directory + " cannot be read: " + problem;
}

int _show_store_info(CLI_Display& display, const std::string& storeRoot, uint32_t serial) {
  // A path that is a plain file is an error (1). A path with nothing at it yet is only information
  // (0).
  if (!aDirectory_Exists(storeRoot.c_str())) {
    if (aFile_Exists(storeRoot.c_str())) {
      display.message(ERROR, "The store %s is not a directory", storeRoot.c_str());
      return 1;
    }
    display.message(INFO, "There is no store at %s yet", storeRoot.c_str());
    return 0;
  }
  // Reading problems are caught before any listing, so ShowDevices and ShowDevice see directories
  // that could be listed.
  if (const std::string problem = _store_read_problem(storeRoot, serial); !problem.empty()) {
    display.message(ERROR, "%s", problem.c_str());
    return 1;
  }
  // A serial of 0 selects the whole-store listing; any other serial shows that one device.
  return serial == 0 ? ShowDevices(display, storeRoot) : ShowDevice(display, storeRoot, serial);
}
