// -N and -U -t RECOVER through the updater binary against the virtual LPC
// boot loader (vlpc, on a pseudo-terminal) and the virtual update server:
// the identifier the chip reports, the recovery image the server names for
// it, and the chip's flash afterwards, byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ServerTestSupport.h"
#include "sim/birdwriter/BirdWriter.h"
#include "sim/birdwriter/LpcImage.h"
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

// What the chip starts from: a vector table, then code.
Image StartImage(size_t size, uint32_t seed, bool withChecksum = false) {
  return {0, birdwriter::LpcFirmwareImage(0, size, seed, withChecksum)};
}

// A recovery file for a chip: the images scrambled for it, then the 4-byte
// end marker, then an image that must never be written.
std::string RecoveryBird(const std::vector<Image>& images, bool serialOffsets = false,
                         const birdwriter::ChipId& chip = kChip) {
  birdwriter::Writer writer;
  for (const Image& image : images) writer.AddFirmware(image.address, image.bytes);
  writer.AddFirmware(0, Bytes(4, 0));
  writer.AddFirmware(0x40000, RandomBytes(512, 99));
  writer.ScrambleFirmware(chip);
  if (serialOffsets) writer.AddSerialOffsets(0x8100, 0x8200);
  writer.AddDescriptor({102, "3.1.0", 0x0000ABCD, "Osprey"});
  const Bytes file = writer.File();
  return std::string(file.begin(), file.end());
}

// The flash a programmed chip must hold: the images, erased everywhere else,
// and the vector checksum the boot ROM needs to start the image at 0.
Bytes ExpectedFlash(const std::vector<Image>& images) {
  Bytes flash(kFlashSize, 0xFF);
  for (const Image& image : images) std::copy(image.bytes.begin(), image.bytes.end(), flash.begin() + image.address);
  if (std::any_of(images.begin(), images.end(), [](const Image& image) { return image.address == 0; })) {
    const uint32_t checksum = birdwriter::LpcVectorChecksum(flash.data());
    for (int i = 0; i < 4; ++i) flash[0x1C + i] = static_cast<uint8_t>(checksum >> (8 * i));
  }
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
  const std::vector<Image> images = {
      {0x8000, RandomBytes(10000, 1)}, {0x10000, RandomBytes(5001, 2)}, StartImage(2048, 11)};
  ServeImages(images);
  StartChip();
  const RunResult r = Recover();
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "Transferring firmware block 1 of 3, 10000 bytes")) << r.out;
  EXPECT_TRUE(Has(r.out, "Transferring firmware block 2 of 3, 5001 bytes")) << r.out;
  EXPECT_TRUE(Has(r.out, "Transferring firmware block 3 of 3, 2048 bytes")) << r.out;
  EXPECT_TRUE(Has(r.out, "Transferred 3 blocks, 17049 total bytes\n")) << r.out;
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
  const std::vector<Image> images = {{0x8000, RandomBytes(10000, 3)}, StartImage(1024, 12)};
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
  ServeImages({{0x8000, RandomBytes(10000, 4)}, StartImage(1024, 13)});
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
  ServeImages({{0x8000, RandomBytes(4096, 5)}, StartImage(1024, 14)}, /*serialOffsets=*/true);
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
  ServeImages({{0x8000, RandomBytes(4096, 6)}, StartImage(1024, 15)});
  StartChip();
  const RunResult r = Recover();
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "Failed to retrieve recovery information from Vorantix server\n")) << r.err;
  EXPECT_FALSE(Has(ChipLog(), "E 0 29")) << ChipLog();
}

// With -f the file is used as it stands and the server is not asked.
TEST_F(Recovery, FromAGivenFile) {
  const std::vector<Image> images = {{0x8000, RandomBytes(4096, 7)}, StartImage(1024, 16)};
  WriteWholeFile(dir_.file("recovery.bird"), RecoveryBird(images));
  server_->Stop();
  StartChip();
  const RunResult r = Recover({"-d", kSerial, "-f", dir_.file("recovery.bird")});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  const Bytes flash = Flash();
  EXPECT_TRUE(flash == ExpectedFlash(images)) << FirstDifference(flash, ExpectedFlash(images));
}

// Scrambled for another chip, the images unscramble to noise: the recovery
// refuses them before it erases anything, and -C says so too, having read
// the chip's identifier through the same port. The right chip's file goes
// in, with the vector checksum the boot ROM needs whether the file carried
// it or not.
TEST_F(Recovery, ProgramsOnlyImagesThatAreCodeForThisChip) {
  const birdwriter::ChipId otherChip = {0x11111111, 2, 3, 4};
  const std::string refusedFor =
      " does not unscramble to a valid image for chip "
      "[ 1A2B3C4D 00000001 CAFEF00D 76543210 ]: it was made for another chip\n";
  struct Case {
    const char* name;
    std::vector<Image> images;
    birdwriter::ChipId scrambledFor;
    std::string refusal;    // after "BIRD file PATH"; "" when the file is programmed
    std::string checkLine;  // a line -C prints
  };
  const Image code = {0x8000, RandomBytes(4096, 21)};
  const Case cases[] = {
      {"made for another chip",
       {code, StartImage(4096, 22)},
       otherChip,
       refusedFor,
       "Unscrambled: no valid image"},
      {"nothing at address 0",
       {code},
       kChip,
       " cannot be used for recovery: it has no firmware image at address 0, where the chip starts\n",
       "Unscrambled: no valid image (it has no firmware image at address 0"},
      {"no vector checksum", {StartImage(4096, 23), code}, kChip, "", " due (the recovery writes it)\n"},
      {"its vector checksum", {StartImage(4096, 24, true), code}, kChip, "", ", valid\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bird = dir_.file("recovery.bird");
    WriteWholeFile(bird, RecoveryBird(c.images, false, c.scrambledFor));
    StartChip();
    const RunResult check = Run({"-C", "-t", "RECOVER", "-f", bird});
    EXPECT_EQ(check.exitStatus, c.refusal.empty() ? 0 : 1) << check.out << check.err;
    EXPECT_TRUE(
        Has(check.out, "Chip: [ 1A2B3C4D 00000001 CAFEF00D 76543210 ] (read through " + Port() + ")\n"))
        << check.out;
    EXPECT_TRUE(Has(check.out, c.checkLine)) << check.out;
    // A chip reset into its boot loader again, as after reading it.
    chip_->Stop();
    StartChip();
    const RunResult r = Recover({"-d", kSerial, "-f", bird});
    const std::string log = ChipLog();
    const Bytes flash = Flash();
    if (!c.refusal.empty()) {
      EXPECT_TRUE(Has(check.err, "\nBIRD file " + bird + c.refusal)) << check.err;
      EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
      EXPECT_TRUE(Has(r.err, "BIRD file " + bird + c.refusal)) << r.err;
      EXPECT_FALSE(Has(log, "E 0 29")) << log;
      EXPECT_TRUE(flash == Bytes(kFlashSize, 0x5A)) << "the chip was touched";
      continue;
    }
    EXPECT_FALSE(Has(check.err, "BIRD file ")) << check.err;
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_TRUE(flash == ExpectedFlash(c.images)) << FirstDifference(flash, ExpectedFlash(c.images));
    uint32_t sum = 0;
    for (size_t at = 0; at < 32; at += 4)
      sum += uint32_t{flash[at]} | uint32_t{flash[at + 1]} << 8 | uint32_t{flash[at + 2]} << 16 |
             uint32_t{flash[at + 3]} << 24;
    EXPECT_EQ(sum, 0u) << "the boot ROM would not start this flash";
  }
}
