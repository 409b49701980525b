// The ROM's HID device model, fed output reports as the bus delivers them.
#include <gtest/gtest.h>

#include <map>

#include "sim/vimx/HidRom.h"
#include "unit/vimx/SdpWire.h"

namespace {

using namespace sdpwire;

// The base address for the tests' writes and jumps, and where ReadRam reads back from.
constexpr uint32_t kRam = 0x20000000;

// Take returns the collected input reports and empties the list, so each Out sees only the replies
// to its own report.
struct FakeInput : vusb::HidInput {
  void Queue(std::vector<uint8_t> report) override { reports.push_back(std::move(report)); }
  std::vector<std::vector<uint8_t>> Take() { return std::exchange(reports, {}); }
  std::vector<std::vector<uint8_t>> reports;
};

// Prefixes the body with the report id: id 2 and {1, 2, 3} give {2, 1, 2, 3}.
std::vector<uint8_t> Report(uint8_t id, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> r(1 + body.size(), id);
  std::copy(body.begin(), body.end(), r.begin() + 1);
  return r;
}

class HidRomTest : public ::testing::Test {
 protected:
  // Rebuilds the ROM with a fixed uid and the given faults, recording each address it starts in
  // starts_. SetUp builds one without faults, and a test that needs faults calls Make again.
  void Make(vimx::Faults faults = {}) {
    vimx::RomConfig config;
    config.uid = {0xA, 0xB, 0xC, 0xD};
    config.faults = faults;
    rom_ = std::make_unique<vimx::HidRom>(config, [this](uint32_t address) { starts_.push_back(address); });
  }
  void SetUp() override { Make(); }
  std::vector<std::vector<uint8_t>> Out(const std::vector<uint8_t>& report) {
    rom_->OnOutputReport(report.data(), report.size(), input_);
    return input_.Take();
  }
  std::vector<std::vector<uint8_t>> Cmd(uint16_t type, uint32_t address = 0, uint8_t format = 0,
                                        uint32_t count = 0) {
    // Commands go out as report 1.
    return Out(Report(1, Command(type, address, format, count)));
  }

  FakeInput input_;
  std::unique_ptr<vimx::HidRom> rom_;
  std::vector<uint32_t> starts_;
};

// A complete reply: report 3 (5 bytes) then report 4 (65 bytes); its word.
uint32_t ReplyWord(const std::vector<std::vector<uint8_t>>& reports) {
  // Any failing EXPECT marks the test failed; the early return avoids indexing a missing report.
  EXPECT_EQ(reports.size(), 2u);
  if (reports.size() != 2) return 0;
  EXPECT_EQ(reports[0].size(), 5u);
  EXPECT_EQ(reports[0][0], 3);
  EXPECT_EQ(LittleWord(reports[0], 1), 0x56787856u);
  EXPECT_EQ(reports[1].size(), 65u);
  EXPECT_EQ(reports[1][0], 4);
  return LittleWord(reports[1], 1);
}

TEST_F(HidRomTest, StatusAndRegister) {
  EXPECT_EQ(ReplyWord(Cmd(kErrorStatus)), 0xF0F0F0F0u);
  const auto reg = Cmd(kReadRegister, 0x401F4420, 0x20, 4);
  EXPECT_EQ(ReplyWord(reg), 0xCu);
  EXPECT_EQ(std::vector<uint8_t>(reg[1].begin() + 5, reg[1].end()), std::vector<uint8_t>(60, 0));
}

TEST_F(HidRomTest, AFileInDataReportsEndsWithComplete) {
  // 2500 bytes go in 1024-byte data reports: 1024, 1024, then 452 padded to 1024 with 0xEE. Only
  // the last one is answered, and RAM holds the file followed by 0, so the padding is not stored.
  const auto file = Pattern(2500, 21);
  EXPECT_TRUE(Cmd(kWriteFile, kRam, 0x20, 2500).empty());
  for (size_t at = 0; at < file.size(); at += 1024) {
    const size_t n = std::min<size_t>(1024, file.size() - at);
    std::vector<uint8_t> body(file.begin() + at, file.begin() + at + n);
    if (at + n == file.size()) body.resize(1024, 0xEE);  // a padded last report
    const auto replies = Out(Report(2, body));
    if (at + n < file.size())
      EXPECT_TRUE(replies.empty());
    else
      EXPECT_EQ(ReplyWord(replies), 0x88888888u);
  }
  EXPECT_EQ(rom_->ReadRam(kRam, 2501), [&] {
    auto f = file;
    f.push_back(0);
    return f;
  }());
}

TEST_F(HidRomTest, LongRegisterReadsTakeSeveralResponseReports) {
  // A 100-byte read takes three input reports, one more than the two that a one-word reply takes.
  EXPECT_EQ(Cmd(kReadRegister, kRam, 0x08, 100).size(), 3u);
}

TEST_F(HidRomTest, ErrorMidTransferIsQueuedBeforeTheNextPacket) {
  // With errorMidTransfer 1, the first data report is answered with the error word, later data
  // reports get no answer, and the next command's status repeats that word.
  Make({.errorMidTransfer = 1});
  Cmd(kWriteFile, kRam, 0x20, 4096);
  EXPECT_EQ(ReplyWord(Out(Report(2, Pattern(1024, 1)))), 0x89232389u);
  EXPECT_TRUE(Out(Report(2, Pattern(1024, 2))).empty());
  EXPECT_EQ(ReplyWord(Cmd(kErrorStatus)), 0x89232389u);  // a command ends the failed file
}

TEST_F(HidRomTest, JumpAnswersSecurityOnlyThenStartsTheImage) {
  // The 0x800-byte file fills exactly two data reports. The jump to kRam + 0x400 is answered with
  // report 3 alone, starts that address once, and leaves the ROM gone, so later commands get no
  // answer.
  Cmd(kWriteFile, kRam, 0x20, 0x800);
  Out(Report(2, Pattern(1024, 1)));
  Out(Report(2, Pattern(1024, 2)));
  const auto reply = Cmd(kJump, kRam + 0x400);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].size(), 5u);
  EXPECT_EQ(reply[0][0], 3);
  EXPECT_EQ(starts_, std::vector<uint32_t>{kRam + 0x400});
  EXPECT_TRUE(Cmd(kErrorStatus).empty());
  EXPECT_TRUE(rom_->Gone());
}

TEST_F(HidRomTest, ReportsItCannotTakeAreDropped) {
  // Dropped reports record no command and leave the status reply unchanged.
  EXPECT_TRUE(Out({1, 5, 5, 0}).empty());          // a short command
  EXPECT_TRUE(Out(Report(2, {1, 2, 3})).empty());  // data without a file
  EXPECT_TRUE(Out({9, 0, 0}).empty());             // no such report
  EXPECT_TRUE(rom_->Commands().empty());
  EXPECT_EQ(ReplyWord(Cmd(kErrorStatus)), 0xF0F0F0F0u);
}

// Walks the short items of a report descriptor: per report id, its bytes
// and whether it is an output.
struct ReportShape {
  unsigned bytes = 0;
  bool out = false;
};
// Walks short items only. The prefix's low two bits give the data length, with 3 meaning 4 bytes,
// and its upper six bits give the tag: 0x84 Report ID, 0x74 Report Size, 0x94 Report Count, 0x80
// Input, 0x90 Output. Each main item adds size times count over 8 bytes to the current id, so a
// size of 8 and a count of 64 give 64. Items before any Report ID go to id -1.
std::map<int, ReportShape> Reports(const std::vector<uint8_t>& d) {
  std::map<int, ReportShape> reports;
  int id = -1;
  unsigned size = 0;
  unsigned count = 0;
  for (size_t i = 0; i < d.size();) {
    const uint8_t prefix = d[i];
    const size_t n = (prefix & 3) == 3 ? 4 : (prefix & 3);
    EXPECT_LE(i + 1 + n, d.size());
    // A truncated item is flagged by the EXPECT above and ends the walk.
    if (i + 1 + n > d.size()) break;
    unsigned value = 0;
    for (size_t k = 0; k < n; ++k) value |= unsigned{d[i + 1 + k]} << (8 * k);
    switch (prefix & 0xFC) {
      case 0x84: id = static_cast<int>(value); break;
      case 0x74: size = value; break;
      case 0x94: count = value; break;
      case 0x80:
      case 0x90:
        reports[id].bytes += size * count / 8;
        reports[id].out = (prefix & 0xFC) == 0x90;
        break;
      default: break;
    }
    i += 1 + n;
  }
  return reports;
}

TEST(HidRomSpec, IdsStringsAndReports) {
  const vusb::HidSpec spec = vimx::RomHidSpec();
  EXPECT_EQ(spec.vendor, 0x1FC9);
  EXPECT_EQ(spec.product, 0x0130);
  EXPECT_FALSE(spec.manufacturer.empty());
  EXPECT_FALSE(spec.productName.empty());
  const auto reports = Reports(spec.reportDescriptor);
  ASSERT_EQ(reports.size(), 4u);
  const std::map<int, std::pair<unsigned, bool>> expected = {
      {1, {16, true}}, {2, {1024, true}}, {3, {4, false}}, {4, {64, false}}};
  for (const auto& [id, shape] : expected) {
    ASSERT_TRUE(reports.count(id)) << id;
    EXPECT_EQ(reports.at(id).bytes, shape.first) << id;
    EXPECT_EQ(reports.at(id).out, shape.second) << id;
  }
  // The descriptor opens with a two-byte Usage Page item and closes with End Collection.
  EXPECT_EQ(spec.reportDescriptor.front(), 0x06);
  EXPECT_EQ(spec.reportDescriptor.back(), 0xC0);
}

}  // namespace
