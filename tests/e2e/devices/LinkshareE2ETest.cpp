// linkshare as a user runs it: in front of a module on the emulated USB
// bus, with the updater refusing the module it holds; and its refusals of
// bad arguments and missing modules. Everything runs in a private network
// namespace (unshare -n): looking for a module on TCP/IP multicasts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "DeviceRig.h"
#include "sim/birdwriter/BirdWriter.h"
#include "sim/birdwriter/VirtualImage.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace {

RunResult InPrivateNetwork(const std::vector<std::string>& command, int timeoutMs = 120000) {
  std::vector<std::string> args{"-n", "sh", "-c", "ip link set lo up && exec \"$@\"", "sh"};
  args.insert(args.end(), command.begin(), command.end());
  RunOptions options;
  options.timeoutMs = timeoutMs;
  return RunProgram("/usr/bin/unshare", args, options);
}

#define NEEDS_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a private network namespace (unshare -n)"

// A loadable BIRD file for the module: the refusal must come from the
// connection, not from the file.
void WriteBirdFor(const std::string& path, uint32_t serial) {
  birdwriter::Descriptor descriptor{1002, "2.16.0", serial, "Osprey"};
  const birdwriter::Bytes image = birdwriter::VirtualFirmwareImage(descriptor, 5, 4000);
  birdwriter::Writer writer;
  writer.AddLoader(0x20000000, birdwriter::Bytes(100, 7), 1).AddFirmware(0x08004000, image).AddDescriptor(descriptor);
  const birdwriter::Bytes file = writer.File();
  WriteWholeFile(path, std::string(file.begin(), file.end()));
}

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
  const std::string script =
      std::string(LINKSHARE_BIN) + " --local 0000002A > " + d + "/ls.out 2> " + d + "/ls.err &\n" +
      "pid=$!\n"
      "i=0; until grep -q '^serving' " + d + "/ls.out; do\n"
      "  kill -0 $pid 2>/dev/null || break; i=$((i+1)); [ $i -gt 1200 ] && break; sleep 0.05\n"
      "done\n" +
      updater + " -D -t USB > " + d + "/D.out 2>&1\n" +
      updater + " -U -d 0000002A -f " + d + "/fw.bird > " + d + "/U.out 2>&1; echo $? > " + d + "/U.rc\n" +
      "kill -TERM $pid; wait $pid; echo $? > " + d + "/ls.rc\n";
  const RunResult r = InPrivateNetwork({VUSB_RUN_BIN, "--config", d + "/bus.json", "--", "sh", "-c", script});
  ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
  const std::string served = ReadWholeFile(d + "/ls.out");
  const std::string ready = "serving 0000002A on ";
  ASSERT_EQ(served.rfind(ready, 0), 0u) << served << ReadWholeFile(d + "/ls.err");
  EXPECT_GT(std::stoi(served.substr(ready.size())), 0);
  EXPECT_EQ(ReadWholeFile(d + "/ls.rc"), "0\n") << "a clean stop: " << ReadWholeFile(d + "/ls.err");

  const std::string listed = ReadWholeFile(d + "/D.out");
  EXPECT_NE(listed.find("    0000002A  [Error ("), std::string::npos) << listed;
  EXPECT_NE(listed.find("): Device in use. Close all other Vorantix associated applications.]"), std::string::npos)
      << listed;
  EXPECT_NE(listed.find("    0000002B  06       06      Osprey         2.16.0 (         8)"), std::string::npos)
      << "the other module is listed as usual:\n" << listed;
  const std::string updated = ReadWholeFile(d + "/U.out");
  EXPECT_NE(updated.find("Failed to connect to module [0000002A]"), std::string::npos) << updated;
  EXPECT_EQ(ReadWholeFile(d + "/U.rc"), "1\n") << updated;
}

struct Refusal {
  const char* name;
  std::vector<std::string> args;
  int exitStatus;
  const char* says;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class LinkshareRefuses : public ::testing::TestWithParam<Refusal> {};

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

INSTANTIATE_TEST_SUITE_P(
    Table, LinkshareRefuses,
    ::testing::Values(Refusal{"NoArguments", {}, 2, "usage: linkshare"},
                      Refusal{"NoServingMode", {"0000002A"}, 2, "give either --local or --interface"},
                      Refusal{"BothModes", {"--local", "--interface", "10.0.0.1", "0000002A"}, 2, "give either"},
                      Refusal{"BadInterface", {"--interface", "eth0", "0000002A"}, 2, "needs an IPv4 address"},
                      Refusal{"BadSerial", {"--local", "XYZ"}, 2, "unexpected argument XYZ"},
                      Refusal{"NoSuchModule", {"--local", "0000002A"}, 1, "module 0000002A not found"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
