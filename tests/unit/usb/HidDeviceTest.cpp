// HID devices on the USB test double, seen through unmodified hidapi
// (hidraw backend): enumeration, strings, writes, timed and blocking reads,
// unplugging. The test binary re-executes itself under umockdev's preload.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hidapi/hidapi.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sim/vusb/HidModel.h"
#include "sim/vusb/UsbBus.h"
#include "support/Eventually.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kVendor = 0x1FC9;
constexpr uint16_t kProduct = 0x0130;

// Vendor page; report 1 out and report 2 in, 64 bytes each.
const Bytes kDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x15, 0x00,
                           0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01, 0x91, 0x02,
                           0x85, 0x02, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0xC0};

// Answers each output report with input report 2 carrying the same bytes,
// and keeps what it was given.
class EchoModel : public vusb::HidModel {
 public:
  // Copies the report, then records it and the input queue under the lock, because the test thread
  // reads both through written() and input(). Byte 0 is then rewritten to 2 and the rest queued
  // unchanged, so {1, A1, B2, C3} comes back as {2, A1, B2, C3}.
  void OnOutputReport(const uint8_t* report, size_t length, vusb::HidInput& input) override {
    Bytes reply(report, report + length);
    {
      std::lock_guard<std::mutex> guard(lock_);
      written_.push_back(reply);
      input_ = &input;
    }
    reply[0] = 2;
    input.Queue(std::move(reply));
  }
  // Returns a copy taken under the lock, so the caller can index it without holding the lock.
  std::vector<Bytes> written() {
    std::lock_guard<std::mutex> guard(lock_);
    return written_;
  }
  // The input of the stay that last got a report.
  vusb::HidInput* input() {
    std::lock_guard<std::mutex> guard(lock_);
    return input_;
  }

 private:
  std::mutex lock_;
  std::vector<Bytes> written_;
  vusb::HidInput* input_ = nullptr;
};

// Every test uses these strings and kDescriptor; highSpeed false builds the full-speed device of
// the unplug test.
vusb::HidSpec Spec(bool highSpeed = true) {
  vusb::HidSpec spec;
  spec.vendor = kVendor;
  spec.product = kProduct;
  spec.serial = "HID0042";
  spec.manufacturer = "Freescale SemiConductor Inc";
  spec.productName = "SE Blank 6UL";
  spec.highSpeed = highSpeed;
  spec.reportDescriptor = kDescriptor;
  return spec;
}

// Deleter for HidHandle, so a handle is closed even when an ASSERT ends a test early; unique_ptr
// does not call it for a null handle.
struct HidClose {
  void operator()(hid_device* device) const { hid_close(device); }
};
using HidHandle = std::unique_ptr<hid_device, HidClose>;

class HidTest : public ::testing::Test {
 protected:
  // hid_init before each test and hid_exit after, so hidapi use is paired within one test.
  void SetUp() override { ASSERT_EQ(hid_init(), 0); }
  void TearDown() override { hid_exit(); }

  // First device matching kVendor and kProduct; a failed open gives an empty handle, which the
  // tests check with ASSERT_TRUE.
  HidHandle Open() { return HidHandle(hid_open(kVendor, kProduct, nullptr)); }

  // Writes report 1 with `payload`; what hid_write returned.
  static int WriteReport(hid_device* device, const Bytes& payload) {
    // Report id 1 goes first, so hid_write returns one more than the payload length: 3 bytes give
    // 4, and 64 give 65.
    Bytes report{1};
    report.insert(report.end(), payload.begin(), payload.end());
    return hid_write(device, report.data(), report.size());
  }

  vusb::UsbBus bus;
  std::shared_ptr<EchoModel> model = std::make_shared<EchoModel>();
};

TEST_F(HidTest, EnumerationShowsTheDeviceAsUsbhidDoes) {
  // The second device differs only in vendor, so it is absent from the filtered list but counted
  // in the unfiltered one, giving 2.
  const int id = bus.AddHid(Spec(), model);
  vusb::HidSpec other = Spec();
  other.vendor = 0x1234;
  bus.AddHid(other, std::make_shared<EchoModel>());
  hid_device_info* list = hid_enumerate(kVendor, kProduct);
  ASSERT_NE(list, nullptr) << "hid_enumerate found nothing";
  EXPECT_EQ(list->next, nullptr);
  EXPECT_EQ(std::string(list->path), bus.HidrawNode(id));
  EXPECT_EQ(list->vendor_id, kVendor);
  EXPECT_EQ(list->product_id, kProduct);
  EXPECT_EQ(std::wstring(list->serial_number), L"HID0042");
  EXPECT_EQ(std::wstring(list->manufacturer_string), L"Freescale SemiConductor Inc");
  EXPECT_EQ(std::wstring(list->product_string), L"SE Blank 6UL");
  EXPECT_EQ(list->release_number, 0x0100);
  EXPECT_EQ(list->interface_number, 0);
  EXPECT_EQ(list->usage_page, 0xFF00);
  EXPECT_EQ(list->usage, 0x01);
  EXPECT_EQ(list->bus_type, HID_API_BUS_USB);
  hid_free_enumeration(list);

  list = hid_enumerate(0, 0);
  int count = 0;
  for (hid_device_info* at = list; at; at = at->next) ++count;
  EXPECT_EQ(count, 2);
  hid_free_enumeration(list);
}

TEST_F(HidTest, WrittenReportsReachTheModelAndRepliesComeBackOnePerRead) {
  bus.AddHid(Spec(), model);
  HidHandle device = Open();
  ASSERT_TRUE(device) << "hid_open failed";
  wchar_t text[64] = {};
  ASSERT_EQ(hid_get_serial_number_string(device.get(), text, 64), 0);
  EXPECT_EQ(std::wstring(text), L"HID0042");
  ASSERT_EQ(hid_get_manufacturer_string(device.get(), text, 64), 0);
  EXPECT_EQ(std::wstring(text), L"Freescale SemiConductor Inc");
  ASSERT_EQ(hid_get_product_string(device.get(), text, 64), 0);
  EXPECT_EQ(std::wstring(text), L"SE Blank 6UL");

  EXPECT_EQ(WriteReport(device.get(), {0xA1, 0xB2, 0xC3}), 4);
  EXPECT_EQ(WriteReport(device.get(), Bytes(64, 0x5A)), 65);
  // Both writes have reached the model by the time hid_write returns, since the count is checked
  // straight away.
  ASSERT_EQ(model->written().size(), 2u);
  EXPECT_EQ(model->written()[0], (Bytes{1, 0xA1, 0xB2, 0xC3}));

  uint8_t buffer[128] = {};
  // Echoes come back in order, one per read, the 4-byte one first.
  ASSERT_EQ(hid_read_timeout(device.get(), buffer, sizeof buffer, 5000), 4);
  EXPECT_EQ(Bytes(buffer, buffer + 4), (Bytes{2, 0xA1, 0xB2, 0xC3}));
  // A report longer than the buffer is cut to it, as hidraw does.
  ASSERT_EQ(hid_read_timeout(device.get(), buffer, 10, 5000), 10);
  EXPECT_EQ(buffer[0], 2);
  EXPECT_EQ(buffer[9], 0x5A);
  EXPECT_EQ(hid_read_timeout(device.get(), buffer, sizeof buffer, 0), 0);  // nothing more waits
}

TEST_F(HidTest, ReadWithNothingQueuedWaitsForItsTimeout) {
  bus.AddHid(Spec(), model);
  HidHandle device = Open();
  ASSERT_TRUE(device);
  uint8_t buffer[64];
  const auto start = Clock::now();
  // With nothing queued, the read returns 0 only after the full 150 ms.
  EXPECT_EQ(hid_read_timeout(device.get(), buffer, sizeof buffer, 150), 0);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
}

TEST_F(HidTest, BlockingReadWaitsForAReportQueuedLater) {
  bus.AddHid(Spec(), model);
  HidHandle device = Open();
  ASSERT_TRUE(device);
  // The write makes the model record its input queue, which input() then returns; reading the echo
  // empties the queue before the later report.
  ASSERT_EQ(WriteReport(device.get(), {7}), 2);
  uint8_t buffer[64];
  ASSERT_EQ(hid_read(device.get(), buffer, sizeof buffer), 2);  // the echo
  vusb::HidInput* input = model->input();
  ASSERT_NE(input, nullptr);
  // Queues report 3 from another thread 100 ms later, and a timeout of -1 makes the read wait
  // without limit.
  std::thread later([input] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    input->Queue({3, 0x33, 0x44});
  });
  // No poll first: the read itself waits.
  EXPECT_EQ(hid_read_timeout(device.get(), buffer, sizeof buffer, -1), 3);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{3, 0x33, 0x44}));
  later.join();
}

TEST_F(HidTest, ReportsBeyondWhatHidrawHoldsAreDropped) {
  bus.AddHid(Spec(), model);
  HidHandle device = Open();
  ASSERT_TRUE(device);
  // The echo {2, 0} is report 0 and the loop adds 99 more, 100 in all. Only the first 64 are kept,
  // so reads give i = 0 to 63 and then nothing.
  ASSERT_EQ(WriteReport(device.get(), {0}), 2);
  vusb::HidInput* input = model->input();
  for (int i = 1; i < 100; ++i) input->Queue({2, static_cast<uint8_t>(i)});
  input->Queue({});  // an empty report is no report
  uint8_t buffer[64];
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(hid_read_timeout(device.get(), buffer, sizeof buffer, 5000), 2) << i;
    EXPECT_EQ(buffer[1], i);
  }
  EXPECT_EQ(hid_read_timeout(device.get(), buffer, sizeof buffer, 0), 0);
}

TEST_F(HidTest, WritesHidrawRefusesFail) {
  bus.AddHid(Spec(), model);
  HidHandle device = Open();
  ASSERT_TRUE(device);
  const uint8_t one = 1;
  // A one-byte write and one of 16385 bytes both fail with -1, and neither reaches the model.
  EXPECT_EQ(hid_write(device.get(), &one, 1), -1);
  Bytes huge(16385, 1);
  EXPECT_EQ(hid_write(device.get(), huge.data(), huge.size()), -1);
  EXPECT_TRUE(model->written().empty());
}

TEST_F(HidTest, RawIoctlsAnswerAsHidraw) {
  const int id = bus.AddHid(Spec(), model);
  const int fd = open(bus.HidrawNode(id).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  hidraw_devinfo info{};
  ASSERT_EQ(ioctl(fd, HIDIOCGRAWINFO, &info), 0);
  EXPECT_EQ(info.bustype, static_cast<__u32>(BUS_USB));
  EXPECT_EQ(static_cast<uint16_t>(info.vendor), kVendor);
  EXPECT_EQ(static_cast<uint16_t>(info.product), kProduct);
  char text[256] = {};
  // The name is the manufacturer and product strings joined by a space, 27 + 1 + 12 = 40
  // characters. The ioctl also counts the NUL, giving 41.
  EXPECT_EQ(ioctl(fd, HIDIOCGRAWNAME(sizeof text), text), 41);
  EXPECT_STREQ(text, "Freescale SemiConductor Inc SE Blank 6UL");
  EXPECT_EQ(ioctl(fd, HIDIOCGRAWUNIQ(4), text), 4);  // cut to the buffer
  EXPECT_EQ(std::string(text, 4), "HID0");
  ASSERT_GT(ioctl(fd, HIDIOCGRAWPHYS(sizeof text), text), 0);
  // rfind at position 0 checks only that the physical path starts with this prefix.
  EXPECT_EQ(std::string(text).rfind("usb-0000:00:14.0-", 0), 0u) << text;
  int size = 0;
  // The size ioctl reports the descriptor's length. Reading with that exact size returns the same
  // bytes, while the maximum size is refused with EINVAL.
  ASSERT_EQ(ioctl(fd, HIDIOCGRDESCSIZE, &size), 0);
  EXPECT_EQ(size, static_cast<int>(kDescriptor.size()));
  hidraw_report_descriptor descriptor{};
  descriptor.size = HID_MAX_DESCRIPTOR_SIZE;  // hidraw takes at most one less
  EXPECT_EQ(ioctl(fd, HIDIOCGRDESC, &descriptor), -1);
  EXPECT_EQ(errno, EINVAL);
  descriptor.size = static_cast<__u32>(size);
  ASSERT_EQ(ioctl(fd, HIDIOCGRDESC, &descriptor), 0);
  EXPECT_EQ(Bytes(descriptor.value, descriptor.value + size), kDescriptor);
  close(fd);
}

TEST_F(HidTest, UnplugEndsTheHandleAndPlugBringsANewNode) {
  // Built at full speed. After Unplug the node name is empty, the open handle fails reads and
  // writes with -1, and enumeration finds nothing.
  const int id = bus.AddHid(Spec(false), model);
  const std::string first = bus.HidrawNode(id);
  HidHandle device = Open();
  ASSERT_TRUE(device);
  bus.Unplug(id);
  EXPECT_FALSE(bus.Present(id));
  EXPECT_EQ(bus.HidrawNode(id), "");
  uint8_t buffer[64];
  EXPECT_EQ(hid_read_timeout(device.get(), buffer, sizeof buffer, 1000), -1);
  EXPECT_EQ(WriteReport(device.get(), {1, 2}), -1);
  EXPECT_EQ(hid_enumerate(kVendor, kProduct), nullptr);

  // Plugging back in gives a different node; a new handle works while the old one still fails.
  bus.Plug(id);
  EXPECT_NE(bus.HidrawNode(id), first);
  HidHandle again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(WriteReport(again.get(), {9}), 2);
  EXPECT_EQ(hid_read_timeout(again.get(), buffer, sizeof buffer, 5000), 2);
  EXPECT_EQ(WriteReport(device.get(), {1, 2}), -1);  // the old handle stays dead
}

TEST_F(HidTest, RestartTakesTheDeviceAwayAndBack) {
  const int id = bus.AddHid(Spec(), model);
  const uint32_t plugs = bus.counters(id).plugs;
  bus.Restart(id, 50);
  // Waits until the plug counter has grown past its value from before the restart and the device
  // is present again, then opens it.
  EXPECT_TRUE(Eventually([&] { return bus.counters(id).plugs > plugs && bus.Present(id); }));
  HidHandle device = Open();
  ASSERT_TRUE(device);
}

TEST_F(HidTest, BadSpecsAreRefused) {
  // A null model and a 4097-byte report descriptor are both refused with std::invalid_argument.
  EXPECT_THROW(bus.AddHid(Spec(), nullptr), std::invalid_argument);
  vusb::HidSpec huge = Spec();
  huge.reportDescriptor.assign(4097, 0);
  EXPECT_THROW(bus.AddHid(huge, model), std::invalid_argument);
}

}  // namespace

int main(int argc, char** argv) {
  // The tests run only when vusb::RunUnderPreload returns true; otherwise the process exits with
  // status 1 before gtest reads its flags.
  if (!vusb::RunUnderPreload(argv)) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
