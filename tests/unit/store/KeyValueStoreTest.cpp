/*
 * Tests a key=value settings store that loads a text file into a map, reads it through typed
 * getters and tracks whether it has changed. Saving a changed store stamps UPDATED_TIME, and a
 * missing file is created with CREATED_TIME and UPDATED_TIME. Saves replace the file so that a
 * failed or killed save leaves the old text, and no temporary file remains after a good one. Each
 * test uses its own TempDir, and the Settings helper writes the .settings file in it. Error paths
 * are checked through log lines captured under DEBUG_Attributes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "StoreTestSupport.h"
#include "store/KeyValueStore.h"

namespace {

class KeyValueStoreTest : public ::testing::Test {
 protected:
  std::string Settings(const std::string& content) {
    std::string path = dir.file(".settings");
    WriteWholeFile(path, content);
    return path;
  }
  // Returns the sorted entry names of the test directory, used to prove that saves and reads leave
  // no stray files.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir dir;
};

using Entries = std::map<std::string, std::string>;

TEST_F(KeyValueStoreTest, LineTable) {
  // Keys and values lose surrounding spaces, tabs and a trailing CR, and a line splits at its
  // first '='. A leading '#' does not make a comment, so both #X lines give the key "#X". Blank
  // and whitespace-only lines are dropped, and a final line without a line feed is still read.
  std::string path = Settings(
      "  NAME = some value  \n"
      "#X=1\n"
      "  #X=1\n"
      "K=V=W\n"
      "Z=\n"
      "A\n"
      "\n"
      "   \t \n"
      "CR=ends with cr\r\n"
      "bare key\n"
      "t\t=\ttabs\t\n"
      "LAST=no line feed");
  KeyValueStore store(path.c_str());
  EXPECT_EQ(store.Entries(), (Entries{{"NAME", "some value"},
                                      {"#X", "1"},
                                      {"K", "V=W"},
                                      {"Z", ""},
                                      {"CR", "ends with cr"},
                                      {"bare key", ""},
                                      {"t", "tabs"},
                                      {"LAST", "no line feed"}}));
  EXPECT_FALSE(store.IsDirty());
  EXPECT_EQ(store.Path(), path);
}

TEST_F(KeyValueStoreTest, LoadMergesAndReplaces) {
  KeyValueStore store;
  store.Add("KEEP", "kept");
  store.Add("Z", "old");
  store.Load(Settings("Z=1\nZ=2\n").c_str());
  // Load merges into what is already held; for a key repeated in the file, the last line wins.
  EXPECT_EQ(store.Entries(), (Entries{{"KEEP", "kept"}, {"Z", "2"}}));
  // Load leaves the store clean even though entries were added before it.
  EXPECT_FALSE(store.IsDirty());
}

// A line that does not fit the line buffer is skipped whole; the lines
// after it still count, so a save never drops them.
TEST_F(KeyValueStoreTest, OverlongLinesAreSkippedAndTheRestIsRead) {
  const std::string fits(2044, 'v');  // "F=", the value and the line feed fill the 2048 bytes with the NUL
  struct Case {
    const char* name;
    std::string text;
    Entries entries;
  } cases[] = {
      {"in the middle", "A=1\nB=" + std::string(3000, 'x') + "\nC=3\n", {{"A", "1"}, {"C", "3"}}},
      {"ten megabytes", "A=1\nB=" + std::string(10 << 20, 'x') + "\nC=3\n", {{"A", "1"}, {"C", "3"}}},
      {"first", std::string(5000, 'k') + "=1\nC=3\n", {{"C", "3"}}},
      {"last, without a line feed", "A=1\nB=" + std::string(3000, 'x'), {{"A", "1"}}},
      {"two in a row",
       "B=" + std::string(4096, 'x') + "\n" + std::string(2047, 'y') + "\nC=3\n",
       {{"C", "3"}}},
      {"a NUL inside",
       "A=1\nB=x" + std::string(1, '\0') + std::string(3000, 'x') + "\nC=3\n",
       {{"A", "1"}, {"C", "3"}}},
      {"just fits", "F=" + fits + "\nC=3\n", {{"F", fits}, {"C", "3"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Settings(c.text);
    LogCapture log(DEBUG_Attributes);
    KeyValueStore store(path.c_str());
    EXPECT_EQ(store.Entries(), c.entries);
    // The skip is logged exactly when a line was dropped, which is every case except "just fits".
    EXPECT_EQ(log.Has("Attributes: skipping a line longer than 2047 bytes in '" + path + "'\n"),
              c.entries.count("F") == 0);
  }
}

TEST_F(KeyValueStoreTest, ReadingGettersInsertAndSaveWritesThem) {
  std::string path = Settings("Z=1\n");
  KeyValueStore store(path.c_str());
  // GetInt on a missing key returns the default and inserts the key with an empty value. This does
  // not make the store dirty, yet the next Save writes it as "K=".
  EXPECT_EQ(store.GetInt("K", 7), 7);
  EXPECT_FALSE(store.IsDirty());
  store.Save();
  // Entries are written in key order, and a clean save adds no UPDATED_TIME.
  EXPECT_EQ(ReadWholeFile(path), "K=\nZ=1\n");

  // GetString and operator[] do not insert.
  EXPECT_EQ(store.GetString("S", "dflt"), "dflt");
  EXPECT_EQ(store["Q"], nullptr);
  store.Save();
  EXPECT_EQ(ReadWholeFile(path), "K=\nZ=1\n");
}

TEST_F(KeyValueStoreTest, TypedGetters) {
  KeyValueStore store;
  store.AddHex("H", 255);
  store.Add("ONE", "1");
  store.Add("ZERO", "0");
  store.Add("TRUE", "true");
  store.Add("YES", "yes");
  store.Add("EMPTY", "");
  store.Add("NEG", " -12abc");
  store.Add("BIG", "99999999999999");
  store.Add("D", "2.5e3");
  store.Add("HEXNEG", "-1");
  // AddHex stores "0x" plus eight uppercase hex digits.
  EXPECT_EQ(store.GetString("H"), "0x000000FF");
  EXPECT_EQ(store.GetHex("H", 1), 255u);
  // GetInt reads decimal only, so "0x000000FF" stops at the x and gives 0.
  EXPECT_EQ(store.GetInt("H", 1), 0);
  EXPECT_EQ(store.GetHex("ONE", 0), 1u);
  // GetHex wraps "-1" to 0xFFFFFFFF.
  EXPECT_EQ(store.GetHex("HEXNEG", 0), 0xFFFFFFFFu);
  EXPECT_TRUE(store.GetBOOL("ONE", false));
  EXPECT_FALSE(store.GetBOOL("ZERO", true));
  // GetBOOL is numeric: "true" and "yes" read as false, and only an empty value falls back to the
  // default.
  EXPECT_FALSE(store.GetBOOL("TRUE", true));
  EXPECT_FALSE(store.GetBOOL("YES", true));
  EXPECT_TRUE(store.GetBOOL("EMPTY", true));
  EXPECT_EQ(store.GetInt("EMPTY", 9), 9);
  // Leading blanks and trailing junk are tolerated, and an out-of-range number is clamped to
  // INT32_MAX.
  EXPECT_EQ(store.GetInt("NEG", 0), -12);
  EXPECT_EQ(store.GetInt("BIG", 0), INT32_MAX);
  EXPECT_DOUBLE_EQ(store.GetDouble("D", 0), 2500.0);
  EXPECT_DOUBLE_EQ(store.GetDouble("MISSING", 1.5), 1.5);
  // An empty value that is present is returned as is; the default applies only to missing keys.
  EXPECT_EQ(store.GetString("EMPTY", "dflt"), "");
  EXPECT_STREQ(store["EMPTY"], "");
  EXPECT_EQ(store.GetString("MISSING2"), "");
}

TEST_F(KeyValueStoreTest, DirtyFlagRules) {
  struct Case {
    const char* name;
    void (*change)(KeyValueStore&);
    bool dirty;
  } cases[] = {
      {"same int text", [](KeyValueStore& s) { s.Add("N", 5); }, false},
      {"different text", [](KeyValueStore& s) { s.Add("N", "05"); }, true},
      {"same hex", [](KeyValueStore& s) { s.AddHex("H", 16); }, false},
      {"absent key, empty value", [](KeyValueStore& s) { s.Add("NEW", ""); }, false},
      {"absent key, value", [](KeyValueStore& s) { s.Add("NEW", "x"); }, true},
      {"merge of an empty store", [](KeyValueStore& s) { s.Add(KeyValueStore()); }, false},
      {"merge",
       [](KeyValueStore& s) {
         KeyValueStore other;
         other.Add("N", "5");
         // A merge of a non-empty store marks the store dirty even when every value is already the
         // same.
         s.Add(other);
       },
       true},
      {"clear", [](KeyValueStore& s) { s.Clear(); }, true},
      {"reading getter", [](KeyValueStore& s) { s.GetDouble("NEW", 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyValueStore store(Settings("N=5\nH=0x00000010\n").c_str());
    ASSERT_FALSE(store.IsDirty());
    c.change(store);
    EXPECT_EQ(store.IsDirty(), c.dirty);
  }
}

TEST_F(KeyValueStoreTest, NumbersAreNotCut) {
  KeyValueStore store;
  store.Add("D", 1e300);
  // Doubles are written in full fixed notation, not cut to a width: 1e300 gives 301 integer
  // digits, a point and 6 decimals, 308 characters in all.
  EXPECT_EQ(store.GetString("D").size(), 301u + 7u);
  EXPECT_DOUBLE_EQ(store.GetDouble("D", 0), 1e300);
  store.Add("I", INT32_MIN);
  EXPECT_EQ(store.GetString("I"), "-2147483648");
}

TEST_F(KeyValueStoreTest, MissingFileIsCreatedWithTwoEqualStamps) {
  std::string path = dir.file("new.settings");
  LogCapture log(DEBUG_Attributes);
  KeyValueStore store(path.c_str());
  // The number in parentheses is errno: 2, no such file.
  EXPECT_TRUE(log.Has("Attibutes: Error - cannot open attributes file: '" + path + "' (2)\n"));
  std::string text = ReadWholeFile(path);
  std::vector<std::string> times;
  ASSERT_TRUE(MatchWithTimes(text, "CREATED_TIME=@\nUPDATED_TIME=@\n", &times)) << text;
  // A newly created file gets identical creation and update stamps, and the store holds those two
  // entries and stays clean.
  EXPECT_EQ(times[0], times[1]);
  EXPECT_FALSE(store.IsDirty());
  EXPECT_EQ(store.Entries().size(), 2u);
}

TEST_F(KeyValueStoreTest, SaveOfADirtyStoreStampsTheUpdateTime) {
  std::string path = Settings("A=1\n");
  KeyValueStore store(path.c_str());
  store.Add("B", 2);
  store.Save();
  // Saving a dirty store appends UPDATED_TIME to the file, keeps it as an entry and clears the
  // dirty flag.
  EXPECT_TRUE(MatchWithTimes(ReadWholeFile(path), "A=1\nB=2\nUPDATED_TIME=@\n"));
  EXPECT_FALSE(store.IsDirty());
  EXPECT_NE(store["UPDATED_TIME"], nullptr);

  std::string other = dir.file("copy");
  store.Save(other.c_str());  // clean: written as is, and the path moves along
  EXPECT_EQ(ReadWholeFile(other), ReadWholeFile(path));
  EXPECT_EQ(store.Path(), other);
}

TEST_F(KeyValueStoreTest, FailedSaveChangesNothingAndStaysDirty) {
  std::string path = dir.file("no/such/dir/.settings");
  KeyValueStore store;
  store.Add("A", "1");
  LogCapture log(DEBUG_Attributes);
  EXPECT_FALSE(store.Save(path.c_str()));
  EXPECT_TRUE(log.Has("Attibutes: Error - cannot open attributes file for writting: '" + path + "' (2)\n"))
      << log.Text();
  EXPECT_TRUE(store.IsDirty());
  EXPECT_EQ(store.Entries(), (Entries{{"A", "1"}}));
  // Even after a failed save, the store's path is the one it was asked to save to.
  EXPECT_EQ(store.Path(), path);
}

TEST_F(KeyValueStoreTest, LoadThatCannotCreateLeavesTheStoreEmpty) {
  std::string path = dir.file("no/.settings");
  LogCapture log(DEBUG_Attributes);
  KeyValueStore store(path.c_str());
  // When the file can be neither read nor created, the store ends up with no entries at all, not
  // even the stamps.
  EXPECT_TRUE(store.Entries().empty());
  EXPECT_TRUE(log.Has("cannot open attributes file: '" + path));
  EXPECT_TRUE(log.Has("cannot open attributes file for writting: '" + path));
}

TEST_F(KeyValueStoreTest, SaveWithoutAnyPathUsesTheDefaultFileUnlessRefused) {
  // The default file ".settings" is relative, so the test works inside the temporary directory and
  // restores the old working directory afterwards.
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    KeyValueStore refused;
    refused.AllowDefaultFile(false);
    refused.Add("A", "1");
    EXPECT_FALSE(refused.Save());
    EXPECT_FALSE(std::filesystem::exists(".settings"));
    EXPECT_TRUE(refused.IsDirty());

    KeyValueStore store;
    store.Add("A", "1");
    LogCapture log(DEBUG_Attributes);
    store.Save();
    EXPECT_TRUE(log.Has("Attibutes: no filename given for attributes, using default:[.settings]\n"));
    EXPECT_EQ(store.Path(), ".settings");
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(MatchWithTimes(ReadWholeFile(dir.file(".settings")), "A=1\nUPDATED_TIME=@\n"));
}

TEST_F(KeyValueStoreTest, CopiesCarryEverything) {
  KeyValueStore store(Settings("A=1\n").c_str());
  store.Add("B", "2");
  KeyValueStore copy(store);
  EXPECT_EQ(copy.Entries(), store.Entries());
  EXPECT_EQ(copy.Path(), store.Path());
  // Copies carry the dirty flag and the path as well as the entries.
  EXPECT_TRUE(copy.IsDirty());
  KeyValueStore assigned;
  assigned = store;
  EXPECT_EQ(assigned.Entries(), store.Entries());
}

TEST_F(KeyValueStoreTest, SavingLeavesNoTemporaryFiles) {
  KeyValueStore store(Settings("A=1\n").c_str());
  store.Add("B", "2");
  EXPECT_TRUE(store.Save());
  EXPECT_EQ(Names(), (std::vector<std::string>{".settings"}));
}

// A FIFO named like the settings file would block the open for ever; it is
// treated like a file that cannot be read and replaced by a new one.
TEST_F(KeyValueStoreTest, OnlyARegularFileIsRead) {
  const std::string path = dir.file(".settings");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // alarm's SIGALRM ends the process, which turns a hang into a failure.
  alarm(60);  // a regression hangs: end it with a failure instead
  KeyValueStore store(path.c_str());
  alarm(0);
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_TRUE(MatchWithTimes(ReadWholeFile(path), "CREATED_TIME=@\nUPDATED_TIME=@\n")) << ReadWholeFile(path);
}

// A reader that must change nothing: a missing file or one of another kind
// is reported, never created or replaced, and a FIFO never blocks.
TEST_F(KeyValueStoreTest, LoadExistingReadsOnly) {
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {dir.file("missing"), fifo, dir.path()}) {
    SCOPED_TRACE(path);
    KeyValueStore store;
    alarm(60);  // a regression hangs: end it with a failure instead
    EXPECT_FALSE(store.LoadExisting(path.c_str()));
    alarm(0);
    EXPECT_TRUE(store.Entries().empty());
    // A failed LoadExisting leaves the path unset.
    EXPECT_EQ(store.Path(), "");
  }
  // Nothing was created, and the FIFO is left in place.
  EXPECT_EQ(Names(), std::vector<std::string>{"fifo"});
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));

  KeyValueStore store;
  const std::string path = Settings("A=1\n");
  EXPECT_TRUE(store.LoadExisting(path.c_str()));
  EXPECT_EQ(store.Entries(), (Entries{{"A", "1"}}));
  EXPECT_FALSE(store.IsDirty());
}

// Runs `save` in a child whose files may grow to `limit` bytes: with `die`
// the child is killed by SIGXFSZ there, else the write fails with EFBIG (a
// full disk as far as the writer can tell). Returns the wait status and, in
// *log, what the child logged under DEBUG_Attributes.
int SaveInChild(rlim_t limit, bool die, const std::function<void()>& save, const std::string& logPath) {
  pid_t pid = fork();
  if (pid == 0) {
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG; with the default action, the
    // child is killed.
    signal(SIGXFSZ, die ? SIG_DFL : SIG_IGN);
    rlimit noCore{0, 0};
    // No core file is wanted from a child that is killed on purpose.
    setrlimit(RLIMIT_CORE, &noCore);
    LogCapture log(DEBUG_Attributes);
    rlimit rl{};
    getrlimit(RLIMIT_FSIZE, &rl);
    rlim_t saved = rl.rlim_cur;
    rl.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &rl);
    save();
    // The old file-size limit is restored before the log is written, so that write is not cut off.
    rl.rlim_cur = saved;
    setrlimit(RLIMIT_FSIZE, &rl);
    WriteWholeFile(logPath, log.Text());
    // _exit ends the child without running exit handlers or flushing the parent's copied stdio
    // buffers.
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST_F(KeyValueStoreTest, AFullDiskOrADeathMidSaveKeepsTheOldFile) {
  std::string original = "A=1\nB=2\n";
  std::string path = Settings(original);
  TempDir logs;
  std::string logPath = logs.file("child.log");
  for (bool die : {false, true}) {
    SCOPED_TRACE(die ? "killed" : "disk full");
    // The 64-byte limit is far below the 4096-byte value the save must write.
    int status = SaveInChild(
        64, die,
        [&] {
          KeyValueStore store(path.c_str());
          store.Add("BIG", std::string(4096, 'x'));
          store.Save();
        },
        logPath);
    EXPECT_EQ(ReadWholeFile(path), original);
    if (die) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(Names(), (std::vector<std::string>{".settings"}));
      // 27 is the errno of the failed write, EFBIG on Linux.
      EXPECT_NE(ReadWholeFile(logPath).find("Attributes: Error - cannot write attributes file: '" + path +
                                            "' (27)\n"),
                std::string::npos)
          << ReadWholeFile(logPath);
    }
  }
}

}  // namespace
