// The LPC fingerprint and flash programming against a scripted boot loader
// that keeps a model of the chip's RAM staging area and flash.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "Corvantis2/unix/aInterrupt.h"
#include "app/LpcRecovery.h"
#include "sim/birdwriter/BirdWriter.h"
#include "support/Noise.h"
#include "support/TempDir.h"

namespace {

using birdwriter::Bytes;

constexpr uint32_t kRam = NXPSerialClass::WRITE_ADDRESS;
constexpr uint32_t kFlashSize = LPC_FLASH_END;

// Answers every call with success unless told otherwise, records each call as
// the ISP command it stands for, and programs its flash model as a chip does
// (a copy can only clear bits of erased flash; programming a byte twice is
// counted).
class FakeIsp {
 public:
  FakeIsp() : flash(kFlashSize, 0x00), programmed(kFlashSize, false) {}

  aErr Connect(const char* port, uint32_t baud) {
    return Call("Connect " + std::string(port) + " " + N(baud));
  }
  aErr Sync() { return Call("?"); }
  aErr GetDeviceID() { return Call("N"); }
  const uint32_t (&DeviceID() const)[4] { return id; }
  aErr Unlock() { return Call("U 23130"); }
  aErr Prepare(uint32_t first, uint32_t last) { return Call("P " + N(first) + " " + N(last)); }
  aErr Erase(uint32_t first, uint32_t last) {
    aErr err = Call("E " + N(first) + " " + N(last));
    if (err == aErrNone) {
      flash.assign(kFlashSize, 0xFF);
      programmed.assign(kFlashSize, false);
    }
    return err;
  }
  aErr SetEcho(bool on) { return Call(on ? "A 1" : "A 0"); }
  aErr Write(uint32_t address, uint32_t count, const uint8_t* bytes) {
    aErr err = Call("W " + N(address) + " " + N(count));
    if (err == aErrNone) ram.assign(bytes, bytes + count);
    if (++writes == interruptAfterWrites) aInterrupt_Set(SIGINT);
    return err;
  }
  aErr CopyToFlash(uint32_t flashAddress, uint32_t ramAddress, uint32_t count) {
    aErr err = Call("C " + N(flashAddress) + " " + N(ramAddress) + " " + N(count));
    if (err != aErrNone) return err;
    EXPECT_LE(count, ram.size()) << "copy of bytes never written to RAM";
    for (uint32_t i = 0; i < count && i < ram.size(); ++i) {
      if (programmed[flashAddress + i]) ++programmedTwice;
      programmed[flashAddress + i] = true;
      flash[flashAddress + i] &= ram[i];
    }
    return aErrNone;
  }
  aErr ExecuteFrom(uint32_t address) { return Call("G " + N(address) + " T"); }

  std::vector<std::string> calls;
  std::map<std::string, aErr> failures;  // call -> its answer, the first time it comes
  uint32_t id[4] = {0, 0, 0, 0};
  Bytes flash, ram;
  std::vector<bool> programmed;
  int programmedTwice = 0;
  int writes = 0;
  int interruptAfterWrites = -1;

 private:
  static std::string N(uint32_t value) { return std::to_string(value); }
  aErr Call(const std::string& text) {
    calls.push_back(text);
    auto failure = failures.find(text);
    if (failure == failures.end()) return aErrNone;
    aErr err = failure->second;
    failures.erase(failure);
    return err;
  }
};

const std::string kPort = "/dev/ttyLPC";
const std::string kRamText = std::to_string(kRam);

class LpcRecovery : public ::testing::Test {
 protected:
  // The file the writer makes, loaded as the flows load it.
  BirdFile Load(const birdwriter::Writer& writer) {
    const std::string path = dir.file("recovery.bird");
    std::string error;
    EXPECT_TRUE(birdwriter::WriteFile(path, writer.File(), &error)) << error;
    return BirdFile(path);
  }
  bool Program(const BirdFile& file, uint32_t baud = 115200) {
    return _program_lpc_flash(display, file, isp, kPort, baud);
  }
  Bytes Flash(uint32_t address, size_t length) const {
    return Bytes(isp.flash.begin() + address, isp.flash.begin() + address + length);
  }
  // The calls of one chunk: write to RAM, prepare its sectors, copy.
  static std::vector<std::string> Chunk(uint32_t address, uint32_t copy, uint32_t first, uint32_t last) {
    return {"W " + kRamText + " " + std::to_string(copy),
            "P " + std::to_string(first) + " " + std::to_string(last),
            "C " + std::to_string(address) + " " + kRamText + " " + std::to_string(copy)};
  }

  TempDir dir;
  FakeIsp isp;
  RecordingDisplay display;
};

}  // namespace

TEST_F(LpcRecovery, FingerprintIsTheIdentifierWordsInOrder) {
  isp.id[0] = 0x1A2B3C4D;
  isp.id[1] = 1;
  isp.id[2] = 2;
  isp.id[3] = 0xDEADBEEF;
  Fingerprint fp;
  ASSERT_TRUE(_read_lpc_fingerprint(isp, kPort, 9600, fp));
  EXPECT_EQ(isp.calls, (std::vector<std::string>{"Connect " + kPort + " 9600", "?", "N"}));
  EXPECT_EQ(std::vector<uint32_t>(fp.word, fp.word + 4),
            (std::vector<uint32_t>{0x1A2B3C4D, 1, 2, 0xDEADBEEF}));
}

TEST_F(LpcRecovery, FingerprintFailuresSayWhichStepInTheLog) {
  struct Case {
    const char* failing;
    const char* logged;
  } cases[] = {
      {"Connect /dev/ttyLPC 115200", "ERROR 6 ==> Could not open serial port\n"},
      {"?", "\n\tSync to Device:\nERROR 6 ==> Could not communicate with device over serial port\n"},
      {"N", "\n\tGet Info from Device:\n\tERROR ==> Got no response from chip\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    FakeIsp fresh;
    fresh.failures[c.failing] = aErrIO;
    LogCapture log;
    Log::ActivatePackage(DEBUG_APP);
    Fingerprint fp;
    EXPECT_FALSE(_read_lpc_fingerprint(fresh, kPort, 115200, fp));
    EXPECT_EQ(fresh.calls.back(), c.failing);
    EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    EXPECT_EQ(fp.word[0], 0u);
  }
}

// Chunks of 4096, 4096 and 1808 bytes for 10000 bytes at 0x8000; an image
// whose length is not a multiple of 4 still goes in; the end marker (a 4-byte
// image) stops the transfer. Short last chunks are staged padded with the
// erased value, so the flash holds each image and erased bytes after it.
TEST_F(LpcRecovery, ProgramsEachImageInChunksUpToTheEndMarker) {
  const Bytes first = Noise(10000, 1), second = Noise(1001, 2);
  birdwriter::Writer writer;
  writer.AddFirmware(0x8000, first)
      .AddFirmware(0x10000, second)
      .AddFirmware(0, Noise(4, 3))
      .AddFirmware(0x20000, Noise(300, 4));
  BirdFile file = Load(writer);
  // A chunk of RAM left over from a chip's earlier work must not reach flash.
  isp.ram.assign(4096, 0x00);
  LogCapture log;
  Log::ActivatePackage(DEBUG_Updater);

  ASSERT_TRUE(Program(file));

  std::vector<std::string> expected = {"Connect " + kPort + " 115200", "U 23130", "P 0 29", "E 0 29", "A 0"};
  for (const auto& chunk : {Chunk(0x8000, 4096, 8, 8), Chunk(0x9000, 4096, 9, 9), Chunk(0xA000, 4096, 10, 10),
                            Chunk(0x10000, 1024, 16, 16)})
    expected.insert(expected.end(), chunk.begin(), chunk.end());
  expected.insert(expected.end(), {"A 1", "G 0 T"});
  EXPECT_EQ(isp.calls, expected);

  EXPECT_EQ(Flash(0x8000, first.size()), first);
  EXPECT_EQ(Flash(0x8000 + first.size(), 0xB000 - 0x8000 - first.size()),
            Bytes(0xB000 - 0x8000 - first.size(), 0xFF));
  EXPECT_EQ(Flash(0x10000, second.size()), second);
  EXPECT_EQ(Flash(0x10000 + second.size(), 1024 - second.size()), Bytes(1024 - second.size(), 0xFF));
  EXPECT_EQ(Flash(0x20000, 300), Bytes(300, 0xFF));
  EXPECT_EQ(isp.programmedTwice, 0);

  EXPECT_EQ(display.lines,
            (std::vector<std::string>{"I:Transferring firmware block 1 of 2, 10000 bytes",
                                      "I:Transferring firmware block 2 of 2, 1001 bytes",
                                      "I:Transferred 2 blocks, 11001 total bytes", "I:Rebooting Device",
                                      "I:If the module does not start, reset or power-cycle it."}));
  EXPECT_EQ(display.progress,
            (std::vector<std::string>{"start", std::to_string(4096 / 10000.0), std::to_string(8192 / 10000.0),
                                      std::to_string(1.0), "end", "start", std::to_string(1.0), "end"}));
  const std::string logged = log.text();
  for (const char* line :
       {"\n\tUnlock Memory:\n", "\n\tPrepare ALL memory for update:\n",
        "\n\tErase all memory before update:\n", "Updating device firmware: \n",
        "Transferring firmware block: 10000 bytes to address 0x00008000\n",
        "Transferring firmware 1808 bytes to address 0x0000A000\n",
        "\t Write 1808 bytes to address 0x10001000\n", "\t Prepare to copy to sector(s) 10 to 10\n",
        "\t Copy 4096 bytes from 10001000 to 0000A000\n"})
    EXPECT_NE(logged.find(line), std::string::npos) << line;
  EXPECT_NE(logged.find("Transferring firmware to device from [" + file.path + "]\n"), std::string::npos);
}

// A file whose images cannot all be programmed is refused before the port
// is opened: the chip keeps whatever it has.
TEST_F(LpcRecovery, RefusesImagesItCannotProgramBeforeTouchingTheChip) {
  struct Case {
    const char* name;
    birdwriter::Writer writer;
    const char* problem;
  };
  std::vector<Case> cases;
  cases.push_back({"unaligned", {}, "firmware block 2 starts at 0x00008010, which is not a multiple of 256"});
  cases.back().writer.AddFirmware(0, Noise(64, 1)).AddFirmware(0x8010, Noise(64, 2));
  cases.push_back({"past flash",
                   {},
                   "firmware block 1 (5000 bytes at 0x0007F000) does not fit the chip's flash, "
                   "which ends at 0x00080000"});
  cases.back().writer.AddFirmware(0x7F000, Noise(5000, 1));
  // 0x1201 bytes are copied as 0x1000 + 1024: the padding reaches 0x13FF.
  cases.push_back(
      {"padding onto the next image", {}, "firmware images at 0x00000000 and 0x00001300 overlap in flash"});
  cases.back().writer.AddFirmware(0, Noise(0x1201, 1)).AddFirmware(0x1300, Noise(64, 2));
  cases.push_back({"no address", {}, "firmware block 1 has no load address"});
  cases.back().writer.AddRaw(birdwriter::kTypeFirmware, 0, {1, 2});
  cases.push_back({"only the end marker", {}, "it holds no firmware image to program"});
  cases.back().writer.AddFirmware(0, Noise(4, 1)).AddFirmware(0x1000, Noise(64, 2));
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIsp fresh;
    RecordingDisplay shown;
    BirdFile file = Load(c.writer);
    EXPECT_FALSE(_program_lpc_flash(shown, file, fresh, kPort, 115200));
    EXPECT_TRUE(fresh.calls.empty());
    EXPECT_EQ(shown.lines, std::vector<std::string>{"E:BIRD file " + file.path +
                                                    " cannot be used for recovery: " + c.problem});
  }
}

// Each failed step names itself; from the erase on, the user also learns
// what the chip is left with. Nothing is sent after a failure.
TEST_F(LpcRecovery, AFailedStepSaysWhichAndWhatTheChipIsLeftWith) {
  const std::string erased = "E:The chip's flash is erased: run the recovery again to program it";
  struct Case {
    std::string failing;
    aErr err;
    std::vector<std::string> errors;
  } cases[] = {
      {"Connect " + kPort + " 115200",
       aErrNotFound,
       {"E:Recovery failed opening serial port " + kPort + ": [3, aErrNotFound]"}},
      {"U 23130", aErrParam, {"E:Recovery failed unlocking the chip: [2, aErrParam]"}},
      {"P 0 29", aErrParam, {"E:Recovery failed preparing the flash for erasing: [2, aErrParam]"}},
      {"E 0 29",
       aErrParam,
       {"E:Recovery failed erasing the flash: [2, aErrParam]",
        "E:The chip's flash may be partly erased: run the recovery again to program it"}},
      {"W " + kRamText + " 4096",
       aErrTimeout,
       {"E:Recovery failed writing 4096 bytes to 0x00008000 (write to RAM): [18, aErrTimeout]", erased}},
      {"P 9 9",
       aErrParam,
       {"E:Recovery failed writing 4096 bytes to 0x00009000 (prepare of its sectors): [2, aErrParam]",
        erased}},
      {"C 40960 " + kRamText + " 4096",
       aErrIO,
       {"E:Recovery failed writing 1808 bytes to 0x0000A000 (copy to flash): [6, aErrIO]", erased}},
      {"A 1",
       aErrIO,
       {"E:Recovery Error transfering data to device ==> [6, aErrIO]",
        "E:The chip was programmed but not started: run the recovery again"}},
  };
  birdwriter::Writer writer;
  writer.AddFirmware(0x8000, Noise(10000, 1));
  BirdFile file = Load(writer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    FakeIsp fresh;
    fresh.failures[c.failing] = c.err;
    RecordingDisplay shown;
    EXPECT_FALSE(_program_lpc_flash(shown, file, fresh, kPort, 115200));
    EXPECT_EQ(fresh.calls.back(), c.failing);
    std::vector<std::string> errors;
    for (const std::string& line : shown.lines)
      if (line.rfind("E:", 0) == 0) errors.push_back(line);
    EXPECT_EQ(errors, c.errors);
    // A bar left open would swallow the error lines on a terminal.
    if (!shown.progress.empty()) {
      EXPECT_EQ(shown.progress.back(), "end");
    }
  }
}

// The only test that interrupts: the run's interruption line is printed once
// per process.
TEST_F(LpcRecovery, AnInterruptionStopsBetweenChunks) {
  birdwriter::Writer writer;
  writer.AddFirmware(0x8000, Noise(10000, 1));
  BirdFile file = Load(writer);
  isp.interruptAfterWrites = 2;
  EXPECT_FALSE(Program(file));
  aInterrupt_Set(0);
  std::vector<std::string> expected = {"Connect " + kPort + " 115200", "U 23130", "P 0 29", "E 0 29", "A 0"};
  for (const auto& chunk : {Chunk(0x8000, 4096, 8, 8), Chunk(0x9000, 4096, 9, 9)})
    expected.insert(expected.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(isp.calls, expected);
  EXPECT_EQ(
      display.lines.back(),
      "E:Recovery interrupted by SIGINT: the chip's flash is erased; run the recovery again to program it");
  EXPECT_EQ(display.progress.back(), "end");
}

// The image the chip starts from must begin with a vector table for this
// part: what an image unscrambled with another chip's identifier (noise)
// almost never does.
TEST_F(LpcRecovery, JudgesTheStartImageByItsVectorTable) {
  const auto table = [](uint32_t stack, uint32_t reset) {
    Bytes bytes = Noise(64, 7);
    for (int i = 0; i < 4; ++i) {
      bytes[i] = static_cast<uint8_t>(stack >> (8 * i));
      bytes[4 + i] = static_cast<uint8_t>(reset >> (8 * i));
    }
    return bytes;
  };
  struct Case {
    const char* name;
    uint32_t address;
    Bytes image;
    LpcStartImage verdict;
    const char* problem;
  };
  const Case cases[] = {
      {"stack at the top of the local RAM", 0, table(0x10008000, 0x101), LpcStartImage::kPlausible, ""},
      {"stack at the top of the AHB RAM", 0, table(0x20084000, 0x7FFFF), LpcStartImage::kPlausible, ""},
      {"stack below the RAM", 0, table(0x10000000, 0x101), LpcStartImage::kNotForThisPart,
       "its initial stack pointer 0x10000000 is outside the chip's RAM"},
      {"stack past the RAM", 0, table(0x10008004, 0x101), LpcStartImage::kNotForThisPart,
       "its initial stack pointer 0x10008004 is outside the chip's RAM"},
      {"reset vector without the Thumb bit", 0, table(0x10008000, 0x100), LpcStartImage::kNotForThisPart,
       "its reset vector 0x00000100 is not a Thumb address in the chip's flash"},
      {"reset vector past the flash", 0, table(0x10008000, 0x80001), LpcStartImage::kNotForThisPart,
       "its reset vector 0x00080001 is not a Thumb address in the chip's flash"},
      {"nothing at address 0", 0x8000, table(0x10008000, 0x101), LpcStartImage::kMissing,
       "it has no firmware image at address 0, where the chip starts"},
      {"too short for a vector table", 0, Bytes(16, 0), LpcStartImage::kMissing,
       "its image at address 0 (16 bytes) is shorter than a vector table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<LpcImage> images = {{c.address, c.image.data(), static_cast<uint32_t>(c.image.size())}};
    std::string problem;
    EXPECT_EQ(_lpc_check_start_image(images, problem), c.verdict);
    EXPECT_EQ(problem, c.problem);
  }
}

// The boot ROM starts the flash after a reset only when the first eight
// words sum to 0: the recovery writes that checksum with the image at 0,
// and nothing else of it changes.
TEST_F(LpcRecovery, WritesTheVectorChecksumWithTheImageAtZero) {
  Bytes image = Noise(5000, 9);
  birdwriter::Writer writer;
  writer.AddFirmware(0, image);
  BirdFile file = Load(writer);
  ASSERT_TRUE(Program(file));
  uint32_t sum = 0;
  for (size_t at = 0; at < 32; at += 4) sum += aByteOrder_GetLittle32(isp.flash.data() + at);
  EXPECT_EQ(sum, 0u);
  EXPECT_EQ(Flash(0, 0x1C), Bytes(image.begin(), image.begin() + 0x1C));
  EXPECT_EQ(Flash(0x20, image.size() - 0x20), Bytes(image.begin() + 0x20, image.end()));
}
