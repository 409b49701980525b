// Updates through a faulty link: a relay between the updater and the
// virtual module stalls, resets or cuts the TCP stream, or drops and
// changes bytes on the serial line. Whatever happens, the update either
// flashes the image byte for byte and says so, or fails with exit status 1
// and leaves no new firmware behind; it never hangs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/birdwriter/BirdWriter.h"
#include "sim/birdwriter/VirtualImage.h"
#include "sim/vmodule/Loader.h"
#include "support/BackgroundProcess.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "tests/unit/transport/NetNamespace.h"

namespace {

constexpr const char* kSerial = "40F5849A";
constexpr uint32_t kFirmwareAddress = 0x08004000;
constexpr const char* kModulePort = "6000";  // inside the private network only
constexpr const char* kRelayPort = "6001";

enum class Link { kTcp, kSerial };

struct FaultCase {
  const char* name;
  Link link;
  std::vector<std::string> relayArgs;
  int exitStatus;
  std::string out;       // a line the updater prints ("" for none)
  std::string relayLog;  // what the relay reports, proof that the fault happened
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

// The module's flash holds exactly image at the firmware address.
bool Flashed(const std::string& flashPath, const birdwriter::Bytes& image) {
  const std::optional<vmodule::MemoryMap> flash = vmodule::ReadFlashFile(flashPath, nullptr);
  return flash && *flash == vmodule::MemoryMap{{kFirmwareAddress, image}};
}

class UpdateThroughFaultyLink : public ::testing::TestWithParam<FaultCase> {};

TEST_P(UpdateThroughFaultyLink, FlashesTheImageOrFailsTruthfully) {
  const FaultCase& c = GetParam();
  const auto body = [&c]() -> std::string {
    TempDir dir;
    const std::string bird = dir.file("fw.bird"), flash = dir.file("module.flash");
    const std::string relayLog = dir.file("relay.log");
    const birdwriter::Descriptor descriptor{1002, "2.16.0", 0x40F5849A, "Osprey"};
    const birdwriter::Bytes image = birdwriter::VirtualFirmwareImage(descriptor, 5, 40000);
    birdwriter::Writer writer;
    writer.AddLoader(0x20000000, birdwriter::Bytes(1000, 0x5A), 1)
        .AddFirmware(kFirmwareAddress, image)
        .AddDescriptor(descriptor);
    const birdwriter::Bytes file = writer.File();
    WriteWholeFile(bird, std::string(file.begin(), file.end()));

    std::vector<std::string> moduleArgs{"--serial", kSerial,     "--model",     "5",    "--version",
                                        "2.15.3",   "--build",   "1001",        "--flash-out", flash};
    std::vector<std::string> relayArgs = c.relayArgs;
    std::optional<BackgroundProcess> module, relay;
    RunOptions options;
    options.timeoutMs = 120000;
    RunResult r;
    if (c.link == Link::kTcp) {
      moduleArgs.insert(moduleArgs.end(), {"--tcp", kModulePort, "--announce-port", kRelayPort, "--discovery-if",
                                           kNamespaceModuleAddress});
      relayArgs.insert(relayArgs.end(), {"--listen", kRelayPort, "--to", std::string("127.0.0.1:") + kModulePort});
      OnDeviceSide([&] {
        module.emplace(VMODULE_BIN, moduleArgs, "ready");
        relay.emplace(TCPRELAY_BIN, relayArgs, "listening on ", relayLog);
      });
      // A scratch store, and a server that never answers: the update is from a file.
      r = RunProgram(UpdaterBinary(),
                     {"-U", "-d", kSerial, "-f", bird, "-i", dir.file("home"), "-u", "http://127.0.0.1:9/cgi/u"},
                     options);
    } else {
      moduleArgs.insert(moduleArgs.end(), {"--pty-link", dir.file("module.tty")});
      relayArgs.insert(relayArgs.end(), {"--module", dir.file("module.tty"), "--link", dir.file("host.tty")});
      module.emplace(VMODULE_BIN, moduleArgs, "ready");
      relay.emplace(PTYRELAY_BIN, relayArgs, "listening on ", relayLog);
      r = RunProgram(SERIAL_UPDATE_BIN, {dir.file("host.tty"), kSerial, bird}, options);
    }
    // The module writes its flash on REBOOT; read it before the module's
    // exit writes it again, whatever the update left in it.
    const bool flashed = Flashed(flash, image);
    relay->Stop();
    std::string failures;
    const std::string output = "\n" + r.out + r.err;
    if (r.timedOut) failures += "the update hung" + output;
    if (r.exitStatus != c.exitStatus) failures += "exit status " + std::to_string(r.exitStatus) + output;
    if (flashed != (c.exitStatus == 0)) failures += flashed ? "flashed, yet failed\n" : "not flashed\n";
    if (!c.out.empty() && r.out.find(c.out + "\n") == std::string::npos) failures += "no [" + c.out + "]" + output;
    const std::string log = ReadWholeFile(relayLog);
    if (log.find(c.relayLog) == std::string::npos) failures += "the relay did not report [" + c.relayLog + "]:\n" + log;
    return failures;
  };
  RUN_IN_PRIVATE_NETWORK(body);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateThroughFaultyLink,
    ::testing::Values(
        FaultCase{"NoFault", Link::kTcp, {}, 0, "Transferred 1 blocks, 40004 total bytes", "open"},
        FaultCase{"Stall50msEvery4KiB", Link::kTcp, {"--stall", "50,every=4096"}, 0, "", "open (faults apply)"},
        // Each connection that reaches the firmware's middle is reset there:
        // all five attempts of the block fail.
        FaultCase{"ResetMidBlockEveryTime", Link::kTcp, {"--reset", "up:at=20000"}, 1,
                  "Transferred 0 blocks, 0 total bytes", "reset after 20"},
        // Reset once: the block's next attempt goes through.
        FaultCase{"ResetMidBlockOnce", Link::kTcp, {"--reset", "up:at=20000", "--once"}, 0, "  Retry 1",
                  "reset after 20"},
        FaultCase{"CutMidBlock", Link::kTcp, {"--cut", "up:at=20000"}, 1, "Transferred 0 blocks, 0 total bytes",
                  "cut after 20"},
        FaultCase{"SerialNoFault", Link::kSerial, {}, 0, "Update done", "up: "},
        // A changed byte fails its frame's CRC, a lost one its frame's
        // length: the frame is dropped, and the block is sent again.
        FaultCase{"SerialCorruptedByteMidBlock", Link::kSerial, {"--corrupt", "up:at=30000"}, 0, "  Retry 1",
                  "1 corrupted"},
        FaultCase{"SerialDroppedBytesMidBlock", Link::kSerial, {"--drop", "up:at=30000+30001"}, 0, "  Retry 1",
                  "2 dropped"},
        FaultCase{"SerialCorruptedReply", Link::kSerial, {"--corrupt", "down:at=1000"}, 0, "  Retry 1",
                  "1 corrupted"},
        // One byte in a hundred spoils some frame of every attempt of a
        // 40 KB block: the update cannot succeed, and says so.
        FaultCase{"SerialOnePercentCorrupted", Link::kSerial, {"--corrupt", "rate=0.01"}, 1, "", "corrupted"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
