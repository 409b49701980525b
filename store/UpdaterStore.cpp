/*
 * Keeps a local store with one directory per device under a root, where each UpdaterStoreItem
 * loads its own settings file from base/name/.settings. Lookups pass a result_t or ListContext
 * through aDirectory_List's void* context to a callback that compares each entry's own name, never
 * its full path. FindDevice fills the caller's item only on a match, and FindLocalBuilds first
 * finds the device, then lists its directory. The constructor and AddDevice create directories,
 * while the static listings only read and sort what they collect.
 */
#include "store/UpdaterStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Corvantis2/unix/aDirectory.h"
#include "Corvantis2/unix/aFile.h"
#include "app/Log.h"
#include "store/AtomicFile.h"
#include "store/BuildPath.h"
#include "store/Temporaries.h"

namespace {

// Octal permission bits for the directories the store creates: rwx for the owner, r-x for group
// and others.
constexpr uint16_t kDirectoryMode = 0755;

// The entry's own name: the text after the last separator.
const char* EntryName(const char* fullPath) {
  // Only the first character of aDIR_PATH_SEP is searched for; a path with no separator is
  // returned whole, so a bare "100.bird" stays "100.bird".
  const char* slash = std::strrchr(fullPath, aDIR_PATH_SEP[0]);
  return slash ? slash + 1 : fullPath;
}

// Entries are hidden when they begin with ".": ".", "..", the settings file
// and temporary files.
bool IsHidden(const char* entry) { return entry[0] == '.'; }

// "%08X" text: 8 upper-case hexadecimal digits.
bool IsSerialText(const std::string& name) {
  // "0000ABCD" passes; "abcd1234" fails on its lower-case letters and "ABCD" on its length, so
  // only names in SerialText's form count as devices.
  return name.size() == 8 && name.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

struct NameContext {
  std::vector<std::string> names;
  bool devicesOnly;
};

// Always returns true, so the walk goes on through every entry.
bool CollectName(const aDirectoryListData* data, void* context) {
  auto* collected = static_cast<NameContext*>(context);
  const char* entry = EntryName(data->path);
  if (IsHidden(entry)) return true;
  // With devicesOnly, a regular file named like a serial and a directory such as "not-a-device"
  // are both skipped.
  if (collected->devicesOnly && (!data->isDirectory || !IsSerialText(entry))) return true;
  collected->names.emplace_back(entry);
  return true;
}

std::vector<std::string> SortedNames(const std::string& directory, bool devicesOnly) {
  NameContext context{{}, devicesOnly};
  // The listing's result is not checked, so an unreadable directory gives an empty list;
  // ListingProblem is what tells the two apart.
  aDirectory_List(directory.c_str(), CollectName, &context);
  // Sorted so that the result does not depend on the order in which the walker returns entries.
  std::sort(context.names.begin(), context.names.end());
  return context.names;
}

// directory is both the folder listed and each item's basePath, so every item names an entry
// inside the device's directory.
struct ListContext {
  std::string directory;
  std::vector<UpdaterStoreItem>* items;
};

}  // namespace

// ---- UpdaterStoreItem ----

UpdaterStoreItem::UpdaterStoreItem() { settings.AllowDefaultFile(false); }

UpdaterStoreItem::UpdaterStoreItem(const std::string& base, const std::string& itemName,
                                   store_item_t itemKind)
    : basePath(base), name(itemName), kind(itemKind) {
  settings.AllowDefaultFile(false);
  settings.Load(SettingsPath().c_str());
}

std::string UpdaterStoreItem::SettingsPath() const {
  return BuildPath(basePath.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
}

aErr UpdaterStoreItem::WriteFile(const std::string& fileName, const uint8_t* bytes, size_t count) {
  // Null bytes are refused before any path is built; non-null bytes with a count of zero still go
  // on to ReplaceFile.
  if (bytes == nullptr) return aErrNotFound;
  std::string target = BuildPath(basePath.c_str(), name.c_str(), fileName.c_str(), nullptr);
  return ReplaceFile(target, bytes, count);
}

BirdFile UpdaterStoreItem::ReadBirdFile(const std::string& fileName) const {
  std::string target = BuildPath(basePath.c_str(), name.c_str(), fileName.c_str(), nullptr);
  // Verified before construction, so a file that fails VerifyFile throws with its full path and is
  // never loaded.
  if (!BirdFile::VerifyFile(target)) throw std::runtime_error("Invalid bird " + target);
  return BirdFile(target);
}

bool UpdaterStoreItem::FileExists(const std::string& fileName) const {
  std::string directory = BuildPath(basePath.c_str(), name.c_str(), nullptr);
  result_t search;
  search.search = fileName;
  // Reuses _find_item with no item to fill, so only found is set, and only by an entry whose own
  // name equals fileName.
  aDirectory_List(directory.c_str(), UpdaterStore::_find_item, &search);
  return search.found;
}

// ---- UpdaterStore ----

UpdaterStore::UpdaterStore(const std::string& base) : basePath(base) {
  // The root is made first, so temporaries are removed only from a root that exists; a root that
  // cannot be made throws before that.
  _ensure_directory(basePath);
  RemoveStaleTemporaries(basePath);
}

std::string UpdaterStore::SerialText(uint32_t serial) {
  // Eight hexadecimal digits and the terminator; every uint32_t fits, e.g. 0x1A2B gives
  // "00001A2B".
  char text[9];
  std::snprintf(text, sizeof text, "%08X", serial);
  return text;
}

void UpdaterStore::_ensure_directory(const std::string& path) {
  if (aDirectory_Exists(path.c_str())) {
    Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
    return;
  }
  // An existing file at the path throws with its own message before creation is tried.
  if (aFile_Exists(path.c_str())) {
    throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
  }
  aErr err = aDirectory_Ensure(path.c_str(), kDirectoryMode);
  if (err != aErrNone) {
    throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                             std::to_string(static_cast<unsigned>(err)));
  }
  Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
}

UpdaterStoreItem UpdaterStore::AddDevice(uint32_t serial) { return AddDevice(SerialText(serial)); }

UpdaterStoreItem UpdaterStore::AddDevice(const std::string& name) {
  // The directory exists before the item is built, so the item's constructor loads settings from
  // within it.
  _ensure_directory(BuildPath(basePath.c_str(), name.c_str(), nullptr));
  return UpdaterStoreItem(basePath, name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(uint32_t serial, UpdaterStoreItem* item) const {
  return FindDevice(SerialText(serial), item);
}

bool UpdaterStore::FindDevice(const std::string& name, UpdaterStoreItem* item) const {
  result_t search;
  search.search = name;
  search.item = item;
  aDirectory_List(basePath.c_str(), _find_item, &search);
  Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", search.found ? "Found" : "Not Found",
           name.c_str());
  return search.found;
}

bool UpdaterStore::_find_item(const aDirectoryListData* data, void* context) {
  auto* search = static_cast<result_t*>(context);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", data->path,
           static_cast<int>(data->isDirectory), static_cast<int>(data->size), search->search.c_str());
  // The entry's own name must be the searched text: a match anywhere in the
  // full path would also hit the store root's own path, "1100.bird" for
  // "100.bird", or a leftover temporary file.
  if (search->search.empty() || search->search != EntryName(data->path)) return true;
  search->found = true;
  if (search->item != nullptr) {
    UpdaterStoreItem& item = *search->item;
    std::string full = data->path;
    // Splits at the last separator, e.g. "root/0000ABCD" gives basePath "root" and name
    // "0000ABCD"; with no separator basePath is empty, so IsValid is false.
    size_t slash = full.rfind(aDIR_PATH_SEP[0]);
    item.basePath = slash == std::string::npos ? std::string() : full.substr(0, slash);
    item.name = full.substr(slash == std::string::npos ? 0 : slash + 1);
    item.kind = data->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE;
    item.settings.AllowDefaultFile(false);
    // Settings are reloaded from the new path, replacing whatever the caller's item held.
    item.settings.Load(item.SettingsPath().c_str());
  }
  // false ends the walk at the first match.
  return false;
}

bool UpdaterStore::FindLocalBuilds(uint32_t serial, std::vector<UpdaterStoreItem>& items) const {
  UpdaterStoreItem device;
  // A device not in the store is not an error: items stay as passed in and the result is still
  // true.
  if (!FindDevice(serial, &device)) return true;
  ListContext context{BuildPath(device.basePath.c_str(), device.name.c_str(), nullptr), &items};
  aDirectory_List(context.directory.c_str(), _find_items, &context);
  return true;
}

bool UpdaterStore::_find_items(const aDirectoryListData* data, void* context) {
  auto* list = static_cast<ListContext*>(context);
  Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", data->path,
           static_cast<int>(data->isDirectory), static_cast<int>(data->size));
  const char* entry = EntryName(data->path);
  if (IsHidden(entry)) return true;
  // The three-argument constructor runs for each entry, so each item also loads
  // base/entry/.settings.
  list->items->emplace_back(list->directory, entry,
                            data->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
  return true;
}

std::vector<std::string> UpdaterStore::ListDevices(const std::string& root) {
  return SortedNames(root, true);
}

std::vector<std::string> UpdaterStore::ListVisibleEntries(const std::string& directory) {
  return SortedNames(directory, false);
}

std::string UpdaterStore::ListingProblem(const std::string& directory) {
  // Stops the walk at the first entry: only whether the directory can be opened matters.
  const auto firstEntry = [](const aDirectoryListData*, void*) { return false; };
  // Cleared so that an errno left by earlier code is not reported as this listing's cause.
  errno = 0;
  if (aDirectory_List(directory.c_str(), firstEntry, nullptr) == aErrNone) return "";
  const int error = errno;
  // A missing path or a non-directory yields "", as does a failure that set no errno; any other
  // error gives the system's text.
  return error == 0 || error == ENOENT || error == ENOTDIR ? "" : std::strerror(error);
}
