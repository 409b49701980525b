// The ROM's UART front, as a host sees it through the terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "sim/vimx/SerialRom.h"
#include "support/Eventually.h"
#include "support/TempDir.h"
#include "unit/vimx/PtyLine.h"
#include "unit/vimx/SdpWire.h"

namespace {

using namespace sdpwire;

constexpr uint32_t kRam = 0x20000000;

class SerialRomTest : public ::testing::Test {
 protected:
  // Each ROM gets a new link in the temp directory. The host side opens that link only after Start
  // succeeds.
  void Start(vimx::RomConfig rom = {}) {
    vimx::SerialOptions options;
    options.link = dir_.file("imx");
    options.rom = rom;
    // Records the address and counts the calls. Atomics are used because tests poll these through
    // Eventually while the ROM may set them.
    options.onStart = [this](uint32_t address) {
      started_ = address;
      ++starts_;
    };
    rom_ = std::make_unique<vimx::SerialRom>(options);
    std::string error;
    ASSERT_TRUE(rom_->Start(&error)) << error;
    line_ = std::make_unique<Line>(options.link);
    ASSERT_TRUE(line_->ok());
  }
  void TearDown() override {
    // The host side is closed before the ROM is stopped.
    line_.reset();
    if (rom_) rom_->Stop();
  }
  // The status word ERROR_STATUS answers; 0 when the reply is not whole.
  uint32_t StatusWord() {
    line_->Send(Command(kErrorStatus));
    const auto reply = line_->Read(8);
    EXPECT_EQ(reply.size(), 8u);
    // An ERROR_STATUS reply is 8 bytes: the security word, then the status word at offset 4.
    return reply.size() == 8 ? LittleWord(reply, 4) : 0;
  }
  std::vector<uint8_t> WriteFile(uint32_t address, const std::vector<uint8_t>& file) {
    // Command and file go as one stream, with no pause between them. The 8-byte reply is the
    // security word plus the file's result.
    line_->Send(Command(kWriteFile, address, 0x20, static_cast<uint32_t>(file.size())));
    line_->Send(file);
    return line_->Read(8);
  }

  TempDir dir_;
  std::unique_ptr<vimx::SerialRom> rom_;
  std::unique_ptr<Line> line_;
  std::atomic<uint32_t> started_{0};
  std::atomic<int> starts_{0};
};

TEST_F(SerialRomTest, StatusIsSecurityThenStatusWord) {
  Start();
  line_->Send(Command(kErrorStatus));
  const auto reply = line_->Read(8);
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_EQ(LittleWord(reply, 0), 0x56787856u);
  EXPECT_EQ(LittleWord(reply, 4), 0xF0F0F0F0u);
}

TEST_F(SerialRomTest, AFileInOneStreamThenAReadAndTheJump) {
  vimx::RomConfig config;
  config.uid = {1, 2, 3, 0xCAFEF00D};
  Start(config);
  // 5000 bytes arrive in a single write, so the ROM itself has to split them off after the 16-byte
  // command.
  const auto file = Pattern(5000, 11);
  const auto reply = WriteFile(kRam, file);
  ASSERT_EQ(reply.size(), 8u);
  EXPECT_EQ(LittleWord(reply, 4), 0x88888888u);
  EXPECT_EQ(rom_->ReadRam(kRam, file.size()), file);

  line_->Send(Command(kReadRegister, 0x401F4410, 0x20, 4));
  const auto uid = line_->Read(8);
  ASSERT_EQ(uid.size(), 8u);
  EXPECT_EQ(LittleWord(uid, 4), 0xCAFEF00Du);

  line_->Send(Command(kJump, kRam + 0x400));
  // The jump's reply is only the 4-byte security word. After it, exactly one start is reported and
  // later commands get silence.
  EXPECT_EQ(LittleWord(line_->Read(4), 0), 0x56787856u);
  EXPECT_TRUE(Eventually([&] { return starts_ == 1; }));
  EXPECT_EQ(started_, kRam + 0x400);
  EXPECT_TRUE(rom_->Gone());
  line_->Send(Command(kErrorStatus));
  EXPECT_TRUE(line_->Quiet());
  EXPECT_EQ(starts_, 1);
}

TEST_F(SerialRomTest, CommandSplitAcrossWritesAndAssociationEchoed) {
  Start();
  // These four bytes are echoed back unchanged. They are not taken as the start of a 16-byte
  // command.
  line_->Send({0x23, 0x45, 0x45, 0x23});
  EXPECT_EQ(line_->Read(4), (std::vector<uint8_t>{0x23, 0x45, 0x45, 0x23}));
  const auto status = Command(kErrorStatus);
  // The command is split 5 and 11 bytes over two writes. It is still assembled and answered.
  line_->Send({status.begin(), status.begin() + 5});
  line_->Send({status.begin() + 5, status.end()});
  EXPECT_EQ(line_->Read(8).size(), 8u);
}

TEST_F(SerialRomTest, AHalfCommandLeftAloneIsForgotten) {
  Start();
  // Without the idle reset, these four bytes would shift every later command by four and garble
  // it.
  line_->Send({0x05, 0x05, 0, 0});
  EXPECT_TRUE(line_->Quiet());  // longer than the ROM's idle limit
  EXPECT_EQ(StatusWord(), 0xF0F0F0F0u);
}

TEST_F(SerialRomTest, ErrorMidTransferArrivesWhileTheHostStillSends) {
  vimx::RomConfig config;
  config.faults.errorMidTransfer = 1;
  Start(config);
  const auto file = Pattern(3 * 1024, 12);
  line_->Send(Command(kWriteFile, kRam, 0x20, static_cast<uint32_t>(file.size())));
  // With the fault set to 1, the failure reply comes after the first 1024 bytes, even though 2048
  // more are still owed.
  line_->Send({file.begin(), file.begin() + 1024});
  const auto error = line_->Read(8);
  ASSERT_EQ(error.size(), 8u);
  EXPECT_EQ(LittleWord(error, 4), 0x89232389u);
  // The host gives up; the rest of the file never comes. After a pause the
  // ROM takes commands again.
  line_->Send({file.begin() + 1024, file.begin() + 1500});
  EXPECT_TRUE(line_->Quiet());
  EXPECT_EQ(StatusWord(), 0x89232389u);
}

TEST_F(SerialRomTest, SilentAnswersNothing) {
  vimx::RomConfig config;
  config.faults.silent = true;
  Start(config);
  line_->Send({0x23, 0x45, 0x45, 0x23});
  line_->Send(Command(kErrorStatus));
  EXPECT_TRUE(line_->Quiet());
}

TEST_F(SerialRomTest, TheLineSurvivesAHostReopeningIt) {
  Start();
  line_.reset();
  // The host closes and reopens the link. The ROM answers on it without being restarted.
  line_ = std::make_unique<Line>(dir_.file("imx"));
  ASSERT_TRUE(line_->ok());
  EXPECT_EQ(StatusWord(), 0xF0F0F0F0u);
}

TEST_F(SerialRomTest, PacedRepliesTakeTheirLineTime) {
  vimx::SerialOptions options;
  options.link = dir_.file("paced");
  options.pace = true;
  options.baud = 9600;  // about 1 ms a byte
  vimx::SerialRom paced(options);
  std::string error;
  ASSERT_TRUE(paced.Start(&error)) << error;
  Line line(options.link);
  const auto begin = std::chrono::steady_clock::now();
  line.Send(Command(kErrorStatus));
  EXPECT_EQ(line.Read(8).size(), 8u);
  // 24 bytes at 10 bits each: at least 25 ms, whatever the load.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(24));
}

TEST_F(SerialRomTest, StartFailsForALinkThatCannotBeMade) {
  vimx::SerialOptions options;
  options.link = dir_.file("no/such/dir/imx");
  vimx::SerialRom rom(options);
  std::string error;
  // The link's directory does not exist, so Start fails and the error text names the path.
  EXPECT_FALSE(rom.Start(&error));
  EXPECT_NE(error.find("no/such/dir"), std::string::npos);
}

}  // namespace
