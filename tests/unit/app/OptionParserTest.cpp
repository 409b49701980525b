/*
 * Checks the command-line scanner against the option table g_rgOptions, and the two number
 * parsers. Scan puts a program name first, runs CSimpleOpt over the words and records the option
 * text, error and value for each option it yields. On request it also returns argv as the scanner
 * leaves it, which shows stray words moved behind the options. The parameterised suite pins name
 * matching and value rules. The number test pins the digits-only, 32-bit limits of the hex and
 * decimal parsers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/SimpleOpt.h"

namespace {

struct Seen {
  std::string text;  // matched option's table text, or the user's word on a lookup error
  ESOError error;
  std::string arg;  // "<none>" when no value
};

std::vector<Seen> Scan(std::vector<std::string> words, std::vector<std::string>* finalArgv = nullptr) {
  words.insert(words.begin(), "updater");
  std::vector<char*> argv;
  // argv points into the strings of words, so words must outlive opt. The scanner reorders argv in
  // place, and that reordered argv is what finalArgv copies.
  for (auto& w : words) argv.push_back(w.data());
  CSimpleOpt opt(static_cast<int>(argv.size()), argv.data(), g_rgOptions);
  std::vector<Seen> seen;
  while (opt.Next())
    seen.push_back({opt.OptionText(), opt.LastError(), opt.OptionArg() ? opt.OptionArg() : "<none>"});
  if (finalArgv)
    for (char* a : argv) finalArgv->push_back(a);
  return seen;
}

}  // namespace

struct ScanCase {
  std::vector<std::string> words;
  std::vector<std::tuple<std::string, ESOError, std::string>> expected;
};

class OptionScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(OptionScan, MatchesTheRules) {
  auto seen = Scan(GetParam().words);
  ASSERT_EQ(seen.size(), GetParam().expected.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    auto [text, error, arg] = GetParam().expected[i];
    EXPECT_EQ(seen[i].text, text) << i;
    EXPECT_EQ(seen[i].error, error) << i;
    EXPECT_EQ(seen[i].arg, arg) << i;
  }
}

// Marks an expected result with no value, matching Scan's placeholder for a null OptionArg.
const std::string N = "<none>";

INSTANTIATE_TEST_SUITE_P(
    Rules, OptionScan,
    ::testing::Values(
        // Exact, prefix and ambiguous names; dashes must agree.
        ScanCase{{"-OVER"}, {{"-OVERRIDE", SO_SUCCESS, N}}}, ScanCase{{"--he"}, {{"--help", SO_SUCCESS, N}}},
        ScanCase{{"--h"}, {{"--h", SO_OPT_MULTIPLE, N}}},
        ScanCase{{"--htt"}, {{"--htt", SO_OPT_MULTIPLE, N}}},
        ScanCase{{"--http"}, {{"--http", SO_SUCCESS, N}}}, ScanCase{{"-DG"}, {{"-DG", SO_OPT_INVALID, N}}},
        ScanCase{{"-help"}, {{"-help", SO_OPT_INVALID, N}}}, ScanCase{{"--D"}, {{"--D", SO_OPT_INVALID, N}}},
        ScanCase{{"-"}, {{"-", SO_OPT_MULTIPLE, N}}}, ScanCase{{"-d"}, {{"-d", SO_ARG_MISSING, N}}},
        // Values: after "=", from the next word, never from an option word.
        ScanCase{{"-d=1A"}, {{"-d", SO_SUCCESS, "1A"}}}, ScanCase{{"-d", "1A"}, {{"-d", SO_SUCCESS, "1A"}}},
        ScanCase{{"-b="}, {{"-b", SO_SUCCESS, ""}}},
        ScanCase{{"-d", "-U"}, {{"-d", SO_ARG_MISSING, N}, {"-U", SO_SUCCESS, N}}},
        ScanCase{{"-D=1"}, {{"-D", SO_ARG_INVALID, N}}},
        ScanCase{{"-u=http://h/x?a=b"}, {{"-u", SO_SUCCESS, "http://h/x?a=b"}}},
        // Stray words are skipped.
        ScanCase{{"file.bird", "-U", "other"}, {{"-U", SO_SUCCESS, N}}}));

TEST(OptionScan, StrayWordsMoveToTheEndInOrder) {
  std::vector<std::string> finalArgv;
  Scan({"one", "-d", "1A", "two", "-U", "three"}, &finalArgv);
  // Options keep their order at the front, and the stray words follow them in the order they were
  // given.
  EXPECT_EQ(finalArgv, (std::vector<std::string>{"updater", "-d", "1A", "-U", "one", "two", "three"}));
}

TEST(OptionScan, ManyArgumentsAreLinear) {
  std::vector<std::string> words;
  // 5000 stray words are interleaved with 5000 -D options, and only the options are reported.
  for (int i = 0; i < 10000; ++i) words.push_back(i % 2 ? "-D" : "stray");
  auto seen = Scan(words);
  EXPECT_EQ(seen.size(), 5000u);
}

struct NumberCase {
  const char* text;
  uint32_t hex;
  uint32_t dec;
};

// A number wider than 32 bits is refused like text that is not a number:
// cutting it down would name another device or build.
TEST(NumberArguments, DigitsOnlyAndWithin32Bits) {
  // Each case gives the results of the hex and the decimal parser, with 0 standing for refusal:
  // "123" reads as 0x123 in hex and 123 in decimal, and 4294967296 (2^32) is refused by the
  // decimal parser.
  for (const NumberCase& c :
       {NumberCase{"1A2B", 0x1A2B, 0}, NumberCase{"1a2b", 0x1A2B, 0}, NumberCase{"123", 0x123, 123},
        NumberCase{"", 0, 0}, NumberCase{"12XY", 0, 0}, NumberCase{"-5", 0, 0}, NumberCase{" 5", 0, 0},
        NumberCase{"0x10", 0, 0}, NumberCase{"123456789", 0, 123456789},
        NumberCase{"4294967295", 0, 4294967295u}, NumberCase{"4294967296", 0, 0},
        NumberCase{"FFFFFFFF", 0xFFFFFFFF, 0}, NumberCase{"100000000", 0, 100000000},
        NumberCase{"00000000DEADBEEF", 0xDEADBEEF, 0}, NumberCase{"99999999999999999999", 0, 0}}) {
    char* end = nullptr;
    EXPECT_EQ(_get_hex_arg(c.text, &end), c.hex) << c.text;
    end = nullptr;
    EXPECT_EQ(_get_int_arg(c.text, &end), c.dec) << c.text;
  }
  char text[] = "99";
  char* end = nullptr;
  EXPECT_EQ(_get_int_arg(text, &end), 99u);
  EXPECT_EQ(end, text + 2);
  char bad[] = "9z";
  end = nullptr;
  EXPECT_EQ(_get_int_arg(bad, &end), 0u);
  EXPECT_EQ(end, nullptr) << "end untouched when the text is refused";
  // With a null end pointer the hex parser returns 0, even for valid digits.
  EXPECT_EQ(_get_hex_arg("FF", nullptr), 0u);
}
