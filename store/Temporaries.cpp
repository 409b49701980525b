#include "store/Temporaries.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "Corvantis2/unix/aDirectory.h"
#include "Corvantis2/unix/aProcess.h"
#include "app/Log.h"
#include "store/BuildPath.h"
#include "store/KeyValueStore.h"

namespace {

constexpr std::string_view kReplacement = ".tmp.";
constexpr std::string_view kDownload = ".bird.download.";
constexpr size_t kMaxNumberDigits = 10;  // a 32-bit build number or process id

// The length of the decimal number (no leading zero, at most 10 digits) that
// text starts with, 0 when it starts with none.
size_t NumberLength(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && n <= kMaxNumberDigits && text[n] >= '0' && text[n] <= '9') ++n;
  if (n == 0 || n > kMaxNumberDigits || text[0] == '0') return 0;
  return n;
}

// The process id that is the whole of text, else 0.
long WholeProcessId(std::string_view text) {
  if (text.empty() || NumberLength(text) != text.size()) return 0;
  long pid = 0;
  for (char c : text) pid = pid * 10 + (c - '0');
  return pid;
}

// The owner of ".<build>.bird.download.<pid>", else 0.
long StagingOwner(std::string_view name) {
  if (name.empty() || name[0] != '.') return 0;
  name.remove_prefix(1);
  const size_t build = NumberLength(name);
  if (build == 0 || name.substr(build, kDownload.size()) != kDownload) return 0;
  return WholeProcessId(name.substr(build + kDownload.size()));
}

// The owner of "<pid>" or "<pid>.<n>", n 1 to 99 (a later name of ReplaceFile).
long ReplacementOwner(std::string_view text) {
  const size_t dot = text.find('.');
  if (dot != std::string_view::npos) {
    const std::string_view attempt = text.substr(dot + 1);
    if (attempt.size() > 2 || NumberLength(attempt) == 0 || NumberLength(attempt) != attempt.size()) return 0;
    text = text.substr(0, dot);
  }
  return WholeProcessId(text);
}

struct Listing {
  std::vector<std::string> names;
  bool directories;  // collect directories, else files
};

bool sCollect(const aDirectoryListData* data, void* context) {
  auto* listing = static_cast<Listing*>(context);
  const char* slash = std::strrchr(data->path, aDIR_PATH_SEP[0]);
  const char* name = slash ? slash + 1 : data->path;
  if ((data->isDirectory != 0) != listing->directories) return true;
  // ".", ".." and hidden directories are no device directories.
  if (listing->directories && name[0] == '.') return true;
  listing->names.emplace_back(name);
  return true;
}

// Collected first: removing entries while the walk reads the directory may
// make it skip or repeat some.
std::vector<std::string> List(const std::string& directory, bool directories) {
  Listing listing{{}, directories};
  aDirectory_List(directory.c_str(), sCollect, &listing);
  return listing.names;
}

int RemoveStaleIn(const std::string& directory) {
  int removed = 0;
  for (const std::string& name : List(directory, false)) {
    const long owner = TemporaryOwner(name);
    if (owner == 0 || !aProcess_IsGone(owner)) continue;
    const std::string path = BuildPath(directory.c_str(), name.c_str(), nullptr);
    if (std::remove(path.c_str()) != 0) continue;
    Log::log(DEBUG_Updater, "UpdaterStore: removed [%s], left by process %ld, which has ended.\n",
             path.c_str(), owner);
    ++removed;
  }
  return removed;
}

}  // namespace

std::string DownloadStagingName(const std::string& fileName) {
  return "." + fileName + ".download." + std::to_string(getpid());
}

long TemporaryOwner(std::string_view name) {
  const size_t tmp = name.rfind(kReplacement);
  const long replacementOwner =
      tmp == std::string_view::npos ? 0 : ReplacementOwner(name.substr(tmp + kReplacement.size()));
  if (replacementOwner == 0) return StagingOwner(name);
  const std::string_view replaced = name.substr(0, tmp);
  if (replaced == KeyValueStore::DEFAULT_FILENAME) return replacementOwner;
  // A staging file's own write: both ids are the one process's.
  return StagingOwner(replaced) == replacementOwner ? replacementOwner : 0;
}

int RemoveStaleTemporaries(const std::string& storeRoot) {
  int removed = 0;
  for (const std::string& device : List(storeRoot, true))
    removed += RemoveStaleIn(BuildPath(storeRoot.c_str(), device.c_str(), nullptr));
  return removed;
}
