// A HID device on the emulated USB bus (a hidraw node, as the kernel's
// usbhid driver gives it): what the host writes arrives as output reports,
// and the model queues input reports for the host's reads.
//
// Threads: OnOutputReport runs on umockdev's worker thread; Queue may be
// called from any thread, also from inside OnOutputReport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vusb {

// Input reports waiting for the host, in order; a read takes one whole.
class HidInput {
 public:
  virtual ~HidInput() = default;
  // report[0] is the report number (as hidraw delivers numbered reports).
  virtual void Queue(std::vector<uint8_t> report) = 0;
};

class HidModel {
 public:
  virtual ~HidModel() = default;
  // One output report as the host wrote it (hid_write: the report number
  // first). Replies go to input.
  virtual void OnOutputReport(const uint8_t* report, size_t length, HidInput& input) = 0;
};

struct HidSpec {
  uint16_t vendor = 0;
  uint16_t product = 0;
  std::string serial;        // empty: none
  std::string manufacturer;  // string descriptors; empty: none
  std::string productName;
  bool highSpeed = true;
  std::vector<uint8_t> reportDescriptor;
};

}  // namespace vusb
