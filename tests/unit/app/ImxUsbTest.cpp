// The i.MX flows once the recovery loader runs, over the USB test double: a
// virtual module with a chip identifier and the default serial number
// stands for the loader the boot ROM has just started.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "Corvantis2/api/Module.h"
#include "Corvantis2/unix/cvusb.h"
#include "app/ImxRecovery.h"
#include "app/UpdaterDevices.h"
#include "loader/UpdaterEntity.h"
#include "sim/birdwriter/BirdWriter.h"
#include "sim/birdwriter/VirtualImage.h"
#include "sim/vmodule/Loader.h"
#include "sim/vusb/UsbBus.h"
#include "support/Noise.h"
#include "support/TempDir.h"

namespace {

using birdwriter::Bytes;
using Vorantix::Corvantis::Module;

constexpr std::array<uint32_t, 4> kChipId = {0x1A2B3C4D, 0x00000001, 0xCAFEF00D, 0x76543210};
constexpr uint8_t kAddress = 2;
constexpr uint32_t kFirmwareAddress = 0x08000000;

vusb::DeviceSpec Spec(const std::string& serial) {
  vusb::DeviceSpec spec;
  spec.serial = serial;
  return spec;
}

vmodule::Options LoaderOptions(uint32_t serial, bool withChipId = true) {
  vmodule::Options options;
  options.modules[0].serial = serial;
  options.modules[0].address = kAddress;
  if (withChipId) options.modules[0].chipId = kChipId;
  options.heartbeatMs = 200;
  options.loaderRestartMs = 50;
  options.loaderRebootMs = 300;
  return options;
}

// The data bytes of the requests the device got for system option 39.
std::vector<Bytes> ChipIdRequests(const vmodule::VirtualModule& device) {
  std::vector<Bytes> found;
  for (const vmodule::Packet& p : device.Requests())
    if (p.data.size() >= 2 && p.data[0] == 3 && (p.data[1] & 0x3F) == 39) found.push_back(p.data);
  return found;
}

// Every test starts and ends without a libusb context, so that each
// enumerates the bus it made.
class ImxUsb : public ::testing::Test {
 protected:
  void SetUp() override { Corvantis_libusb_exit(); }
  void TearDown() override { Corvantis_libusb_exit(); }

  vusb::UsbBus bus;
  RecordingDisplay display;
};

}  // namespace

TEST_F(ImxUsb, TheIdentifierIsReadWordByWordFromTheDefaultRecoveryLoader) {
  const int id = bus.AddModule(Spec("DEADDEAD"), LoaderOptions(IMX_DEFAULT_SERIAL));
  Module module(0, static_cast<uint8_t>(0));
  ASSERT_TRUE(_await_usb_device(module, IMX_DEFAULT_SERIAL));
  bus.module(id)->ClearRequests();
  Fingerprint fp;
  ASSERT_TRUE(_read_imx_identifier(module, fp, /*reset=*/false));
  EXPECT_EQ((std::array<uint32_t, 4>{fp.word[0], fp.word[1], fp.word[2], fp.word[3]}), kChipId);
  EXPECT_EQ(
      ChipIdRequests(*bus.module(id)),
      (std::vector<Bytes>{{3, 0x67, 0x20, 0}, {3, 0x67, 0x20, 1}, {3, 0x67, 0x20, 2}, {3, 0x67, 0x20, 3}}));
  EXPECT_TRUE(module.isConnected()) << "without reset the loader keeps running for the recovery";

  // With reset the loader restarts: the link goes down after the answers.
  ASSERT_TRUE(_read_imx_identifier(module, fp, /*reset=*/true));
  const auto requests = bus.module(id)->Requests();
  EXPECT_NE(std::find_if(requests.begin(), requests.end(),
                         [](const vmodule::Packet& p) {
                           return p.data == Bytes{3, 0x8B, 0x20};
                         }),
            requests.end());
}

TEST_F(ImxUsb, ADeviceWithoutAnIdentifierFailsTheRead) {
  bus.AddModule(Spec("DEADDEAD"), LoaderOptions(IMX_DEFAULT_SERIAL, /*withChipId=*/false));
  LogCapture log;
  Log::ActivatePackage(DEBUG_APP);
  Module module(0, static_cast<uint8_t>(0));
  ASSERT_TRUE(_await_usb_device(module, IMX_DEFAULT_SERIAL));
  Fingerprint fp;
  EXPECT_FALSE(_read_imx_identifier(module, fp, true));
  EXPECT_EQ(log.text(), "Error getting Identifier 0.\n");
}

// The recovery finds the loader under the default serial number, sends the
// firmware through it and reboots it into the new firmware.
TEST_F(ImxUsb, TheFirmwareGoesThroughTheRunningRecoveryLoader) {
  const int id = bus.AddModule(Spec("DEADDEAD"), LoaderOptions(IMX_DEFAULT_SERIAL));
  vmodule::LoaderModel& loader = bus.module(id)->loader(0);
  {
    // The boot ROM's jump, played by a loader start on the device.
    Module module(0, static_cast<uint8_t>(0));
    ASSERT_EQ(module.connect(USB, IMX_DEFAULT_SERIAL), aErrNone);
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    ASSERT_EQ(entity.LoaderInit(), aErrNone);
    const aErr started = entity.LoaderStart();
    ASSERT_TRUE(started == aErrNone || started == aErrTimeout) << started;
  }
  ASSERT_TRUE(loader.InLoader());

  const Bytes image = birdwriter::VirtualFirmwareImage({303, "4.0.0", 0x0000ABCD, "Osprey"}, 7, 6000);
  birdwriter::Writer writer;
  writer.AddLoader(0x20000000, Noise(256, 1)).AddFirmware(kFirmwareAddress, image);
  TempDir dir;
  std::string error;
  ASSERT_TRUE(birdwriter::WriteFile(dir.file("recovery.bird"), writer.File(), &error)) << error;
  BirdFile file(dir.file("recovery.bird"));

  ASSERT_TRUE(_recover_firmware_imx(display, file, 0x0000ABCD, true));
  EXPECT_EQ(loader.Flash(), (vmodule::MemoryMap{{kFirmwareAddress, image}}));
  EXPECT_FALSE(loader.InLoader());
  const std::vector<std::string> expected = {"I:Transferring firmware block 1 of 1, 6004 bytes",
                                             "I:Transferred 1 blocks, 6004 total bytes"};
  for (const std::string& line : expected)
    EXPECT_NE(std::find(display.lines.begin(), display.lines.end(), line), display.lines.end()) << line;
}

// A device that takes no firmware (here: its loader is not running) fails
// the recovery, and the user learns what state it may be left in.
TEST_F(ImxUsb, ARefusedFirmwareFailsTheRecoveryAndSaysWhatIsLeft) {
  bus.AddModule(Spec("DEADDEAD"), LoaderOptions(IMX_DEFAULT_SERIAL));
  birdwriter::Writer writer;
  writer.AddLoader(0x20000000, Noise(256, 1)).AddFirmware(kFirmwareAddress, Noise(1000, 2));
  TempDir dir;
  std::string error;
  ASSERT_TRUE(birdwriter::WriteFile(dir.file("recovery.bird"), writer.File(), &error)) << error;
  BirdFile file(dir.file("recovery.bird"));

  EXPECT_FALSE(_recover_firmware_imx(display, file, 0x0000ABCD, false));
  ASSERT_GE(display.lines.size(), 2u);
  EXPECT_EQ(
      std::vector<std::string>(display.lines.end() - 2, display.lines.end()),
      (std::vector<std::string>{"E:Failed to transfer firmware",
                                "E:The device may still run its recovery loader: power-cycle it before the "
                                "next fingerprint or recovery"}));
}

int main(int argc, char** argv) {
  if (!vusb::RunUnderPreload(argv)) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
