// lpc21isp programs and verifies an image through the vlpc program, over a
// pseudo-terminal (no modem lines, so no -control), and the flash file vlpc
// writes holds the image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>

#include "support/BackgroundProcess.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace {

constexpr size_t kFlashSize = 0x80000;
constexpr size_t kChecksumWord = 0x1C;  // lpc21isp makes the first 8 vectors sum to 0 here

std::string FindLpc21isp() {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(path, dir, ':');)
    if (access((dir + "/lpc21isp").c_str(), X_OK) == 0) return dir + "/lpc21isp";
  return {};
}

std::string RandomImage(size_t n) {
  std::mt19937 random(1768);
  std::string image(n, '\0');
  for (auto& c : image) c = static_cast<char>(random());
  return image;
}

uint32_t Word(const std::string& bytes, size_t at) {
  uint32_t w = 0;
  for (size_t i = 0; i < 4; ++i) w |= uint32_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
  return w;
}

class Lpc21ispTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = FindLpc21isp();
    if (tool_.empty()) GTEST_SKIP() << "lpc21isp is not installed (Debian package lpc21isp); skipping";
  }

  // Programs `image` through a vlpc started with `extra`; the flash file.
  std::string Program(const std::string& image, const std::vector<std::string>& extra, double* seconds) {
    WriteWholeFile(dir_.file("image.bin"), image);
    std::vector<std::string> args = {"--pty-link", dir_.file("lpc"), "--flash-out", dir_.file("flash.bin"),
                                     "--log"};
    args.insert(args.end(), extra.begin(), extra.end());
    BackgroundProcess part(VLPC_BIN, args, "ready", dir_.file("vlpc.log"));
    RunOptions options;
    options.timeoutMs = 240000;
    const auto start = std::chrono::steady_clock::now();
    const RunResult run = RunProgram(
        tool_, {"-bin", "-verify", dir_.file("image.bin"), dir_.file("lpc"), "115200", "14746"}, options);
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err << ReadWholeFile(dir_.file("vlpc.log"));
    EXPECT_NE(run.out.find("Download Finished and Verified correct"), std::string::npos) << run.out;
    EXPECT_EQ(part.Stop(), 0);
    return ReadWholeFile(dir_.file("flash.bin"));
  }

  void ExpectHolds(const std::string& flash, const std::string& image) {
    ASSERT_EQ(flash.size(), kFlashSize);
    EXPECT_EQ(flash.substr(0, kChecksumWord), image.substr(0, kChecksumWord));
    EXPECT_EQ(flash.substr(kChecksumWord + 4, image.size() - kChecksumWord - 4),
              image.substr(kChecksumWord + 4));
    uint32_t sum = 0;
    for (size_t at = 0; at < 32; at += 4) sum += Word(flash, at);
    EXPECT_EQ(sum, 0u) << "vector checksum";
    EXPECT_EQ(flash.find_first_not_of('\xff', image.size()), std::string::npos);
  }

  std::string tool_;
  TempDir dir_;
};

TEST_F(Lpc21ispTest, ProgramsAndVerifies64KiB) {
  const std::string image = RandomImage(0x10000);
  double seconds = 0;
  ExpectHolds(Program(image, {}, &seconds), image);
  const std::string log = ReadWholeFile(dir_.file("vlpc.log"));
  for (const char* command :
       {"U 23130", "K", "J", "E 0 0", "C 0 268435968 4096", "M 64 268436032 4032", "G 0 T"})
    EXPECT_NE(log.find(std::string("vlpc: ") + command + "\n"), std::string::npos) << command << "\n" << log;
}

TEST_F(Lpc21ispTest, PacedRunTakesAtLeastTheLineTime) {
  const std::string image = RandomImage(0x2000);
  double seconds = 0;
  ExpectHolds(Program(image, {"--pace", "--baud", "115200"}, &seconds), image);
  // Two sectors, each sent as W of 4140 bytes (92 lines of 61 characters
  // and CR LF) and erased for 100 ms; 10 bits a byte at 115200 baud.
  EXPECT_GE(seconds, 2 * (92 * 63 * 10 / 115200.0 + 0.1));
}

}  // namespace
