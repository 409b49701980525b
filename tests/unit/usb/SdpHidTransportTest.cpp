// The SDP client's HID transport over the USB test double: how much of what
// the ROM sends one read takes. A read ends with the reply's response
// report, so an exchange costs the reply's own time rather than a whole
// timeout, and what the ROM sends after it is left for the next read.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "recovery/SDPLoader.h"
#include "sim/vimx/HidRom.h"
#include "sim/vusb/HidModel.h"
#include "sim/vusb/UsbBus.h"

namespace {

using Bytes = std::vector<uint8_t>;

// What the ROM sends: the security status (report 3) and a response
// (report 4), each as the device puts it on the wire.
Bytes Security() { return {vimx::kReportSecurity, 0x12, 0x34, 0x34, 0x12}; }
Bytes Response(uint32_t word) {
  Bytes r(1 + vimx::kResponseReportSize, 0);
  r[0] = vimx::kReportResponse;
  for (int i = 0; i < 4; ++i) r[1 + i] = static_cast<uint8_t>(word >> (8 * i));
  return r;
}

// Answers every output report with the same scripted input reports.
class ScriptedRom : public vusb::HidModel {
 public:
  explicit ScriptedRom(std::vector<Bytes> replies) : replies_(std::move(replies)) {}
  void OnOutputReport(const uint8_t*, size_t, vusb::HidInput& input) override {
    std::lock_guard<std::mutex> guard(lock_);
    for (const Bytes& r : replies_) input.Queue(r);
  }

 private:
  std::mutex lock_;
  const std::vector<Bytes> replies_;
};

struct ReadCase {
  std::string name;
  std::vector<Bytes> sent;  // by the ROM, in order, after the command
  size_t firstRead;         // bytes the first read appends
  bool decodes;             // whether that is a whole reply
  size_t secondRead;        // bytes the next read finds
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class SdpHidRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SdpHidRead, EndsWithTheResponseReport) {
  const ReadCase& c = GetParam();
  vusb::UsbBus bus;
  bus.AddHid(vimx::RomHidSpec(), std::make_shared<ScriptedRom>(c.sent));
  HID_SDPLoader hid(vimx::kRomVendor, vimx::kRomProduct);
  ASSERT_TRUE(hid.init());
  ASSERT_EQ(hid.writeData(SDPLoader::_createStatusPacket()), 17);

  // Generous timeouts: the reports are queued together, and a read that
  // ends early does so because of what it read, not because of the clock.
  Bytes reply;
  EXPECT_EQ(hid.readData(reply, 2000), static_cast<long>(c.firstRead));
  EXPECT_EQ(reply.size(), c.firstRead);
  uint32_t word = 0;
  EXPECT_EQ(hid.getDataFromBuffer(reply, 0, word), c.decodes);
  if (c.decodes) {
    EXPECT_EQ(word, 0xF0F0F0F0u);
  }

  Bytes rest;
  EXPECT_EQ(hid.readData(rest, 200), static_cast<long>(c.secondRead));
}

INSTANTIATE_TEST_SUITE_P(
    Replies, SdpHidRead,
    ::testing::Values(
        ReadCase{"WholeReply", {Security(), Response(0xF0F0F0F0)}, 70, true, 0},
        ReadCase{"ReportAfterTheReplyIsTheNextReads",
                 {Security(), Response(0xF0F0F0F0), Response(0x88888888)}, 70, true, 65},
        ReadCase{"NextReplyIsTheNextReads",
                 {Security(), Response(0xF0F0F0F0), Security(), Response(0x88888888)}, 70, true, 70},
        ReadCase{"ResponseWithoutSecurity", {Response(0xF0F0F0F0)}, 65, false, 0},
        ReadCase{"SecurityAloneWaitsItsTimeout", {Security()}, 5, false, 0},
        ReadCase{"Silence", {}, 0, false, 0}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

}  // namespace

int main(int argc, char** argv) {
  if (!vusb::RunUnderPreload(argv)) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
