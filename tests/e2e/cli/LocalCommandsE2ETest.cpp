// -C and -I through the updater binary: what a user reads about a BIRD file
// and about the store, the exit status a script relies on, and proof that
// neither command changes a byte or a time stamp of the store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sim/birdwriter/BirdWriter.h"
#include "sim/birdwriter/LpcImage.h"
#include "support/DamagedBird.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
// Build 1002, version "2.16.0", serial kSerial and a model; -C prints these fields back in its
// Descriptor line.
const birdwriter::Descriptor kOsprey{1002, "2.16.0", kSerial, "Osprey"};

// Image bytes as firmware nearly is: they do not compress.
birdwriter::Bytes Noise(size_t size, uint32_t seed) {
  // The same seed and size always give the same bytes, so expected lengths and ranges stay fixed
  // between runs.
  birdwriter::Bytes bytes(size);
  for (uint8_t& b : bytes) {
    // Linear congruential step, wrapping mod 2^32; the byte kept is bits 23 to 30 of the state.
    // With seed 1 the first state is 1103527590 and the first byte 131.
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 23);
  }
  return bytes;
}

// A file an update takes: loader, firmware, descriptor.
birdwriter::Writer SoundWriter(const birdwriter::Descriptor& descriptor = kOsprey) {
  birdwriter::Writer writer;
  // A loader of 1000 bytes at 0x20000000 with flags 1 and firmware of 4000 bytes at 0x08004000; -C
  // lists them as 0x20000000-0x200003E7 (0x3E7 is 999) and 0x08004000-0x08004F9F.
  writer.AddLoader(0x20000000, Noise(1000, 1), 1)
      .AddFirmware(0x08004000, Noise(4000, 2))
      .AddDescriptor(descriptor);
  return writer;
}

// Copies the bytes into a std::string one for one, zero bytes included.
std::string Text(const birdwriter::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Everything after the version line.
std::string AfterVersionLine(const std::string& out) {
  const size_t end = out.find('\n');
  // Without a newline the output is returned whole; unlike the other suite's check, the version
  // line itself is not checked.
  return end == std::string::npos ? out : out.substr(end + 1);
}

class LocalCommands : public ::testing::Test {
 protected:
  RunResult Run(std::vector<std::string> args) {
    // Every run gets the scratch store and a loopback server, so no command touches a real store
    // or a network server.
    args.insert(args.end(), {"-i", home.path(), "-u", "http://127.0.0.1:9/cgi/u"});
    RunOptions options;
    options.timeoutMs = 30000;
    RunResult r = RunProgram(UpdaterBinary(), args, options);
    // A timeout fails the test, yet the run's partial output is still returned and compared.
    EXPECT_FALSE(r.timedOut);
    r.out = AfterVersionLine(r.out);
    return r;
  }
  std::string Bird(const std::string& name, const birdwriter::Bytes& bytes) {
    // Input files live in their own directory, apart from home, so store snapshots never include
    // them.
    const std::string path = files.file(name);
    WriteWholeFile(path, Text(bytes));
    return path;
  }
  // The binary places its store at "updater" under the -i directory.
  std::string Root() const { return home.path() + "/updater"; }
  std::string DeviceDir(const std::string& name) const { return Root() + "/" + name; }

  TempDir home;
  TempDir files;
};

// ---- -C ----

TEST_F(LocalCommands, CheckDescribesASoundFileAndAcceptsIt) {
  const std::string bird = Bird("fw.bird", SoundWriter().File());
  const RunResult r = Run({"-C", "-f", bird});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // The table's ranges end at start plus length minus one, e.g. 0x08004000 + 4000 - 1 =
  // 0x08004F9F; each block's length is 4 bytes more than its image.
  EXPECT_EQ(
      r.out,
      "BIRD file: " + bird +
          "\n"
          "Format version: 0x0101\n"
          "Descriptor: build 1002, version 2.16.0, serial number 40F5849A, model Osprey\n"
          "Blocks: 3\n"
          "      #  Type              Flags  Load address range           Length\n"
          "      1  loader                1  0x20000000-0x200003E7        1004\n"
          "      2  firmware              0  0x08004000-0x08004F9F        4004\n"
          "      3  descriptor            0  -                            64\n"
          "Framing: sound\n"
          "Firmware: 1 block, 4000 image bytes\n"
          "Loader: 1 block, 1000 image bytes\n"
          "Loader start: 0x20000400 (the default: no loader-start block)\n"
          "Serial-number offsets: none\n"
          "Recovery file: yes (LPC boot loader: firmware block 1 (4000 bytes at 0x08004000) does not fit "
          "the chip's flash, which ends at 0x00080000; i.MX boot ROM: recovery loader of 1 block)\n"
          "Model: not checked against the device (give -t USB or -t TCPIP to ask it)\n"
          "BIRD file " +
          bird + " would be accepted by -U for device 40F5849A, the one it names\n");
  // The store is not needed, and not made.
  EXPECT_FALSE(fs::exists(Root()));
}

// Each case: the file, the arguments after "-C -f FILE", the exit status,
// lines standard output must hold, and the whole of standard error ("@"
// stands for the file's path).
struct CheckCase {
  const char* name;
  birdwriter::Bytes file;
  std::vector<std::string> args;
  int exitStatus;
  // Each line must appear somewhere in stdout, in any order.
  std::vector<std::string> outLines;
  std::string err;
};

// The word address decides the case: 0x08004100 lies inside firmware 0x08004000-0x08004F9F and is
// accepted, while 0x100 lies outside and is refused.
birdwriter::Writer WithOffsets(const birdwriter::Descriptor& descriptor, uint32_t serialAddress) {
  birdwriter::Writer writer = SoundWriter(descriptor);
  // Word address and 0 for the text; -C shows the 0 as "text at none".
  writer.AddSerialOffsets(serialAddress, 0);
  return writer;
}

// An LPC recovery file: one firmware image where the chip starts (a vector
// table without its checksum, then code), scrambled for the chip 1,2,3,4; no
// loader.
birdwriter::Bytes LpcRecoveryFile() {
  birdwriter::Writer writer;
  // Firmware at address 0 and no loader block, scrambled for chip words 1,2,3,4, which the
  // --chip-id cases then match or miss.
  writer.AddFirmware(0, birdwriter::LpcFirmwareImage(0, 3000, 3))
      .AddDescriptor(kOsprey)
      .ScrambleFirmware({1, 2, 3, 4});
  return writer.File();
}

std::string Replace(std::string text, const std::string& path) {
  // Every "@" in the expected text becomes the case's file path.
  for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, path);
  return text;
}

TEST_F(LocalCommands, CheckJudgesAsAnUpdateWould) {
  birdwriter::Writer noFirmware;
  // A loader and a descriptor but no firmware: -C must refuse it.
  noFirmware.AddLoader(0x20000000, Noise(500, 4)).AddDescriptor(kOsprey);
  birdwriter::Writer noDescriptor;
  // Firmware and serial offsets with no descriptor, so no model names a device unless -OVERRIDE is
  // given.
  noDescriptor.AddFirmware(0x08004000, Noise(2000, 5)).AddSerialOffsets(0x08004100, 0);
  const birdwriter::Descriptor falcon{7, "1.0", kSerial, "Falcon"};
  // Shared start of most refusals on stderr.
  const std::string cannot = "BIRD file @ cannot be used: ";
  const CheckCase cases[] = {
      {"for the named device",
       SoundWriter().File(),
       {"-d", "40F5849A"},
       0,
       {"BIRD file @ would be accepted by -U for device 40F5849A\n"},
       ""},
      {"for another device",
       SoundWriter().File(),
       {"-d", "12345678"},
       1,
       {"Framing: sound\n"},
       cannot + "it is for device 40F5849A, not 12345678\n"},
      {"payload cut inside its last block",
       DamagedBird(SoundWriter(), BirdDamage::kCutInsideLastBlock),
       {},
       1,
       {"Descriptor: none\n", "Blocks: 2\n", "Framing: block 3 runs past the end of its payload\n",
        "Recovery file: no (block 3 runs past the end of its payload)\n"},
       cannot + "block 3 runs past the end of its payload\n"},
      {"no firmware block",
       noFirmware.File(),
       {},
       1,
       {"Firmware: none\n", "Loader: 1 block, 500 image bytes\n"},
       cannot + "it holds no firmware block\n"},
      {"offsets fit any device",
       WithOffsets(kOsprey, 0x08004100).File(),
       {},
       0,
       {"Descriptor: build 1002, version 2.16.0, serial number any device, model Osprey\n",
        "Serial-number offsets: word at 0x08004100, text at none (inside the firmware)\n",
        "Recovery file: no (it carries serial-number offsets, which recovery refuses)\n",
        "BIRD file @ would be accepted by -U for any device\n"},
       ""},
      {"offsets for a given device",
       WithOffsets(kOsprey, 0x08004100).File(),
       {"-d", "12345678"},
       0,
       {"BIRD file @ would be accepted by -U for device 12345678\n"},
       ""},
      {"offsets refused for recovery",
       WithOffsets(kOsprey, 0x08004100).File(),
       {"-t", "RECOVER"},
       1,
       {},
       "BIRD file @ cannot be used for recovery: it carries serial-number offsets, which recovery refuses\n"},
      {"offsets outside the firmware",
       WithOffsets(kOsprey, 0x100).File(),
       {},
       1,
       {"Serial-number offsets: word at 0x00000100, text at none (not inside the firmware)\n"},
       cannot + "its serial-number offsets lie outside its firmware images\n"},
      {"scrambled LPC recovery file",
       LpcRecoveryFile(),
       {"-t", "RECOVER"},
       0,
       {"Recovery file: yes (LPC boot loader: 1 firmware image; i.MX boot ROM: it holds no recovery "
        "loader)\n",
        "BIRD file @ would be accepted by -U -t RECOVER\n"},
       ""},
      {"LPC recovery file checked for its chip",
       LpcRecoveryFile(),
       {"-t", "RECOVER", "--chip-id", "1,2,3,0x4"},
       0,
       {"Chip: [ 00000001 00000002 00000003 00000004 ] (--chip-id)\n",
        "Unscrambled: vector table at 0x00000000 (stack 0x10008000, reset 0x00000101)\n",
        "Vector checksum: 0x00000000 in the file, 0xEFFF79BE due (the recovery writes it)\n",
        "BIRD file @ would be accepted by -U -t RECOVER\n"},
       ""},
      {"LPC recovery file checked for another chip",
       LpcRecoveryFile(),
       {"-t", "RECOVER", "--chip-id", "11111111,2,3,4"},
       1,
       {"Chip: [ 11111111 00000002 00000003 00000004 ] (--chip-id)\n", "Unscrambled: no valid image ("},
       "BIRD file @ does not unscramble to a valid image for chip [ 11111111 00000002 00000003 00000004 ]: "
       "it "
       "was made for another chip\n"},
      {"recovery through the i.MX boot ROM",
       SoundWriter().File(),
       {"-t", "RECOVER"},
       0,
       {"BIRD file @ would be accepted by -U -t RECOVER\n"},
       ""},
      {"no descriptor",
       noDescriptor.File(),
       {},
       1,
       {"Descriptor: none\n"},
       cannot + "it names no model, so no device matches it\n"},
      {"no descriptor with -OVERRIDE",
       noDescriptor.File(),
       {"-OVERRIDE"},
       0,
       {"Serial number and model: not checked (-OVERRIDE)\n",
        "BIRD file @ would be accepted by -U for any device\n"},
       ""},
      {"a model no device has",
       SoundWriter(falcon).File(),
       {},
       1,
       {},
       cannot + "no device has its model Falcon\n"},
      {"no BIRD header",
       DamagedBird(SoundWriter(), BirdDamage::kBadMagic),
       {},
       1,
       {"Framing: it has no BIRD header\n"},
       cannot + "it has no BIRD header\n"},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case rewrites the same "case.bird", so each run reads only its own file.
    const std::string bird = Bird("case.bird", c.file);
    std::vector<std::string> args{"-C", "-f", bird};
    // Case arguments follow "-C -f FILE", and Run then adds -i and -u.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = Run(args);
    EXPECT_EQ(r.exitStatus, c.exitStatus) << r.out << r.err;
    // stdout lines only need to appear, while stderr below must match in full.
    for (const std::string& line : c.outLines)
      EXPECT_NE(r.out.find(Replace(line, bird)), std::string::npos) << r.out;
    EXPECT_EQ(r.err, Replace(c.err, bird));
  }
}

// None of these can be loaded as a BIRD file, so nothing is described (a
// FIFO would block a reader for ever).
TEST_F(LocalCommands, CheckRefusesWhatIsNoBirdFileAndNeedsOne) {
  const std::string fifo = files.file("fifo.bird");
  // A FIFO with no writer: a program that opened it to read would wait, and the 30-second timeout
  // in Run guards against that.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = Bird("notes.txt", {'h', 'e', 'l', 'l', 'o', '\n'});
  // An empty file, refused for its missing header just as the text file is.
  const std::string empty = Bird("empty.bird", {});
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-C", "-f", fifo}, "BIRD file " + fifo + " cannot be used: it is not a regular file\n"},
      {{"-C", "-f", files.path()}, "BIRD file " + files.path() + " cannot be used: it is a directory\n"},
      {{"-C", "-f", files.file("none.bird")},
       "BIRD file " + files.file("none.bird") + " cannot be used: it does not exist\n"},
      {{"-C", "-f", text}, "BIRD file " + text + " cannot be used: it has no BIRD header\n"},
      {{"-C", "-f", empty}, "BIRD file " + empty + " cannot be used: it has no BIRD header\n"},
      {{"-C"}, "-C needs a BIRD file (-f FILE)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.exitStatus, 1);
    // stdout must be empty: nothing is described for a file that cannot be loaded.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// ---- -I ----

// Every entry under a directory with its inode, bytes and the times and
// mode a write would change (the access time is left out: reading sets it).
struct Snapshot {
  // Path to record; the defaulted == compares both the set of paths and every record.
  std::map<std::string, std::string> entries;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const std::string& root) {
  Snapshot snapshot;
  // A missing root gives an empty snapshot rather than throwing.
  if (!fs::exists(root)) return snapshot;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    // lstat does not follow symbolic links; an entry that cannot be stat'ed is left out.
    if (lstat(entry.path().c_str(), &st) != 0) continue;
    // A replaced file is a new inode even when its bytes and times match.
    std::string record = std::to_string(st.st_ino) + " " + std::to_string(st.st_mode) + " " +
                         std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                         std::to_string(st.st_mtim.tv_nsec) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
                         std::to_string(st.st_ctim.tv_nsec);
    // Only regular files add their contents, so a directory's record is its stat fields alone.
    if (S_ISREG(st.st_mode)) record += " " + ReadWholeFile(entry.path());
    snapshot.entries[entry.path()] = record;
  }
  return snapshot;
}

void PrintTo(const Snapshot& snapshot, std::ostream* os) {
  // Records carry file contents, so only their first 60 characters are printed on failure.
  for (const auto& [path, record] : snapshot.entries) *os << path << ": " << record.substr(0, 60) << "\n";
}

TEST_F(LocalCommands, InfoOnAMissingAndAnEmptyStore) {
  RunResult r = Run({"-I"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "There is no store at " + Root() + " yet\n");
  EXPECT_EQ(r.err, "");
  // Neither -I run may create the store root.
  EXPECT_FALSE(fs::exists(Root()));

  r = Run({"-I", "-d", "40F5849A"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "There is no store at " + Root() + " yet\n");
  EXPECT_FALSE(fs::exists(Root()));

  fs::create_directories(Root() + "/not-a-device");
  // A directory with a non-serial name and a regular file with a serial name: neither counts as a
  // device.
  WriteWholeFile(Root() + "/0000ABCD", "a file, not a device directory");
  r = Run({"-I"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "The store " + Root() + " holds no devices\n");

  // "ABCD" is padded to "0000ABCD" before the lookup.
  r = Run({"-I", "-d", "ABCD"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, "Device [0000ABCD] is not in the store " + Root() + "\n");

  fs::remove_all(Root());
  // A regular file where the store belongs is the one -I outcome with status 1 in this test.
  WriteWholeFile(Root(), "a file where the store belongs");
  r = Run({"-I"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "The store " + Root() + " is not a directory\n");
}

class InfoOnTwoDevices : public LocalCommands {
 protected:
  void SetUp() override {
    fs::create_directories(DeviceDir("0000ABCD"));
    // Keys written in alphabetical order; the -I test expects another order, so the output order
    // does not come from the file.
    WriteWholeFile(DeviceDir("0000ABCD") + "/.settings",
                   "CREATED_TIME=Tue May 26 14:03:07 2026\n"
                   "LAST_DOWNLOAD_DATE=Wed May 27 09:00:00 2026\n"
                   "LATEST_DOWNLOAD=102.bird\n"
                   "NOTE=kept by hand\n"
                   "UPDATED_TIME=Wed May 27 09:00:00 2026\n");
    birdwriter::Descriptor older = kOsprey;
    older.build = 101;
    older.version = "2.9.0";
    birdwriter::Descriptor newer = kOsprey;
    newer.build = 102;
    newer.version = "2.10.1";
    WriteWholeFile(DeviceDir("0000ABCD") + "/101.bird", Text(SoundWriter(older).File()));
    // Two builds of the same device that differ only in build number and version.
    WriteWholeFile(DeviceDir("0000ABCD") + "/102.bird", Text(SoundWriter(newer).File()));
    // A temporary of a writer that has ended: -I must not clean it up.
    WriteWholeFile(DeviceDir("0000ABCD") + "/.settings.tmp.999999999", "left behind");

    // A device that was only updated from a file, and one without settings.
    fs::create_directories(DeviceDir("40F5849A"));
    WriteWholeFile(DeviceDir("40F5849A") + "/.settings",
                   "LAST_TRANSFER_DATE=Thu May 28 10:00:00 2026\nLATEST_TRANSFER=/tmp/fw.bird\n");
    // No settings file in this device directory.
    fs::create_directories(DeviceDir("00000001"));
    fs::create_directories(Root() + "/not-a-device");
  }
};

TEST_F(InfoOnTwoDevices, ListsEveryDeviceDirectory) {
  const RunResult r = Run({"-I"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Sorted by name: "00000001" before "0000ABCD" since '0' sorts before 'A'. 0000ABCD has 2
  // builds, its two .bird files; .settings and the temporary begin with "." and are not counted,
  // and not-a-device is left out.
  EXPECT_EQ(r.out, "Devices in the store " + Root() +
                       ":\n"
                       "    00000001  0 builds  latest download: none  latest transfer: none\n"
                       "    0000ABCD  2 builds  latest download: 102.bird (Wed May 27 09:00:00 2026)  "
                       "latest transfer: none\n"
                       "    40F5849A  0 builds  latest download: none  "
                       "latest transfer: /tmp/fw.bird (Thu May 28 10:00:00 2026)\n");
}

TEST_F(InfoOnTwoDevices, ShowsOneDevicesSettingsAndBuildsAsListed) {
  const RunResult r = Run({"-I", "-d", "ABCD"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string settings = DeviceDir("0000ABCD") + "/.settings";
  // Known keys come in a fixed order with "(not set)" for absent ones, then other keys such as
  // NOTE.
  const std::string head = "Device [0000ABCD] in the store " + Root() +
                           "\n"
                           "Settings (" +
                           settings +
                           "):\n"
                           "    CREATED_TIME         Tue May 26 14:03:07 2026\n"
                           "    UPDATED_TIME         Wed May 27 09:00:00 2026\n"
                           "    LATEST_DOWNLOAD      102.bird\n"
                           "    LAST_DOWNLOAD_DATE   Wed May 27 09:00:00 2026\n"
                           "    LATEST_TRANSFER      (not set)\n"
                           "    LAST_TRANSFER_DATE   (not set)\n"
                           "    NOTE                 kept by hand\n";
  // Only the head is compared here; the rest is checked against -L below.
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  // The builds exactly as -L shows them.
  const RunResult listed = Run({"-L", "-d", "ABCD"});
  ASSERT_EQ(listed.exitStatus, 0);
  EXPECT_NE(listed.out.find("2.10.1"), std::string::npos) << listed.out;
  // std::min keeps substr in range when the output is shorter than head, so the test fails on the
  // comparison instead of throwing.
  EXPECT_EQ(r.out.substr(std::min(head.size(), r.out.size())), listed.out);

  // A device with no settings file and no builds.
  const RunResult bare = Run({"-I", "-d", "1"});
  EXPECT_EQ(bare.out, "Device [00000001] in the store " + Root() + "\nNo settings file (" +
                          DeviceDir("00000001") + "/.settings)\nNo builds found for device [00000001]\n");
}

TEST_F(InfoOnTwoDevices, LeavesEveryByteAndTimeOfTheStoreAlone) {
  // Back-dated, so that a write in the same clock tick as the fixture
  // still shows as a new modification time.
  for (const auto& entry : fs::recursive_directory_iterator(Root()))
    fs::last_write_time(entry.path(), fs::file_time_type(std::chrono::hours(24 * 365 * 30)));
  const Snapshot before = Take(Root());
  // The fixture makes nine entries: four directories and five files, the leftover temporary
  // included.
  ASSERT_GT(before.entries.size(), 8u);
  // Includes a device that is not in the store and a -C of a stored file, so the read paths of
  // both commands are covered.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-I"},
           {"-I", "-d", "ABCD"},
           {"-I", "-d", "1"},
           {"-I", "-d", "40F5849A"},
           {"-I", "-d", "77"},
           {"-C", "-f", DeviceDir("0000ABCD") + "/101.bird"},
       }) {
    const RunResult r = Run(args);
    EXPECT_EQ(r.exitStatus, 0) << args[0] << " " << r.err;
  }
  // Any new, removed, replaced or rewritten entry, or a changed mode or time, makes the snapshots
  // differ.
  EXPECT_EQ(Take(Root()), before);
}

// -I and -C run after -G and -N, and after -D, -U, -B, -L and -J, which
// keep their precedence: with one of those only that one runs. A failed -G
// still fails the run.
TEST_F(InfoOnTwoDevices, RunAfterTheOtherCommands) {
  // With -L given, only -L's output appears.
  RunResult r = Run({"-I", "-L", "-d", "ABCD"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out.rfind("Build List for device [0000ABCD]:\n", 0), 0u) << r.out;
  // With -I present, -C without -f gives neither its error nor a failed status.
  r = Run({"-C", "-I"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out.rfind("Devices in the store ", 0), 0u) << r.out;
  EXPECT_EQ(r.err, "");
  r = Run({"-I", "-G", "-d", "ABCD"});
  EXPECT_EQ(r.exitStatus, 1);
  // -I still runs after -G fails, but the run's status is 1.
  EXPECT_NE(r.out.find("Using Latest build\nDevice [0000ABCD] in the store "), std::string::npos) << r.out;
  EXPECT_EQ(
      r.err,
      "Server request failed for http://127.0.0.1:9/cgi/u\nCouldn't connect to server: check the network, "
      "or choose the server with -u URL, --http or --https\n");
}

}  // namespace
