// The recovery loader a jump starts on the emulated USB bus: in-process, and
// through vusb-run's "imx-serial-rom" device kind. The binary re-executes
// itself under umockdev's preload library (a sanitizer runtime first).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "Corvantis2/common/aDiscovery.h"
#include "Corvantis2/unix/cvusb.h"
#include "sim/vimx/RecoveryLoader.h"
#include "sim/vimx/SerialRom.h"
#include "sim/vusb/RunConfig.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "unit/vimx/PtyLine.h"
#include "unit/vimx/SdpWire.h"

namespace {

using namespace sdpwire;

// The load address for the image, with the jump target 0x400 beyond it.
constexpr uint32_t kRam = 0x20000000;
// The environment variable through which the parent passes the pty link to the child test; without
// it the child test skips.
constexpr const char* kChildLink = "VIMX_TEST_LINK";

// Whether the recovery loader comes up on the bus within the deadline; its
// model when it does. libusb hears of new devices asynchronously, so each
// look starts a fresh context.
std::optional<uint32_t> LoaderOnTheBus(std::chrono::milliseconds wait) {
  // The loop body runs at least once, so a wait of zero still takes one look.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  do {
    Corvantis_libusb_exit();
    if (linkSpec* found = aDiscovery_FindModule(USB, vimx::kRecoverySerial, 0)) {
      const uint32_t model = found->model;
      aLinkSpec_Destroy(&found);
      return model;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// Loads a small image through the line and jumps into it.
void LoadAndJump(Line& line) {
  // A 0x800-byte image is sent. The 8-byte reply must carry 0x88888888 at offset 4, and the jump
  // must be answered with 4 bytes.
  const auto image = Pattern(0x800, 31);
  line.Send(Command(kWriteFile, kRam, 0x20, static_cast<uint32_t>(image.size())));
  line.Send(image);
  const auto reply = line.Read(8);
  ASSERT_EQ(reply.size(), 8u);
  ASSERT_EQ(LittleWord(reply, 4), 0x88888888u);
  line.Send(Command(kJump, kRam + 0x400));
  ASSERT_EQ(line.Read(4).size(), 4u);
}

TEST(RecoveryLoader, AJumpOverThePtyPlugsTheLoaderIn) {
  TempDir dir;
  vusb::UsbBus bus;
  vimx::RecoveryLoaderSpec loader;
  // The loader's model is what the bus later reports for it. PrepareRecoveryLoader supplies the
  // ROM's onStart hook, so the loader is absent until the ROM starts an image.
  loader.uid = {1, 2, 3, 4};
  loader.model = 7;
  vimx::SerialOptions options;
  options.link = dir.file("imx");
  options.onStart = vimx::PrepareRecoveryLoader(bus, loader);
  vimx::SerialRom rom(options);
  std::string error;
  ASSERT_TRUE(rom.Start(&error)) << error;
  EXPECT_EQ(LoaderOnTheBus(std::chrono::milliseconds(0)), std::nullopt);

  Line line(options.link);
  ASSERT_TRUE(line.ok());
  LoadAndJump(line);
  // The loader is found carrying model 7 from the spec above.
  EXPECT_EQ(LoaderOnTheBus(kEventDeadline), 7u);
  rom.Stop();
  Corvantis_libusb_exit();
}

TEST(RecoveryLoader, NoJumpNoLoader) {
  TempDir dir;
  vusb::UsbBus bus;
  vimx::SerialOptions options;
  options.link = dir.file("imx");
  // With noJump the ROM still goes away after the jump, but no loader appears within half a
  // second.
  options.rom.faults.noJump = true;
  options.onStart = vimx::PrepareRecoveryLoader(bus, {});
  vimx::SerialRom rom(options);
  std::string error;
  ASSERT_TRUE(rom.Start(&error)) << error;
  Line line(options.link);
  LoadAndJump(line);
  EXPECT_TRUE(Eventually([&] { return rom.Gone(); }));
  EXPECT_EQ(LoaderOnTheBus(std::chrono::milliseconds(500)), std::nullopt);
  rom.Stop();
  Corvantis_libusb_exit();
}

// Run by the next test as vusb-run's command; skipped on its own.
TEST(VusbRunChild, LoadsJumpsAndFindsTheLoader) {
  const char* link = std::getenv(kChildLink);
  if (!link) GTEST_SKIP() << "runs only under vusb-run";
  Line line(link);
  ASSERT_TRUE(line.ok());
  LoadAndJump(line);
  // 9 is the loader_model from the parent's bus.json.
  EXPECT_EQ(LoaderOnTheBus(kEventDeadline), 9u);
}

TEST(VusbRun, ServesTheSerialRomAndPlugsTheLoaderIn) {
  TempDir dir;
  const std::string link = dir.file("imx");
  // One module and one serial ROM; the ROM's uid mixes plain numbers and hex strings.
  WriteWholeFile(dir.file("bus.json"), R"({"devices": [
    {"serial": "0000002A"},
    {"kind": "imx-serial-rom", "pty_link": ")" +
                                           link + R"(", "uid": [1, "2", 3, "DEADBEEF"],
     "loader_model": 9, "flash_out": ")" + dir.file("flash.bin") +
                                           R"("}
  ]})");
  RunOptions run;
  run.env[kChildLink] = link;
  run.timeoutMs = 60000;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // The test binary runs itself as vusb-run's command, filtered to the child test. A skipped child
  // would not print "1 test" as passed, so that line shows the child really ran.
  const RunResult result =
      RunProgram(CORVANTIS_BINARY_DIR "/sim/vusb/vusb-run",
                 {"--config", dir.file("bus.json"), "--", self, "--gtest_filter=VusbRunChild.*"}, run);
  EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

TEST(VusbRunConfig, TheImxKinds) {
  TempDir dir;
  WriteWholeFile(dir.file("ok.json"), R"({"devices": [
    {"kind": "imx-serial-rom", "pty_link": "/tmp/x", "uid": [16, "A", 0, "ffffffff"],
     "fault": ["error-mid-transfer:2", "bad-complete"], "pace": true, "baud": 9600, "closed": true,
     "flash_out": "f.bin", "loader_model": 12},
    {"kind": "imx-hid-rom", "fault": ["silent"]},
    {"kind": "module", "serial": "0000002B"}
  ]})");
  std::vector<vusb::DeviceConfig> devices;
  std::string error;
  ASSERT_TRUE(vusb::LoadRunConfig(dir.file("ok.json"), &devices, &error)) << error;
  ASSERT_EQ(devices.size(), 3u);
  const vusb::ImxRomConfig& serial = devices[0].imx;
  EXPECT_EQ(devices[0].kind, vusb::DeviceKind::kImxSerialRom);
  EXPECT_EQ(serial.ptyLink, "/tmp/x");
  // Numbers are taken as they are and strings are read as hex: "A" gives 10 and "ffffffff" gives
  // 0xFFFFFFFF.
  EXPECT_EQ(serial.rom.uid, (std::array<uint32_t, 4>{16, 10, 0, 0xFFFFFFFF}));
  EXPECT_EQ(serial.rom.faults.errorMidTransfer, 2u);
  EXPECT_TRUE(serial.rom.faults.badComplete && serial.pace && serial.rom.closed);
  EXPECT_EQ(serial.baud, 9600u);
  EXPECT_EQ(serial.flashOut, "f.bin");
  EXPECT_EQ(serial.loaderModel, 12);
  EXPECT_EQ(devices[1].kind, vusb::DeviceKind::kImxHidRom);
  EXPECT_TRUE(devices[1].imx.rom.faults.silent);
  EXPECT_EQ(devices[2].kind, vusb::DeviceKind::kModule);
  EXPECT_EQ(devices[2].spec.serial, "0000002B");

  // Each fragment is loaded as the only device in a list and must be refused with an error
  // containing the paired text. For example, "1FFFFFFFF" needs more than 32 bits and loader_model
  // 256 is out of range.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"kind": "imx-serial-rom"})", "needs pty_link"},
      {R"({"kind": "imx-hid-rom", "pty_link": "/tmp/x"})", "for imx-serial-rom"},
      {R"({"kind": "imx-serial-rom", "pty_link": "p", "uid": [1, 2, 3]})", "four words"},
      {R"({"kind": "imx-serial-rom", "pty_link": "p", "uid": [1, 2, 3, "1FFFFFFFF"]})", "uid word 3"},
      {R"({"kind": "imx-serial-rom", "pty_link": "p", "fault": ["loud"]})", "unknown fault"},
      {R"({"kind": "imx-serial-rom", "pty_link": "p", "fault": "silent"})", "list"},
      {R"({"kind": "imx-serial-rom", "pty_link": "p", "baud": 0})", "bad baud"},
      {R"({"kind": "imx-serial-rom", "pty_link": "p", "loader_model": 256})", "bad loader_model"},
      {R"({"kind": "imx-serial-rom", "pty_link": "p", "serial": "DEADDEAD"})", "unknown key serial"},
      {R"({"kind": "imx-usb-rom"})", "unknown kind imx-usb-rom"},
      {R"({"kind": 3})", "bad kind"},
      {R"(7)", "not an object"},
  };
  for (const auto& [device, message] : refused) {
    WriteWholeFile(dir.file("bad.json"), std::string(R"({"devices": [)") + device + "]}");
    // Clearing the error keeps each message check to the current load.
    error.clear();
    EXPECT_FALSE(vusb::LoadRunConfig(dir.file("bad.json"), &devices, &error)) << device;
    EXPECT_NE(error.find(message), std::string::npos) << device << ": " << error;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // When the preloaded run cannot be set up, the binary exits with 1 and runs no tests.
  if (!vusb::RunUnderPreload(argv)) return 1;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
