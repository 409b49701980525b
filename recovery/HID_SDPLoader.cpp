// SDP over USB HID (hidapi, hidraw backend). Commands go out as report 1 and
// data as report 2, the report number first. The ROM answers with report 3
// (4-byte security status) and report 4 (64 bytes); a reply is kept as 5
// bytes of report 3 followed by the whole 65-byte report 4, so a complete
// reply is exactly 70 bytes with its response word at bytes 6-9.
#include <hidapi.h>

#include <cstring>

#include "app/Log.h"
#include "recovery/SDPLoader.h"
#include "recovery/SDPReplyWord.h"

namespace {

constexpr size_t kReportSize = 65;  // report number and 64 bytes
constexpr uint8_t kSecurityReport = 3;
constexpr size_t kSecurityReportSize = 5;  // report number and the 4-byte status
constexpr size_t kReplySize = kSecurityReportSize + kReportSize;
constexpr size_t kWordOffset = kSecurityReportSize + 1;  // after report 4's number
constexpr size_t kMaxOffset = 15;
// A reply is two reports; a device that keeps sending must not hold the
// client, so one read collects at most this many.
constexpr int kMaxReportsPerRead = 64;

}  // namespace

HID_SDPLoader::HID_SDPLoader(uint16_t vendorId, uint16_t productId) : vendor(vendorId), product(productId) {}

HID_SDPLoader::~HID_SDPLoader() {
  if (handle) hid_close(handle);
  hid_exit();
}

bool HID_SDPLoader::init() {
  if (handle) {
    hid_close(handle);
    handle = nullptr;
  }
  if (hid_init() != 0) {
    Log::log(DEBUG_iMXSerial, "Error: hid_init failed\n");
    return false;
  }
  handle = hid_open(vendor, product, nullptr);
  Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle));
  return handle != nullptr;
}

long HID_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
  if (!handle || packet.empty()) return -1;
  return hid_write(handle, packet.data(), packet.size());
}

long HID_SDPLoader::readData(std::vector<uint8_t>& reply, int timeoutMs) {
  if (!handle) return -1;
  long appended = 0;
  for (int reports = 0; reports < kMaxReportsPerRead; ++reports) {
    uint8_t report[kReportSize];
    std::memset(report, 0, sizeof report);
    if (hid_read_timeout(handle, report, sizeof report, timeoutMs) <= 0) break;
    const size_t keep = report[0] == kSecurityReport ? kSecurityReportSize : kReportSize;
    reply.insert(reply.end(), report, report + keep);
    appended += static_cast<long>(keep);
    // The response report closes a reply: waiting on for more would cost the
    // whole timeout on every exchange. What comes after it is the next
    // read's.
    if (report[0] != kSecurityReport) break;
  }
  return appended;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, size_t offset,
                                      uint32_t& word) const {
  if (reply.size() != kReplySize || offset > kMaxOffset) return false;
  word |= SDPReplyWord(reply.data() + offset + kWordOffset);
  return true;
}
