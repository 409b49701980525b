#include "sim/vimx/HidRom.h"

#include <algorithm>
#include <utility>

namespace vimx {

namespace {

// Replies as input reports, collected to be queued once the ROM's lock is
// released.
class ReportReplies : public ReplySink {
 public:
  void SecurityStatus(uint32_t word) override {
    std::vector<uint8_t> report{kReportSecurity};
    const auto bytes = WordBytes(word);
    report.insert(report.end(), bytes.begin(), bytes.end());
    reports.push_back(std::move(report));
  }
  void Response(const std::vector<uint8_t>& bytes) override {
    size_t at = 0;
    do {
      std::vector<uint8_t> report(1 + kResponseReportSize, 0);
      report[0] = kReportResponse;
      const size_t n = std::min(kResponseReportSize, bytes.size() - at);
      std::copy_n(bytes.begin() + at, n, report.begin() + 1);
      reports.push_back(std::move(report));
      at += n;
    } while (at < bytes.size());
  }
  std::vector<std::vector<uint8_t>> reports;
};

// One main item per report: id, then size 8 bits, count, and whether it
// goes out (0x91) or comes in (0x81).
void AppendReport(std::vector<uint8_t>& d, uint8_t id, uint16_t count, bool out) {
  const uint8_t items[] = {0x85, id,                      // report id
                           0x19, 0x01, 0x29, 0x01,        // usage 1
                           0x15, 0x00, 0x26, 0xFF, 0x00,  // logical 0..255
                           0x75, 0x08};                   // 8 bits a field
  d.insert(d.end(), std::begin(items), std::end(items));
  if (count < 0x100) {
    d.insert(d.end(), {0x95, static_cast<uint8_t>(count)});
  } else {
    d.insert(d.end(), {0x96, static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8)});
  }
  d.insert(d.end(), {static_cast<uint8_t>(out ? 0x91 : 0x81), 0x02});  // data, variable, absolute
}

}  // namespace

vusb::HidSpec RomHidSpec() {
  vusb::HidSpec spec;
  spec.vendor = kRomVendor;
  spec.product = kRomProduct;
  spec.manufacturer = "NXP SemiConductors Inc";
  spec.productName = "SE Blank RT Family";
  spec.highSpeed = true;
  std::vector<uint8_t>& d = spec.reportDescriptor;
  d = {0x06, 0x00, 0xFF,  // usage page: vendor defined
       0x09, 0x01,        // usage 1
       0xA1, 0x01};       // collection: application
  AppendReport(d, kReportCommand, kCommandSize, true);
  AppendReport(d, kReportData, kDataPacketSize, true);
  AppendReport(d, kReportSecurity, 4, false);
  AppendReport(d, kReportResponse, kResponseReportSize, false);
  d.push_back(0xC0);  // end collection
  return spec;
}

HidRom::HidRom(RomConfig config, std::function<void(uint32_t)> onStart)
    : LockedRom(config), onStart_(std::move(onStart)) {}

void HidRom::OnOutputReport(const uint8_t* report, size_t length, vusb::HidInput& input) {
  if (length == 0) return;
  ReportReplies replies;
  std::optional<uint32_t> start;
  {
    std::lock_guard lock(mutex_);
    if (report[0] == kReportCommand) {
      // A short command report is one the ROM cannot take: dropped.
      if (const auto command = DecodeCommand(report + 1, length - 1)) rom_.OnCommand(*command, replies);
    } else if (report[0] == kReportData) {
      rom_.OnData(report + 1, std::min(length - 1, kDataPacketSize), replies);
    }
    start = rom_.TakeStart();
  }
  for (auto& r : replies.reports) input.Queue(std::move(r));
  if (start && onStart_) onStart_(*start);
}

}  // namespace vimx
