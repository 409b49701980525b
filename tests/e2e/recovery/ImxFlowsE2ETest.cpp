// -N and -U -t RECOVER through the updater binary for a chip that does not
// answer the LPC boot loader (a pseudo-terminal nobody answers), so that the
// i.MX path runs: what it refuses, and says, before any boot ROM is reached.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sim/birdwriter/BirdWriter.h"
#include "support/LoopbackPort.h"
#include "support/Noise.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace {

using birdwriter::Bytes;

// The far end of a pseudo-terminal, held open and never read.
class SilentPort {
 public:
  SilentPort() : master_(posix_openpt(O_RDWR | O_NOCTTY)) {
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) path_ = ptsname(master_);
  }
  ~SilentPort() {
    if (master_ >= 0) close(master_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  const std::string& path() const { return path_; }

 private:
  int master_;
  std::string path_;
};

class ImxFlows : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(port_.path().empty()) << "no pseudo-terminal"; }

  RunResult Run(std::vector<std::string> args) {
    // Nothing listens at the server's address: a download fails at once.
    const std::string url = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort());
    args.insert(args.end(), {"-s", port_.path(), "-i", home_.path(), "-u", url});
    RunOptions options;
    options.timeoutMs = 120000;
    return RunProgram(UpdaterBinary(), args, options);
  }
  std::string LoaderFile(const birdwriter::Writer& writer) {
    const std::string path = dir_.file("loader.bird");
    std::string error;
    EXPECT_TRUE(birdwriter::WriteFile(path, writer.File(), &error)) << error;
    return path;
  }

  SilentPort port_;
  TempDir dir_, home_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The fingerprint always asks for the default recovery image, which a
// given file cannot stand for.
TEST_F(ImxFlows, AFingerprintWithAGivenFileIsRefused) {
  birdwriter::Writer writer;
  writer.AddLoader(0x20000000, Noise(512));
  const RunResult r = Run({"-N", "-f", LoaderFile(writer)});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err,
                  "Add serial number or remove the bird filename to use a default recovery image.\n"
                  "Got no response from chip\n"))
      << r.err;
  EXPECT_FALSE(Has(r.out, "[ ")) << r.out;
}

TEST_F(ImxFlows, ARecoveryWithAGivenFileNeedsASerialNumber) {
  birdwriter::Writer writer;
  writer.AddLoader(0x20000000, Noise(512));
  const RunResult r = Run({"-U", "-t", "RECOVER", "-f", LoaderFile(writer)});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err,
                  "Add serial number or remove the bird filename to use a default recovery image.\n"
                  "Could not get Device Identifier\n"))
      << r.err;
}

// With a serial number the file is used, and a loader block without its
// load address stops it before the boot ROM is opened.
TEST_F(ImxFlows, ARecoveryLoaderWithAShortBlockIsRefused) {
  birdwriter::Writer writer;
  writer.AddLoader(0x20000000, Noise(512)).AddRaw(birdwriter::kTypeLoader, 0, {0x20, 0x00});
  const std::string path = LoaderFile(writer);
  const RunResult r = Run({"-U", "-t", "RECOVER", "-d", "0000ABCD", "-f", path});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "BIRD file " + path +
                             " cannot be used for recovery: loader block 2 of 2 has 2 bytes, too few for its "
                             "load address\n"
                             "Could not get Device Identifier\n"))
      << r.err;
}

TEST_F(ImxFlows, AMissingRecoveryLoaderFileIsNamed) {
  const std::string path = dir_.file("missing.bird");
  const RunResult r = Run({"-U", "-t", "RECOVER", "-d", "0000ABCD", "-f", path});
  EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
  EXPECT_TRUE(
      Has(r.err, "Could not load the recovery loader from " + path + "\nCould not get Device Identifier\n"))
      << r.err;
}

// Without a stored recovery image the fingerprint would download one: not
// for a chip where no boot loader answers, which is said once, with what
// usually causes it.
TEST_F(ImxFlows, NothingIsDownloadedForAChipThatDoesNotAnswer) {
  const struct {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {{{"-N"}, "Got no response from chip\n"},
               {{"-U", "-t", "RECOVER"}, "Could not get Device Identifier\n"}};
  for (const auto& c : cases) {
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_EQ(r.err,
              c.firstLine + "Neither an LPC boot loader nor an i.MX boot ROM answers on " + port_.path() +
                  "\nLikely causes: the chip was not reset into its boot loader since the last command, "
                  "the wrong port (-s) or the wrong baud rate (-o); reset it into its boot loader and try "
                  "again\n");
    EXPECT_FALSE(Has(r.out, "Downloading")) << r.out;
  }
}

}  // namespace
