// -N and -U -t RECOVER through the updater binary against the virtual LPC
// boot loader (vlpc, on a pseudo-terminal) and the virtual update server:
// the identifier the chip reports, the recovery image the server names for
// it, and the chip's flash afterwards, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "sim/birdwriter/BirdWriter.h"
#include "support/BackgroundProcess.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace {

using birdwriter::Bytes;

constexpr size_t kFlashSize = 0x80000;
const birdwriter::ChipId kChip = {0x1A2B3C4D, 0x00000001, 0xCAFEF00D, 0x76543210};
constexpr const char* kChipText = "0x1A2B3C4D,0x00000001,0xCAFEF00D,0x76543210";
constexpr const char* kSerial = "0000ABCD";
constexpr const char* kBuild = "102";
// Log packages: the recovery's steps and the ISP client's progress.
constexpr const char* kLogMask = "0x00011001";

Bytes RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes bytes(n);
  for (auto& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

struct Image {
  uint32_t address;
  Bytes bytes;
};

// A recovery file for kChip: the images scrambled for it, then the 4-byte end
// marker, then an image that must never be written.
std::string RecoveryBird(const std::vector<Image>& images, bool serialOffsets = false) {
  birdwriter::Writer writer;
  for (const Image& image : images) writer.AddFirmware(image.address, image.bytes);
  writer.AddFirmware(0, Bytes(4, 0));
  writer.AddFirmware(0x40000, RandomBytes(512, 99));
  writer.ScrambleFirmware(kChip);
  if (serialOffsets) writer.AddSerialOffsets(0x8100, 0x8200);
  writer.AddDescriptor({102, "3.1.0", 0x0000ABCD, "Osprey"});
  const Bytes file = writer.File();
  return std::string(file.begin(), file.end());
}

// The flash a programmed chip must hold: the images, erased everywhere else.
Bytes ExpectedFlash(const std::vector<Image>& images) {
  Bytes flash(kFlashSize, 0xFF);
  for (const Image& image : images) std::copy(image.bytes.begin(), image.bytes.end(), flash.begin() + image.address);
  return flash;
}

// Where two flash images first differ, for a readable failure.
std::string FirstDifference(const Bytes& got, const Bytes& want) {
  if (got.size() != want.size()) return "size " + std::to_string(got.size()) + " != " + std::to_string(want.size());
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i]) {
      char text[96];
      std::snprintf(text, sizeof text, "first difference at 0x%05zX: 0x%02X != 0x%02X", i, got[i], want[i]);
      return text;
    }
  return "equal";
}

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<VServer>();
    server_->WriteFile("recovery", "# chip words, serial number, recovery build\n"
                                   "1A2B3C4D 00000001 CAFEF00D 76543210 0000ABCD 102\n");
    server_->AddDevice(kSerial, kBuild, "FW-OSPREY-3", {});
    // A chip whose flash holds something other than the image: what the
    // recovery does not write must come out erased.
    WriteWholeFile(dir_.file("bricked.bin"), std::string(kFlashSize, '\x5A'));
  }

  void StartChip(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--pty-link", Port(),  "--uid",      kChipText, "--flash-in",
                                     dir_.file("bricked.bin"), "--flash-out", dir_.file("flash.bin"), "--log"};
    args.insert(args.end(), extra.begin(), extra.end());
    // A log of its own for each chip started, so that one run's commands
    // are never read as the next one's.
    chipLog_ = dir_.file("vlpc" + std::to_string(++chips_) + ".log");
    chip_ = std::make_unique<BackgroundProcess>(VLPC_BIN, args, "ready", chipLog_);
  }
  // Stops the chip (its flash file is written at exit) and returns the flash.
  Bytes Flash() {
    chip_->Stop();
    const std::string bytes = ReadWholeFile(dir_.file("flash.bin"));
    return Bytes(bytes.begin(), bytes.end());
  }
  std::string ChipLog() const { return ReadWholeFile(chipLog_); }
  std::string Port() const { return dir_.file("lpc"); }

  RunResult Run(std::vector<std::string> args) {
    args.insert(args.end(), {"-s", Port(), "-i", home_.path(), "-u", server_->url(), "-X", kLogMask});
    RunOptions options;
    options.timeoutMs = 120000;
    return RunProgram(UpdaterBinary(), args, options);
  }
  RunResult Recover(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-U", "-t", "RECOVER"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Run(args);
  }
  void ServeImages(const std::vector<Image>& images, bool serialOffsets = false) {
    server_->WriteFile(std::string(kSerial) + "/" + kBuild + ".bird", RecoveryBird(images, serialOffsets));
  }

  TempDir dir_, home_;
  std::unique_ptr<VServer> server_;
  std::unique_ptr<BackgroundProcess> chip_;
  std::string chipLog_;
  int chips_ = 0;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST_F(Recovery, FingerprintPrintsTheChipsIdentifier) {
  StartChip();
  const RunResult r = Run({"-N"});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "[ 1A2B3C4D 00000001 CAFEF00D 76543210 ]\n")) << r.out;
}

TEST_F(Recovery, FingerprintOfASilentChipFails) {
  StartChip({"--fault", "silent"});
  const RunResult r = Run({"-N"});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "Got no response from chip\n")) << r.err;
  EXPECT_FALSE(Has(r.out, "[ ")) << r.out;
}

// The images go in chunks of at most 4096 bytes through the RAM staging area;
// the end marker stops the transfer, and everything else is erased first.
TEST_F(Recovery, ProgramsExactlyTheDecodedImages) {
  const std::vector<Image> images = {{0x8000, RandomBytes(10000, 1)}, {0x10000, RandomBytes(5001, 2)}};
  ServeImages(images);
  StartChip();
  const RunResult r = Recover();
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Transferring firmware block 1 of 2, 10000 bytes")) << r.out;
  EXPECT_TRUE(Has(r.out, "Transferring firmware block 2 of 2, 5001 bytes")) << r.out;
  EXPECT_TRUE(Has(r.out, "Transferred 2 blocks, 15001 total bytes\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Rebooting Device\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "Update time: ")) << r.out;
  for (const char* line : {"Transferring firmware 4096 bytes to address 0x00008000\n",
                           "Transferring firmware 4096 bytes to address 0x00009000\n",
                           "Transferring firmware 1808 bytes to address 0x0000A000\n"})
    EXPECT_TRUE(Has(r.err, line)) << line << r.err;

  const std::string log = ChipLog();
  const size_t erase = log.find("E 0 29");
  EXPECT_NE(erase, std::string::npos) << log;
  EXPECT_LT(erase, log.find("C 32768 268439552 4096")) << log;
  EXPECT_TRUE(Has(log, "G 0 T")) << log;
  const Bytes flash = Flash();
  EXPECT_TRUE(flash == ExpectedFlash(images)) << FirstDifference(flash, ExpectedFlash(images));
  // The recovery image is kept in the store for the serial number the server named.
  EXPECT_FALSE(ReadWholeFile(home_.file(std::string("updater/") + kSerial + "/" + kBuild + ".bird")).empty());
}

// A checksum refused once is sent again and the write goes through; refused
// three times, the write gives up and the user learns the chip is erased.
TEST_F(Recovery, ResentChecksums) {
  const std::vector<Image> images = {{0x8000, RandomBytes(10000, 3)}};
  ServeImages(images);
  StartChip({"--fault", "resend:1"});
  RunResult r = Recover();
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  Bytes flash = Flash();
  EXPECT_TRUE(flash == ExpectedFlash(images)) << FirstDifference(flash, ExpectedFlash(images));

  StartChip({"--fault", "resend:3"});
  r = Recover();
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "Write() exceeded retries\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "Recovery failed writing 4096 bytes to 0x00008000 (write to RAM): [18, ")) << r.err;
  EXPECT_TRUE(Has(r.err, "The chip's flash is erased: run the recovery again to program it\n")) << r.err;
  EXPECT_FALSE(Has(ChipLog(), "G 0 T"));
  flash = Flash();
  EXPECT_TRUE(flash == Bytes(kFlashSize, 0xFF)) << FirstDifference(flash, Bytes(kFlashSize, 0xFF));
}

TEST_F(Recovery, ACopyFailingMidImageStopsTheRecovery) {
  ServeImages({{0x8000, RandomBytes(10000, 4)}});
  StartChip({"--fault", "copy-fail:10:2"});
  const RunResult r = Recover();
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "Recovery failed writing 4096 bytes to 0x00009000 (copy to flash)")) << r.err;
  EXPECT_TRUE(Has(r.err, "The chip's flash is erased: run the recovery again to program it\n")) << r.err;
  const std::string log = ChipLog();
  EXPECT_FALSE(Has(log, "C 40960 ")) << log;  // nothing after the failed copy
  EXPECT_FALSE(Has(log, "G 0 T")) << log;
}

TEST_F(Recovery, AnOfflineRecoveryFileIsRefused) {
  ServeImages({{0x8000, RandomBytes(4096, 5)}}, /*serialOffsets=*/true);
  StartChip();
  const RunResult r = Recover();
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "Updater does not support offline recovery\n")) << r.err;
  EXPECT_FALSE(Has(r.out, "Update time")) << r.out;
  EXPECT_FALSE(Has(ChipLog(), "E 0 29")) << ChipLog();
  const Bytes flash = Flash();
  EXPECT_TRUE(flash == Bytes(kFlashSize, 0x5A)) << "the chip was touched";
}

TEST_F(Recovery, AChipTheServerDoesNotKnowIsNotTouched) {
  server_->WriteFile("recovery", "00000000 00000000 00000000 00000000 0000ABCD 102\n");
  ServeImages({{0x8000, RandomBytes(4096, 6)}});
  StartChip();
  const RunResult r = Recover();
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "Failed to retrieve recovery information from Vorantix server\n")) << r.err;
  EXPECT_FALSE(Has(ChipLog(), "E 0 29")) << ChipLog();
}

// With -f the file is used as it stands and the server is not asked.
TEST_F(Recovery, FromAGivenFile) {
  const std::vector<Image> images = {{0x8000, RandomBytes(4096, 7)}};
  WriteWholeFile(dir_.file("recovery.bird"), RecoveryBird(images));
  server_->Stop();
  StartChip();
  const RunResult r = Recover({"-d", kSerial, "-f", dir_.file("recovery.bird")});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  const Bytes flash = Flash();
  EXPECT_TRUE(flash == ExpectedFlash(images)) << FirstDifference(flash, ExpectedFlash(images));
}
