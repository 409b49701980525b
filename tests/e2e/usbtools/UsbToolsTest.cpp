// Real USB tools (lsusb, usb-devices, pyusb) see the test double's devices
// as real ones: module devices on a bus vusb-run makes, and HID devices on
// a bus this process makes (the test re-executes itself under umockdev's
// preload; the tools it starts run under it too).
#include <gtest/gtest.h>
#include <unistd.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "sim/vusb/HidModel.h"
#include "sim/vusb/UsbBus.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace {

constexpr const char* kLsusb = "/usr/bin/lsusb";
constexpr const char* kUsbDevices = "/usr/bin/usb-devices";
constexpr const char* kPython = "/usr/bin/python3";

constexpr const char* kBusConfig = R"({"devices": [
  {"serial": "0000002A", "product": "0013"},
  {"serial": "00000064", "product": "0005", "max_packet": 64}
]})";

// Finds a device by vendor and product and prints its serial and product
// strings (read from the device with control requests).
constexpr const char* kPyusbScript = R"(
import sys, usb.core, usb.util
dev = usb.core.find(idVendor=int(sys.argv[1], 16), idProduct=int(sys.argv[2], 16))
if dev is None:
    sys.exit("not found")
print("serial=" + dev.serial_number)
print("product=" + usb.util.get_string(dev, dev.iProduct))
print("configuration=%d" % dev.get_active_configuration().bConfigurationValue)
)";

class UsbToolsTest : public ::testing::Test {
 protected:
  // Runs `program` on the bus described by kBusConfig, through vusb-run.
  RunResult UnderVusbRun(const std::string& program, const std::vector<std::string>& args) {
    const std::string config = dir.file("bus.json");
    WriteWholeFile(config, kBusConfig);
    std::vector<std::string> all = {"--config", config, "--", program};
    all.insert(all.end(), args.begin(), args.end());
    // vusb-run makes its own bus; nothing of this process's may leak into it.
    RunOptions options;
    options.env["LD_PRELOAD"] = std::nullopt;
    options.env["UMOCKDEV_DIR"] = std::nullopt;
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";  // the tools are not ours to check
    return RunProgram(VUSB_RUN_BIN, all, options);
  }

  // Runs `program` on this process's bus.
  static RunResult OnOwnBus(const std::string& program, const std::vector<std::string>& args) {
    RunOptions options;
    options.env["LD_PRELOAD"] = "libumockdev-preload.so.0";
    return RunProgram(program, args, options);
  }

  TempDir dir;
};

// Every line appears in the tool's output.
void ExpectShows(const RunResult& run, std::initializer_list<const char*> lines) {
  for (const char* line : lines) EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
}

// lsusb -v ran and could ask every device for its status.
void ExpectStatusRead(const RunResult& run) {
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  const std::string all = run.out + run.err;
  EXPECT_EQ(all.find("cannot read device status"), std::string::npos) << all;
}

#define SKIP_WITHOUT(path) \
  if (access(path, X_OK) != 0) GTEST_SKIP() << path << " is not installed (scripts/bootstrap)"

bool HavePyusb() {
  if (access(kPython, X_OK) != 0) return false;
  // Asked outside the bus and without this process's preloads (a sanitizer
  // runtime in python would fail the question, not the import).
  RunOptions plain;
  plain.env["LD_PRELOAD"] = std::nullopt;
  plain.env["UMOCKDEV_DIR"] = std::nullopt;
  return RunProgram(kPython, {"-c", "import usb.core"}, plain).exitStatus == 0;
}

#define SKIP_WITHOUT_PYUSB() \
  if (!HavePyusb())          \
  GTEST_SKIP() << kPython << " with pyusb (python3-usb) is not installed (scripts/bootstrap)"

TEST_F(UsbToolsTest, LsusbVerboseReadsStatusStringsAndEndpoints) {
  SKIP_WITHOUT(kLsusb);
  const RunResult run = UnderVusbRun(kLsusb, {"-v", "-d", "1209:0013"});
  ExpectStatusRead(run);
  ExpectShows(run, {"ID 1209:0013 Vorantix Corvantis module", "iSerial                 3 0000002A",
                    "iProduct                2 Corvantis module", "bInterfaceClass       255",
                    "bEndpointAddress     0x81  EP 1 IN", "bEndpointAddress     0x02  EP 2 OUT",
                    "wMaxPacketSize     0x0200  1x 512 bytes", "Device Qualifier (for other device speed)",
                    "Device Status:     0x0000"});

  // A full-speed device has no other speed: no qualifier.
  const RunResult full = UnderVusbRun(kLsusb, {"-v", "-d", "1209:0005"});
  ASSERT_EQ(full.exitStatus, 0) << full.err;
  EXPECT_NE(full.out.find("wMaxPacketSize     0x0040  1x 64 bytes"), std::string::npos) << full.out;
  EXPECT_EQ(full.out.find("Device Qualifier"), std::string::npos) << full.out;
  EXPECT_NE(full.out.find("Device Status:     0x0000"), std::string::npos) << full.out;
}

TEST_F(UsbToolsTest, LsusbListsTheRootHubAndTheDevices) {
  SKIP_WITHOUT(kLsusb);
  const RunResult run = UnderVusbRun(kLsusb, {});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  ExpectShows(run, {"Bus 001 Device 001: ID 1d6b:0002", "Bus 001 Device 002: ID 1209:0013",
                    "Bus 001 Device 003: ID 1209:0005"});
}

TEST_F(UsbToolsTest, UsbDevicesShowsTheTreeWithInterfacesAndDrivers) {
  SKIP_WITHOUT(kUsbDevices);
  const RunResult run = UnderVusbRun(kUsbDevices, {});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ExpectShows(run, {"T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480 MxCh=15",
                    "I:  If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub",
                    "T:  Bus=01 Lev=01 Prnt=01 Port=01 Cnt=01 Dev#=  2 Spd=480 MxCh= 0",
                    "P:  Vendor=1209 ProdID=0013 Rev=01.00", "S:  Manufacturer=Vorantix",
                    "S:  SerialNumber=0000002A", "C:  #Ifs= 1 Cfg#= 1 Atr=80 MxPwr=100mA",
                    "I:  If#= 0 Alt= 0 #EPs= 2 Cls=ff(vend.) Sub=88 Prot=10 Driver=(none)",
                    "E:  Ad=81(I) Atr=02(Bulk) MxPS= 512 Ivl=0ms", "Dev#=  3 Spd=12 ",
                    "E:  Ad=02(O) Atr=02(Bulk) MxPS=  64"});
}

TEST_F(UsbToolsTest, PyusbFindsTheDeviceAndReadsItsStrings) {
  SKIP_WITHOUT_PYUSB();
  const RunResult run = UnderVusbRun(kPython, {"-c", kPyusbScript, "1209", "0013"});
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  ExpectShows(run, {"serial=0000002A\n", "product=Corvantis module\n", "configuration=1\n"});
}

// HID devices, on this process's bus.
class SilentModel : public vusb::HidModel {
 public:
  void OnOutputReport(const uint8_t*, size_t, vusb::HidInput&) override {}
};

class HidToolsTest : public UsbToolsTest {
 protected:
  void SetUp() override {
    vusb::HidSpec spec;
    spec.vendor = 0x1FC9;
    spec.product = 0x0130;
    spec.serial = "SDP0001";
    spec.manufacturer = "Freescale SemiConductor Inc";
    spec.productName = "SE Blank 6UL";
    spec.highSpeed = false;
    spec.reportDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01,
                             0x75, 0x08, 0x95, 0x10, 0x09, 0x01, 0x91, 0x02, 0xC0};
    bus.AddHid(spec, std::make_shared<SilentModel>());
  }

  vusb::UsbBus bus;
};

TEST_F(HidToolsTest, LsusbVerboseShowsTheHidInterface) {
  SKIP_WITHOUT(kLsusb);
  const RunResult run = OnOwnBus(kLsusb, {"-v", "-d", "1fc9:0130"});
  ExpectStatusRead(run);
  ExpectShows(run,
              {"ID 1fc9:0130 Freescale SemiConductor Inc SE Blank 6UL", "iSerial                 3 SDP0001",
               "bInterfaceClass         3", "HID Device Descriptor:", "wDescriptorLength      18",
               "Transfer Type            Interrupt", "bEndpointAddress     0x81  EP 1 IN",
               "bEndpointAddress     0x02  EP 2 OUT", "Device Status:     0x0000"});
  EXPECT_EQ(run.out.find("Device Qualifier"), std::string::npos) << run.out;  // full speed
}

TEST_F(HidToolsTest, UsbDevicesShowsUsbhidBound) {
  SKIP_WITHOUT(kUsbDevices);
  const RunResult run = OnOwnBus(kUsbDevices, {});
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.err, "");
  ExpectShows(run, {"P:  Vendor=1fc9 ProdID=0130 Rev=01.00", "S:  Product=SE Blank 6UL",
                    "I:  If#= 0 Alt= 0 #EPs= 2 Cls=03(HID  ) Sub=00 Prot=00 Driver=usbhid",
                    "E:  Ad=81(I) Atr=03(Int.) MxPS=  64 Ivl=1ms"});
}

TEST_F(HidToolsTest, PyusbReadsTheSerialString) {
  SKIP_WITHOUT_PYUSB();
  const RunResult run = OnOwnBus(kPython, {"-c", kPyusbScript, "1fc9", "0130"});
  ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
  ExpectShows(run, {"serial=SDP0001\n", "product=SE Blank 6UL\n"});
}

}  // namespace

// The bus's own sysfs paths resolve only under the preload.
int main(int argc, char** argv) {
  if (!vusb::RunUnderPreload(argv)) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
