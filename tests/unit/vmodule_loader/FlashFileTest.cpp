// The --flash-out file, the vmodule options that set up the loader, and
// birdtool's virtual firmware images.
#include <dirent.h>
#include <gtest/gtest.h>

#include <array>

#include "sim/birdwriter/BirdWriter.h"
#include "sim/birdwriter/VirtualImage.h"
#include "sim/vmodule/Config.h"
#include "sim/vmodule/Loader.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace {

using vmodule::LoaderBytes;
using vmodule::MemoryMap;

// Lists a directory's names other than "." and "..". If opendir fails, d stays null, so the loop
// condition yields nullptr at once and the result is empty rather than an error.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  while (dirent* e = d ? readdir(d) : nullptr) {
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
  }
  if (d) closedir(d);
  return names;
}

TEST(FlashFile, RoundTripReplacesTheOldFileWhole) {
  TempDir dir;
  const std::string path = dir.file("flash.bin");
  // The region at 0xFFFFFFF0 has 16 bytes and ends exactly at 2^32, the top of the address space.
  // The empty region at 0x10 must also survive the round trip, since the whole map is compared.
  const MemoryMap flash{{0x08000000, LoaderBytes(1000, 0xA5)}, {0xFFFFFFF0, LoaderBytes(16, 1)}, {0x10, {}}};
  std::string error;
  ASSERT_TRUE(vmodule::WriteFlashFile(path, flash, &error)) << error;
  auto back = vmodule::ReadFlashFile(path, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, flash);

  // Writing an empty map over the earlier file must leave a file that reads back empty, not the
  // old regions.
  ASSERT_TRUE(vmodule::WriteFlashFile(path, MemoryMap{}, &error)) << error;
  back = vmodule::ReadFlashFile(path, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_TRUE(back->empty());
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"flash.bin"});  // no temporary left

  // The layout, byte by byte.
  const LoaderBytes encoded = vmodule::EncodeFlash(MemoryMap{{0x01020304, {9, 8}}});
  // The layout is the 8-byte magic, then a 4-byte big-endian record count (1). Each record follows
  // as a 4-byte big-endian address (0x01020304), a 4-byte big-endian length (2) and then the bytes
  // themselves: 8+4+4+4+2 = 22 bytes.
  const LoaderBytes expected{'v', 'm', 'f', 'l', 'a', 's', 'h', '1', 0, 0, 0,
                             1,   1,   2,   3,   4,   0,   0,   0,   2, 9, 8};
  EXPECT_EQ(encoded, expected);
}

TEST(FlashFile, UnwritablePlaceFailsCleanly) {
  TempDir dir;
  std::string error;
  // The parent directory "missing" does not exist, so the write fails, and the error text must
  // name the target file.
  EXPECT_FALSE(vmodule::WriteFlashFile(dir.file("missing/flash.bin"), MemoryMap{}, &error));
  EXPECT_NE(error.find("flash.bin"), std::string::npos);
  EXPECT_FALSE(vmodule::ReadFlashFile(dir.file("nothing"), &error));
}

TEST(FlashFile, CorruptFilesAreRefused) {
  // The 32-byte encoding holds the magic at 0–7 and the count at 8–11. Record one has its address
  // at 12–15, length at 16–19 and data at 20–22. Record two has its address at 23–26, length at
  // 27–30 and data at 31. Raising byte 11 claims a third record, and byte 16 makes the first
  // length 0xFF000003.
  const LoaderBytes good = vmodule::EncodeFlash(MemoryMap{{0x100, {1, 2, 3}}, {0x200, {4}}});
  auto edited = [&](auto edit) {
    LoaderBytes b = good;
    edit(b);
    return b;
  };
  const struct {
    const char* what;
    LoaderBytes bytes;
  } cases[] = {
      {"empty", {}},
      {"bad magic", edited([](LoaderBytes& b) { b[0] = 'V'; })},
      {"header only", LoaderBytes(good.begin(), good.begin() + 8)},
      {"truncated record", LoaderBytes(good.begin(), good.end() - 1)},
      {"trailing byte", edited([](LoaderBytes& b) { b.push_back(0); })},
      {"count too high", edited([](LoaderBytes& b) { b[11] = 3; })},
      {"huge length", edited([](LoaderBytes& b) { b[16] = 0xFF; })},
      {"overlap", edited([](LoaderBytes& b) {
         // Bytes 25 and 26 are the low half of record two's address, so it moves into record one's
         // 0x100..0x102 span.
         b[25] = 0x01;
         b[26] = 0x01;
       })},  // second record at 0x101
      {"past 4 GiB", edited([](LoaderBytes& b) {
         // Record one's address becomes 0xFFFFFFFF, and its 3 bytes would run past 2^32.
         b[12] = 0xFF;
         b[13] = 0xFF;
         b[14] = 0xFF;
         b[15] = 0xFF;
       })},
  };
  for (const auto& c : cases) {
    std::string error;
    // Every case must be refused and must also leave a non-empty error message. The untouched
    // encoding must still decode.
    EXPECT_FALSE(vmodule::DecodeFlash(c.bytes, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  std::string error;
  EXPECT_TRUE(vmodule::DecodeFlash(good, &error)) << error;
}

TEST(VmoduleOptions, LoaderBlockSizeAndFlashOut) {
  auto parse = [](std::vector<std::string> args, vmodule::Options* options, std::string* error) {
    // The lambda puts the program name and "--tcp 0" in front, so only the options under test vary
    // between calls.
    args.insert(args.begin(), {"vmodule", "--tcp", "0"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    bool help = false;
    return vmodule::ParseArguments(static_cast<int>(argv.size()), argv.data(), options, &help, error);
  };
  vmodule::Options options;
  std::string error;
  // The block size defaults to 512 before any parsing.
  EXPECT_EQ(options.loaderBlockSize, 512);
  ASSERT_TRUE(parse({"--loader-block-size", "4096", "--flash-out", "/tmp/f.bin"}, &options, &error)) << error;
  EXPECT_EQ(options.loaderBlockSize, 4096);
  EXPECT_EQ(options.flashOut, "/tmp/f.bin");
  // 65536 is one past the largest 16-bit value. Negative, non-numeric and empty values are refused
  // as well, each on fresh Options.
  for (const char* bad : {"65536", "-1", "x", ""}) {
    vmodule::Options o;
    EXPECT_FALSE(parse({"--loader-block-size", bad}, &o, &error)) << bad;
  }
  vmodule::Options o;
  EXPECT_FALSE(parse({"--flash-out", ""}, &o, &error));

  TempDir dir;
  // The config keys loader_block_size and flash_out fill the same Options fields as the
  // command-line flags, and the same range check refuses 70000.
  WriteWholeFile(dir.file("c.json"), R"({"loader_block_size": 1024, "flash_out": "x.bin"})");
  vmodule::Options fromFile;
  ASSERT_TRUE(vmodule::LoadConfig(dir.file("c.json"), &fromFile, &error)) << error;
  EXPECT_EQ(fromFile.loaderBlockSize, 1024);
  EXPECT_EQ(fromFile.flashOut, "x.bin");
  WriteWholeFile(dir.file("bad.json"), R"({"loader_block_size": 70000})");
  EXPECT_FALSE(vmodule::LoadConfig(dir.file("bad.json"), &fromFile, &error));
}

TEST(VirtualModuleConfig, ChipIdentifierFromArgumentsAndConfig) {
  const auto parse = [](std::vector<std::string> args, vmodule::Options* options, std::string* error) {
    args.insert(args.begin(), "vmodule");
    args.insert(args.end(), {"--tcp", "0"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    bool help = false;
    return vmodule::ParseArguments(static_cast<int>(argv.size()), argv.data(), options, &help, error);
  };
  // "cafef00d" and "76543210" must parse as these words, so each field is read as hex with or
  // without the 0x prefix.
  const std::array<uint32_t, 4> words = {0x1A2B3C4D, 0x00000001, 0xCAFEF00D, 0x76543210};
  std::string error;
  vmodule::Options options;
  EXPECT_FALSE(options.modules[0].chipId) << "none unless given";
  ASSERT_TRUE(parse({"--chip-id", "0x1A2B3C4D,1,cafef00d,76543210"}, &options, &error)) << error;
  ASSERT_TRUE(options.modules[0].chipId);
  EXPECT_EQ(*options.modules[0].chipId, words);
  // Refused inputs: three or five fields, an empty field, a non-hex digit, nine hex digits (over
  // 32 bits), and a negative value.
  for (const char* bad : {"1,2,3", "1,2,3,4,5", "1,2,,4", "1,2,3,x", "1,2,3,100000000", "1,2,3,-4", ""}) {
    vmodule::Options o;
    EXPECT_FALSE(parse({"--chip-id", bad}, &o, &error)) << bad;
  }

  TempDir dir;
  // In a config file the chip id is an array of exactly four hex strings. Bare numbers, three
  // entries or one comma-joined string are refused.
  WriteWholeFile(dir.file("c.json"),
                 R"({"modules": [{"chip_id": ["1A2B3C4D", "00000001", "0xCAFEF00D", "76543210"]}]})");
  vmodule::Options fromFile;
  ASSERT_TRUE(vmodule::LoadConfig(dir.file("c.json"), &fromFile, &error)) << error;
  ASSERT_TRUE(fromFile.modules[0].chipId);
  EXPECT_EQ(*fromFile.modules[0].chipId, words);
  for (const char* bad : {R"(["1", "2", "3"])", R"([1, 2, 3, 4])", R"("1,2,3,4")"}) {
    WriteWholeFile(dir.file("bad.json"), std::string(R"({"modules": [{"chip_id": )") + bad + "}]}");
    EXPECT_FALSE(vmodule::LoadConfig(dir.file("bad.json"), &fromFile, &error)) << bad;
  }
}

TEST(VirtualImage, HeaderCarriesTheDescriptorAndModelNumber) {
  const birdwriter::Descriptor d{4242, "3.0.1", 0xDEADDEAD, "Merlin"};
  const LoaderBytes image = birdwriter::VirtualFirmwareImage(d, 13, 200);
  // The requested total size (200) is honored exactly. The magic sits at 0–7 and the 64-byte
  // descriptor at 16–80.
  ASSERT_EQ(image.size(), 200u);
  EXPECT_EQ(std::string(image.begin(), image.begin() + 8), "vmodfw01");
  EXPECT_EQ(LoaderBytes(image.begin() + 16, image.begin() + 80), birdwriter::DescriptorBytes(d));
  auto info = birdwriter::ParseVirtualFirmwareImage(image.data(), image.size());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->modelNumber, 13);
  EXPECT_EQ(info->descriptor.build, 4242u);
  EXPECT_EQ(info->descriptor.version, "3.0.1");
  EXPECT_EQ(info->descriptor.serial, 0xDEADDEADu);
  EXPECT_EQ(info->descriptor.model, "Merlin");
  // Any length below 80 cannot hold the descriptor. Parsing then returns nothing, and building
  // throws std::invalid_argument.
  EXPECT_FALSE(birdwriter::ParseVirtualFirmwareImage(image.data(), 79));
  EXPECT_THROW(birdwriter::VirtualFirmwareImage(d, 13, 79), std::invalid_argument);
}

#ifdef BIRDTOOL_BIN
TEST(VirtualImage, BirdtoolMakesTheSameImage) {
  TempDir dir;
  const std::string out = dir.file("vm.bird");
  // --vm-firmware takes address:size:flags. Here it asks for a 4096-byte image at 0x08000000 with
  // flags 3 and model number 5.
  RunResult r =
      RunProgram(BIRDTOOL_BIN, {"build", "-o", out, "--build", "77", "--version", "2.16.0", "--model",
                                "Osprey", "--vm-firmware", "0x08000000:4096:3", "--model-number", "5"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  LoaderBytes file;
  std::string error;
  ASSERT_TRUE(birdwriter::ReadFile(out, file, &error)) << error;
  auto parsed = birdwriter::Parse(file, &error);
  ASSERT_TRUE(parsed) << error;
  // Serial is 0 in the expected descriptor because no serial option is passed.
  const birdwriter::Descriptor d{77, "2.16.0", 0, "Osprey"};
  ASSERT_EQ(parsed->blocks.size(), 2u);
  EXPECT_EQ(parsed->blocks[1].type, birdwriter::kTypeFirmware);
  EXPECT_EQ(parsed->blocks[1].flags, 3);
  // The firmware block's data starts with its 4-byte big-endian load address, followed by the
  // image itself.
  LoaderBytes expected{0x08, 0, 0, 0};
  const LoaderBytes image = birdwriter::VirtualFirmwareImage(d, 5, 4096);
  expected.insert(expected.end(), image.begin(), image.end());
  EXPECT_EQ(parsed->blocks[1].data, expected);

  // Each of these must fail with exit status 2: a missing model number, a size of 79 (below the 80
  // an image needs), and model number 256.
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"build", "-o", out, "--vm-firmware", "0:4096"},  // no model number
           {"build", "-o", out, "--vm-firmware", "0:79", "--model-number", "5"},
           {"build", "-o", out, "--vm-firmware", "0:4096", "--model-number", "256"},
       }) {
    // bad[4] is the --vm-firmware value, used to tell the cases apart in failure output.
    EXPECT_EQ(RunProgram(BIRDTOOL_BIN, bad).exitStatus, 2) << bad[4];
  }
}
#endif

}  // namespace
