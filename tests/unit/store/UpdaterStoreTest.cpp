/*
 * Exercises the updater store against a real temporary directory: making the root, adding and
 * finding device directories with their .settings files, listing builds and devices, whole-file
 * writes, bird file reads, and the temporary names and replacement routine the writers use. Each
 * fixture test builds an UpdaterStore on root() inside its own fresh TempDir, so no test sees
 * another's files. Log lines are checked through a LogCapture made before the calls whose output
 * is asserted. One test forks so that a file-size limit applies only to the child process.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "StoreTestSupport.h"
#include "store/AtomicFile.h"
#include "store/Temporaries.h"
#include "store/UpdaterStore.h"

namespace {

namespace fs = std::filesystem;

class UpdaterStoreTest : public ::testing::Test {
 protected:
  // Names a directory that exists only once an UpdaterStore is constructed on it; the listing test
  // relies on that by checking it is still absent afterwards.
  std::string root() const { return dir.file("updater"); }
  TempDir dir;
};

// Returns the exception text from constructing a store on path, or an empty string when
// construction succeeds, so a failed EXPECT_EQ prints the real message. The store is destroyed at
// once; only what the constructor made on disk remains.
std::string ConstructError(const std::string& path) {
  try {
    UpdaterStore store(path);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// Entry names of a directory in the order the file system returns them.
std::vector<std::string> DirectoryOrder(const std::string& path) {
  // The list holds every entry readdir returns, "." and ".." and hidden names included; callers
  // filter by the leading dot.
  std::vector<std::string> names;
  DIR* d = opendir(path.c_str());
  while (dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  return names;
}

// A nested path gets its missing parents made; a second store on the same path logs that it
// already exists rather than failing.
TEST_F(UpdaterStoreTest, RootIsCreatedWithItsParents) {
  std::string nested = dir.file("a/b/updater");
  LogCapture log(DEBUG_Updater);
  UpdaterStore store(nested);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(store.BasePath(), nested);
  EXPECT_TRUE(log.Has("UpdaterStore: Created directory [" + nested + "].\n"));
  UpdaterStore again(nested);
  EXPECT_TRUE(log.Has("UpdaterStore: [" + nested + "] already exists.\n"));
}

TEST_F(UpdaterStoreTest, RootProblemsThrow) {
  WriteWholeFile(dir.file("file"), "x");
  // A path naming a regular file is refused by name; a path below that file cannot be created, and
  // the message carries the system error number.
  EXPECT_EQ(ConstructError(dir.file("file")), "UpdaterStore: " + dir.file("file") + " exists and is a file");
  EXPECT_EQ(ConstructError(dir.file("file/updater")),
            "UpdaterStore: Could not create directory " + dir.file("file/updater") + " error 12");
}

TEST_F(UpdaterStoreTest, AddDeviceCreatesTheDirectoryAndItsSettings) {
  UpdaterStore store(root());
  // The id is written as eight uppercase hex digits: 0x12AB becomes "000012AB". The new directory
  // gets a .settings holding both times, hence two entries.
  UpdaterStoreItem item = store.AddDevice(0x12AB);
  EXPECT_EQ(item.basePath, root());
  EXPECT_EQ(item.name, "000012AB");
  EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
  EXPECT_TRUE(item.IsValid());
  std::string settings = root() + "/000012AB/.settings";
  // Each '@' matches one 24-character ctime text, so the file must hold exactly these two lines
  // and nothing more.
  EXPECT_TRUE(MatchWithTimes(ReadWholeFile(settings), "CREATED_TIME=@\nUPDATED_TIME=@\n"));
  EXPECT_EQ(item.settings.Path(), settings);
  EXPECT_EQ(item.settings.Entries().size(), 2u);

  // Settings saved through the item land in its own file.
  item.settings.Add("LATEST_TRANSFER", "101.bird");
  item.settings.Save();
  // AddDevice by name on a directory that already exists rereads its settings instead of starting
  // fresh, so the saved key is still there.
  UpdaterStoreItem reread = store.AddDevice("000012AB");
  EXPECT_EQ(reread.settings.GetString("LATEST_TRANSFER"), "101.bird");
}

TEST_F(UpdaterStoreTest, AddDeviceOverAFileThrows) {
  UpdaterStore store(root());
  // A plain file holds the device's name before AddDevice runs, so AddDevice must throw rather
  // than use it.
  WriteWholeFile(root() + "/000012AB", "not a directory");
  try {
    store.AddDevice(0x12AB);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "UpdaterStore: " + root() + "/000012AB exists and is a file");
  }
}

TEST_F(UpdaterStoreTest, FindDeviceFillsTheItem) {
  UpdaterStore store(root());
  fs::create_directories(root() + "/000012AB");
  WriteWholeFile(root() + "/000012AB/.settings", "LATEST_DOWNLOAD=100\n");
  UpdaterStoreItem item;
  LogCapture log(DEBUG_Updater);
  // FindDevice fills the item from an existing directory and its prepared .settings; given nullptr
  // it only reports whether the device is there.
  ASSERT_TRUE(store.FindDevice(0x12AB, &item));
  EXPECT_EQ(item.basePath, root());
  EXPECT_EQ(item.name, "000012AB");
  EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
  EXPECT_EQ(item.settings.GetInt("LATEST_DOWNLOAD", 0), 100);
  EXPECT_TRUE(log.Has("UpdaterStore: FindDevice Found 000012AB.\n"));
  EXPECT_TRUE(log.Has("_find_item([" + root() + "/000012AB], 1, "));
  EXPECT_TRUE(store.FindDevice("000012AB", nullptr));
}

TEST_F(UpdaterStoreTest, FindDeviceOnAMissingRootIsNotFound) {
  UpdaterStore store(root());
  // Removing the root after construction shows FindDevice takes a missing root as not found and
  // leaves the item in its empty state.
  fs::remove(root());
  UpdaterStoreItem item;
  LogCapture log(DEBUG_Updater);
  EXPECT_FALSE(store.FindDevice(0x12AB, &item));
  EXPECT_TRUE(log.Has("UpdaterStore: FindDevice Not Found 000012AB.\n"));
  EXPECT_EQ(item.kind, STORE_ITEM_NONE);
  EXPECT_FALSE(item.IsValid());
}

// Only an entry of exactly that name is the device: not one that merely
// contains it, and not anything below a root whose own path contains it.
TEST_F(UpdaterStoreTest, FindDeviceMatchesWholeNamesOnly) {
  // The root's own path contains the device name and both siblings contain it as a substring, so
  // any substring match over full paths would wrongly succeed.
  std::string odd = dir.file("000012AB-home/updater");
  UpdaterStore store(odd);
  fs::create_directories(odd + "/1000012AB0");
  WriteWholeFile(odd + "/000012AB.old", "x");
  UpdaterStoreItem item;
  EXPECT_FALSE(store.FindDevice(0x12AB, &item));
  EXPECT_EQ(item.kind, STORE_ITEM_NONE);
  fs::create_directories(odd + "/000012AB");
  EXPECT_TRUE(store.FindDevice(0x12AB, &item));
  EXPECT_EQ(item.name, "000012AB");
  EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
}

TEST_F(UpdaterStoreTest, LocalBuildsAreTheVisibleEntriesInDirectoryOrder) {
  UpdaterStore store(root());
  UpdaterStoreItem device = store.AddDevice(0x12AB);
  std::string deviceDir = root() + "/000012AB";
  WriteWholeFile(deviceDir + "/100.bird", "x");
  WriteWholeFile(deviceDir + "/101.bird", "y");
  // A hidden leftover temporary sits beside the two builds and must not be listed.
  WriteWholeFile(deviceDir + "/.101.bird.tmp.99", "leftover");
  std::vector<UpdaterStoreItem> items;
  LogCapture log(DEBUG_Updater | DEBUG_Attributes);
  EXPECT_TRUE(store.FindLocalBuilds(0x12AB, items));
  std::vector<std::string> expected;
  // The expected order comes from readdir itself because FindLocalBuilds keeps directory order
  // instead of sorting.
  for (const std::string& name : DirectoryOrder(deviceDir)) {
    if (name[0] != '.') expected.push_back(name);
  }
  ASSERT_EQ(items.size(), 2u);
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].name, expected[i]);
    EXPECT_EQ(items[i].basePath, deviceDir);
    EXPECT_EQ(items[i].kind, STORE_ITEM_FILE);
    EXPECT_TRUE(items[i].settings.Entries().empty());
  }
  EXPECT_TRUE(log.Has("_find_items([" + deviceDir + "/100.bird], 0, 1)\n"));
  // Each build is made into an item whose settings would sit at name/.settings; the build is a
  // file, so that open fails, is logged, and nothing gets created.
  EXPECT_TRUE(log.Has("cannot open attributes file for writting: '" + deviceDir + "/100.bird/.settings'"));
  EXPECT_FALSE(fs::exists(deviceDir + "/100.bird/.settings"));

  std::vector<UpdaterStoreItem> none;
  // A device that was never added still gives true, with an empty list.
  EXPECT_TRUE(store.FindLocalBuilds(0x99, none));
  EXPECT_TRUE(none.empty());
}

// The read-only listings create nothing, even on a missing root.
TEST_F(UpdaterStoreTest, ListingsSortAndFilterWithoutWriting) {
  // Both listings run on a root that does not exist and must return empty without creating it.
  EXPECT_TRUE(UpdaterStore::ListDevices(root()).empty());
  EXPECT_TRUE(UpdaterStore::ListVisibleEntries(root() + "/000012AB").empty());
  EXPECT_FALSE(fs::exists(root()));

  for (const char* name : {"40F5849A", "000012AB", "000012ab", "12AB", "notes", ".hidden0"})
    fs::create_directories(root() + "/" + name);
  WriteWholeFile(root() + "/0000FFFF", "a file, not a device directory");
  // Of these entries only the directories named with eight uppercase hex digits come back, sorted:
  // lowercase, short, plain-word and hidden names are dropped, and so is the plain file.
  EXPECT_EQ(UpdaterStore::ListDevices(root()), (std::vector<std::string>{"000012AB", "40F5849A"}));

  const std::string device = root() + "/000012AB";
  for (const char* name : {"101.bird", "100.bird", ".settings", ".101.bird.download.7"})
    WriteWholeFile(device + "/" + name, "x");
  fs::create_directories(device + "/sub");
  // Visible entries come back sorted, subdirectories included, with every dot-prefixed name
  // skipped; listing makes no .settings inside sub.
  EXPECT_EQ(UpdaterStore::ListVisibleEntries(device),
            (std::vector<std::string>{"100.bird", "101.bird", "sub"}));
  EXPECT_FALSE(fs::exists(device + "/sub/.settings"));
}

TEST_F(UpdaterStoreTest, WriteFileReplacesWholeFilesOnly) {
  UpdaterStore store(root());
  UpdaterStoreItem item = store.AddDevice(0x12AB);
  std::string target = root() + "/000012AB/100.bird";
  const uint8_t first[] = {1, 2, 3, 4, 5};
  const uint8_t second[] = {9};
  // The shorter second write must replace the file, not overwrite its start, which would have left
  // bytes 9,2,3,4,5.
  EXPECT_EQ(item.WriteFile("100.bird", first, sizeof first), aErrNone);
  EXPECT_EQ(ReadWholeFile(target), std::string("\1\2\3\4\5", 5));
  EXPECT_EQ(item.WriteFile("100.bird", second, sizeof second), aErrNone);
  EXPECT_EQ(ReadWholeFile(target), "\x09");
  // A zero length writes an empty file even though the pointer is not null.
  EXPECT_EQ(item.WriteFile("empty.bird", second, 0), aErrNone);
  EXPECT_EQ(ReadWholeFile(root() + "/000012AB/empty.bird"), "");

  // Null data with a nonzero size is refused with aErrNotFound and leaves no file behind.
  EXPECT_EQ(item.WriteFile("null.bird", nullptr, 4), aErrNotFound);
  EXPECT_FALSE(fs::exists(root() + "/000012AB/null.bird"));
  // An item made by hand for a directory that was never created also gets aErrNotFound.
  UpdaterStoreItem gone(root(), "FFFFFFFF", STORE_ITEM_DIRECTORY);
  EXPECT_EQ(gone.WriteFile("100.bird", first, sizeof first), aErrNotFound);

  std::vector<std::string> names;
  // Listing afterwards shows that none of the writes left a staging or temporary file behind.
  for (const auto& e : fs::directory_iterator(root() + "/000012AB")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".settings", "100.bird", "empty.bird"}));
}

// A write that cannot complete (files limited to 1 KiB, as on a full disk)
// reports an error and leaves the earlier file whole.
TEST_F(UpdaterStoreTest, WriteFileThatCannotCompleteKeepsTheOldFile) {
  UpdaterStore store(root());
  UpdaterStoreItem item = store.AddDevice(0x12AB);
  const uint8_t old[] = {1, 2, 3};
  ASSERT_EQ(item.WriteFile("100.bird", old, sizeof old), aErrNone);
  // Forking confines the 1 KiB limit to the child. Ignoring SIGXFSZ makes the 64 KiB write fail
  // with an error instead of the signal ending the child.
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit rl{};
    getrlimit(RLIMIT_FSIZE, &rl);
    rl.rlim_cur = 1024;
    setrlimit(RLIMIT_FSIZE, &rl);
    std::vector<uint8_t> big(64 * 1024, 0xAB);
    // _exit skips the test framework's teardown in the child; status 0 means WriteFile returned
    // aErrIO.
    _exit(item.WriteFile("100.bird", big.data(), big.size()) == aErrIO ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The parent still sees the original three bytes and no leftover temporary.
  EXPECT_EQ(ReadWholeFile(root() + "/000012AB/100.bird"), "\1\2\3");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root() + "/000012AB")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".settings", "100.bird"}));
}

TEST_F(UpdaterStoreTest, ReadBirdFileChecksTheHeaderFirst) {
  UpdaterStore store(root());
  UpdaterStoreItem item = store.AddDevice(0x12AB);
  birdwriter::Writer writer;
  birdwriter::Descriptor d;
  d.build = 101;
  d.model = "ALPHA";
  // A well-formed bird file: one firmware block and a descriptor for build 101.
  writer.AddFirmware(0x1000, Pattern(32)).AddDescriptor(d);
  birdwriter::Bytes good = writer.File();
  ASSERT_EQ(item.WriteFile("101.bird", good.data(), good.size()), aErrNone);
  BirdFile file = item.ReadBirdFile("101.bird");
  EXPECT_EQ(file.GetBuild(), 101u);
  EXPECT_EQ(file.path, root() + "/000012AB/101.bird");

  // The two cases differ only in the letter case of their first four bytes: one is refused at the
  // header with the path in the message, the other passes the header and fails while loading.
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"bad.bird", "BIRD\x01\x01garbage", "Invalid bird " + root() + "/000012AB/bad.bird"},
      {"broken.bird", "bird\x01\x01garbage", "Failed to load bird data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWholeFile(root() + "/000012AB/" + c.name, c.bytes);
    LogCapture log(DEBUG_BirdFile);
    try {
      item.ReadBirdFile(c.name);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    // An invalid header is refused without trying to load the file.
    EXPECT_EQ(log.Has("BIRDFILE: Loading File"), c.error == "Failed to load bird data");
  }
  // A missing file throws as well.
  EXPECT_THROW(item.ReadBirdFile("missing.bird"), std::runtime_error);
}

TEST_F(UpdaterStoreTest, FileExistsWantsTheWholeName) {
  UpdaterStore store(root());
  UpdaterStoreItem item = store.AddDevice(0x12AB);
  // "1100.bird" ends with "100.bird", so a suffix or substring match would wrongly report the file
  // as present.
  WriteWholeFile(root() + "/000012AB/1100.bird", "x");
  EXPECT_FALSE(item.FileExists("100.bird"));
  WriteWholeFile(root() + "/000012AB/100.bird", "x");
  EXPECT_TRUE(item.FileExists("100.bird"));
  EXPECT_TRUE(item.FileExists(".settings"));
  // A default item has no path, so no file can be found through it.
  EXPECT_FALSE(UpdaterStoreItem().FileExists("100.bird"));
}

// A device the store has never seen must not get its settings written to
// ".settings" in the working directory.
TEST_F(UpdaterStoreTest, AnUnknownDeviceNeverSavesIntoTheWorkingDirectory) {
  UpdaterStore store(root());
  UpdaterStoreItem item;
  // After not found the item stays empty, so its settings have no file path.
  EXPECT_FALSE(store.FindDevice(0x12AB, &item));
  std::string cwd = fs::current_path();
  fs::current_path(dir.path());
  item.settings.Add("LATEST_TRANSFER", "100.bird");
  item.settings.Save();
  // A copy carries the same empty path and must not save either.
  UpdaterStoreItem copy = item;
  copy.settings.Save();
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(dir.file(".settings")));
  // A save with no path keeps the settings dirty, so nothing counts as written.
  EXPECT_TRUE(item.settings.IsDirty());
}

TEST_F(UpdaterStoreTest, ItemsAreValues) {
  UpdaterStore store(root());
  UpdaterStoreItem item = store.AddDevice(0x12AB);
  UpdaterStoreItem copy = item;
  copy.settings.Add("X", "1");
  // Adding to the copy does not reach the original, and the original's operator[] gives nullptr
  // for a key it lacks.
  EXPECT_EQ(item.settings["X"], nullptr);
  EXPECT_EQ(copy.name, item.name);
  UpdaterStoreItem empty;
  EXPECT_EQ(empty.kind, STORE_ITEM_NONE);
  EXPECT_TRUE(empty.basePath.empty() && empty.name.empty() && empty.settings.Entries().empty());
}

// Only the exact names the store's writers make are taken for temporaries.
TEST(TemporaryNamesTest, OwnerOfEachForm) {
  // TemporaryOwner gives the process id encoded in a temporary's name, or 0 when the name is none
  // of the writers' forms. Accepted here: ".settings.tmp.PID", ".BUILD.bird.download.PID", that
  // form followed by ".tmp." and the same PID, and any of them with a trailing ".K" where K is 1
  // or 15 but not 0 or 100. Leading zeros, 11-digit numbers, extra suffixes and other base names
  // give 0.
  const struct {
    const char* name;
    long owner;
  } cases[] = {
      {".settings.tmp.4242", 4242},
      {".102.bird.download.4242", 4242},
      {".102.bird.download.4242.tmp.4242", 4242},
      {".4294967295.bird.download.4242", 4242},
      {".settings.tmp.4242.1", 4242},  // the name after one that was taken
      {".settings.tmp.4242.15", 4242},
      {".102.bird.download.4242.tmp.4242.3", 4242},
      {".settings.tmp.4242.", 0},
      {".settings.tmp.4242.0", 0},
      {".settings.tmp.4242.100", 0},
      {".settings.tmp.4242.1.1", 0},
      {".102.bird.download.4242.1", 0},
      {".102.bird.download.4242.tmp.4343", 0},  // two writers
      {".settings.tmp.04242", 0},
      {".settings.tmp.4242x", 0},
      {".settings.tmp.", 0},
      {".settings.tmp.12345678901", 0},
      {"settings.tmp.4242", 0},
      {".settings.bak.tmp.4242", 0},
      {".notes.tmp.4242", 0},
      {".102.bird.tmp.4242", 0},
      {".0102.bird.download.4242", 0},
      {".12345678901.bird.download.4242", 0},
      {".x.bird.download.4242", 0},
      {".bird.download.4242", 0},
      {"102.bird.download.4242", 0},
      {".102.bird.download.4242.part", 0},
      {".102.bird", 0},
      {".settings", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TemporaryOwner(c.name), c.owner) << c.name;
}

// The names the writers really make are the ones the clean-up knows.
TEST(TemporaryNamesTest, WritersNamesAreRecognised) {
  // The names the writers actually build, for every attempt below kReplacementNames, must decode
  // to this process's id, so a clean-up keyed on TemporaryOwner finds what they leave.
  const long self = getpid();
  const std::string staging = DownloadStagingName("102.bird");
  EXPECT_EQ(TemporaryOwner(staging), self);
  EXPECT_EQ(TemporaryOwner(fs::path(ReplacementTempPath("/x/" + staging)).filename().string()), self);
  EXPECT_EQ(TemporaryOwner(fs::path(ReplacementTempPath("/x/.settings")).filename().string()), self);
  for (unsigned attempt = 1; attempt < kReplacementNames; ++attempt)
    EXPECT_EQ(TemporaryOwner(fs::path(ReplacementTempPath("/x/.settings", attempt)).filename().string()), self);
}

// Whatever already has a temporary's name, a planted symbolic link above
// all, is left alone: the file it points to keeps its bytes, the next name
// is taken, and the target is replaced all the same.
TEST(TemporaryNamesTest, ReplaceFileNeverWritesThroughWhatHasTheName) {
  TempDir dir;
  const std::string target = dir.path() + "/.settings";
  const std::string outside = dir.path() + "/outside";
  WriteWholeFile(outside, "keep me\n");
  const mode_t savedMask = umask(022);
  for (unsigned taken = 1; taken <= 2; ++taken) {
    SCOPED_TRACE(taken);
    for (unsigned attempt = 0; attempt < taken; ++attempt)
      fs::create_symlink(outside, ReplacementTempPath(target, attempt));
    const std::string text = "A=" + std::to_string(taken) + "\n";
    ASSERT_EQ(ReplaceFile(target, text.data(), text.size()), aErrNone);
    EXPECT_EQ(ReadWholeFile(target), text);
    EXPECT_EQ(ReadWholeFile(outside), "keep me\n");
    // That attempt's name is gone after the replacement, so the temporary was renamed onto the
    // target.
    EXPECT_FALSE(fs::exists(ReplacementTempPath(target, taken)));
    EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
    // The links are removed so the next round starts with every name free.
    for (unsigned attempt = 0; attempt < taken; ++attempt) fs::remove(ReplacementTempPath(target, attempt));
  }
  umask(savedMask);
  // Every name taken: the replacement fails and the target stays.
  for (unsigned attempt = 0; attempt < kReplacementNames; ++attempt)
    fs::create_symlink(outside, ReplacementTempPath(target, attempt));
  int systemError = 0;
  // With every attempt name occupied, ReplaceFile returns aErrNotFound and reports EEXIST through
  // systemError; the target keeps round two's "A=2\n".
  EXPECT_EQ(ReplaceFile(target, "B=1\n", 4, &systemError), aErrNotFound);
  EXPECT_EQ(systemError, EEXIST);
  EXPECT_EQ(ReadWholeFile(target), "A=2\n");
  EXPECT_EQ(ReadWholeFile(outside), "keep me\n");
}

}  // namespace
