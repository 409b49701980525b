// The LPC ISP client's pure helpers: uuencoding, sizes and sectors, rates,
// wait times, and the readers of return-code and number lines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "recovery/IspReplies.h"
#include "recovery/NXPSerialClass.h"
#include "unit/recovery/IspTestData.h"

namespace {

// Each line begins with a count character, 32 plus the byte count, so '#' stands for 3; a zero
// six-bit value is written as '`' rather than a space, which is why three zero bytes give "#````".
TEST(IspUuencode, KnownLines) {
  char text[64];
  const uint8_t zeros[3] = {0, 0, 0};
  EXPECT_EQ(NXPSerialClass::uuencode(zeros, 3, text, sizeof text), 3u);
  EXPECT_STREQ(text, "#````");

  // One line holds at most 45 bytes, so only 45 of the 100 are taken: 1 count character plus 15
  // groups of 4 makes 61 characters, and 'M' is 32 + 45.
  const auto bytes = Pattern(100, 1);
  EXPECT_EQ(NXPSerialClass::uuencode(bytes.data(), bytes.size(), text, sizeof text), 45u);
  EXPECT_EQ(std::strlen(text), 61u);
  EXPECT_EQ(text[0], 'M');

  // "Cat" in the classic scheme.
  const uint8_t cat[3] = {'C', 'a', 't'};
  NXPSerialClass::uuencode(cat, 3, text, sizeof text);
  EXPECT_STREQ(text, "#0V%T");
}

// For every count from 1 up to a full line, the text is encoded, given the CRLF the wire adds, and
// decoded into a buffer of exactly that size. The buffer is prefilled with 0xEE so that any byte
// left unwritten shows up.
TEST(IspUuencode, RoundTripsEveryLineLength) {
  for (size_t count = 1; count <= NXPSerialClass::MAX_BYTES_PER_LINE; ++count) {
    SCOPED_TRACE(count);
    const auto bytes = Pattern(count, static_cast<uint32_t>(count));
    char text[64];
    ASSERT_EQ(NXPSerialClass::uuencode(bytes.data(), count, text, sizeof text), count);
    const std::string line = std::string(text) + "\r\n";
    std::vector<uint8_t> decoded(count, 0xEE);
    ASSERT_EQ(NXPSerialClass::uudecode(line.c_str(), decoded.data(), decoded.size()), count);
    EXPECT_EQ(decoded, bytes);
  }
}

// A text of 6 fits the count character, one group and the NUL, so 3 bytes are encoded. The 'z' at
// index 6 proves nothing is written past the size given. At 5 not even one group fits, and the
// result is 0 with an empty string.
TEST(IspUuencode, EncodesOnlyWhatTheTextHolds) {
  const auto bytes = Pattern(45, 7);
  char text[64];
  std::memset(text, 'z', sizeof text);
  // Room for one group and the terminator only.
  EXPECT_EQ(NXPSerialClass::uuencode(bytes.data(), bytes.size(), text, 6), 3u);
  EXPECT_EQ(std::strlen(text), 5u);
  EXPECT_EQ(text[6], 'z');
  EXPECT_EQ(NXPSerialClass::uuencode(bytes.data(), bytes.size(), text, 5), 0u);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(NXPSerialClass::uuencode(nullptr, 3, text, sizeof text), 0u);
}

// Each refused line must return 0 and store nothing at all, not even bytes it had decoded before
// it found the fault.
TEST(IspUudecode, RefusesLinesItCannotTrust) {
  struct Case {
    const char* name;
    std::string line;
    size_t bufferSize;
  };
  const std::string full = "M" + std::string(60, '!');  // 45 bytes of 0x04
  const Case cases[] = {
      {"empty", "", 45},
      {"count zero", "`\r\n", 45},
      {"count only", "#\r\n", 45},
      {"text ends early", "#``", 45},
      {"one group short of its count", "&````\r\n", 45},
      {"count above a line", "N" + std::string(64, '`'), 64},
      {"count above the buffer", full + "\r\n", 44},
      {"character outside the alphabet", "#``a`\r\n", 45},
      {"control character", std::string("#``\x01`\r\n"), 45},
      {"characters after the groups", "#````````\r\n", 45},
      {"garbage after the line end", "#````\r\nX", 45},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight guard bytes sit past the size passed in, so a write beyond the limit also fails the
    // comparison.
    std::vector<uint8_t> buffer(c.bufferSize + 8, 0xAA);
    EXPECT_EQ(NXPSerialClass::uudecode(c.line.c_str(), buffer.data(), c.bufferSize), 0u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(c.bufferSize + 8, 0xAA)) << "a refused line stored bytes";
  }
  // A null line or a null buffer is refused outright with 0.
  uint8_t byte = 0;
  EXPECT_EQ(NXPSerialClass::uudecode(nullptr, &byte, 1), 0u);
  EXPECT_EQ(NXPSerialClass::uudecode("!(```", nullptr, 1), 0u);
}

TEST(IspUudecode, StoresOnlyTheCountedBytes) {
  uint8_t buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  // One byte, 0x10, in a padded group; the buffer is exactly one byte long.
  EXPECT_EQ(NXPSerialClass::uudecode("!$```\r\n", buffer, 1), 1u);
  EXPECT_EQ(buffer[0], 0x10);
  // The padded group decodes to three bytes, but only the one byte the count names may be stored.
  EXPECT_EQ(buffer[1], 0xAA);
  // A space is the other spelling of zero.
  EXPECT_EQ(NXPSerialClass::uudecode("#    ", buffer, 3), 3u);
  EXPECT_EQ(buffer[2], 0);
}

// The sum is kept wider than a byte: 0xFF + 0xFF + 0x01 gives 0x1FF, not 0x01. uuchar uses only
// the low six bits, so 64 is spelled like 0; 1 gives '!' (32 + 1) and 63 gives '_' (32 + 63).
TEST(IspHelpers, SumAndUuchar) {
  const uint8_t bytes[] = {0xFF, 0xFF, 0x01};
  EXPECT_EQ(NXPSerialClass::sum(bytes, 3), 0x1FFu);
  EXPECT_EQ(NXPSerialClass::uuchar(0), '`');
  EXPECT_EQ(NXPSerialClass::uuchar(64), '`');
  EXPECT_EQ(NXPSerialClass::uuchar(1), '!');
  EXPECT_EQ(NXPSerialClass::uuchar(63), '_');
}

TEST(IspHelpers, SizesSectorsRatesAndWaits) {
  struct Copy {
    uint32_t count, length;
  };
  // CopyLength rounds a count up to the next of 256, 512, 1024 or 4096, so 300 becomes 512 and
  // 1025 becomes 4096. A count above 4096 comes back unchanged, and CopyToFlash then refuses it.
  for (const Copy c : {Copy{0, 256},
                       {1, 256},
                       {256, 256},
                       {257, 512},
                       {300, 512},
                       {1024, 1024},
                       {1025, 4096},
                       {4096, 4096},
                       {5000, 5000}})
    EXPECT_EQ(NXPSerialClass::CopyLength(c.count), c.length) << c.count;

  struct Sector {
    uint32_t address, sector;
  };
  // Below 0x10000 the sectors are 4 KB each, so 0x0FFF is in 0, 0x1000 in 1 and 0xFFFF in 15. From
  // sector 16 they are 32 KB: 0x18000 starts 17, and 0x7FFFF gives 16 + 0x6FFFF / 0x8000 = 29. Any
  // address from 0x80000 up is reported as 30.
  for (const Sector s : {Sector{0, 0},
                         {0x0FFF, 0},
                         {0x1000, 1},
                         {0xFFFF, 15},
                         {0x10000, 16},
                         {0x17FFF, 16},
                         {0x18000, 17},
                         {0x7FFFF, 29},
                         {0x80000, 30},
                         {0xFFFFFFFF, 30}})
    EXPECT_EQ(NXPSerialClass::SectorFromAddress(s.address), s.sector) << std::hex << s.address;

  struct Rate {
    uint32_t requested, rate;
    int32_t index;
  };
  // The chosen rate is the smallest table rate at or above the request, with its table index;
  // 100000 gives 115200 at index 6. A request above 230400 falls back to 9600 at index 2.
  for (const Rate r : {Rate{0, 2400, 0},
                       {2400, 2400, 0},
                       {2401, 4800, 1},
                       {9600, 9600, 2},
                       {100000, 115200, 6},
                       {230400, 230400, 7},
                       {230401, 9600, 2},
                       {1000000, 9600, 2}}) {
    int32_t index = -1;
    EXPECT_EQ(NXPSerialClass::ChooseRate(r.requested, index), r.rate) << r.requested;
    EXPECT_EQ(index, r.index) << r.requested;
  }

  struct Wait {
    uint32_t bytes, baud, ms;
  };
  // Zero bytes still get a wait of 2 ms, and a zero baud rate gives 1 ms instead of dividing by
  // zero. The largest inputs saturate at 0xFFFFFFFF rather than wrapping.
  for (const Wait w :
       {Wait{14, 115200, 2}, {0, 9600, 2}, {14, 0, 1}, {4, 9600, 6}, {0xFFFFFFFF, 1, 0xFFFFFFFF}})
    EXPECT_EQ(WAIT_TIME_MS(w.bytes, w.baud), w.ms) << w.bytes << " at " << w.baud;
}

TEST(IspReplies, ReturnCodeLines) {
  struct Case {
    std::string line;
    bool echo;
    bool parsed;
    uint32_t code;
  };
  // With echo on, any characters before the digits are skipped, so "x10" parses. With echo off the
  // line must be digits alone, ended by CRLF.
  const Case cases[] = {
      {"0\r\n", true, true, 0},
      {"0\r\n", false, true, 0},
      {"19\r\n", true, true, 19},
      {"19\r\n", false, true, 19},
      // Judged by one character these two read as success.
      {"10\r\n", true, true, 10},
      {"20\r\n", false, true, 20},
      // With echo on, what remained of the echo comes before the code.
      {"U 23130\r0\r\n", true, true, 0},
      {"U 23130\r9\r\n", true, true, 9},
      {"x10\r\n", true, true, 10},
      {"x0\r\n", false, false, 0},
      {"0 \r\n", false, false, 0},
      {"", true, false, 0},
      {"", false, false, 0},
      {"\r\n", true, false, 0},
      {"0", true, false, 0},
      {"0\r", false, false, 0},
      {"OK\r\n", true, false, 0},
      {"-1\r\n", false, false, 0},
      {"00000\r\n", true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.line << "\" echo " << c.echo);
    // The code is preset to 12345 and is checked only when the parse succeeds.
    uint32_t code = 12345;
    EXPECT_EQ(isp::ParseReturnCode(c.line.data(), c.line.size(), c.echo, code), c.parsed);
    if (c.parsed) {
      EXPECT_EQ(code, c.code);
    }
    // ReturnCodeIsSuccess must agree with ParseReturnCode: it is true only for a parsed code of
    // zero.
    EXPECT_EQ(isp::ReturnCodeIsSuccess(c.line.data(), c.line.size(), c.echo), c.parsed && c.code == 0);
  }
}

TEST(IspReplies, NumberLines) {
  struct Case {
    std::string line;
    bool unsignedOk;
    uint32_t unsignedValue;
    bool signedOk;
    int64_t signedValue;
  };
  // The base is picked from the text (0x for hex, a leading 0 for octal), and spaces around the
  // number are allowed. The line must end in CRLF with nothing after it. The unsigned reader
  // rejects negatives and anything past 32 bits. Twenty digits overflow both readers.
  const Case cases[] = {
      {"123\r\n", true, 123, true, 123},
      {"0x1F\r\n", true, 31, true, 31},
      {"010\r\n", true, 8, true, 8},
      {" 42 \r\n", true, 42, true, 42},
      {"4294967295\r\n", true, 0xFFFFFFFF, true, 4294967295},
      {"4294967296\r\n", false, 0, true, 4294967296},
      {"-1\r\n", false, 0, true, -1},
      {"99999999999999999999\r\n", false, 0, false, 0},
      {"12abc\r\n", false, 0, false, 0},
      {"abc\r\n", false, 0, false, 0},
      {"\r\n", false, 0, false, 0},
      {"123", false, 0, false, 0},
      {"0x\r\n", false, 0, false, 0},
      {"-\r\n", false, 0, false, 0},
      {"1\r\n2\r\n", false, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.line << '"');
    // Both outputs start at 7, so every failed parse is shown to leave its output untouched.
    uint32_t u = 7;
    int64_t s = 7;
    EXPECT_EQ(isp::ParseUnsignedLine(c.line.data(), c.line.size(), u), c.unsignedOk);
    EXPECT_EQ(u, c.unsignedOk ? c.unsignedValue : 7u);
    EXPECT_EQ(isp::ParseSignedLine(c.line.data(), c.line.size(), s), c.signedOk);
    EXPECT_EQ(s, c.signedOk ? c.signedValue : 7);
  }
  // A line of exactly its length, with no terminator after it, is not overread.
  const char exact[] = {'5', '\r', '\n'};
  uint32_t value = 0;
  EXPECT_TRUE(isp::ParseUnsignedLine(exact, sizeof exact, value));
  EXPECT_EQ(value, 5u);
}

TEST(IspReplies, ErrorTexts) {
  struct Case {
    const char* line;
    const char* text;
  };
  // GetErrorText accepts a code with or without CRLF and in hex, so "19" and "0x13" name the same
  // error. Codes outside the table, negatives, overflowing numbers, text and null all give
  // "Unknown error".
  const Case cases[] = {
      {"0\r\n", "CMD_SUCCESS"},
      {"9\r\n", "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION"},
      {"10\r\n", "COMPARE_ERROR"},
      {"19", "CODE_READ_PROTECTION_ENABLED"},
      {"0x13\r\n", "CODE_READ_PROTECTION_ENABLED"},
      {"20\r\n", "Unknown error"},
      {"42\r\n", "Unknown error"},
      {"-1\r\n", "Unknown error"},
      {"99999999999999999999999\r\n", "Unknown error"},
      {"", "Unknown error"},
      {"OK\r\n", "Unknown error"},
      {nullptr, "Unknown error"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(NXPSerialClass::GetErrorText(c.line), c.text) << (c.line ? c.line : "(null)");
}

}  // namespace
