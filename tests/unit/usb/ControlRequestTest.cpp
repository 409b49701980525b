// The test double's devices answer control requests as USB 2.0 devices
// must: the standard requests of chapter 9, the HID class descriptors and
// the root hub's requests; anything else stalls. Asked through libusb.
#include <gtest/gtest.h>
#include <libusb.h>

#include <memory>
#include <optional>
#include <vector>

#include "sim/vusb/HidModel.h"
#include "sim/vusb/UsbBus.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kHighSpeed = 0x0013;  // module products
constexpr uint16_t kFullSpeed = 0x0005;
constexpr uint16_t kHidVendor = 0x1FC9;
constexpr uint16_t kHidProduct = 0x0130;
const Bytes kReportDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0xC0};

// HID model that ignores output reports, since these tests send only control requests.
class NoReplies : public vusb::HidModel {
 public:
  void OnOutputReport(const uint8_t*, size_t, vusb::HidInput&) override {}
};

class ControlTest : public ::testing::Test {
 protected:
  // Devices are added before libusb_init so that the context enumerates all three; the full-speed
  // device also gets a serial and a 64-byte maximum packet.
  void SetUp() override {
    vusb::DeviceSpec high;
    high.product = kHighSpeed;
    bus.Add(high, nullptr);
    vusb::DeviceSpec full;
    full.product = kFullSpeed;
    full.serial = "00000064";
    full.maxPacket = 64;
    bus.Add(full, nullptr);
    vusb::HidSpec hid;
    hid.vendor = kHidVendor;
    hid.product = kHidProduct;
    hid.reportDescriptor = kReportDescriptor;
    bus.AddHid(hid, std::make_shared<NoReplies>());
    ASSERT_EQ(libusb_init(&context), 0);
  }
  void TearDown() override {
    // Every handle from Open is closed before the context is exited.
    for (libusb_device_handle* handle : handles) libusb_close(handle);
    libusb_exit(context);
  }

  libusb_device_handle* Open(uint16_t vendor, uint16_t product) {
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, vendor, product);
    if (handle) handles.push_back(handle);
    return handle;
  }

  // The data a device-to-host request returned, or nullopt when it stalled.
  static std::optional<Bytes> In(libusb_device_handle* handle, uint8_t type, uint8_t request, uint16_t value,
                                 uint16_t index, uint16_t length = 255) {
    // The buffer is as long as the request, and the reply is cut to the count libusb returns.
    // LIBUSB_ERROR_PIPE, a stall, becomes nullopt, while any other error fails the expectation and
    // gives an empty reply. Each transfer times out after 2000 ms.
    Bytes data(length);
    const int n = libusb_control_transfer(handle, type, request, value, index, data.data(), length, 2000);
    if (n == LIBUSB_ERROR_PIPE) return std::nullopt;
    EXPECT_GE(n, 0) << libusb_error_name(n);
    data.resize(static_cast<size_t>(std::max(n, 0)));
    return data;
  }
  static int Out(libusb_device_handle* handle, uint8_t type, uint8_t request, uint16_t value,
                 uint16_t index) {
    // Request with no data stage. The libusb result is returned as is: 0 on success, or
    // LIBUSB_ERROR_PIPE on a stall.
    return libusb_control_transfer(handle, type, request, value, index, nullptr, 0, 2000);
  }

  vusb::UsbBus bus;
  libusb_context* context = nullptr;
  std::vector<libusb_device_handle*> handles;
};

struct Case {
  const char* what;
  uint16_t product;  // a module product, or kHidProduct, or 0x0002 the root hub
  uint8_t type, request;
  uint16_t value, index;
  std::optional<Bytes> reply;  // nullopt: stall
  size_t prefix = 0;           // compare only this many bytes (0: all)
};

TEST_F(ControlTest, StandardAndClassRequests) {
  const Case cases[] = {
      {"device status", kHighSpeed, 0x80, 0, 0, 0, Bytes{0, 0}},
      {"interface status", kHighSpeed, 0x81, 0, 0, 0, Bytes{0, 0}},
      {"status of a missing interface", kHighSpeed, 0x81, 0, 0, 1, std::nullopt},
      {"endpoint status", kHighSpeed, 0x82, 0, 0, 0x81, Bytes{0, 0}},
      {"endpoint 0 status", kHighSpeed, 0x82, 0, 0, 0x80, Bytes{0, 0}},
      {"status of a missing endpoint", kHighSpeed, 0x82, 0, 0, 0x83, std::nullopt},
      {"configuration", kHighSpeed, 0x80, 8, 0, 0, Bytes{1}},
      {"alternate setting", kHighSpeed, 0x81, 10, 0, 0, Bytes{0}},
      {"alternate setting of a missing interface", kHighSpeed, 0x81, 10, 0, 1, std::nullopt},
      {"qualifier at high speed", kHighSpeed, 0x80, 6, 0x0600, 0, Bytes{10, 6, 0, 2, 0, 0, 0, 64, 1, 0}},
      {"other-speed configuration", kHighSpeed, 0x80, 6, 0x0700, 0, Bytes{9, 7, 32, 0}, 4},
      {"qualifier at full speed", kFullSpeed, 0x80, 6, 0x0600, 0, std::nullopt},
      {"other speed at full speed", kFullSpeed, 0x80, 6, 0x0700, 0, std::nullopt},
      {"languages", kHighSpeed, 0x80, 6, 0x0300, 0, Bytes{4, 3, 0x09, 0x04}},
      {"maker", kHighSpeed, 0x80, 6, 0x0301, 0x0409, Bytes{18, 3, 'V', 0, 'o', 0}, 6},
      {"missing string", kHighSpeed, 0x80, 6, 0x0304, 0x0409, std::nullopt},
      {"BOS of a USB 2.0 device", kHighSpeed, 0x80, 6, 0x0F00, 0, std::nullopt},
      {"vendor request", kHighSpeed, 0xC0, 1, 0, 0, std::nullopt},
      {"HID descriptor", kHidProduct, 0x81, 6, 0x2100, 0, Bytes{9, 0x21, 0x11, 0x01, 0, 1, 0x22, 8, 0}},
      {"report descriptor", kHidProduct, 0x81, 6, 0x2200, 0, kReportDescriptor},
      {"report descriptor of a module", kHighSpeed, 0x81, 6, 0x2200, 0, std::nullopt},
      {"root hub status", 0x0002, 0x80, 0, 0, 0, Bytes{1, 0}},  // self-powered
      {"hub descriptor", 0x0002, 0xA0, 6, 0x2900, 0, Bytes{11, 0x29, 15}, 3},
      {"port status", 0x0002, 0xA3, 0, 0, 1, Bytes{0x00, 0x01, 0, 0}},
      {"status of a missing port", 0x0002, 0xA3, 0, 0, 16, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each product maps to one vendor id so that libusb_open_device_with_vid_pid finds the
    // intended device. Each case opens a new handle, which TearDown closes.
    const uint16_t vendor = c.product == kHidProduct ? kHidVendor : c.product == 0x0002 ? 0x1D6B : 0x1209;
    libusb_device_handle* handle = Open(vendor, c.product);
    ASSERT_NE(handle, nullptr);
    std::optional<Bytes> reply = In(handle, c.type, c.request, c.value, c.index);
    // With a prefix only the first bytes are compared. For example, the other-speed configuration
    // keeps 4, so only the start of its longer reply is checked.
    if (reply && c.prefix) reply->resize(std::min(reply->size(), c.prefix));
    EXPECT_EQ(reply, c.reply);
  }
}

// Two handles on one device (discovery reading the serial number while a
// link holds the device): each reaps only its own transfers.
TEST_F(ControlTest, TwoHandlesOnOneDeviceEachGetTheirOwnReplies) {
  libusb_device_handle* first = Open(0x1209, kHighSpeed);
  libusb_device_handle* second = Open(0x1209, kHighSpeed);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Fifty rounds interleave the two handles. A reply reaped by the wrong handle would show as a
  // mismatch between the first's string bytes and the second's one-byte configuration.
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(In(first, 0x80, 6, 0x0303, 0x0409, 4), (Bytes{18, 3, '0', 0})) << i;
    ASSERT_EQ(In(second, 0x80, 8, 0, 0, 1), Bytes{1}) << i;
    // A stall on the second handle must leave the first handle's next round unaffected.
    ASSERT_EQ(In(second, 0x81, 0, 0, 1), std::nullopt) << i;
  }
}

TEST_F(ControlTest, UnconfiguredDeviceRefusesInterfaceRequests) {
  libusb_device_handle* handle = Open(0x1209, kHighSpeed);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(Out(handle, 0x00, 9, 0, 0), 0);  // SET_CONFIGURATION 0
  // With configuration 0 the device reports 0 and stalls interface requests and requests for
  // endpoints other than 0.
  EXPECT_EQ(In(handle, 0x80, 8, 0, 0), Bytes{0});
  EXPECT_EQ(In(handle, 0x81, 10, 0, 0), std::nullopt);
  EXPECT_EQ(In(handle, 0x81, 0, 0, 0), std::nullopt);
  EXPECT_EQ(In(handle, 0x82, 0, 0, 0x81), std::nullopt);
  EXPECT_EQ(In(handle, 0x82, 0, 0, 0x00), (Bytes{0, 0}));  // endpoint 0 is always there
  // Value 2 stalls; setting 1 through libusb brings back the configured state.
  EXPECT_EQ(Out(handle, 0x00, 9, 2, 0), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(libusb_set_configuration(handle, 1), 0);
  EXPECT_EQ(In(handle, 0x80, 8, 0, 0), Bytes{1});
}

TEST_F(ControlTest, KernelDriversHoldTheHidAndHubInterfaces) {
  libusb_device_handle* hid = Open(kHidVendor, kHidProduct);
  ASSERT_NE(hid, nullptr);
  // The HID interface shows an active kernel driver, so claiming it is busy. The module's
  // interface has none and can be claimed, and the hub's shows one.
  EXPECT_EQ(libusb_kernel_driver_active(hid, 0), 1);
  EXPECT_EQ(libusb_claim_interface(hid, 0), LIBUSB_ERROR_BUSY);
  libusb_device_handle* module = Open(0x1209, kHighSpeed);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(libusb_kernel_driver_active(module, 0), 0);
  EXPECT_EQ(libusb_claim_interface(module, 0), 0);
  libusb_device_handle* hub = Open(0x1D6B, 0x0002);
  ASSERT_NE(hub, nullptr);
  EXPECT_EQ(libusb_kernel_driver_active(hub, 0), 1);
}

TEST_F(ControlTest, LongStringsAreCutToWhatOneLengthByteHolds) {
  vusb::DeviceSpec spec;
  spec.product = 0x0042;
  // 200 characters in a string descriptor would need 2 + 400 bytes, more than its length byte
  // holds.
  spec.serial = std::string(200, '7');
  bus.Add(spec, nullptr);
  libusb_exit(context);  // enumerate afresh
  ASSERT_EQ(libusb_init(&context), 0);
  libusb_device_handle* handle = Open(0x1209, 0x0042);
  ASSERT_NE(handle, nullptr);
  const std::optional<Bytes> serial = In(handle, 0x80, 6, 0x0303, 0x0409);
  ASSERT_TRUE(serial);
  // 254 bytes is the header plus 126 two-byte characters; 255 would split a character.
  ASSERT_EQ(serial->size(), 254u);
  EXPECT_EQ((*serial)[0], 254);
}

}  // namespace

int main(int argc, char** argv) {
  // The tests run only when vusb::RunUnderPreload returns true; otherwise the process exits with
  // status 1 before gtest reads its flags.
  if (!vusb::RunUnderPreload(argv)) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
