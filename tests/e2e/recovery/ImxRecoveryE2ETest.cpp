// -N and -U -t RECOVER through the updater binary against the virtual i.MX
// boot ROM on a pseudo-terminal, served by vusb-run together with the
// emulated USB bus on which the recovery loader comes up after the jump, and
// the virtual update server: the identifier read from the running loader,
// and the firmware in the loader's flash afterwards, byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "sim/birdwriter/BirdWriter.h"
#include "sim/birdwriter/VirtualImage.h"
#include "sim/vmodule/Loader.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace {

using birdwriter::Bytes;

constexpr const char* kChipJson = R"(["1A2B3C4D", "00000001", "CAFEF00D", "76543210"])";
constexpr uint32_t kFirmwareAddress = 0x08004000;

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ImxRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<VServer>();
    // The default recovery loader, kept under the serial number that stands
    // for no particular device. It covers the ROM's default start address.
    birdwriter::Writer loader;
    loader.AddLoader(0x20000000, RandomBytes(0x800, 1))
        .AddFirmware(0x60000000, RandomBytes(64, 2))
        .AddDescriptor({7, "1.0.0", 0xDEADDEAD, "Loader"});
    server_->AddDevice("DEADDEAD", "7", "FW-LOADER-1", {});
    server_->WriteFile("DEADDEAD/7.bird", Text(loader.File()));
    // The chip's own firmware, named by the recovery table.
    const birdwriter::Descriptor descriptor{102, "3.1.0", 0x0000ABCD, "Osprey"};
    image_ = birdwriter::VirtualFirmwareImage(descriptor, 5, 20000);
    birdwriter::Writer firmware;
    firmware.AddFirmware(kFirmwareAddress, image_).AddDescriptor(descriptor);
    server_->AddDevice("0000ABCD", "102", "FW-OSPREY-3", {});
    server_->WriteFile("0000ABCD/102.bird", Text(firmware.File()));
    server_->WriteFile("recovery", "1A2B3C4D 00000001 CAFEF00D 76543210 0000ABCD 102\n");
  }

  // The updater with args under vusb-run, the ROM on a pseudo-terminal
  // (the port its link) or as a HID device on the emulated bus ("USB").
  RunResult Run(std::vector<std::string> args, const std::string& faults = "[]", bool hid = false) {
    const std::string rom = hid ? R"({"kind": "imx-hid-rom")"
                                : R"({"kind": "imx-serial-rom", "pty_link": ")" + Port() + R"(")";
    WriteWholeFile(dir_.file("bus.json"), R"({"devices": [)" + rom + R"(, "uid": )" + kChipJson +
                                              R"(, "fault": )" + faults + R"(, "flash_out": ")" +
                                              dir_.file("flash.bin") + R"("}]})");
    std::vector<std::string> command = {"--config", dir_.file("bus.json"), "--", UpdaterBinary()};
    command.insert(command.end(), args.begin(), args.end());
    command.insert(command.end(), {"-s", hid ? std::string("USB") : Port(), "-i", home_.path(), "-u",
                                   server_->url(), "-X", "0x10010001"});
    RunOptions options;
    options.timeoutMs = 180000;
    return RunProgram(CORVANTIS_BINARY_DIR "/sim/vusb/vusb-run", command, options);
  }
  std::string Port() const { return dir_.file("imx"); }
  std::optional<vmodule::MemoryMap> Flash() const {
    return vmodule::ReadFlashFile(dir_.file("flash.bin"), nullptr);
  }

  TempDir dir_, home_;
  std::unique_ptr<VServer> server_;
  Bytes image_;
};

}  // namespace

// Over the ROM's UART and over its USB HID interface alike.
class ImxRecoveryOver : public ImxRecovery, public ::testing::WithParamInterface<bool> {};

TEST_P(ImxRecoveryOver, FingerprintIsReadFromTheRecoveryLoader) {
  const RunResult r = Run({"-N"}, "[]", GetParam());
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "[ 1A2B3C4D 00000001 CAFEF00D 76543210 ]\n")) << r.out;
  EXPECT_TRUE(Has(r.err, "Loader Transfer Successful\n")) << r.err;
}

TEST_P(ImxRecoveryOver, RecoversThroughTheRecoveryLoader) {
  const RunResult r = Run({"-U", "-t", "RECOVER"}, "[]", GetParam());
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Update time: ")) << r.out;
  const std::optional<vmodule::MemoryMap> flash = Flash();
  ASSERT_TRUE(flash) << "no flash file";
  EXPECT_TRUE(*flash == (vmodule::MemoryMap{{kFirmwareAddress, image_}})) << "flash differs from the image";
}

INSTANTIATE_TEST_SUITE_P(Links, ImxRecoveryOver, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Hid" : "Serial"); });

// A ROM that reports an error in the middle of the loader's transfer fails
// it, and nothing is started. Over a UART the packets are queued faster than
// the line carries them, so the report may come only after the last one:
// either way the transfer is judged failed.
TEST_F(ImxRecovery, AnErrorReportMidTransferStopsTheRecovery) {
  const RunResult r = Run({"-U", "-t", "RECOVER"}, R"(["error-mid-transfer:1"])");
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "Error while transfering loader. Aborting\n") ||
              Has(r.err, "Loader Transfer Unsuccessful\n"))
      << r.err;
  EXPECT_TRUE(Has(r.err, "Error loading liveloader.\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "Could not get Device Identifier\n")) << r.err;
  EXPECT_FALSE(Has(r.out, "Update time")) << r.out;
}

TEST_F(ImxRecovery, ASilentRomIsGivenUp) {
  const RunResult r = Run({"-N"}, R"(["silent"])");
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "Error: No ack from iMX device\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "Got no response from chip\n")) << r.err;
}
