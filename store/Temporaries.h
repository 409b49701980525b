// The store's temporary files, and the removal of those a process left
// behind when it ended before it could remove them (a crash, SIGKILL, a
// second Ctrl-C). Every name carries the process id of its writer:
//
//   .settings.tmp.<pid>                     a settings file being replaced
//   .<build>.bird.download.<pid>            a downloaded BIRD file being checked
//   .<build>.bird.download.<pid>.tmp.<pid>  that file being written (same pid)
//
// <build> and <pid> are decimal without leading zeros. A ".tmp." name may
// end in ".<n>" (1 to 99) too: the name taken when the plain one already
// existed. Nothing else in the
// store is ever taken for a temporary, and a temporary whose process still
// runs is never touched: it may be in the middle of its rename.
#pragma once

#include <string>
#include <string_view>

// The name a download of fileName ("<build>.bird") is checked under before
// it is renamed to fileName.
std::string DownloadStagingName(const std::string& fileName);

// The writer's process id when name has exactly one of the forms above, else 0.
long TemporaryOwner(std::string_view name);

// Removes every temporary whose writer is gone from the device directories
// of the store rooted at storeRoot (the directories directly under it); how
// many were removed.
int RemoveStaleTemporaries(const std::string& storeRoot);
