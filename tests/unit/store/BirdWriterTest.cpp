// The BIRD writer and birdtool: what they write is what the product reads.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "StoreTestSupport.h"
#include "sim/birdwriter/BirdWriter.h"
#include "store/BirdFile.h"
#include "support/Subprocess.h"

namespace {

using birdwriter::Bytes;

// Tests the BIRD writer and the command-line birdtool against the product's own BirdFile reader.
// The writer builds a payload of counted blocks followed by a CRC-32, then wraps it as a six-byte
// header plus the zlib-compressed payload. The remaining tests round-trip that output through
// BirdFile and the tool's dump. The writer's setters (ReportBlockCount, UseChecksum, the File
// version argument) can deliberately produce broken files, so the parser and dump can be shown
// naming each fault. Firmware scrambling is checked against BirdFile::DecodeFirmwareBlocks with
// the right and the wrong chip identifier.
TEST(BirdWriter, LayoutByteByByte) {
  birdwriter::Writer writer;
  writer.AddFirmware(0x01020304, Bytes{0xAA}, 5).AddLoaderStart(0x20000400);
  Bytes payload = writer.Payload();
  Bytes expected = {0,    0, 0, 2,                                  // block count
                    0xA1, 0, 0, 0, 5, 1,    2,    3,    4,   0xAA,  // type 1, flags 5
                    0x05, 0, 0, 0, 4, 0x20, 0x00, 0x04, 0x00};      // loader start
  // The checksum is zlib's CRC-32 over every payload byte before it, starting from 0. It is
  // appended after the blocks, so the payload is the blocks plus four checksum bytes.
  uint32_t crc = static_cast<uint32_t>(crc32(0, expected.data(), static_cast<uInt>(expected.size())));
  birdwriter::PutU32(expected, crc);
  EXPECT_EQ(payload, expected);

  Bytes file = writer.File();
  ASSERT_GT(file.size(), 6u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 6), (Bytes{'b', 'i', 'r', 'd', 0x01, 0x01}));
  // The output buffer is exactly the payload's size, so uncompress returns Z_BUF_ERROR rather than
  // Z_OK if the compressed part inflates to anything longer.
  Bytes inflated(payload.size());
  uLongf size = inflated.size();
  ASSERT_EQ(uncompress(inflated.data(), &size, file.data() + 6, file.size() - 6), Z_OK);
  EXPECT_EQ(inflated, payload);
}

TEST(BirdWriter, DescriptorFieldsArePaddedText) {
  birdwriter::Descriptor d;
  d.build = 1234;
  d.version = "2.10.5";
  d.serial = 0x40F5849A;
  d.model = "ALPHA";
  std::string text = AsString(birdwriter::DescriptorBytes(d));
  // Each of the four fields is left-aligned and space-padded to 16 characters. The serial is
  // written as 8 uppercase hex digits, for example 0x40F5849A gives "40F5849A" plus 8 spaces.
  EXPECT_EQ(text, "1234            2.10.5          40F5849A        ALPHA           ");
  d.version = "has space";
  // Text containing a space, or longer than 16 characters, is rejected with an exception rather
  // than truncated.
  EXPECT_THROW(birdwriter::DescriptorBytes(d), std::invalid_argument);
  d.version = "1";
  d.model = "SEVENTEEN-CHARS-X";
  EXPECT_THROW(birdwriter::DescriptorBytes(d), std::invalid_argument);
}

TEST(BirdWriter, ParserReportsWhatIsWrong) {
  birdwriter::Writer writer;
  // The header claims 3 blocks where only 1 is written, and a fixed checksum replaces the computed
  // one.
  writer.AddFirmware(0, Pattern(8)).ReportBlockCount(3).UseChecksum(0x12345678);
  std::string error;
  // Version 0x0100 puts a zero in one of the two version bytes.
  auto parsed = birdwriter::Parse(writer.File(0x0100), &error);
  // These problems are collected in parsed->errors rather than making Parse fail. The checksum
  // mismatch shows only as stored versus computed values, not as an error string.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->blocks.size(), 1u);
  EXPECT_EQ(parsed->storedChecksum, 0x12345678u);
  EXPECT_NE(parsed->computedChecksum, 0x12345678u);
  EXPECT_EQ(parsed->errors,
            (std::vector<std::string>{"a version byte is zero", "file reports 3 blocks, 1 found"}));
  // Parse fails outright only when the part after the header is not valid zlib data, or when
  // nothing follows the header.
  EXPECT_FALSE(birdwriter::Parse(AsBytes("bird\x01\x01zz"), &error));
  EXPECT_FALSE(birdwriter::Parse(AsBytes("bird"), &error));
}

// The product's unscrambling with the identifier the images were scrambled
// for gives them back; any other identifier does not.
TEST(BirdWriter, ScrambledImagesComeBackOnlyWithTheirChipsIdentifier) {
  const birdwriter::ChipId chip = {0x1A2B3C4D, 0x00000001, 0x00000002, 0xDEADBEEF};
  const Bytes first = Pattern(40, 3), second = Pattern(17, 9), loader = Pattern(24, 5);
  birdwriter::Writer writer;
  writer.AddFirmware(0x1000, first)
      .AddLoader(0x2000, loader)
      .AddFirmware(0x3000, second)
      .ScrambleFirmware(chip);
  // Each block's data has four bytes before the image proper. Only firmware blocks are scrambled,
  // so the loader stays readable while the first firmware image differs.
  EXPECT_NE(Bytes(writer.Blocks()[0].data.begin() + 4, writer.Blocks()[0].data.end()), first);
  EXPECT_EQ(Bytes(writer.Blocks()[1].data.begin() + 4, writer.Blocks()[1].data.end()), loader);

  TempDir dir;
  WriteBytes(dir.file("s.bird"), writer.File());
  const auto image = [](const BirdFile& file, size_t i) {
    // length counts those four leading bytes too, so the image is data+4 up to data+length.
    return Bytes(file.blocks[i].data + 4, file.blocks[i].data + file.blocks[i].length);
  };
  BirdFile right(dir.file("s.bird"));
  ASSERT_TRUE(right.DecodeFirmwareBlocks(chip[0], chip[1], chip[2], chip[3]));
  EXPECT_EQ(image(right, 0), first);
  EXPECT_EQ(image(right, 2), second);
  // Decoding changes only the image bytes; the block's address survives.
  EXPECT_EQ(right.blocks[2].address, 0x3000u);
  EXPECT_EQ(image(right, 1), loader);

  // One bit off in the last word spoils each image from its 16th byte on.
  BirdFile wrong(dir.file("s.bird"));
  // A wrong identifier still decodes without reporting failure, so only the image comparison shows
  // the damage. Both images (40 and 17 bytes) reach past the point where the flipped bit takes
  // effect.
  ASSERT_TRUE(wrong.DecodeFirmwareBlocks(chip[0], chip[1], chip[2], chip[3] ^ 1));
  EXPECT_NE(image(wrong, 0), first);
  EXPECT_NE(image(wrong, 2), second);
}

#ifdef BIRDTOOL_BIN

// Runs the birdtool binary named by BIRDTOOL_BIN, with a fresh temporary directory for each test.
class BirdTool : public ::testing::Test {
 protected:
  RunResult Run(const std::vector<std::string>& args) { return RunProgram(BIRDTOOL_BIN, args); }
  TempDir dir;
};

TEST_F(BirdTool, BuildsWhatTheProductLoads) {
  Bytes loader = Pattern(100, 1);
  Bytes firmware = Pattern(300, 2);
  WriteBytes(dir.file("loader.bin"), loader);
  WriteBytes(dir.file("fw.bin"), firmware);
  std::string out = dir.file("out.bird");
  // Inputs take the form address:file, with an optional :flags (2 for the loader). The two serial
  // offsets become the file's serial-number and descriptor addresses.
  RunResult r =
      Run({"build", "-o", out, "--loader", "0x20000000:" + dir.file("loader.bin") + ":2", "--firmware",
           "0x1000:" + dir.file("fw.bin"), "--serial-offsets", "0x1010:0x1020", "--build", "101", "--version",
           "1.2.3", "--serial", "DEADDEAD", "--model", "ALPHA", "--loader-start", "0x20000800"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  // Five blocks: the loader and firmware plus the further blocks for the offsets, the descriptor
  // and the loader start. The byte count must equal the written file's size.
  EXPECT_EQ(r.out, out + ": 5 blocks, " + std::to_string(ReadWholeFile(out).size()) + " bytes\n");

  ASSERT_TRUE(BirdFile::VerifyFile(out));
  BirdFile file(out);
  ASSERT_EQ(file.blockCount, 5u);
  EXPECT_EQ(file.blocks[0].type, BLOCK_TYPE_LOADER);
  EXPECT_EQ(file.blocks[0].flags, 2);
  EXPECT_EQ(file.blocks[0].address, 0x20000000u);
  EXPECT_EQ(Bytes(file.blocks[0].data + 4, file.blocks[0].data + file.blocks[0].length), loader);
  EXPECT_EQ(file.blocks[1].address, 0x1000u);
  EXPECT_EQ(Bytes(file.blocks[1].data + 4, file.blocks[1].data + file.blocks[1].length), firmware);
  EXPECT_EQ(file.serialNumberAddress, 0x1010u);
  EXPECT_EQ(file.descriptorAddress, 0x1020u);
  EXPECT_EQ(file.blocks[3].type, BLOCK_TYPE_DESCRIPTOR);  // where --build came
  EXPECT_EQ(file.GetBuild(), 101u);
  EXPECT_EQ(file.GetVersion(), "1.2.3");
  EXPECT_EQ(file.GetSerialNumber(), 0xDEADDEADu);
  EXPECT_TRUE(file.ValidateModel("ALPHA"));
  EXPECT_EQ(file.GetLoaderStart(), 0x20000800u);

  RunResult dump = Run({"dump", out});
  EXPECT_EQ(dump.exitStatus, 0) << dump.out;
  EXPECT_NE(dump.out.find("version    0x0101\n"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("blocks     5 reported, 5 found\n"), std::string::npos);
  // Length 304 is the 300-byte image plus its four leading bytes. The range end is the address
  // plus the image length: 0x1000 + 300 = 0x112C.
  EXPECT_NE(dump.out.find("[1] type 1 (firmware) flags 0 length 304 address 0x00001000..0x0000112C\n"),
            std::string::npos)
      << dump.out;
  EXPECT_NE(dump.out.find("      model    [ALPHA           ]\n"), std::string::npos);
  EXPECT_NE(dump.out.find("(matches)"), std::string::npos);
}

TEST_F(BirdTool, ScramblesFirmwareForTheGivenChip) {
  const Bytes firmware = Noise(5000, 4);
  WriteBytes(dir.file("fw.bin"), firmware);
  WriteBytes(dir.file("end.bin"), Pattern(4, 1));
  const std::string out = dir.file("r.bird");
  // The identifier is four comma-separated hex words, with or without 0x, so this means
  // 0x1A2B3C4D, 1, 2, 0xDEADBEEF.
  RunResult r = Run({"build", "-o", out, "--scramble-for", "1a2b3c4d,0x1,2,DEADBEEF", "--firmware",
                     "0x8000:" + dir.file("fw.bin"), "--firmware", "0:" + dir.file("end.bin")});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  BirdFile file(out);
  ASSERT_EQ(file.blocks.size(), 2u);
  ASSERT_EQ(file.blocks[0].length, 5004u);
  EXPECT_NE(Bytes(file.blocks[0].data + 4, file.blocks[0].data + 5004), firmware);
  ASSERT_TRUE(file.DecodeFirmwareBlocks(0x1A2B3C4D, 1, 2, 0xDEADBEEF));
  EXPECT_EQ(Bytes(file.blocks[0].data + 4, file.blocks[0].data + 5004), firmware);
  EXPECT_EQ(Bytes(file.blocks[1].data + 4, file.blocks[1].data + 8), Pattern(4, 1));

  // Refused identifiers cover three words, five words, an empty word, a non-hex word, and nine hex
  // digits, which is more than 32 bits.
  for (const char* bad : {"1,2,3", "1,2,3,4,5", "1,,3,4", "1,2,3,xyz", "1,2,3,100000000"}) {
    RunResult refused = Run({"build", "-o", dir.file("x"), "--scramble-for", bad});
    EXPECT_EQ(refused.exitStatus, 2) << bad;
    const bool explained = refused.err.find("bad identifier word") != std::string::npos ||
                           refused.err.find("expected W0,W1,W2,W3") != std::string::npos;
    EXPECT_TRUE(explained) << bad << ": " << refused.err;
  }
  // A refused build must not leave a partial output file behind.
  EXPECT_FALSE(std::filesystem::exists(dir.file("x")));
}

TEST_F(BirdTool, RefusesBadInputAndFlagsBrokenFiles) {
  WriteBytes(dir.file("fw.bin"), Pattern(4));
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"build", "--firmware", "0x1000:" + dir.file("fw.bin")}, "needs -o"},
      {{"build", "-o", dir.file("x"), "--firmware", "zz:" + dir.file("fw.bin")}, "bad address"},
      {{"build", "-o", dir.file("x"), "--firmware", "1:" + dir.file("none.bin")}, "cannot open"},
      {{"build", "-o", dir.file("x"), "--firmware", "1:" + dir.file("fw.bin") + ":8"}, "flags must be 0-7"},
      {{"build", "-o", dir.file("x"), "--model", "SEVENTEEN-CHARS-X"}, "longer than 16"},
      {{"build", "-o", dir.file("x"), "--serial", "123456789"}, "more than 8"},
      {{"frobnicate"}, "usage:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.message);
    RunResult r = Run(c.args);
    // Usage and input errors end with status 2; a dump of a broken file ends with status 1.
    EXPECT_EQ(r.exitStatus, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("x")));

  birdwriter::Writer writer;
  // Only 1 block is written while the header claims 2, so the dump reports a problem.
  writer.AddFirmware(0, Pattern(4)).ReportBlockCount(2);
  WriteBytes(dir.file("bad.bird"), writer.File());
  RunResult r = Run({"dump", dir.file("bad.bird")});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.out.find("problem    file reports 2 blocks, 1 found\n"), std::string::npos) << r.out;
  // The header is valid but the rest is not zlib data.
  WriteWholeFile(dir.file("junk.bird"), "bird\x01\x01junk");
  r = Run({"dump", dir.file("junk.bird")});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.out.find("not a BIRD file"), std::string::npos) << r.out;
}

#endif

}  // namespace
