// -G, -B, -L and -J through the updater binary against the virtual update
// server on loopback; the store lives in a temporary directory (-i).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <thread>

#include "ServerTestSupport.h"
#include "sim/birdwriter/VirtualImage.h"
#include "support/DamagedBird.h"
#include "support/Eventually.h"
#include "support/Subprocess.h"

namespace fs = std::filesystem;

namespace {

const std::string kSerial = "0000ABCD";
const std::string kToken = "eyJhbGciOiJFUzI1NiJ9.eyJzbiI6IjAwMDBBQkNEIn0.c2lnbmF0dXJl";

class ServerFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<VServer>();
    server_->AddDevice(kSerial, "102", "FW-ABCD-7", {{"100", "2.9.0"}, {"101", "2.10.1"}, {"102", "2.10.2"}},
                       kToken);
  }

  RunResult Run(std::vector<std::string> args, const std::string& url = "") {
    args.insert(args.end(), {"-i", home_.path(), "-u", url.empty() ? server_->url() : url});
    return RunProgram(UpdaterBinary(), args);
  }
  std::string DeviceDir() const { return home_.path() + "/updater/" + kSerial; }
  std::string Settings() const {
    const std::string path = DeviceDir() + "/.settings";
    return fs::exists(path) ? ReadWholeFile(path) : "";
  }
  std::vector<std::string> StoredFiles() const {
    std::vector<std::string> names;
    if (!fs::exists(DeviceDir())) return names;
    for (const auto& e : fs::directory_iterator(DeviceDir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir home_;
  std::unique_ptr<VServer> server_;
};

}  // namespace

TEST_F(ServerFlows, GetStoresTheLatestBuild) {
  const RunResult r = Run({"-G", "-d", kSerial});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Retrieving build 102\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Validating build 102 with server\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Build 102 is valid\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadWholeFile(DeviceDir() + "/102.bird"),
            ReadWholeFile(server_->catalog() + "/" + kSerial + "/102.bird"));
  EXPECT_EQ(StoredFiles(), (std::vector<std::string>{".settings", "102.bird"}));
  EXPECT_NE(Settings().find("LATEST_DOWNLOAD=102.bird\n"), std::string::npos) << Settings();
  EXPECT_NE(Settings().find("LAST_DOWNLOAD_DATE="), std::string::npos) << Settings();
}

TEST_F(ServerFlows, GetAGivenBuild) {
  const RunResult r = Run({"-G", "-d", kSerial, "-b", "101"});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(ReadWholeFile(DeviceDir() + "/101.bird"),
            ReadWholeFile(server_->catalog() + "/" + kSerial + "/101.bird"));
  EXPECT_NE(Settings().find("LATEST_DOWNLOAD=101.bird\n"), std::string::npos) << Settings();
}

// A -b value that is not all digits is refused before the server is asked:
// neither the latest build nor one picked by its leading digits is fetched.
TEST_F(ServerFlows, GetWithNonNumericBuildFetchesNothing) {
  const RunResult r = Run({"-G", "-d", kSerial, "-b", "12abc"});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_EQ(r.err.rfind("Build number '12abc' must be a number\n", 0), 0u) << r.err;
  EXPECT_EQ(r.out.find("Retrieving"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(DeviceDir()));
}

TEST_F(ServerFlows, GetABuildTheServerDoesNotList) {
  // The server still has the file, but its list leaves it out.
  server_->Canned("builds", 200, "ok\n100;2.9.0\n102;2.10.2\n");
  RunResult r = Run({"-G", "-d", kSerial, "-b", "101"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("No valid build 101\n"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(DeviceDir() + "/101.bird"));

  r = Run({"-G", "-d", kSerial, "-b", "101", "-OVERRIDE"});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Override specified, skipping validation of build 101\n"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(DeviceDir() + "/101.bird"));
}

TEST_F(ServerFlows, GetFailuresStoreNothing) {
  struct Case {
    const char* op;
    const char* fault;
    std::vector<const char*> errors;
  } cases[] = {
      {"hi", "status=500", {"Server request failed for "}},
      {"qu", "verdict=error", {"No build information for device\n"}},
      {"builds", "status=500", {"No valid build 102\n"}},
      {"bird", "status=500", {"Download failed\n", "Failed to retrieve a valid BIRD file\n"}},
      {"bird", "drop", {"Download failed\n", "Failed to retrieve a valid BIRD file\n"}},
      {"bird", "nolines", {"Failed to retrieve a valid BIRD file\n"}},
      {"bird", "nonbase64", {"Failed to retrieve a valid BIRD file\n"}},
      {"bird", "truncate", {"Failed to retrieve a valid BIRD file\n"}},
  };
  for (const auto& c : cases) {
    server_->Reset();
    server_->Fault(c.op, c.fault);
    const RunResult r = Run({"-G", "-d", kSerial});
    EXPECT_EQ(r.exitStatus, 1) << c.op << " " << c.fault;
    for (const char* error : c.errors)
      EXPECT_NE(r.err.find(error), std::string::npos) << c.fault << ": " << r.err;
    for (const auto& name : StoredFiles()) EXPECT_EQ(name, ".settings") << c.op << " " << c.fault;
    EXPECT_EQ(Settings().find("LATEST_DOWNLOAD"), std::string::npos) << c.fault;
  }
  // Unknown device.
  const RunResult r = Run({"-G", "-d", "12345678"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("No build information for device\n"), std::string::npos) << r.err;
}

// A file is stored only under the build its descriptor names, and only
// for the device it names (or for any device); a server that drips its
// reply is cut off by the time limit made from the size cap and the
// lowest rate, which the error says. Nothing of a refused file stays.
TEST_F(ServerFlows, GetChecksWhatArrivesAndBoundsItsTime) {
  TestBird otherDevice;
  otherDevice.build = "105";
  otherDevice.serial = "12345678";
  WriteWholeFile(server_->catalog() + "/" + kSerial + "/105.bird", MakeBird(otherDevice));
  TestBird anyDevice;
  anyDevice.build = "106";
  anyDevice.serial = "DEADDEAD";
  WriteWholeFile(server_->catalog() + "/" + kSerial + "/106.bird", MakeBird(anyDevice));
  struct Case {
    const char* name;
    const char* fault;  // on op=bird, or none
    const char* build;
    std::optional<std::string> limits;  // CORVANTIS_TEST_TRANSFER_LIMITS
    std::vector<std::string> errors;    // empty: stored
  } cases[] = {
      {"another build", "substitute=101", "102", {}, {"The server sent build 101 for build 102: nothing stored\n"}},
      {"another device",
       nullptr,
       "105",
       {},
       {"The server sent a file for device 12345678 to device 0000ABCD: nothing stored\n"}},
      {"any device", nullptr, "106", {}, {}},
      // 4096 bytes at 4096 a second: the whole request must end within 6 s.
      {"drip",
       "drip=2",
       "102",
       "4096,4096",
       {"Download failed\n", "Download stopped after ",
        " bytes: the limit for a reply of up to 4096 bytes at no less than 4096 bytes a second\n",
        "Failed to retrieve a valid BIRD file\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Reset();
    if (c.fault) server_->Fault("bird", c.fault);
    RunOptions options;
    if (c.limits) options.env["CORVANTIS_TEST_TRANSFER_LIMITS"] = *c.limits;
    const RunResult r = RunProgram(
        UpdaterBinary(), {"-G", "-d", kSerial, "-b", c.build, "-i", home_.path(), "-u", server_->url()}, options);
    const std::string stored = std::string(c.build) + ".bird";
    if (c.errors.empty()) {
      EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
      EXPECT_EQ(StoredFiles(), (std::vector<std::string>{".settings", stored}));
      fs::remove(DeviceDir() + "/" + stored);
      fs::remove(DeviceDir() + "/.settings");
      continue;
    }
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    size_t at = 0;
    for (const std::string& error : c.errors) {
      at = r.err.find(error, at);
      EXPECT_NE(at, std::string::npos) << "[" << error << "] in order in:\n" << r.err;
      if (at == std::string::npos) break;
    }
    for (const auto& name : StoredFiles()) EXPECT_EQ(name, ".settings");
    EXPECT_EQ(Settings().find("LATEST_DOWNLOAD"), std::string::npos);
  }
}

// A symbolic link planted where the store writes a temporary file, under
// the name the updater's process id makes: the file it points to stays as
// it was, and the download still lands in the store.
TEST_F(ServerFlows, PlantedLinksAtTemporaryNamesRedirectNothing) {
  const std::string staging = ".102.bird.download.$$";
  for (const std::string& planted : {std::string(".settings.tmp.$$"), staging + ".tmp.$$", staging}) {
    SCOPED_TRACE(planted);
    fs::remove_all(DeviceDir());
    fs::create_directories(DeviceDir());
    const std::string target = home_.path() + "/precious";
    WriteWholeFile(target, "keep me\n");
    // The shell plants the link under its own process id, which exec hands
    // on to the updater.
    const RunResult r =
        RunProgram("/bin/sh", {"-c", "t=$0 d=$1; shift; ln -s \"$t\" \"$d/" + planted + "\" && exec \"$@\"",
                               target, DeviceDir(), UpdaterBinary(), "-G", "-d", kSerial, "-i", home_.path(), "-u",
                               server_->url()});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_EQ(ReadWholeFile(target), "keep me\n");
    EXPECT_EQ(ReadWholeFile(DeviceDir() + "/102.bird"), ReadWholeFile(server_->catalog() + "/" + kSerial + "/102.bird"));
    EXPECT_NE(Settings().find("LATEST_DOWNLOAD=102.bird\n"), std::string::npos) << Settings();
  }
}

TEST_F(ServerFlows, UnreachableServer) {
  const RunResult r = Run({"-G", "-d", kSerial}, "http://127.0.0.1:9/cgi/u");
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("Server request failed for http://127.0.0.1:9/cgi/u\n"), std::string::npos) << r.err;
  for (const char* command : {"-B", "-J"}) {
    const RunResult list = Run({command, "-d", kSerial}, "http://127.0.0.1:9/cgi/u");
    EXPECT_EQ(list.exitStatus, 0) << command;
    EXPECT_NE(list.err.find("Server request failed for http://127.0.0.1:9/cgi/u\n"), std::string::npos)
        << list.err;
  }
}

TEST_F(ServerFlows, BuildListNewestVersionFirst) {
  const RunResult r = Run({"-B", "-d", kSerial});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("Build List for device [0000ABCD]:\n\n"
                       "Build          \tVersion        \n"
                       "102            \t2.10.2         \n"
                       "101            \t2.10.1         \n"
                       "100            \t2.9.0          \n"),
            std::string::npos)
      << r.out;

  const RunResult unknown = Run({"-B", "-d", "12345678"});
  EXPECT_EQ(unknown.exitStatus, 0);
  EXPECT_NE(unknown.err.find("Failed to retrieve builds for 12345678\n"), std::string::npos) << unknown.err;
  EXPECT_NE(unknown.out.find("No builds found for device [12345678]\n"), std::string::npos) << unknown.out;
}

TEST_F(ServerFlows, LocalListShowsEveryEntry) {
  ASSERT_EQ(Run({"-G", "-d", kSerial, "-b", "100"}).exitStatus, 0);
  ASSERT_EQ(Run({"-G", "-d", kSerial, "-b", "101"}).exitStatus, 0);
  const std::string good = ReadWholeFile(DeviceDir() + "/101.bird");
  WriteWholeFile(DeviceDir() + "/103.bird",
                 good.substr(0, 6) + "this is not zlib");  // header fine, payload not
  WriteWholeFile(DeviceDir() + "/104.bird", "BIRD garbage");
  WriteWholeFile(DeviceDir() + "/notes.txt", "hello");
  const RunResult r = Run({"-L", "-d", kSerial});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("101            \t2.10.1         \n"
                       "100            \t2.9.0          \n"),
            std::string::npos)
      << r.out;
  for (const char* line : {"103            \t               \n", "104            \t               \n",
                           "notes.txt      \t               \n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(".settings"), std::string::npos) << r.out;
}

TEST_F(ServerFlows, Token) {
  RunResult r = Run({"-J", "-d", kSerial});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find(kToken + "\n"), std::string::npos) << r.out;

  server_->Canned("ent_jwt", 200, "ok\naa.b.cc\n");
  r = Run({"-J", "-d", kSerial});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_NE(r.err.find("Failed to retrieve jwt for 0000ABCD\n"), std::string::npos) << r.err;
}

// A build whose block framing does not add up, or that holds no firmware,
// is refused by the download: nothing is stored and nothing recorded.
TEST_F(ServerFlows, DamagedBuildsAreNeitherStoredNorRecorded) {
  const birdwriter::Descriptor descriptor{102, "2.10.2", 0x0000ABCD, "ALPHA"};
  birdwriter::Writer writer;
  writer.AddDescriptor(descriptor)
      .AddFirmware(0x08000000, birdwriter::VirtualFirmwareImage(descriptor, 5, 3000))
      .AddFirmware(0x08010000, birdwriter::VirtualFirmwareImage(descriptor, 5, 3000));
  birdwriter::Writer noFirmware;
  noFirmware.AddDescriptor(descriptor);
  const std::string refused = "BIRD file 102.bird cannot be used: ";
  const std::string invalid = "Failed to retrieve a valid BIRD file\n";
  struct Case {
    const char* name;
    birdwriter::Bytes file;
    std::string err;
  } cases[] = {
      {"payload cut in half", DamagedBird(writer, BirdDamage::kPayloadCutInHalf),
       refused + "block 2 runs past the end of its payload\n" + invalid},
      {"cut inside the second image", DamagedBird(writer, BirdDamage::kCutInsideLastBlock),
       refused + "block 3 runs past the end of its payload\n" + invalid},
      {"wrong block count", DamagedBird(writer, BirdDamage::kWrongBlockCount),
       refused + "it reports 4 blocks but holds 3\n" + invalid},
      {"bytes after the stream", DamagedBird(writer, BirdDamage::kBytesAfterStream),
       refused + "it has 16 bytes after its compressed payload\n" + invalid},
      {"bad magic", DamagedBird(writer, BirdDamage::kBadMagic), invalid},
      {"zero version byte", DamagedBird(writer, BirdDamage::kZeroVersionByte), invalid},
      {"no firmware", noFirmware.File(), refused + "it holds no firmware block\n" + invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->WriteFile(kSerial + "/102.bird", std::string(c.file.begin(), c.file.end()));
    const RunResult r = Run({"-G", "-d", kSerial});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(StoredFiles(), std::vector<std::string>{".settings"});
    EXPECT_EQ(Settings().find("LATEST_DOWNLOAD"), std::string::npos) << Settings();
  }
  // The same build whole is taken.
  const birdwriter::Bytes good = writer.File();
  server_->WriteFile(kSerial + "/102.bird", std::string(good.begin(), good.end()));
  const RunResult r = Run({"-G", "-d", kSerial});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(StoredFiles(), (std::vector<std::string>{".settings", "102.bird"}));
}

// A line too long for the settings reader is skipped; the entries after it
// survive the download's save.
TEST_F(ServerFlows, OverlongSettingsLineKeepsTheEntriesAfterIt) {
  fs::create_directories(DeviceDir());
  WriteWholeFile(DeviceDir() + "/.settings",
                 "FIRST=1\nLATEST_DOWNLOAD=\nLONG=" + std::string(10 << 20, 'x') + "\nLAST=1\n");
  const RunResult r = Run({"-G", "-d", kSerial});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  const std::string settings = Settings();
  for (const char* line : {"FIRST=1\n", "LAST=1\n", "LATEST_DOWNLOAD=102.bird\n", "LAST_DOWNLOAD_DATE="})
    EXPECT_NE(settings.find(line), std::string::npos) << line << " in " << settings.substr(0, 200);
}

// A store with room for the BIRD file but not for a new settings file (a
// small tmpfs with one free inode, in a private mount namespace): the save
// fails, and the download says so instead of reporting success.
TEST_F(ServerFlows, SettingsThatCannotBeSavedFailTheDownload) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs in a private mount namespace";
  if (access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/unshare";
  const std::string store = home_.path() + "/small";
  const std::string after = home_.path() + "/after";
  fs::create_directories(store);
  const std::string script =
      "set -e\n"
      "dir=$1 after=$2; shift 2\n"
      "mount -t tmpfs -o size=16m tmpfs \"$dir\"\n"
      "mkdir -p \"$dir/updater/" +
      kSerial +
      "\" \"$after\"\n"
      "printf 'KEEP=1\\n' > \"$dir/updater/" +
      kSerial +
      "/.settings\"\n"
      "used=$(stat -f -c '%c %d' \"$dir\" | awk '{print $1 - $2}')\n"
      "mount -o remount,nr_inodes=$((used + 1)) \"$dir\"\n"
      "set +e\n"
      "\"$@\"\n"
      "status=$?\n"
      "cp -a \"$dir/updater/" +
      kSerial +
      "/.\" \"$after/\"\n"
      "exit $status\n";
  const RunResult r = RunProgram(
      "/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/sh", "-c", script, "sh", store, after,
                           UpdaterBinary(), "-G", "-d", kSerial, "-i", store, "-u", server_->url()});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("Failed to save settings file " + store + "/updater/" + kSerial + "/.settings\n"),
            std::string::npos)
      << r.err;
  // The BIRD file is whole and checked; the old settings are untouched.
  EXPECT_EQ(ReadWholeFile(after + "/102.bird"),
            ReadWholeFile(server_->catalog() + "/" + kSerial + "/102.bird"));
  EXPECT_EQ(ReadWholeFile(after + "/.settings"), "KEEP=1\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(after)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".settings", "102.bird"}));
}

// Downloads of one build into one store at the same time: each stages its
// own file, so every run succeeds and the store ends whole.
TEST_F(ServerFlows, ConcurrentDownloadsOfOneBuildAllSucceed) {
  constexpr int kRounds = 5;
  constexpr int kRuns = 6;
  TestBird big;
  big.build = "102";
  big.imageBytes = 1 << 20;
  server_->WriteFile(kSerial + "/102.bird", MakeBird(big));
  const std::string expected = ReadWholeFile(server_->catalog() + "/" + kSerial + "/102.bird");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir store;
    std::vector<RunResult> results(kRuns);
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&, i] {
        RunOptions options;
        options.timeoutMs = 120000;
        results[i] = RunProgram(UpdaterBinary(),
                                {"-G", "-d", kSerial, "-i", store.path(), "-u", server_->url()}, options);
      });
    }
    for (std::thread& run : runs) run.join();
    for (const RunResult& r : results) {
      EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
      EXPECT_EQ(r.err, "");
    }
    const std::string device = store.path() + "/updater/" + kSerial;
    EXPECT_EQ(ReadWholeFile(device + "/102.bird"), expected);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(device)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".settings", "102.bird"}));
    EXPECT_NE(ReadWholeFile(device + "/.settings").find("LATEST_DOWNLOAD=102.bird\n"), std::string::npos);
  }
}

// SIGTERM or SIGINT while the file request waits for a slow server: the
// request is abandoned, nothing reaches the store, and the run ends with 1
// and says why.
TEST_F(ServerFlows, InterruptedDownloadLeavesNothingBehind) {
  for (const auto& [signal, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    SCOPED_TRACE(name);
    server_->Reset();
    server_->Fault("bird", "slow=120000");
    const std::string errPath = home_.path() + "/updater." + name;
    BackgroundProcess updater(UpdaterBinary(),
                              {"-G", "-d", kSerial, "-i", home_.path(), "-u", server_->url()},
                              "Build 102 is valid", errPath, 30000);
    ASSERT_TRUE(Eventually([&] {
      for (const std::string& request : server_->Requests())
        if (request.find("op=bird") != std::string::npos) return true;
      return false;
    }));
    EXPECT_EQ(updater.Stop(30000, signal), 1);
    EXPECT_NE(
        ReadWholeFile(errPath).find(std::string("Interrupted by ") + name + ": stopped before finishing\n"),
        std::string::npos)
        << ReadWholeFile(errPath);
    EXPECT_EQ(StoredFiles(), std::vector<std::string>{".settings"});
    EXPECT_EQ(Settings().find("LATEST_DOWNLOAD"), std::string::npos) << Settings();
  }
}

// Temporaries whose process has ended are removed when the store is opened,
// in every device directory; a running process's temporaries, and names that
// only look like ours, are left alone.
TEST_F(ServerFlows, OpeningTheStoreRemovesTemporariesOfEndedProcessesOnly) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string ended = std::to_string(child);
  const std::string running = std::to_string(getpid());
  const std::string otherDevice = home_.path() + "/updater/00001234";
  fs::create_directories(DeviceDir());
  fs::create_directories(otherDevice);
  const std::vector<std::string> stale{
      ".settings.tmp." + ended,
      ".102.bird.download." + ended,
      ".102.bird.download." + ended + ".tmp." + ended,
  };
  std::vector<std::string> kept{
      ".settings",
      "102.bird",
      ".settings.tmp." + running,
      ".102.bird.download." + running,
      ".102.bird.download." + running + ".tmp." + running,
      ".102.bird.download." + ended + ".tmp." + running,
      ".notes.tmp." + ended,
      "settings.tmp." + ended,
      ".settings.tmp.0" + ended,
      ".settings.tmp." + ended + "x",
      ".102.bird.download." + ended + ".bak",
      ".0102.bird.download." + ended,
      ".102.bird.download.",
  };
  for (const auto& name : stale) {
    WriteWholeFile(DeviceDir() + "/" + name, "left behind");
    WriteWholeFile(otherDevice + "/" + name, "left behind");
  }
  for (const auto& name : kept) WriteWholeFile(DeviceDir() + "/" + name, "kept");

  const RunResult r = Run({"-L", "-d", kSerial});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(StoredFiles(), kept);
  EXPECT_TRUE(fs::is_empty(otherDevice));
}

// A FIFO where a BIRD file is expected has no writer and would block the
// open for ever: it is no BIRD file, and every run ends in time.
TEST_F(ServerFlows, NonRegularBirdFilesNeverBlock) {
  const std::string fifo = home_.path() + "/fifo.bird";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(DeviceDir());
  ASSERT_EQ(mkfifo((DeviceDir() + "/2101.bird").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitStatus;
    std::string out, err;
  } cases[] = {
      {"update from a named FIFO",
       {"-U", "-d", kSerial, "-f", fifo},
       1,
       "",
       "Failed to load bird file\nBIRD file " + fifo + " cannot be used: it is not a regular file\n"},
      {"update from a FIFO in the store",
       {"-U", "-d", kSerial, "-b", "2101"},
       1,
       "",
       "Failed to load bird file\nThe store holds no usable build 2101 for device " + std::string(kSerial) +
           ": download it with -G -d " + kSerial + " -b 2101\n"},
      {"local list", {"-L", "-d", kSerial}, 0, "2101           \t               \n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    options.timeoutMs = 30000;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-i", home_.path(), "-u", server_->url()});
    const RunResult r = RunProgram(UpdaterBinary(), args, options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.out << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
}

class ServerFlowsHttps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    certs = new TestCertificates(MakeTestCertificates(dir->path()));
  }
  static void TearDownTestSuite() {
    delete certs;
    delete dir;
  }
  static TempDir* dir;
  static TestCertificates* certs;
};
TempDir* ServerFlowsHttps::dir = nullptr;
TestCertificates* ServerFlowsHttps::certs = nullptr;

TEST_F(ServerFlowsHttps, DownloadsOnlyFromAVerifiedServer) {
  VServer server({"--https", "--cert", certs->serverCert, "--key", certs->serverKey});
  server.AddDevice(kSerial, "7", "FW", {{"7", "1.0.0"}});
  TempDir home;
  RunResult r = RunProgram(UpdaterBinary(), {"-G", "-d", kSerial, "-i", home.path(), "-u", server.url()});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("Server request failed for " + server.url() + "\n"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(home.path() + "/updater/" + kSerial + "/7.bird"));

  r = RunProgram(UpdaterBinary(),
                 {"-G", "-d", kSerial, "-i", home.path(), "-u", server.url(), "--cacert", certs->caCert});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(home.path() + "/updater/" + kSerial + "/7.bird"));
}
