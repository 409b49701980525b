// updater -U against the vmodule program on TCP/IP inside a private network
// namespace: the module's flash and the store's settings are checked after
// every run, not only the output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DeviceRig.h"
#include "sim/birdwriter/BirdWriter.h"
#include "sim/birdwriter/VirtualImage.h"
#include "sim/vmodule/Config.h"
#include "sim/vmodule/Loader.h"
#include "sim/vmodule/VirtualModule.h"
#include "support/DamagedBird.h"
#include "support/Eventually.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "tests/unit/transport/NetNamespace.h"

namespace {

constexpr const char* kSerial = "40F5849A";
constexpr uint32_t kSerialNumber = 0x40F5849A;
constexpr uint32_t kFirmwareAddress = 0x08004000;
constexpr size_t kImageSize = 40000;

struct BirdSpec {
  uint32_t build = 1002;
  std::string version = "2.16.0";
  uint32_t serial = kSerialNumber;
  std::string model = "Osprey";
  size_t loaderBytes = 1000;
  size_t imageSize = kImageSize;
};

// A BIRD file with one loader block and one virtual firmware image; returns
// the image so that the flash can be compared with it.
birdwriter::Bytes WriteBird(const std::string& path, const BirdSpec& spec) {
  birdwriter::Descriptor descriptor{spec.build, spec.version, spec.serial, spec.model};
  const birdwriter::Bytes image = birdwriter::VirtualFirmwareImage(descriptor, 5, spec.imageSize);
  birdwriter::Bytes loader(spec.loaderBytes);
  for (size_t i = 0; i < loader.size(); ++i) loader[i] = static_cast<uint8_t>(i * 7);
  birdwriter::Writer writer;
  writer.AddLoader(0x20000000, loader, 1).AddFirmware(kFirmwareAddress, image).AddDescriptor(descriptor);
  WriteWholeFile(path, [&] {
    const birdwriter::Bytes file = writer.File();
    return std::string(file.begin(), file.end());
  }());
  return image;
}

// "" when the flash file holds exactly image at the firmware address.
std::string FlashHolds(const std::string& flashPath, const birdwriter::Bytes& image) {
  std::string error;
  const std::optional<vmodule::MemoryMap> flash = vmodule::ReadFlashFile(flashPath, &error);
  if (!flash) return "no flash file: " + error;
  if (flash->size() != 1 || flash->begin()->first != kFirmwareAddress) return "unexpected flash records";
  const auto& bytes = flash->begin()->second;
  if (bytes.size() != image.size() || !std::equal(bytes.begin(), bytes.end(), image.begin()))
    return "flash differs from the image";
  return "";
}

// One virtual module on TCP/IP, a scratch store and the updater binary.
struct UpdateRig {
  TempDir dir;
  std::string flash = dir.path() + "/module.flash";
  std::string store = dir.path() + "/home/updater/" + std::string(kSerial);
  std::optional<BackgroundProcess> module;
  std::unique_ptr<vmodule::VirtualModule> inProcess;

  std::vector<std::string> ModuleArgs(const std::vector<std::string>& extra) const {
    std::vector<std::string> args{"--tcp",          "0",
                                  "--serial",       kSerial,
                                  "--model",        "5",
                                  "--version",      "2.15.3",
                                  "--build",        "1001",
                                  "--flash-out",    flash,
                                  "--discovery-if", kNamespaceModuleAddress};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  void Start(const std::vector<std::string>& extra = {}) {
    OnDeviceSide([&] { module.emplace(VMODULE_BIN, ModuleArgs(extra), "ready"); });
  }
  // The same module in this process, for a test that watches its loader
  // and changes its knobs while the updater runs.
  vmodule::VirtualModule* StartInProcess(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = ModuleArgs(extra);
    args.insert(args.begin(), "vmodule");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    vmodule::Options options;
    bool help = false;
    std::string error;
    if (!vmodule::ParseArguments(static_cast<int>(argv.size()), argv.data(), &options, &help, &error))
      return nullptr;
    return OnDeviceSide([&] {
      inProcess = std::make_unique<vmodule::VirtualModule>(options);
      return inProcess->Start() ? inProcess.get() : nullptr;
    });
  }
  RunResult Updater(const std::vector<std::string>& args) {
    RunOptions options;
    options.timeoutMs = 90000;
    return RunProgram(UpdaterBinary(), UpdaterArgs(dir, args), options);
  }
  std::string Settings() const {
    return FileExists(store + "/.settings") ? ReadWholeFile(store + "/.settings") : "";
  }
  static bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
};

// Collects failures inside the namespace child, where gtest cannot report.
struct Checks {
  std::string failures;
  void Expect(bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  }
  void Contains(const std::string& text, const std::string& part) {
    Expect(text.find(part) != std::string::npos, "missing [" + part + "] in:\n" + text);
  }
};

// After a refusal: no image byte reached the flash and no transfer was recorded.
void ExpectNothingFlashedOrRecorded(Checks& c, const UpdateRig& rig) {
  c.Expect(!UpdateRig::FileExists(rig.flash), "the flash was written");
  c.Expect(rig.Settings().find("LATEST_TRANSFER") == std::string::npos, "a transfer was recorded");
}

TEST(UpdateE2E, FromFileLoadsTheImageRecordsThePathAndShowsTheNewBuild) {
  RUN_IN_PRIVATE_NETWORK([] {
    UpdateRig rig;
    const std::string bird = rig.dir.path() + "/fw.bird";
    const birdwriter::Bytes image = WriteBird(bird, {});
    rig.Start();
    Checks c;
    const RunResult r = rig.Updater({"-U", "-d", kSerial, "-f", bird});
    c.Expect(r.exitStatus == 0, "update failed: " + r.out + r.err);
    c.Contains(r.out, "Updating from Birdfile: " + bird + "\n");
    c.Contains(r.out,
               "Transferring loader to device\nTransferring loader block 1 of 1, 1004 bytes\n"
               "Transferred 1 blocks, 1004 total bytes\nStarting Load on Device\n");
    c.Contains(r.out, "Transferring firmware block 1 of 1, " + std::to_string(kImageSize + 4) + " bytes\n");
    c.Contains(r.out, "Update time: ");
    c.Expect(FlashHolds(rig.flash, image).empty(), FlashHolds(rig.flash, image));
    c.Contains(rig.Settings(), "LATEST_TRANSFER=" + bird + "\n");
    c.Contains(rig.Settings(), "LAST_TRANSFER_DATE=");
    const RunResult listed = rig.Updater({"-D", "-t", "TCPIP"});
    c.Contains(listed.out, "    40F5849A  06       06      Osprey         2.16.0 (      1002)");
    return c.failures;
  });
}

TEST(UpdateE2E, FromStoreTakesTheLatestDownloadAndRecordsItsName) {
  RUN_IN_PRIVATE_NETWORK([] {
    UpdateRig rig;
    std::filesystem::create_directories(rig.store);
    const birdwriter::Bytes image = WriteBird(rig.store + "/1002.bird", {});
    WriteWholeFile(rig.store + "/.settings", "LATEST_DOWNLOAD=1002.bird\n");
    rig.Start({"--loader-block-size", "4096"});
    Checks c;
    const RunResult r = rig.Updater({"-U", "-d", kSerial, "-m", "1"});
    c.Expect(r.exitStatus == 0, "update failed: " + r.out + r.err);
    c.Contains(r.out, "Updating with the Latest Download\nUpdating firmware with build: 1002\n");
    c.Expect(FlashHolds(rig.flash, image).empty(), FlashHolds(rig.flash, image));
    c.Contains(rig.Settings(), "LATEST_TRANSFER=1002.bird\n");
    return c.failures;
  });
}

// Every block size a loader may announce, up to the largest its 16-bit
// PREPARE reply can carry. Over byte sequences one chunk is queued at once:
// from 24 KiB on that is more packets than the link's output queue holds.
struct BlockSizeCase {
  const char* name;
  uint16_t blockSize;
  bool byteSequences;  // -m 1: image data as byte sequences, else plain data packets
  bool pooled;         // the module offers pooled packets
};

void PrintTo(const BlockSizeCase& c, std::ostream* out) { *out << c.name; }

class UpdateBlockSize : public ::testing::TestWithParam<BlockSizeCase> {};

TEST_P(UpdateBlockSize, LoadsTheWholeImage) {
  const BlockSizeCase& param = GetParam();
  const auto body = [&param] {
    UpdateRig rig;
    const std::string bird = rig.dir.path() + "/fw.bird";
    // Two whole chunks of the largest size and a part of a third.
    const birdwriter::Bytes image = WriteBird(bird, {.imageSize = 150000});
    rig.Start({"--loader-block-size", std::to_string(param.blockSize), "--loader-knob",
               std::string("pooled-packets=") + (param.pooled ? "1" : "0")});
    Checks c;
    const RunResult r = rig.Updater({"-U", "-d", kSerial, "-f", bird, "-m", param.byteSequences ? "1" : "0"});
    c.Expect(r.exitStatus == 0, "update failed: " + r.out + r.err);
    c.Expect(r.out.find("  Retry") == std::string::npos, "a block was retried: " + r.out);
    c.Expect(FlashHolds(rig.flash, image).empty(), FlashHolds(rig.flash, image));
    return c.failures;
  };
  RUN_IN_PRIVATE_NETWORK(body);
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateBlockSize,
                         ::testing::Values(BlockSizeCase{"Sequences16KiB", 16384, true, true},
                                           BlockSizeCase{"Sequences16KiBUnpooled", 16384, true, false},
                                           BlockSizeCase{"Sequences24KiB", 24576, true, true},
                                           BlockSizeCase{"Sequences24KiBUnpooled", 24576, true, false},
                                           BlockSizeCase{"Sequences64KiBLess1", 65535, true, true},
                                           BlockSizeCase{"Sequences64KiBLess1Unpooled", 65535, true, false},
                                           BlockSizeCase{"DataPackets64KiBLess1", 65535, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Refusals that end the update before any image byte reaches the device:
// the flash stays empty and nothing is recorded.
struct Refusal {
  const char* name;
  BirdSpec bird;
  std::vector<std::string> extraArgs;
  std::string serial;
  std::vector<std::string> err;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class UpdateRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(UpdateRefused, LeavesFlashAndStoreAlone) {
  const Refusal& refusal = GetParam();
  const auto body = [&refusal] {
    UpdateRig rig;
    const std::string bird = rig.dir.path() + "/fw.bird";
    WriteBird(bird, refusal.bird);
    rig.Start();
    std::vector<std::string> args{"-U", "-d", refusal.serial, "-f", bird};
    args.insert(args.end(), refusal.extraArgs.begin(), refusal.extraArgs.end());
    Checks c;
    const RunResult r = rig.Updater(args);
    c.Expect(r.exitStatus == 1, "exit status " + std::to_string(r.exitStatus));
    for (const std::string& line : refusal.err) c.Contains(r.err, line + "\n");
    ExpectNothingFlashedOrRecorded(c, rig);
    return c.failures;
  };
  RUN_IN_PRIVATE_NETWORK(body);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateRefused,
    ::testing::Values(
        Refusal{"ModelMismatch",
                {1002, "2.16.0", kSerialNumber, "Heron"},
                {},
                kSerial,
                {"Connected device model and Bird file model do not match [Osprey] (0)",
                 "Birdfile failed validation"}},
        Refusal{"SerialMismatch",
                {1002, "2.16.0", 0x12345678, "Osprey"},
                {},
                kSerial,
                {"Birdfile failed validation", "is for device 12345678, not 40F5849A"}},
        Refusal{"DeviceNotFound",
                {1002, "2.16.0", 0x0BADF00D, "Osprey"},
                {},
                "0BADF00D",
                {"Failed to connect to module [0BADF00D]\n"
                 "Device 0BADF00D was found neither on USB nor on TCP/IP (list the devices with -D)"}},
        Refusal{"RouterNotFound", {}, {"-r", "0BADF00D"}, kSerial, {"Unable to find modules on Network"}}),
    [](const auto& info) { return std::string(info.param.name); });

// -C reaches the device only when -t says how, and then judges the file as
// -U does: the module's own model is accepted, another refused. Nothing is
// sent to the module and the store is not even created.
TEST(UpdateE2E, CheckAsksTheConnectedModuleForItsModel) {
  RUN_IN_PRIVATE_NETWORK([] {
    UpdateRig rig;
    const std::string osprey = rig.dir.path() + "/osprey.bird";
    const std::string heron = rig.dir.path() + "/heron.bird";
    WriteBird(osprey, {});
    WriteBird(heron, {.model = "Heron"});
    rig.Start();
    Checks c;
    RunResult r = rig.Updater({"-C", "-f", osprey, "-d", kSerial, "-t", "TCPIP"});
    c.Expect(r.exitStatus == 0, "the module's own model was refused: " + r.out + r.err);
    c.Contains(r.out, "Model: Osprey, as the connected device [40F5849A] reports\n");
    r = rig.Updater({"-C", "-f", heron, "-d", kSerial, "-t", "TCPIP"});
    c.Expect(r.exitStatus == 1, "another model was accepted: " + r.out);
    c.Contains(r.err,
               "Connected device model and Bird file model do not match [Osprey] (0)\n"
               "Birdfile failed validation\n");
    r = rig.Updater({"-C", "-f", osprey, "-d", "0BADF00D", "-t", "TCPIP"});
    c.Expect(r.exitStatus == 1, "a file for another device was accepted: " + r.out);
    c.Contains(r.err, "it is for device 40F5849A, not 0BADF00D\n");
    ExpectNothingFlashedOrRecorded(c, rig);
    c.Expect(!UpdateRig::FileExists(rig.dir.path() + "/home"), "the application directory was created");
    return c.failures;
  });
}

// A file whose block framing does not add up, or that holds no firmware, is
// refused before the device is even reached: no loader block is sent, the
// flash stays empty and nothing is recorded. (Loading alone keeps the blocks
// that fit; a file cut inside its second image must not flash the first one
// and call that an update.)
struct Damage {
  const char* name;
  std::optional<BirdDamage> damage;  // none: a file without a firmware block
  std::string problem;
};

void PrintTo(const Damage& damage, std::ostream* out) { *out << damage.name; }

class UpdateWithDamagedFile : public ::testing::TestWithParam<Damage> {};

TEST_P(UpdateWithDamagedFile, IsRefusedAndSendsNothing) {
  const Damage& damage = GetParam();
  const auto body = [&damage] {
    UpdateRig rig;
    const birdwriter::Descriptor descriptor{1002, "2.16.0", kSerialNumber, "Osprey"};
    birdwriter::Bytes loader(1000);
    for (size_t i = 0; i < loader.size(); ++i) loader[i] = static_cast<uint8_t>(i * 7);
    birdwriter::Writer writer;
    writer.AddLoader(0x20000000, loader, 1).AddDescriptor(descriptor);
    if (damage.damage) {
      writer.AddFirmware(kFirmwareAddress, birdwriter::VirtualFirmwareImage(descriptor, 5, kImageSize))
          .AddFirmware(kFirmwareAddress + 0x10000, birdwriter::VirtualFirmwareImage(descriptor, 5, 20000));
    }
    const birdwriter::Bytes file = damage.damage ? DamagedBird(writer, *damage.damage) : writer.File();
    const std::string bird = rig.dir.path() + "/fw.bird";
    WriteWholeFile(bird, std::string(file.begin(), file.end()));
    rig.Start();
    Checks c;
    const RunResult r = rig.Updater({"-U", "-d", kSerial, "-f", bird});
    c.Expect(r.exitStatus == 1, "exit status " + std::to_string(r.exitStatus) + "\n" + r.out + r.err);
    c.Contains(r.err,
               "BIRD file " + bird + " cannot be used: " + damage.problem + "\nFailed to load bird file\n");
    c.Expect(r.out.find("Transferring") == std::string::npos, "something was sent:\n" + r.out);
    ExpectNothingFlashedOrRecorded(c, rig);
    return c.failures;
  };
  RUN_IN_PRIVATE_NETWORK(body);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateWithDamagedFile,
    ::testing::Values(
        Damage{"PayloadCutInHalf", BirdDamage::kPayloadCutInHalf, "block 3 runs past the end of its payload"},
        Damage{"CutInsideTheSecondImage", BirdDamage::kCutInsideLastBlock,
               "block 4 runs past the end of its payload"},
        Damage{"WrongBlockCount", BirdDamage::kWrongBlockCount, "it reports 5 blocks but holds 4"},
        Damage{"BytesAfterTheStream", BirdDamage::kBytesAfterStream,
               "it has 16 bytes after its compressed payload"},
        Damage{"BadMagic", BirdDamage::kBadMagic, "it has no BIRD header"},
        Damage{"ZeroVersionByte", BirdDamage::kZeroVersionByte, "it has no BIRD header"},
        Damage{"NoFirmwareBlock", std::nullopt, "it holds no firmware block"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateE2E, OverrideSkipsTheModelCheck) {
  RUN_IN_PRIVATE_NETWORK([] {
    UpdateRig rig;
    const std::string bird = rig.dir.path() + "/fw.bird";
    const birdwriter::Bytes image = WriteBird(bird, {1002, "2.16.0", kSerialNumber, "Heron"});
    rig.Start();
    Checks c;
    const RunResult r = rig.Updater({"-U", "-d", kSerial, "-f", bird, "-OVERRIDE"});
    c.Expect(r.exitStatus == 0, "update failed: " + r.out + r.err);
    c.Expect(FlashHolds(rig.flash, image).empty(), FlashHolds(rig.flash, image));
    return c.failures;
  });
}

TEST(UpdateE2E, BlockFailingTwiceIsRetriedAndTheUpdateGoesOn) {
  RUN_IN_PRIVATE_NETWORK([] {
    UpdateRig rig;
    const std::string bird = rig.dir.path() + "/fw.bird";
    const birdwriter::Bytes image = WriteBird(bird, {});
    // Plain data packets (-m 0): the loader block takes 39 of them; from the
    // firmware's first one on the count is answered wrong 12 times, which is
    // two attempts of 1 + 5 resends.
    rig.Start({"--loader-knob", "wrong-count=40", "--loader-knob", "wrong-count-repeat=12"});
    Checks c;
    const RunResult r = rig.Updater({"-U", "-d", kSerial, "-f", bird, "-m", "0"});
    c.Expect(r.exitStatus == 0, "update failed: " + r.out + r.err);
    c.Contains(r.out, "  Retry 1\n");
    c.Contains(r.out, "  Retry 2\n");
    c.Expect(r.out.find("  Retry 3") == std::string::npos, "a third retry");
    c.Expect(FlashHolds(rig.flash, image).empty(), FlashHolds(rig.flash, image));
    return c.failures;
  });
}

TEST(UpdateE2E, ModuleThatNeverComesBackAfterLoadFailsAndRecordsNothing) {
  RUN_IN_PRIVATE_NETWORK([] {
    UpdateRig rig;
    const std::string bird = rig.dir.path() + "/fw.bird";
    WriteBird(bird, {});
    rig.Start({"--loader-knob", "never-back-after-load=1"});
    Checks c;
    const RunResult r = rig.Updater({"-U", "-d", kSerial, "-f", bird, "-X", "1"});
    c.Expect(r.exitStatus == 1, "exit status " + std::to_string(r.exitStatus));
    c.Contains(r.err, "Failed _transfer_firmware(): ");
    c.Contains(r.err, "Device did not come back after the loader start\n");
    c.Expect(!UpdateRig::FileExists(rig.flash), "the flash was written");
    c.Expect(rig.Settings().find("LATEST_TRANSFER") == std::string::npos, "a transfer was recorded");
    return c.failures;
  });
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A transfer the device breaks off: the update fails with one error line
// that names the block, the attempts and what the device answered, and
// every line the flow shows on the way stays.
struct TransferFault {
  const char* name;
  std::vector<std::string> knobs;  // vmodule --loader-knob values
  std::vector<std::string> extraArgs;
  std::vector<std::string> errorLine;  // the parts of the one error line, in order
};

void PrintTo(const TransferFault& fault, std::ostream* out) { *out << fault.name; }

class UpdateBrokenOff : public ::testing::TestWithParam<TransferFault> {};

TEST_P(UpdateBrokenOff, SaysWhichBlockFailedAndWhatTheDeviceAnswered) {
  const TransferFault& fault = GetParam();
  const auto body = [&fault] {
    UpdateRig rig;
    const std::string bird = rig.dir.path() + "/fw.bird";
    WriteBird(bird, {});
    std::vector<std::string> knobs;
    for (const std::string& knob : fault.knobs) knobs.insert(knobs.end(), {"--loader-knob", knob});
    rig.Start(knobs);
    std::vector<std::string> args{"-U", "-d", kSerial, "-f", bird};
    args.insert(args.end(), fault.extraArgs.begin(), fault.extraArgs.end());
    Checks c;
    const RunResult r = rig.Updater(args);
    c.Expect(r.exitStatus == 1, "exit status " + std::to_string(r.exitStatus) + "\n" + r.out + r.err);
    c.Contains(r.out, "Transferred 0 blocks, 0 total bytes\n");
    const std::vector<std::string> lines = LinesStartingWith(r.err, fault.errorLine.front());
    c.Expect(lines.size() == 1, "not one error line [" + fault.errorLine.front() + "...] in:\n" + r.err);
    if (lines.size() == 1) {
      size_t at = 0;
      for (const std::string& part : fault.errorLine) {
        at = lines[0].find(part, at);
        c.Expect(at != std::string::npos, "missing [" + part + "] in [" + lines[0] + "]");
        if (at == std::string::npos) break;
      }
    }
    c.Expect(Occurrences(r.err, " failed after ") == 1, "more than one failure line:\n" + r.err);
    return c.failures;
  };
  RUN_IN_PRIVATE_NETWORK(body);
}

// The loader block always goes in plain DATA packets, 39 of them; with -m 0
// so does the firmware, 20 packets to every chunk of 512 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateBrokenOff,
    ::testing::Values(
        TransferFault{"RefusedPrepare",
                      {"refuse-prepares=1"},
                      {},
                      {"Loader block 1 of 1 failed after 1 attempt: PREPARE refused (status 0x03)"}},
        TransferFault{"WrongSumEveryTime",
                      {"wrong-sums=1000"},
                      {},
                      {"Loader block 1 of 1 failed after 1 attempt: ", "sum mismatch (device 0x"}},
        TransferFault{
            "WrongCountEveryTime",
            {"wrong-count=40", "wrong-count-repeat=100000"},
            {"-m", "0"},
            {"Firmware block 1 of 1 failed after 5 attempts: ", "DATA acknowledged 25 of 26 bytes"}},
        // The socket stream reconnects a reset connection by itself: what
        // the host sees is a DATA packet that is never answered.
        TransferFault{"LinkResetMidBlock",
                      {"close-at-data=10"},
                      {},
                      {"Loader block 1 of 1 failed after 1 attempt: no answer to DATA"}}),
    [](const auto& info) { return std::string(info.param.name); });

// An update cut after the loader started leaves the device in its loader;
// the same update run again finds it there and brings it back.
struct Interruption {
  const char* name;
  std::vector<std::string> knobs;
  // Kill the first updater once this many firmware chunks are written (0:
  // it ends by itself).
  uint32_t killAfterWrites = 0;
};

void PrintTo(const Interruption& cut, std::ostream* out) { *out << cut.name; }

class UpdateAgain : public ::testing::TestWithParam<Interruption> {};

// Updates that find the loader back in time are rare even on a busy
// machine; this many in a row means the link no longer drops.
constexpr int kUpdatesToCutOne = 10;

TEST_P(UpdateAgain, AfterAnInterruptedOneFlashesTheImage) {
  const Interruption& cut = GetParam();
  const auto body = [&cut] {
    UpdateRig rig;
    const std::string bird = rig.dir.path() + "/fw.bird";
    const birdwriter::Bytes image = WriteBird(bird, {});
    std::vector<std::string> knobs;
    for (const std::string& knob : cut.knobs) knobs.insert(knobs.end(), {"--loader-knob", knob});
    vmodule::VirtualModule* module = rig.StartInProcess(knobs);
    if (!module) return std::string("the virtual module did not start");
    Checks c;
    const std::vector<std::string> update{"-U", "-d", kSerial, "-f", bird};
    vmodule::LoaderModel& loader = module->loader();
    if (cut.killAfterWrites) {
      // Plain data packets and a slow loader keep the firmware phase long
      // enough to be caught in the middle.
      loader.knobs().replyDelayMs = 5;
      std::vector<std::string> plain = update;
      plain.insert(plain.end(), {"-m", "0"});
      BackgroundProcess first(UpdaterBinary(), UpdaterArgs(rig.dir, plain), "Updater");
      c.Expect(Eventually([&] { return loader.counters().writes >= cut.killAfterWrites; }),
               "the firmware phase did not start");
      kill(first.pid(), SIGKILL);
      first.Stop();
      c.Expect(loader.counters().reboots == 0, "the first update finished");
      loader.knobs().replyDelayMs = 0;
    } else {
      // The link a restart reset is not made again while the device is
      // away, so the firmware mostly fails at once and leaves the loader
      // running. A host that looked too late for the reset finds the loader
      // back and finishes instead; the device then runs the image, and the
      // next update meets the same fork. Update until one is cut.
      for (int run = 0; run < kUpdatesToCutOne && !loader.InLoader(); ++run) {
        const RunResult tried = rig.Updater(update);
        c.Contains(tried.out, "Starting Load on Device\n");
        c.Expect((tried.exitStatus == 0) != loader.InLoader(),
                 "the update's exit status belies the device's state:\n" + tried.out + tried.err);
      }
      if (!loader.InLoader()) return c.failures + "no update was cut with the loader running\n";
    }
    const RunResult again = rig.Updater(update);
    c.Expect(again.exitStatus == 0, "the update after the cut one failed:\n" + again.out + again.err);
    c.Contains(again.out,
               "Transferring loader block 1 of 1, 1004 bytes\nThe device already runs its loader\n"
               "Transferred 0 blocks, 0 total bytes\n");
    c.Expect(again.out.find("Starting Load on Device") == std::string::npos, "the loader was started again");
    c.Expect(FlashHolds(rig.flash, image).empty(), FlashHolds(rig.flash, image));
    c.Contains(rig.Settings(), "LATEST_TRANSFER=" + bird + "\n");
    const RunResult listed = rig.Updater({"-D", "-t", "TCPIP"});
    c.Contains(listed.out, "    40F5849A  06       06      Osprey         2.16.0 (      1002)");
    return c.failures;
  };
  RUN_IN_PRIVATE_NETWORK(body);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateAgain,
    ::testing::Values(
        // The loader answers LOAD before it restarts: the firmware goes into a link about to drop.
        Interruption{"LoadAnsweredEarly", {"answer-load-early=1"}},
        Interruption{"KilledInTheFirmware", {}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateE2E, ThroughRouterAddressesTheModuleFoundOnItsBus) {
  RUN_IN_PRIVATE_NETWORK([] {
    TempDir dir;
    WriteWholeFile(dir.path() + "/router.json", R"({"modules": [
      {"serial": "00000100", "model": 13, "address": 2, "version": "2.15.0", "build": 5, "name": "router"},
      {"serial": "00000201", "model": 5, "address": 4, "version": "2.10.4", "build": 6, "name": "leaf-a"},
      {"serial": "00000202", "model": 5, "address": 8, "version": "2.10.4", "build": 7, "name": "leaf-b"}]})");
    const std::string bird = dir.path() + "/fw.bird";
    const birdwriter::Bytes image = WriteBird(bird, {2001, "2.16.1", 0x202, "Osprey"});
    const std::string flash = dir.path() + "/bus.flash";
    const auto module = OnDeviceSide([&] {
      return std::make_unique<BackgroundProcess>(
          VMODULE_BIN,
          std::vector<std::string>{"--config", dir.path() + "/router.json", "--tcp", "0", "--discovery-if",
                                   kNamespaceModuleAddress, "--flash-out", flash},
          "ready");
    });
    Checks c;
    RunOptions options;
    options.timeoutMs = 90000;
    RunResult r =
        RunProgram(UpdaterBinary(), UpdaterArgs(dir, {"-U", "-d", "202", "-r", "100", "-f", bird}), options);
    c.Expect(r.exitStatus == 0, "update failed: " + r.out + r.err);
    c.Expect(FlashHolds(flash + ".8", image).empty(), "leaf at 8: " + FlashHolds(flash + ".8", image));
    c.Expect(!UpdateRig::FileExists(flash + ".4"), "the module at 4 was written");
    // A file for a module that is not on the bus: refused at the bus scan.
    const std::string absent = dir.path() + "/absent.bird";
    WriteBird(absent, {2001, "2.16.1", 0x303, "Osprey"});
    r = RunProgram(UpdaterBinary(), UpdaterArgs(dir, {"-U", "-d", "303", "-r", "100", "-f", absent}), options);
    c.Expect(r.exitStatus == 1, "exit status " + std::to_string(r.exitStatus));
    c.Contains(
        r.err,
        "Module address required for indirect firmware update, could not find serial number [0x00000303] on "
        "network\n");
    return c.failures;
  });
}

// The update succeeds only when the device, back from its reboot, runs the
// file's build: directly on TCP/IP, behind a router and over USB alike. A
// REBOOT that never arrives leaves the loader running the old build; an
// image that does not start brings the old build back. Either way one line
// says what the device runs, the run ends with 1 and nothing is recorded.
enum class Path { kTcp, kRouter, kUsb };

struct Verification {
  const char* name;
  Path path;
  std::vector<std::string> knobs;  // vmodule --loader-knob values
  uint32_t fileBuild;              // the file's descriptor build; 0 names none
  std::vector<std::string> extraArgs;
  int exitStatus;
  std::string errorLine;  // expected on standard error; "" for none
};

void PrintTo(const Verification& v, std::ostream* out) { *out << v.name; }

class UpdateVerified : public ::testing::TestWithParam<Verification> {};

// The module's JSON configuration, for the router's bus and the USB bus:
// the module updated runs build 1001 before.
std::string VerificationConfig(const Verification& v, const std::string& flash) {
  std::string knobs;
  for (const std::string& knob : v.knobs) knobs += (knobs.empty() ? "\"" : ", \"") + knob + "\"";
  const std::string module = R"({"serial": "40F5849A", "model": 5, "address": 4, "version": "2.15.3", "build": 1001})";
  const std::string modules =
      v.path == Path::kRouter
          ? R"([{"serial": "00000100", "model": 13, "address": 2, "version": "2.15.0", "build": 5}, )" + module + "]"
          : "[" + module + "]";
  return R"({"flash_out": ")" + flash + R"(", "loader_knobs": [)" + knobs + R"(], "modules": )" + modules + "}";
}

TEST_P(UpdateVerified, OnlyWhenTheDeviceRunsTheNewBuild) {
  const Verification& v = GetParam();
  const auto body = [&v] {
    UpdateRig rig;
    const std::string bird = rig.dir.path() + "/fw.bird";
    WriteBird(bird, {.build = v.fileBuild});
    std::vector<std::string> args{"-U", "-d", kSerial, "-f", bird};
    args.insert(args.end(), v.extraArgs.begin(), v.extraArgs.end());
    const std::string config = rig.dir.path() + "/module.json";
    WriteWholeFile(config, VerificationConfig(v, rig.flash));
    std::unique_ptr<BackgroundProcess> router;
    RunResult r;
    if (v.path == Path::kTcp) {
      std::vector<std::string> knobs;
      for (const std::string& knob : v.knobs) knobs.insert(knobs.end(), {"--loader-knob", knob});
      rig.Start(knobs);
      r = rig.Updater(args);
    } else if (v.path == Path::kRouter) {
      router = OnDeviceSide([&] {
        return std::make_unique<BackgroundProcess>(
            VMODULE_BIN,
            std::vector<std::string>{"--config", config, "--tcp", "0", "--discovery-if", kNamespaceModuleAddress},
            "ready");
      });
      args.insert(args.end(), {"-r", "100"});
      r = rig.Updater(args);
    } else {
      WriteWholeFile(rig.dir.path() + "/bus.json",
                     R"({"devices": [{"serial": "40F5849A", "product": 5, "vmodule": "module.json"}]})");
      r = RunOnUsbBus(rig.dir.path() + "/bus.json", UpdaterArgs(rig.dir, args), 90000);
    }
    Checks c;
    c.Expect(r.exitStatus == v.exitStatus, "exit status " + std::to_string(r.exitStatus) + "\n" + r.out + r.err);
    if (!v.errorLine.empty()) c.Contains(r.err, v.errorLine + "\n");
    const bool recorded = rig.Settings().find("LATEST_TRANSFER=" + bird + "\n") != std::string::npos;
    c.Expect(recorded == (v.exitStatus == 0), "LATEST_TRANSFER recorded: " + std::to_string(recorded));
    c.Expect((r.out.find("Update time: ") != std::string::npos) == (v.exitStatus == 0),
             "Update time shown on exit status " + std::to_string(r.exitStatus));
    return c.failures;
  };
  if (v.path == Path::kUsb) {
    EXPECT_EQ(body(), "");
  } else {
    RUN_IN_PRIVATE_NETWORK(body);
  }
}

const std::string kOldBuildBack = "Device 40F5849A came back running build 1001, not 1002";

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateVerified,
    ::testing::Values(
        Verification{"TcpRebootLost", Path::kTcp, {"drop-reboot=1"}, 1002, {}, 1, kOldBuildBack},
        Verification{"TcpImageDoesNotStart", Path::kTcp, {"boot-fails=1"}, 1002, {}, 1, kOldBuildBack},
        Verification{"RouterRebootLost", Path::kRouter, {"drop-reboot=1"}, 1002, {}, 1, kOldBuildBack},
        Verification{"RouterImageDoesNotStart", Path::kRouter, {"boot-fails=1"}, 1002, {}, 1, kOldBuildBack},
        Verification{"RouterNewBuild", Path::kRouter, {}, 1002, {}, 0, ""},
        Verification{"UsbRebootLost", Path::kUsb, {"drop-reboot=1"}, 1002, {}, 1, kOldBuildBack},
        Verification{"UsbImageDoesNotStart", Path::kUsb, {"boot-fails=1"}, 1002, {}, 1, kOldBuildBack},
        Verification{"UsbNewBuild", Path::kUsb, {}, 1002, {}, 0, ""},
        // Nothing to compare with: the device is back, the run succeeds and
        // says the build was not verified.
        Verification{"NoBuildInTheFile",
                     Path::kTcp,
                     {},
                     0,
                     {"-OVERRIDE"},
                     0,
                     "The build could not be verified: the file names none; device 40F5849A runs build 0"}),
    [](const auto& info) { return std::string(info.param.name); });

// An update whose firmware phase runs slowly (every loader reply waits, so
// the image takes a minute or more), started in the background and awaited
// until it sends its firmware. The loader block is one data packet, so that
// the wait for the firmware phase stays short.
struct SlowUpdate {
  SlowUpdate(UpdateRig& rig, uint32_t replyDelayMs)
      : bird(rig.dir.path() + "/fw.bird"), errPath(rig.dir.path() + "/updater.err") {
    BirdSpec spec;
    spec.loaderBytes = 26;
    WriteBird(bird, spec);
    rig.Start({"--loader-knob", "reply-delay-ms=" + std::to_string(replyDelayMs)});
    updater.emplace(UpdaterBinary(), UpdaterArgs(rig.dir, {"-U", "-d", kSerial, "-f", bird}),
                    "Transferring firmware block 1 of 1", errPath, 90000);
  }
  std::string bird;
  std::string errPath;
  std::optional<BackgroundProcess> updater;
};

// SIGINT and SIGTERM in the firmware phase: the chunk in flight is finished,
// then the run ends with 1 and says that the device may be in its loader.
class UpdateInterrupted : public ::testing::TestWithParam<int> {};

TEST_P(UpdateInterrupted, StopsAfterTheChunkInFlightAndSaysSo) {
  const int signal = GetParam();
  const auto body = [signal] {
    UpdateRig rig;
    SlowUpdate update{rig, 300};
    Checks c;
    const int status = update.updater->Stop(30000, signal);
    c.Expect(status == 1, "exit status " + std::to_string(status));
    const std::string name = signal == SIGINT ? "SIGINT" : "SIGTERM";
    c.Contains(ReadWholeFile(update.errPath),
               "Update interrupted by " + name +
                   ": the device may be left in its loader; run the update again to finish it\n");
    c.Expect(rig.Settings().find("LATEST_TRANSFER") == std::string::npos, "a transfer was recorded");
    return c.failures;
  };
  RUN_IN_PRIVATE_NETWORK(body);
}

INSTANTIATE_TEST_SUITE_P(Signals, UpdateInterrupted, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

// A second updater on a module that another one is flashing learns that the
// module is busy, and the first one's transfer goes on.
TEST(UpdateE2E, ASecondUpdaterIsToldTheModuleIsBusy) {
  const auto body = [] {
    UpdateRig rig;
    SlowUpdate update{rig, 300};
    Checks c;
    const RunResult second = rig.Updater({"-U", "-d", kSerial, "-f", update.bird});
    c.Expect(second.exitStatus == 1, "exit status " + std::to_string(second.exitStatus));
    c.Contains(second.err,
               "Failed to connect to module [40F5849A]\nThe module is busy: another updater (process " +
                   std::to_string(update.updater->pid()) + ") is updating it; wait for it to finish\n");
    c.Expect(second.out.find("Transferring") == std::string::npos, "the second one sent:\n" + second.out);
    c.Expect(update.updater->Stop(30000, SIGINT) == 1, "the first update did not run on");
    return c.failures;
  };
  RUN_IN_PRIVATE_NETWORK(body);
}

// Ctrl-C twice: the second one does not wait for the chunk in flight (a
// chunk is 20 data packets, each answered after 300 ms). The replies stay
// well inside the host's one-second reply wait, which a loaded machine
// would otherwise cross, failing the update before its firmware phase.
TEST(UpdateE2E, SecondSigintEndsTheUpdateAtOnce) {
  const auto body = [] {
    UpdateRig rig;
    SlowUpdate update{rig, 300};
    Checks c;
    // Signals sent before the first one is taken merge into one: repeat
    // until the process is gone.
    std::optional<int> status;
    for (int i = 0; i < 1000 && !status; ++i) {
      update.updater->Signal(SIGINT);
      status = update.updater->Wait(20);
    }
    c.Expect(status.has_value(), "still running");
    c.Expect(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGINT,
             "not ended by SIGINT: " + std::to_string(status.value_or(-1)));
    return c.failures;
  };
  RUN_IN_PRIVATE_NETWORK(body);
}

// Choices that fail before a device is looked for.
TEST(UpdateE2E, NoBuildAndMissingBuildFailWithoutTouchingTheDevice) {
  TempDir dir;
  RunResult r = RunProgram(UpdaterBinary(), UpdaterArgs(dir, {"-U", "-d", kSerial}));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(
      r.err,
      "Could not find valid build for this device.\n"
      "The store holds no build for device 40F5849A and the update server gave none (Couldn't connect to "
      "server): download one with -G -d 40F5849A, or give a BIRD file with -f FILE\n"
      "Device 40F5849A was not found on USB (list the connected devices with -D)\n");
  r = RunProgram(UpdaterBinary(), UpdaterArgs(dir, {"-U", "-d", kSerial, "-b", "1234"}));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err,
            "Failed to load bird file\n"
            "The store holds no usable build 1234 for device 40F5849A: download it with -G -d 40F5849A -b "
            "1234\n");
  EXPECT_NE(r.out.find("Updating firmware with build: 1234\n"), std::string::npos) << r.out;
}

}  // namespace
