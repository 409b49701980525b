// updater -D against virtual modules: the USB list (a busy device, firmware
// with and without a name, devices that are not ours), the TCP/IP list and
// the scan of a router's bus.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DeviceRig.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "tests/unit/transport/NetNamespace.h"

namespace {

// The exact heading lines that the listings print above the device rows. The TCP/IP heading adds
// the IP address column.
const char* const kUsbHeading =
    "    Device    Module   Router  Model          Firmware Version (Build)    Device Name";
const char* const kTcpHeading =
    "    Device    Module   Router  Model          Firmware Version (Build)   [IP address]       Device Name";

// Builds the JSON config for one virtual module. In the listings below, model 5 prints as Osprey.
std::string ModuleConfig(const std::string& serial, const std::string& version, int build,
                         const std::string& name) {
  return R"({"modules": [{"serial": ")" + serial + R"(", "model": 5, "version": ")" + version +
         R"(", "build": )" + std::to_string(build) + R"(, "name": ")" + name + R"("}]})";
}

// Six bus entries, of which three rows are expected, sorted because the listing order is not
// compared. The 2.10.4 module shows its name, while the 2.10.3 module gets an empty name column.
// The busy device gets an error row in place of its details. Only rows starting with "    0" are
// collected, so the foreign-vendor and foreign-product entries are proven absent only because
// their serials begin with 0.
TEST(DiscoverE2E, UsbListShowsBusyDeviceAndNamesFromFirmware2_10_4) {
  TempDir dir;
  WriteWholeFile(dir.path() + "/a.json", ModuleConfig("0000002A", "2.10.4", 77, "alpha"));
  WriteWholeFile(dir.path() + "/b.json", ModuleConfig("0000002B", "2.10.3", 78, "beta"));
  WriteWholeFile(dir.path() + "/bus.json", R"({"devices": [
    {"serial": "0000002A", "product": 5, "vmodule": "a.json"},
    {"serial": "0000002B", "product": 5, "vmodule": "b.json"},
    {"serial": "000000B5", "busy": true},
    {"serial": "00000C0C", "vendor": "1234"},
    {"serial": "00000B0B", "product": "8001"},
    {"serial": "1234567"}
  ]})");

  const RunResult r = RunOnUsbBus(dir.path() + "/bus.json", UpdaterArgs(dir, {"-D", "-t", "USB"}));
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Discovered Devices: (USB)\n" + std::string(kUsbHeading) + "\n"), std::string::npos)
      << r.out;
  std::vector<std::string> rows = LinesStartingWith(r.out, "    0");
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(
      rows,
      (std::vector<std::string>{
          "    0000002A  06       06      Osprey         2.10.4 (        77)         alpha",
          "    0000002B  06       06      Osprey         2.10.3 (        78)         ",
          "    000000B5  [Error (25): Device in use. Close all other Vorantix associated applications.]",
      }));
}

// A bus holding only a foreign-vendor device. Everything after the first output line must match
// exactly, so the listing says "No devices found." and still exits with 0.
TEST(DiscoverE2E, EmptyUsbBusSaysNoDevicesFound) {
  TempDir dir;
  WriteWholeFile(dir.path() + "/bus.json", R"({"devices": [{"serial": "00000C0C", "vendor": "1234"}]})");
  const RunResult r = RunOnUsbBus(dir.path() + "/bus.json", UpdaterArgs(dir, {"-D", "-t", "USB"}));
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
            "Searching for Corvantis devices\nDiscovered Devices: (USB)\n    No devices found.\n");
}

// Runs updater inside the namespace; "" when out holds every expected line.
std::string ExpectLines(const std::vector<std::string>& args, const std::vector<std::string>& expected) {
  // Each call uses a fresh scratch store. Matching line plus "\n" requires each expected text to
  // end a line; it may still be the tail of a longer line.
  TempDir dir;
  const RunResult r = RunProgram(UpdaterBinary(), UpdaterArgs(dir, args));
  if (r.exitStatus != 0) return "exit status " + std::to_string(r.exitStatus) + ": " + r.out + r.err;
  for (const std::string& line : expected)
    if (r.out.find(line + "\n") == std::string::npos) return "missing [" + line + "] in:\n" + r.out;
  return "";
}

// One virtual module on the device side of the private link. The row must show its serial,
// firmware, build, address in brackets and name.
TEST(DiscoverE2E, TcpListShowsAddressAndName) {
  RUN_IN_PRIVATE_NETWORK([] {
    const auto module = OnDeviceSide([] {
      return std::make_unique<BackgroundProcess>(
          VMODULE_BIN,
          std::vector<std::string>{"--tcp", "0", "--serial", "40F5849A", "--version", "2.10.4", "--build",
                                   "9", "--name", "tcp-mod", "--discovery-if", kNamespaceModuleAddress},
          "ready");
    });
    return ExpectLines({"-D", "-t", "TCPIP"}, {"Discovered Devices: (TCPIP)", kTcpHeading,
                                               "    40F5849A  06       06      Osprey         2.10.4 (       "
                                               "  9)        [10.0.0.7]         tcp-mod"});
  });
}

// A peer on the module's side of the link sends one junk byte to the reply
// port every half second: each one used to restart the wait for replies, so
// the discovery never ended. It ends now, and still lists the module.
TEST(DiscoverE2E, TcpDiscoveryEndsWhileJunkKeepsArriving) {
  RUN_IN_PRIVATE_NETWORK([] {
    const auto module = OnDeviceSide([] {
      return std::make_unique<BackgroundProcess>(
          VMODULE_BIN,
          std::vector<std::string>{"--tcp", "0", "--serial", "40F5849A", "--discovery-if",
                                   kNamespaceModuleAddress},
          "ready");
    });
    // The junk socket is made on the device side, so the bytes reach the host address from the
    // module's side of the link.
    const int junk = OnDeviceSide([] { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
    if (junk < 0) return std::string("no socket for the junk sender");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9889);
    inet_pton(AF_INET, kNamespaceHostAddress, &to.sin_addr);
    std::atomic<bool> stop{false};
    // Bounded in count as well: 2 minutes of junk at most.
    std::thread sender([&] {
      // 240 sends half a second apart bound the sender to 2 minutes, even if the updater hangs
      // past its 60-second limit.
      for (int i = 0; i < 240 && !stop; ++i) {
        const uint8_t byte = 0x5A;
        (void)!sendto(junk, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
    TempDir dir;
    RunOptions options;
    options.timeoutMs = 60000;
    const RunResult r = RunProgram(UpdaterBinary(), UpdaterArgs(dir, {"-D", "-t", "TCPIP"}), options);
    // Stop and join the sender before closing the socket, so sendto never runs on a closed or
    // reused descriptor.
    stop = true;
    sender.join();
    close(junk);
    if (r.timedOut) return std::string("discovery did not end within 60 s of junk");
    if (r.exitStatus != 0) return "exit status " + std::to_string(r.exitStatus) + ": " + r.out + r.err;
    if (r.out.find("    40F5849A  ") == std::string::npos) return "module not listed:\n" + r.out;
    return std::string();
  });
}

// The router config holds the router itself, model 13 at address 2, and two leaves at addresses 4
// and 8. -r 100 names the router 00000100. Expected rows show each leaf's own address in the
// module column and 02 as its router, and no row for the router is expected. A second run with an
// unknown router, 999, must still exit with 0 and report no devices.
TEST(DiscoverE2E, RouterBusScanListsModulesBehindItAndSkipsTheRouter) {
  RUN_IN_PRIVATE_NETWORK([] {
    TempDir dir;
    WriteWholeFile(dir.path() + "/router.json", R"({"modules": [
      {"serial": "00000100", "model": 13, "address": 2, "version": "2.15.0", "build": 5, "name": "router"},
      {"serial": "00000201", "model": 5, "address": 4, "version": "2.10.4", "build": 6, "name": "leaf-a"},
      {"serial": "00000202", "model": 5, "address": 8, "version": "2.10.3", "build": 7, "name": "leaf-b"}]})");
    const auto module = OnDeviceSide([&] {
      return std::make_unique<BackgroundProcess>(
          VMODULE_BIN,
          std::vector<std::string>{"--config", dir.path() + "/router.json", "--tcp", "0", "--discovery-if",
                                   kNamespaceModuleAddress},
          "ready");
    });
    std::string failure = ExpectLines(
        {"-D", "-r", "100"},
        {"Searching for Corvantis Network devices connected to 00000100", "Discovered Devices: (Unknown)",
         kTcpHeading,
         "    00000201  04       02      Osprey         2.10.4 (         6)        [10.0.0.7]         ",
         "    00000202  08       02      Osprey         2.10.3 (         7)        [10.0.0.7]         "});
    if (!failure.empty()) return failure;
    return ExpectLines({"-D", "-r", "999", "-t", "TCPIP"},
                       {"Discovered Devices: (TCPIP)", "    No devices found."});
  });
}

}  // namespace
