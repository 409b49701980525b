// linkshare as a user runs it: in front of a module on the emulated USB
// bus and on TCP/IP, with the updater refusing the module it holds; a
// module that restarts under it and a client killed in the middle of a
// transfer; and its refusals of bad arguments and missing modules.
// Everything runs in private network namespaces: looking for a module on
// TCP/IP multicasts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Corvantis2/common/aLinkCreate.h"
#include "Corvantis2/common/aPacket.h"
#include "DeviceRig.h"
#include "sim/birdwriter/BirdWriter.h"
#include "sim/birdwriter/VirtualImage.h"
#include "support/Eventually.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "tests/unit/transport/NetNamespace.h"

namespace {

// Runs command under unshare -n, in a new network namespace whose only link is loopback. The shell
// brings lo up and then execs the command in its own place, so the command's exit status and
// output are what come back. The default timeout is 120000 ms, two minutes.
RunResult InPrivateNetwork(const std::vector<std::string>& command, int timeoutMs = 120000) {
  // The "sh" after the script becomes $0, so "$@" expands to exactly the appended command words;
  // without it the first command word would be taken as $0 and lost.
  std::vector<std::string> args{"-n", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh"};
  args.insert(args.end(), command.begin(), command.end());
  RunOptions options;
  options.timeoutMs = timeoutMs;
  return RunProgram("/usr/bin/unshare", args, options);
}

// Skips rather than fails when not root, because unshare -n needs the privilege. It expands to a
// bare if statement, so use it as a statement at the top of a test body, where GTEST_SKIP returns
// from the test.
#define NEEDS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a private network namespace (unshare -n)"

// A loadable BIRD file for the module: the refusal must come from the
// connection, not from the file.
void WriteBirdFor(const std::string& path, uint32_t serial) {
  // The serial comes from the caller and must match the module under test, so the file itself
  // passes validation.
  birdwriter::Descriptor descriptor{1002, "2.16.0", serial, "Osprey"};
  const birdwriter::Bytes image = birdwriter::VirtualFirmwareImage(descriptor, 5, 4000);
  birdwriter::Writer writer;
  // The firmware goes to 0x08004000 behind a single 100-byte loader block of value 7.
  writer.AddLoader(0x20000000, birdwriter::Bytes(100, 7), 1).AddFirmware(0x08004000, image).AddDescriptor(descriptor);
  const birdwriter::Bytes file = writer.File();
  WriteWholeFile(path, std::string(file.begin(), file.end()));
}

// Two modules sit on the emulated USB bus and linkshare holds only 0000002A. The other module,
// 0000002B, shows that the refusal is limited to the held one.
TEST(LinkshareE2E, TheUpdaterRefusesAModuleThatLinkshareHolds) {
  NEEDS_ROOT();
  TempDir dir;
  const std::string d = dir.path();
  WriteWholeFile(d + "/a.json",
                 R"({"modules": [{"serial": "0000002A", "model": 5, "version": "2.16.0", "build": 7}]})");
  WriteWholeFile(d + "/b.json",
                 R"({"modules": [{"serial": "0000002B", "model": 5, "version": "2.16.0", "build": 8}]})");
  WriteWholeFile(d + "/bus.json", R"({"devices": [
    {"serial": "0000002A", "product": 5, "vmodule": "a.json"},
    {"serial": "0000002B", "product": 5, "vmodule": "b.json"}]})");
  WriteBirdFor(d + "/fw.bird", 0x2A);
  // Waits for linkshare's ready line (or its end), runs the updater twice,
  // then stops linkshare as kill would.
  const std::string updater = std::string(UpdaterBinary()) + " -i " + d + "/home -u http://127.0.0.1:9/cgi/u";
  // The loop polls ls.out every 0.05 s, at most 1200 times (about 60 s). It stops early once kill
  // -0 finds linkshare gone. Every result goes to a file, since only the shell's last status comes
  // back through RunResult.
  const std::string script =
      std::string(LINKSHARE_BIN) + " --local 0000002A > " + d + "/ls.out 2> " + d + "/ls.err &\n" +
      "pid=$!\n"
      "i=0; until grep -q '^serving' " + d + "/ls.out; do\n"
      "  kill -0 $pid 2>/dev/null || break; i=$((i+1)); [ $i -gt 1200 ] && break; sleep 0.05\n"
      "done\n" +
      updater + " -D -t USB > " + d + "/D.out 2>&1\n" +
      updater + " -U -d 0000002A -f " + d + "/fw.bird > " + d + "/U.out 2>&1; echo $? > " + d + "/U.rc\n" +
      "kill -TERM $pid; wait $pid; echo $? > " + d + "/ls.rc\n";
  // The script ends with echo, so r.exitStatus only shows that the run as a whole completed. Each
  // command's outcome is read from its file below.
  const RunResult r = InPrivateNetwork({VUSB_RUN_BIN, "--config", d + "/bus.json", "--", "sh", "-c", script});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  const std::string served = ReadWholeFile(d + "/ls.out");
  const std::string ready = "serving 0000002A on ";
  // rfind(ready, 0) can only match at position 0, so this is a starts-with test.
  ASSERT_EQ(served.rfind(ready, 0), 0u) << served << ReadWholeFile(d + "/ls.err");
  // stoi reads the digits after the prefix. For example, "serving 0000002A on 41234\n" gives
  // 41234.
  EXPECT_GT(std::stoi(served.substr(ready.size())), 0);
  // "0\n" after SIGTERM means linkshare ended through its own handling; a shell reports 143 for a
  // process killed by the signal.
  EXPECT_EQ(ReadWholeFile(d + "/ls.rc"), "0\n") << "a clean stop: " << ReadWholeFile(d + "/ls.err");

  const std::string listed = ReadWholeFile(d + "/D.out");
  // The error code in the parentheses is left open, so the line is matched in two pieces around
  // it.
  EXPECT_NE(listed.find("    0000002A  [Error ("), std::string::npos) << listed;
  EXPECT_NE(listed.find("): Device in use. Close all other Vorantix associated applications.]"), std::string::npos)
      << listed;
  EXPECT_NE(listed.find("    0000002B  06       06      Osprey         2.16.0 (         8)"), std::string::npos)
      << "the other module is listed as usual:\n" << listed;
  const std::string updated = ReadWholeFile(d + "/U.out");
  EXPECT_NE(updated.find("Failed to connect to module [0000002A]"), std::string::npos) << updated;
  EXPECT_EQ(ReadWholeFile(d + "/U.rc"), "1\n") << updated;
}

// The TCP/IP rig: a vmodule on the device side of a veth pair, found by
// linkshare and the updater on the host side. Lock files stay in dir.
std::unique_ptr<BackgroundProcess> TcpModule(const TempDir& dir) {
  // Overwrites the variable in this test process, and it stays set after return. Every child
  // started afterwards (vmodule, linkshare, updater) inherits it and keeps its lock files in dir.
  setenv("CORVANTIS_RUN_DIR", dir.path().c_str(), 1);
  return OnDeviceSide([] {
    return std::make_unique<BackgroundProcess>(
        VMODULE_BIN,
        std::vector<std::string>{"--tcp", "0", "--serial", "0000002A", "--version", "2.16.0", "--build", "7",
                                 "--loader-reboot-ms", "1500", "--discovery-if", kNamespaceModuleAddress},
        "ready");
  });
}

// readyText holds what followed the "serving " prefix. For "0000002A on 41234", rfind(' ') finds
// the space before 41234 and stoi parses the rest.
uint16_t ServedPort(const BackgroundProcess& linkshare) {
  const std::string& ready = linkshare.readyText();  // "0000002A on PORT"
  return static_cast<uint16_t>(std::stoi(ready.substr(ready.rfind(' ') + 1)));
}

// A get of the serial number through a client link, answered within the
// client's own wait.
bool GetsTheSerial(aLinkRef client) {
  // Only a 7-byte reply that starts with the request's first byte and ends with 0x2A, the serial's
  // low byte, counts as success.
  const uint8_t get[3] = {3, 0x40 | 9, 0x20};
  aPacket* request = aPacket_CreateWithData(6, sizeof get, get);
  const bool sent = aLink_PutPacket(client, request) == aErrNone;
  aPacket_Destroy(&request);
  // A failed put returns at once, without waiting on the link.
  if (!sent) return false;
  aPacket* reply = aLink_AwaitPacket(client, 1000);
  const bool serial = reply && reply->dataSize == 7 && reply->data[0] == 3 && reply->data[6] == 0x2A;
  aPacket_Destroy(&reply);
  return serial;
}

// Returns "" on success, so callers can append results to one failure string; an empty total means
// every check passed.
std::string Contains(const std::string& what, const std::string& text, const std::string& part) {
  return text.find(part) == std::string::npos ? what + ": no [" + part + "] in:\n" + text : "";
}

TEST(LinkshareE2E, OverTcpIpTheHeldModuleIsInUseForTheUpdaterAndASecondLinkshare) {
  RUN_IN_PRIVATE_NETWORK([] {
    TempDir dir;
    const auto module = TcpModule(dir);
    WriteBirdFor(dir.path() + "/fw.bird", 0x2A);
    std::string failure;
    {
      BackgroundProcess share(LINKSHARE_BIN, {"--local", "0000002A"}, "serving ", dir.path() + "/ls.err",
                              60000);
      const RunResult listed = RunProgram(UpdaterBinary(), UpdaterArgs(dir, {"-D", "-t", "TCPIP"}));
      failure += Contains(
          "-D", listed.out,
          "    0000002A  [Error (5): Device in use. Close all other Vorantix associated applications.]");
      const RunResult updated = RunProgram(
          UpdaterBinary(), UpdaterArgs(dir, {"-U", "-d", "0000002A", "-f", dir.path() + "/fw.bird"}));
      if (updated.exitStatus != 1) failure += "-U exit status " + std::to_string(updated.exitStatus) + "\n";
      failure += Contains("-U", updated.out + updated.err,
                          "Failed to connect to module [0000002A]\nlinkshare serves module 0000002A on this host");
      RunOptions options;
      options.timeoutMs = 60000;
      // The second linkshare runs in the foreground and must exit by itself with 1, while the
      // first still holds the module.
      const RunResult second = RunProgram(LINKSHARE_BIN, {"--local", "0000002A"}, options);
      if (second.exitStatus != 1)
        failure += "second linkshare exit status " + std::to_string(second.exitStatus);
      failure += Contains("second linkshare", second.err, "already served by another linkshare");
      // Stop returns linkshare's exit status; 0 is the clean stop also checked on USB.
      if (share.Stop() != 0) failure += "linkshare did not stop cleanly\n";
    }
    // Once linkshare is gone the module is the updater's again.
    const RunResult after = RunProgram(UpdaterBinary(), UpdaterArgs(dir, {"-D", "-t", "TCPIP"}));
    // Matched without the build column, which this check does not pin.
    return failure +
           Contains("-D after linkshare", after.out, "    0000002A  06       06      Osprey         2.16.0");
  });
}

// One client link lives across the whole sequence: a first reply, a killed peer client, then a
// module reboot. It must keep getting answers without being recreated.
std::string ServeThroughARestartAndAKilledClient() {
  TempDir dir;
  const auto module = TcpModule(dir);
  const std::string errors = dir.path() + "/ls.err";
  BackgroundProcess share(LINKSHARE_BIN, {"--local", "--allow-flash", "0000002A"}, "serving ", errors, 60000);
  const uint16_t port = ServedPort(share);
  // INADDR_LOOPBACK is in host order, hence htonl. Returning here needs no cleanup, since no link
  // exists.
  aLinkRef client = aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
  if (!client) return std::string("no client link");
  std::string failure;
  if (!Eventually([&] { return GetsTheSerial(client); })) failure += "no reply before the restart\n";

  // A client in the middle of a pooled transfer, killed.
  const std::string script =
      "import sys, zmq\n"
      "context = zmq.Context()\n"
      "transfer, probe = context.socket(zmq.DEALER), context.socket(zmq.DEALER)\n"
      "for s in (transfer, probe): s.connect('tcp://127.0.0.1:' + sys.argv[1])\n"
      "for seq in range(20): transfer.send(bytes([6, 28, 80, 0x81, 0x20] + [seq] * 24 + [0x80 | seq]))\n"
      "probe.send(bytes([6, 3, 3, 0x49, 0x20])); probe.recv()\n"
      "print('mid-transfer', flush=True)\n"
      "transfer.recv()\n";
  try {
    // Anything thrown while starting or killing this client is recorded as a failure, and the test
    // goes on to check that linkshare still serves.
    BackgroundProcess killed("/usr/bin/python3", {"-c", script, std::to_string(port)}, "mid-transfer", "",
                             20000);
    // SIGKILL gives the client no chance to close its sockets, so linkshare sees the peer simply
    // vanish.
    killed.Stop(5000, SIGKILL);
  } catch (const std::exception& e) {
    failure += std::string("the client to kill: ") + e.what() + "\n";
  }
  if (!Eventually([&] { return GetsTheSerial(client); })) failure += "no reply after a client was killed\n";

  // A reboot through the loader: the module resets its connections and is
  // away for a while.
  const uint8_t reboot[2] = {95, 6};
  aPacket* request = aPacket_CreateWithData(6, sizeof reboot, reboot);
  // The put's result is ignored; whether the reboot happened is judged from linkshare's standard
  // error below.
  aLink_PutPacket(client, request);
  aPacket_Destroy(&request);
  // Waits up to 60 s for the reconnect line. The "went away" line is then required too, so a
  // reconnect without a loss does not pass.
  if (!Eventually([&] { return ReadWholeFile(errors).find("is back") != std::string::npos; },
                  std::chrono::seconds(60)))
    failure += "linkshare did not connect the module again:\n" + ReadWholeFile(errors);
  failure += Contains("linkshare's standard error", ReadWholeFile(errors), "module 0000002A went away");
  if (!Eventually([&] { return GetsTheSerial(client); })) failure += "no reply after the restart\n";
  aLink_Destroy(&client);
  if (share.Stop() != 0) failure += "linkshare did not stop cleanly\n";
  return failure;
}

TEST(LinkshareE2E, ServesOnAfterTheModuleRestartsAndAfterAClientIsKilledMidTransfer) {
  RUN_IN_PRIVATE_NETWORK(ServeThroughARestartAndAKilledClient);
}

// One bad invocation: the arguments appended to linkshare, the exit status it must give, and a
// substring its standard error must contain.
struct Refusal {
  const char* name;
  std::vector<std::string> args;
  int exitStatus;
  const char* says;
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class LinkshareRefuses : public ::testing::TestWithParam<Refusal> {};

// The USB bus is empty, so even well-formed arguments find no module. Standard output must stay
// empty for every refusal.
TEST_P(LinkshareRefuses, WithItsStatusAndAMessage) {
  NEEDS_ROOT();
  TempDir dir;
  WriteWholeFile(dir.path() + "/bus.json", R"({"devices": []})");
  std::vector<std::string> command{VUSB_RUN_BIN, "--config", dir.path() + "/bus.json", "--", LINKSHARE_BIN};
  command.insert(command.end(), GetParam().args.begin(), GetParam().args.end());
  const RunResult r = InPrivateNetwork(command);
  EXPECT_EQ(r.exitStatus, GetParam().exitStatus) << r.out << r.err;
  EXPECT_NE(r.err.find(GetParam().says), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// Usage errors exit with 2 and a missing module with 1. The name field becomes the test-name
// suffix, so each name must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(
    Table, LinkshareRefuses,
    ::testing::Values(
        Refusal{"NoArguments", {}, 2, "usage: linkshare"},
        Refusal{"NoServingMode", {"0000002A"}, 2, "give either --local or --interface"},
        Refusal{"BothModes", {"--local", "--interface", "10.0.0.1", "0000002A"}, 2, "give either"},
        Refusal{"BadInterface", {"--interface", "eth0", "0000002A"}, 2, "needs an IPv4 address"},
        Refusal{"BadSerial", {"--local", "XYZ"}, 2, "unexpected argument XYZ"},
        Refusal{"InterfaceWithoutKeys",
                {"--interface", "10.0.0.1", "0000002A"},
                2,
                "--interface needs --keys DIR"},
        Refusal{"NewClientWithoutKeys", {"--new-client-key", "alice"}, 2, "needs --keys DIR"},
        Refusal{"NoSuchModule", {"--local", "0000002A"}, 1, "module 0000002A not found"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
