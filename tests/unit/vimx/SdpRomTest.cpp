// The ROM's protocol engine, driven command by command.
#include <gtest/gtest.h>

#include "sim/vimx/SdpRom.h"
#include "unit/vimx/SdpWire.h"

namespace {

using namespace sdpwire;

// kOpen is the security word a ROM not built closed reports. kComplete ends a finished file.
// kFailed answers a refused request and stays as the error status afterwards.
constexpr uint32_t kOpen = 0x56787856;
constexpr uint32_t kComplete = 0x88888888;
constexpr uint32_t kFailed = 0x89232389;
constexpr uint32_t kRam = 0x20000000;

// Replies in order: a status part is recorded as its word, a response as its bytes.
struct Recorder : vimx::ReplySink {
  // When status is true, word holds the security status and bytes is empty. When it is false,
  // bytes holds a response and word is 0.
  struct Part {
    bool status;
    uint32_t word;
    std::vector<uint8_t> bytes;
  };
  void SecurityStatus(uint32_t word) override { parts.push_back({true, word, {}}); }
  void Response(const std::vector<uint8_t>& bytes) override { parts.push_back({false, 0, bytes}); }
  // The response word of a reply of two parts, or a value no reply has.
  uint32_t ResponseWord() const {
    // Only the exact shape of a status part followed by a response of at least four bytes gives a
    // real word, read little-endian. A missing, extra or reordered part gives the sentinel, so
    // comparisons against real words fail.
    if (parts.size() != 2 || !parts[0].status || parts[1].status || parts[1].bytes.size() < 4)
      return 0xDEADBEEF;
    return LittleWord(parts[1].bytes, 0);
  }
  std::vector<Part> parts;
};

class SdpRomTest : public ::testing::Test {
 protected:
  // Replaces any earlier ROM, so a test that needs faults or a fresh status calls it again. The
  // four distinct UID words let each register read be told apart.
  void Make(vimx::Faults faults = {}) {
    vimx::RomConfig config;
    config.uid = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
    config.faults = faults;
    rom_ = std::make_unique<vimx::SdpRom>(config);
  }
  void SetUp() override { Make(); }

  // A new Recorder per call keeps each command's parts separate. The bytes must form a whole
  // 16-byte command, as Command always does, because the decode result is dereferenced directly.
  Recorder Send(const std::vector<uint8_t>& bytes) {
    Recorder r;
    rom_->OnCommand(*vimx::DecodeCommand(bytes.data(), bytes.size()), r);
    return r;
  }
  // Sends the file in packets of 1024; the replies after each packet.
  std::vector<Recorder> Data(const std::vector<uint8_t>& file) {
    std::vector<Recorder> replies;
    for (size_t at = 0; at < file.size(); at += 1024) {
      Recorder r;
      // Each OnData call must consume its whole packet. For example, 2500 bytes go as 1024, 1024
      // and 452, giving three Recorders.
      const size_t n = std::min<size_t>(1024, file.size() - at);
      EXPECT_EQ(rom_->OnData(file.data() + at, n, r), n);
      replies.push_back(r);
    }
    return replies;
  }
  std::vector<Recorder> WriteFile(uint32_t address, const std::vector<uint8_t>& file) {
    // The WriteFile command itself draws no reply. Its answer arrives only with the last data
    // packet.
    EXPECT_TRUE(Send(Command(kWriteFile, address, 0x20, static_cast<uint32_t>(file.size()))).parts.empty());
    return Data(file);
  }

  std::unique_ptr<vimx::SdpRom> rom_;
};

TEST_F(SdpRomTest, StatusAnswersSecurityThenTheLastStatus) {
  const Recorder r = Send(Command(kErrorStatus));
  ASSERT_EQ(r.parts.size(), 2u);
  EXPECT_TRUE(r.parts[0].status);
  EXPECT_EQ(r.parts[0].word, kOpen);
  EXPECT_EQ(r.ResponseWord(), 0xF0F0F0F0u);

  // A closed ROM reports a different security word. It is built by hand because Make sets only the
  // UID and faults.
  vimx::RomConfig closed;
  closed.closed = true;
  vimx::SdpRom secured(closed);
  Recorder s;
  secured.OnCommand(*vimx::DecodeCommand(Command(kErrorStatus).data(), 16), s);
  EXPECT_EQ(s.parts.at(0).word, 0x12343412u);
}

TEST_F(SdpRomTest, WriteFileKeepsTheBytesAndEndsWithComplete) {
  const auto file = Pattern(2500, 7);
  const auto replies = WriteFile(kRam, file);
  // 2500 bytes make three packets. Only the third is answered, with the security word and
  // kComplete, and the data phase then ends.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_TRUE(replies[0].parts.empty());
  EXPECT_TRUE(replies[1].parts.empty());
  EXPECT_EQ(replies[2].parts.at(0).word, kOpen);
  EXPECT_EQ(replies[2].ResponseWord(), kComplete);
  EXPECT_EQ(rom_->ram().Read(kRam, file.size()), file);
  EXPECT_FALSE(rom_->InDataPhase());
  // A second file beside the first, and one over part of it.
  const auto next = Pattern(100, 9);
  EXPECT_EQ(WriteFile(kRam + 2500, next).back().ResponseWord(), kComplete);
  EXPECT_EQ(WriteFile(kRam + 10, next).back().ResponseWord(), kComplete);
  // The file at kRam + 2500 starts where the first ends, and the one at kRam + 10 lies inside it.
  // So all three join one region, and overlapping bytes count once: Held is 2600, not 2800.
  EXPECT_EQ(rom_->ram().Regions().size(), 1u);
  auto expected = file;
  expected.insert(expected.end(), next.begin(), next.end());
  std::copy(next.begin(), next.end(), expected.begin() + 10);
  EXPECT_EQ(rom_->ram().Read(kRam, expected.size()), expected);
  EXPECT_EQ(rom_->ram().Held(), expected.size());
}

TEST_F(SdpRomTest, BytesPastTheCountAreNotData) {
  EXPECT_TRUE(Send(Command(kWriteFile, kRam, 0x20, 3)).parts.empty());
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  Recorder r;
  // The count bounds the data phase. Only 3 of the 5 bytes are taken, the file completes, and a
  // later call takes none because commands are expected again.
  EXPECT_EQ(rom_->OnData(bytes, sizeof bytes, r), 3u);
  EXPECT_EQ(r.ResponseWord(), kComplete);
  EXPECT_EQ(rom_->OnData(bytes, sizeof bytes, r), 0u);
  EXPECT_EQ(rom_->ram().Held(), 3u);
}

TEST_F(SdpRomTest, ReadRegisterGivesTheUidAndTheRam) {
  struct Case {
    uint32_t address;
    uint32_t word;
  };
  // The UID words come back in reverse order at steps of 0x10 from 0x401F4410. An address between
  // them reads as 0.
  for (const Case& c : {Case{0x401F4410, 0x44444444}, Case{0x401F4420, 0x33333333},
                        Case{0x401F4430, 0x22222222}, Case{0x401F4440, 0x11111111}, Case{0x401F4414, 0}}) {
    const Recorder r = Send(Command(kReadRegister, c.address, 0x20, 4));
    EXPECT_EQ(r.parts.at(0).word, kOpen) << std::hex << c.address;
    EXPECT_EQ(r.ResponseWord(), c.word) << std::hex << c.address;
  }
  WriteFile(kRam, {0x10, 0x20, 0x30, 0x40, 0x50, 0x60});
  // Six bytes start one past kRam. The sixth lies beyond the 6-byte file and reads as 0.
  const Recorder r = Send(Command(kReadRegister, kRam + 1, 0x08, 6));
  EXPECT_EQ(r.parts.at(1).bytes, (std::vector<uint8_t>{0x20, 0x30, 0x40, 0x50, 0x60, 0}));
}

TEST_F(SdpRomTest, RefusedRequestsAnswerTheFailureAndTheStatusKeepsIt) {
  const std::vector<uint8_t> refused[] = {
      Command(kWriteFile, 0xFFFFFF00, 0x20, 0x200),        // past the end of the address space
      Command(kWriteFile, kRam, 0x20, 0x7FFFFFFF),         // more than any file
      Command(kReadRegister, 0x401F4410, 0x20, 0),         // nothing to read
      Command(kReadRegister, 0x401F4410, 0x20, 1u << 20),  // too much
      Command(kReadRegister, 0x401F4410, 0x07, 4),         // no such format
  };
  for (const auto& command : refused) {
    // A fresh ROM per case, so one case's failure status cannot satisfy the next.
    Make();
    const Recorder r = Send(command);
    EXPECT_EQ(r.ResponseWord(), kFailed);
    EXPECT_EQ(Send(Command(kErrorStatus)).ResponseWord(), kFailed);
    EXPECT_EQ(rom_->ram().Held(), 0u);
  }
}

TEST_F(SdpRomTest, RefusedFileDataIsDropped) {
  // The refused WriteFile still opens a data phase of its count. OnData swallows all 0x20 bytes
  // with no reply and no write, and the following command is then parsed as a command.
  Send(Command(kWriteFile, 0xFFFFFFF0, 0x20, 0x20));
  const auto bytes = Pattern(0x20, 1);
  Recorder r;
  EXPECT_EQ(rom_->OnData(bytes.data(), bytes.size(), r), bytes.size());
  EXPECT_TRUE(r.parts.empty());
  EXPECT_EQ(rom_->ram().Held(), 0u);
  EXPECT_EQ(Send(Command(kReadRegister, 0x401F4410, 0x20, 4)).ResponseWord(), 0x44444444u);
}

TEST_F(SdpRomTest, UnknownCommandsAreRecordedAndLeftUnanswered) {
  // Unknown types get no reply but are logged, with their decoded fields, in arrival order.
  EXPECT_TRUE(Send(Command(0x0A0A, kRam)).parts.empty());
  EXPECT_TRUE(Send(Command(0x0504)).parts.empty());
  ASSERT_EQ(rom_->Commands().size(), 2u);
  EXPECT_EQ(rom_->Commands()[0].type, 0x0A0A);
  EXPECT_EQ(rom_->Commands()[0].address, kRam);
}

TEST_F(SdpRomTest, JumpIntoTheLoadedImageStartsItAndTheRomIsGone) {
  WriteFile(kRam, Pattern(0x800, 3));
  // A jump into loaded bytes is answered with the security word alone. It ends the ROM and offers
  // the start address exactly once. Afterwards commands get no answer and WriteFile opens no data
  // phase.
  const Recorder r = Send(Command(kJump, kRam + 0x400));
  ASSERT_EQ(r.parts.size(), 1u);
  EXPECT_EQ(r.parts[0].word, kOpen);
  EXPECT_TRUE(rom_->Gone());
  EXPECT_EQ(rom_->TakeStart(), kRam + 0x400);
  EXPECT_EQ(rom_->TakeStart(), std::nullopt);
  EXPECT_TRUE(Send(Command(kErrorStatus)).parts.empty());
  EXPECT_TRUE(Send(Command(kWriteFile, kRam, 0x20, 4)).parts.empty());
  EXPECT_FALSE(rom_->InDataPhase());
}

TEST_F(SdpRomTest, JumpOutsideWhatWasLoadedStartsNothing) {
  WriteFile(kRam, Pattern(0x100, 3));
  // Only 0x100 bytes were loaded, so kRam + 0x400 is outside them. The ROM still answers and ends,
  // but offers no start.
  EXPECT_EQ(Send(Command(kJump, kRam + 0x400)).parts.size(), 1u);
  EXPECT_TRUE(rom_->Gone());
  EXPECT_EQ(rom_->TakeStart(), std::nullopt);
}

TEST_F(SdpRomTest, FaultSilentAnswersNothingButStillLoads) {
  Make({.silent = true});
  EXPECT_TRUE(Send(Command(kErrorStatus)).parts.empty());
  const auto file = Pattern(1500, 4);
  for (const auto& r : WriteFile(kRam, file)) EXPECT_TRUE(r.parts.empty());
  EXPECT_EQ(rom_->ram().Read(kRam, file.size()), file);
}

TEST_F(SdpRomTest, FaultErrorMidTransferRepliesRightAfterThePacket) {
  // With the fault set to 2, the failure comes after 2048 bytes. Of 5000 bytes in five packets,
  // the second packet's reply is kFailed, the rest are swallowed silently, and only 2048 bytes
  // stay in RAM.
  Make({.errorMidTransfer = 2});
  const auto file = Pattern(5000, 5);
  const auto replies = WriteFile(kRam, file);
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_TRUE(replies[0].parts.empty());
  EXPECT_EQ(replies[1].parts.at(0).word, kOpen);
  EXPECT_EQ(replies[1].ResponseWord(), kFailed);
  for (size_t i = 2; i < replies.size(); ++i) EXPECT_TRUE(replies[i].parts.empty()) << i;
  EXPECT_FALSE(rom_->InDataPhase());
  EXPECT_EQ(rom_->ram().Held(), 2048u);
  EXPECT_EQ(Send(Command(kErrorStatus)).ResponseWord(), kFailed);
  // Each file fails the same way; a file of at most N packets is not hit.
  EXPECT_EQ(WriteFile(kRam, Pattern(2048, 6)).back().ResponseWord(), kComplete);
  // A successful file replaces the failure with the fresh-ROM status word.
  EXPECT_EQ(Send(Command(kErrorStatus)).ResponseWord(), 0xF0F0F0F0u);
}

TEST_F(SdpRomTest, FaultErrorMidTransferCountsBytesNotCalls) {
  // The limit counts bytes. The first 1000 bytes stay under 1024, and the second call crosses it:
  // it consumes all 2000 bytes but stores only 24 of them.
  Make({.errorMidTransfer = 1});
  Send(Command(kWriteFile, kRam, 0x20, 3000));
  const auto file = Pattern(3000, 5);
  Recorder first;
  Recorder second;
  EXPECT_EQ(rom_->OnData(file.data(), 1000, first), 1000u);
  EXPECT_EQ(rom_->OnData(file.data() + 1000, 2000, second), 2000u);
  EXPECT_TRUE(first.parts.empty());
  EXPECT_EQ(second.ResponseWord(), kFailed);
  EXPECT_EQ(rom_->ram().Held(), 1024u);
}

TEST_F(SdpRomTest, FaultBadCompleteEndsWithAck) {
  Make({.badComplete = true});
  // With badComplete, a file ends with the fresh-status word instead of kComplete.
  EXPECT_EQ(WriteFile(kRam, Pattern(100, 8)).back().ResponseWord(), 0xF0F0F0F0u);
}

TEST_F(SdpRomTest, FaultNoJumpAnswersAndStartsNothing) {
  Make({.noJump = true});
  WriteFile(kRam, Pattern(0x800, 3));
  EXPECT_EQ(Send(Command(kJump, kRam + 0x400)).parts.size(), 1u);
  EXPECT_TRUE(rom_->Gone());
  EXPECT_EQ(rom_->TakeStart(), std::nullopt);
}

TEST(SdpFaults, ParseTakesTheKnownSpecsOnly) {
  vimx::Faults f;
  std::string error;
  // Flags take no argument, and error-mid-transfer needs a positive whole number. Every refusal
  // fills the error text.
  for (const char* spec : {"silent", "error-mid-transfer:3", "bad-complete", "no-jump"})
    EXPECT_TRUE(vimx::ParseFault(spec, &f, &error)) << spec;
  EXPECT_TRUE(f.silent && f.badComplete && f.noJump);
  EXPECT_EQ(f.errorMidTransfer, 3u);
  for (const char* spec : {"", "loud", "silent:1", "error-mid-transfer", "error-mid-transfer:0",
                           "error-mid-transfer:x", "error-mid-transfer:-1", "no-jump:"}) {
    error.clear();
    EXPECT_FALSE(vimx::ParseFault(spec, &f, &error)) << spec;
    EXPECT_FALSE(error.empty());
  }
}

TEST(SdpRam, RegionsMergeWhenTheyTouchOrOverlap) {
  vimx::Ram ram;
  const auto a = Pattern(16, 1);
  ram.Write(0x100, a.data(), 16);
  ram.Write(0x200, a.data(), 16);
  EXPECT_EQ(ram.Regions().size(), 2u);
  // A region ends just before start plus length: the 16 bytes at 0x100 stop at 0x10F.
  EXPECT_FALSE(ram.Written(0x110));
  EXPECT_TRUE(ram.Written(0x10F));
  const auto b = Pattern(0x100, 2);
  ram.Write(0x108, b.data(), b.size());  // bridges both
  // The write spans 0x108 to 0x207 and overlaps both regions. They merge into one region from
  // 0x100 to 0x20F, which is the 0x110 bytes Held reports.
  ASSERT_EQ(ram.Regions().size(), 1u);
  EXPECT_EQ(ram.Regions().begin()->first, 0x100u);
  EXPECT_EQ(ram.Held(), 0x110u);
  auto expected = std::vector<uint8_t>(a.begin(), a.begin() + 8);
  expected.insert(expected.end(), b.begin(), b.begin() + 16);
  EXPECT_EQ(ram.Read(0x100, 24), expected);
  // Unwritten memory reads as zeros. A write ending at the very top of the address space reads
  // back intact.
  EXPECT_EQ(ram.Read(0xFFFFFFFE, 2), (std::vector<uint8_t>{0, 0}));
  ram.Write(0xFFFFFFFC, a.data(), 4);
  EXPECT_EQ(ram.Read(0xFFFFFFFC, 4), std::vector<uint8_t>(a.begin(), a.begin() + 4));
}

TEST(SdpCommand, DecodeNeedsSixteenBytes) {
  const auto bytes = Command(kWriteFile, 0x20000000, 0x20, 0x1234);
  // Fifteen bytes decode to nothing. Sixteen decode to the big-endian fields Command wrote.
  EXPECT_EQ(vimx::DecodeCommand(bytes.data(), 15), std::nullopt);
  const auto c = vimx::DecodeCommand(bytes.data(), 16);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type, 0x0404);
  EXPECT_EQ(c->address, 0x20000000u);
  EXPECT_EQ(c->format, 0x20);
  EXPECT_EQ(c->count, 0x1234u);
}

}  // namespace
