// The i.MX recovery loader transfer against a scripted boot ROM client, and
// the parts of the i.MX fingerprint that run before the ROM is reached.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "Corvantis2/unix/aInterrupt.h"
#include "app/ImxRecovery.h"
#include "sim/birdwriter/BirdWriter.h"
#include "support/Noise.h"
#include "support/TempDir.h"

namespace {

using birdwriter::Bytes;

// Records each write as (address, image bytes) and answers with the code
// scripted for it (0 when none).
class FakeSdp {
 public:
  int writeLoader(const uint8_t* image, size_t length, uint32_t address) {
    writes.push_back({address, Bytes(image, image + length)});
    if (writes.size() == interruptAfterWrites) aInterrupt_Set(SIGINT);
    return writes.size() == failingWrite ? 4 : 0;
  }
  void startLoader(uint32_t address) { starts.push_back(address); }

  struct Write {
    uint32_t address;
    Bytes image;
    bool operator==(const Write&) const = default;
  };
  std::vector<Write> writes;
  std::vector<uint32_t> starts;
  size_t failingWrite = 0;
  size_t interruptAfterWrites = 0;
};

class ImxRecovery : public ::testing::Test {
 protected:
  void TearDown() override { aInterrupt_Set(0); }

  std::string Write(const birdwriter::Writer& writer, const std::string& name = "loader.bird") {
    const std::string path = dir.file(name);
    std::string error;
    EXPECT_TRUE(birdwriter::WriteFile(path, writer.File(), &error)) << error;
    return path;
  }
  // Sends the file's recovery loader to the fake ROM client.
  aErr Send(const std::string& path) {
    BirdFile file(path);
    std::vector<ImxLoaderImage> images;
    uint32_t start = 0;
    if (!_imx_recovery_loader(display, file, images, start)) return aErrParam;
    return _send_recovery_loader(sdp, images, start);
  }

  TempDir dir;
  FakeSdp sdp;
  RecordingDisplay display;
};

const Bytes kFirst = Noise(300, 1);
const Bytes kSecond = Noise(2500, 2);

}  // namespace

TEST_F(ImxRecovery, LoaderBlocksGoInFileOrderAndTheLoaderStartsWhereTheFileSays) {
  struct Case {
    const char* name;
    std::vector<Bytes> startBlocks;  // loader-start blocks, raw
    uint32_t start;
  };
  const Case cases[] = {
      {"no loader-start block", {}, 0x20000400},
      {"a loader-start block", {{0x20, 0x00, 0x80, 0x00}}, 0x20008000},
      {"only the first loader-start block counts", {{0x20, 0x00, 0x80, 0x00}, {0x30, 0, 0, 0}}, 0x20008000},
      {"a loader-start block shorter than 4 bytes", {{0x20, 0x00, 0x80}}, 0x20000400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    birdwriter::Writer writer;
    writer.AddLoader(0x20000000, kFirst).AddFirmware(0x60000000, Noise(64, 3));
    for (const Bytes& block : c.startBlocks) writer.AddRaw(birdwriter::kTypeLoaderStart, 0, block);
    writer.AddLoader(0x20001000, kSecond);
    sdp = FakeSdp();
    ASSERT_EQ(Send(Write(writer)), aErrNone);
    EXPECT_EQ(sdp.writes, (std::vector<FakeSdp::Write>{{0x20000000, kFirst}, {0x20001000, kSecond}}));
    EXPECT_EQ(sdp.starts, std::vector<uint32_t>{c.start});
  }
  EXPECT_TRUE(display.lines.empty());
}

TEST_F(ImxRecovery, EachBlockIsLoggedAsItGoes) {
  LogCapture log;
  Log::ActivatePackage(DEBUG_Updater);
  birdwriter::Writer writer;
  writer.AddLoader(0x20000000, kFirst).AddLoader(0x20001000, kSecond);
  ASSERT_EQ(Send(Write(writer)), aErrNone);
  EXPECT_EQ(log.text(),
            "Writting Block: 0, size 300, address: 536870912\b"
            "Writting Block: 1, size 2500, address: 536875008\b");
}

// A block too short for its load address has no image either: the file is
// refused as a whole before the ROM is asked for anything.
TEST_F(ImxRecovery, AFileWithoutAWholeRecoveryLoaderIsRefusedBeforeTheRom) {
  struct Case {
    const char* name;
    birdwriter::Writer writer;
    const char* problem;
  };
  Case cases[] = {
      {"short block", {}, "loader block 2 of 3 has 3 bytes, too few for its load address"},
      {"empty block", {}, "loader block 1 of 1 has 0 bytes, too few for its load address"},
      {"no loader", {}, "it holds no recovery loader"},
  };
  cases[0]
      .writer.AddLoader(0x20000000, kFirst)
      .AddRaw(birdwriter::kTypeLoader, 0, {1, 2, 3})
      .AddLoader(0x20001000, kSecond);
  cases[1].writer.AddRaw(birdwriter::kTypeLoader, 0, {});
  cases[2].writer.AddFirmware(0x60000000, kFirst);
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.writer);
    display.lines.clear();
    BirdFile file(path);
    // A port that would fail to open with another code: the refusal comes first.
    EXPECT_EQ(_transfer_recovery_loader(display, file, dir.file("no-such-port")), aErrParam);
    EXPECT_EQ(display.lines,
              std::vector<std::string>{"E:BIRD file " + path + " cannot be used for recovery: " + c.problem});
    sdp = FakeSdp();
    EXPECT_EQ(Send(path), aErrParam);
    EXPECT_TRUE(sdp.writes.empty());
    EXPECT_TRUE(sdp.starts.empty());
  }
}

TEST_F(ImxRecovery, AFailedWriteOrAnInterruptionLeavesTheLoaderUnstarted) {
  birdwriter::Writer writer;
  writer.AddLoader(0x20000000, kFirst).AddLoader(0x20001000, kSecond);
  const std::string path = Write(writer);
  sdp.failingWrite = 1;
  EXPECT_EQ(Send(path), aErrConnection);
  EXPECT_EQ(sdp.writes.size(), 1u) << "nothing after the failed block";
  EXPECT_TRUE(sdp.starts.empty());

  sdp = FakeSdp();
  sdp.interruptAfterWrites = 1;
  EXPECT_EQ(Send(path), aErrCancel);
  EXPECT_EQ(sdp.writes.size(), 1u);
  EXPECT_TRUE(sdp.starts.empty());
}

TEST_F(ImxRecovery, TheRomsTransportThatCannotOpenIsNotReady) {
  birdwriter::Writer writer;
  writer.AddLoader(0x20000000, kFirst);
  BirdFile file(Write(writer));
  EXPECT_EQ(_transfer_recovery_loader(display, file, dir.file("no-such-port")), aErrNotReady);
  EXPECT_TRUE(display.lines.empty());
}

// Without a serial number the fingerprint is after the default recovery
// image, which a given file cannot be: refused before any device traffic.
TEST_F(ImxRecovery, AGivenFileNeedsASerialNumber) {
  birdwriter::Writer writer;
  writer.AddLoader(0x20000000, kFirst);
  const std::string path = Write(writer);
  Updater updater("http://127.0.0.1:9", dir.path().c_str(), display);
  Fingerprint fp;
  for (uint32_t serial : {0u, IMX_DEFAULT_SERIAL}) {
    display.lines.clear();
    EXPECT_FALSE(_get_fingerprint_imx(display, updater, dir.file("no-such-port"), serial, path, fp, true));
    EXPECT_EQ(display.lines,
              std::vector<std::string>{
                  "E:Add serial number or remove the bird filename to use a default recovery image."});
  }
}
