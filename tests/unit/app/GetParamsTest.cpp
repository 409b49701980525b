/*
 * Tests the command-line parser `_get_params` by giving it argument lists and checking three
 * things: its return value, the `Parameters` it fills, and the exact text it writes to stderr. A
 * result of 0 means the arguments were accepted and 1 means they were refused. The `Parse` helper
 * puts a fixed program path in front of the words and captures stderr through gtest's internal
 * capture. It also clears `Log::package_bitmask` before and after each parse, because `-X`
 * switches log packages on while parsing and that would carry into later tests. Help and version
 * stop the scan, so anything after them is never examined.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/CLI_Display.h"
#include "app/CommandLine.h"
#include "app/Log.h"

namespace {

struct Parsed {
  int result;
  Parameters params;
  std::string err;
};

// The words are taken by value, so the inserted program name and the `w.data()` pointers belong to
// this copy and stay valid for the call. `argv` has no closing null pointer; the parser relies on
// the count it is given.
Parsed Parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/updater");
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  CLI_Display display;
  Parsed p;
  // Cleared on both sides of the call, because `-X` sets the mask during parsing and it would
  // otherwise leak into the next test's log output.
  Log::package_bitmask = 0;
  testing::internal::CaptureStderr();
  p.result = _get_params(display, static_cast<int>(argv.size()), argv.data(), &p.params);
  p.err = testing::internal::GetCapturedStderr();
  Log::package_bitmask = 0;
  return p;
}

}  // namespace

// With no arguments nothing is refused and no command bit is set. The transport defaults to 1,
// which the Transports test shows is USB. `app_name` comes from the last component of the program
// path.
TEST(GetParams, Defaults) {
  Parsed p = Parse({});
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.params.commands.Mask(), 0u);
  EXPECT_EQ(p.params.transport, 1);
  EXPECT_EQ(p.params.baud_rate, 115200u);
  EXPECT_TRUE(p.params.uei_bytes);
  EXPECT_EQ(p.params.update_server, "http://update.vorantix.example/cgi/u");
  EXPECT_EQ(p.params.app_name, "updater");
  EXPECT_EQ(p.params.log_file, "Updater.log");
  EXPECT_EQ(p.params.log_mode, "a+");
  EXPECT_FALSE(p.params.home_dir.empty());
}

TEST(GetParams, SerialNumbersAndBuilds) {
  // Serial numbers are hexadecimal with or without a `0x` prefix, and the prefix may be upper
  // case, as with `0XD272031D`.
  EXPECT_EQ(Parse({"-d", "0x1a2b"}).params.serial_num, 0x1A2Bu);
  EXPECT_EQ(Parse({"-d", "1A2B"}).params.serial_num, 0x1A2Bu);
  EXPECT_EQ(Parse({"-r", "0XD272031D"}).params.router_serial, 0xD272031Du);
  for (const char* bad : {"12XY", "0", "0x", "0x0"}) {
    Parsed p = Parse({"-d", bad});
    EXPECT_EQ(p.result, 1) << bad;
    // The error text shows the argument with a leading lowercase `0x` removed, so `0x0` is
    // reported as `[0]` and `0x` as `[]`.
    std::string shown = std::string(bad).rfind("0x", 0) == 0 ? std::string(bad).substr(2) : bad;
    EXPECT_EQ(p.err, "Invalid serial number obtained from argument [" + shown + "]\n") << bad;
  }
  Parsed r = Parse({"-r", "zz"});
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.err, "Invalid router serial number obtained from argument [zz]\n");
  // Nine hex digits do not fit in 32 bits. They are refused and `serial_num` is left at 0.
  for (const char* wide : {"123456789", "100000000", "0x1FFFFFFFF"}) {
    Parsed p = Parse({"-d", wide});
    EXPECT_EQ(p.result, 1) << wide;
    EXPECT_EQ(p.params.serial_num, 0u) << wide;
  }
  EXPECT_EQ(Parse({"-r", "123456789"}).err,
            "Invalid router serial number obtained from argument [123456789]\n");
  // Build numbers are decimal. Twenty digits exceed 32 bits, so the parse is refused with a second
  // line that points at `-B` and `-L`.
  Parsed wideBuild = Parse({"-b", "99999999999999999999"});
  EXPECT_EQ(wideBuild.result, 1);
  EXPECT_EQ(wideBuild.err,
            "Build number '99999999999999999999' must be a number\n"
            "The builds of a device: -B (on the server) or -L (stored)\n");
  // 4294967295 is the largest 32-bit value and is still accepted. The build is kept as a
  // normalised string, so `0042` becomes `42`.
  EXPECT_EQ(Parse({"-b", "4294967295"}).params.build_num, "4294967295");
  EXPECT_EQ(Parse({"-b", "0042"}).params.build_num, "42");
  EXPECT_EQ(Parse({"-b", "0"}).params.build_num, "0") << "the latest build";
  EXPECT_EQ(Parse({"-o", "9600"}).params.baud_rate, 9600u);
  // Anything that is not a whole build number or one of the port's rates is
  // refused rather than read as the latest build or another rate.
  for (auto words : {std::vector<std::string>{"-b", "4294967296"}, std::vector<std::string>{"-b", "abc"},
                     std::vector<std::string>{"-b", "1002x"}, std::vector<std::string>{"-b="},
                     std::vector<std::string>{"-b"}, std::vector<std::string>{"-o", "fast"},
                     std::vector<std::string>{"-o", "4294967296"}, std::vector<std::string>{"-o", "0"},
                     std::vector<std::string>{"-o", "1000000"}, std::vector<std::string>{"-o", "9600baud"}})
    EXPECT_EQ(Parse(words).result, 1) << words.back();
}

// Each refusal writes one stderr line. Where it applies, that line suggests a close match: a
// misspelled long name, a different case, flags run together, or a value attached to a short
// option.
TEST(GetParams, OptionMistakesAreRefusedWithASuggestion) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const Case cases[] = {
      {{"--bulid", "1001"}, "Unknown option --bulid (did you mean --build? see -h)\n"},
      {{"--bulid=1001"}, "Unknown option --bulid (did you mean --build? see -h)\n"},
      {{"-override"}, "Unknown option -override (did you mean -OVERRIDE? see -h)\n"},
      {{"-help"}, "Unknown option -help (did you mean --help? see -h)\n"},
      {{"-x", "1"}, "Unknown option -x (did you mean -X? see -h)\n"},
      {{"-UG"}, "Unknown option -UG (did you mean -U -G? see -h)\n"},
      {{"-b1002"}, "Unknown option -b1002 (did you mean -b 1002? see -h)\n"},
      {{"-Q"}, "Unknown option -Q (see -h)\n"},
      {{"--frobnicate"}, "Unknown option --frobnicate (see -h)\n"},
      {{"-"}, "Unknown option - (see -h)\n"},
      {{"--htt"}, "Ambiguous option --htt (did you mean --http or --https? see -h)\n"},
      {{"-U=1"}, "Option -U takes no value (see -h)\n"},
      {{"--device"}, "Option --device needs a value (see -h)\n"},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.words);
    EXPECT_EQ(p.result, 1) << c.words[0];
    EXPECT_EQ(p.err, c.err) << c.words[0];
  }
  // Unambiguous abbreviations and long names still work.
  const Parsed fine = Parse({"-OVER", "--dev", "1a2b", "--bu=7", "--ba", "9600", "--https"});
  EXPECT_EQ(fine.result, 0) << fine.err;
  EXPECT_TRUE(fine.params.override);
  EXPECT_EQ(fine.params.serial_num, 0x1A2Bu);
  EXPECT_EQ(fine.params.build_num, "7");
  EXPECT_EQ(fine.params.baud_rate, 9600u);
  EXPECT_TRUE(Parse({"--version", "--bulid"}).params.version) << "like help, nothing after it is examined";
}

// Four hexadecimal words, as -N prints them; anything else is refused.
TEST(GetParams, ChipIdentifier) {
  // Four comma-separated hex words, each with an optional `0x` and at most eight digits. Any wrong
  // count, empty word, overlong word or trailing character refuses the whole value and leaves
  // `chip_id_given` false.
  const Parsed good = Parse({"--chip-id", "1A2B3C4D,0x1,cafef00d,76543210"});
  EXPECT_EQ(good.result, 0);
  EXPECT_TRUE(good.params.chip_id_given);
  EXPECT_EQ(std::vector<uint32_t>(good.params.chip_id, good.params.chip_id + 4),
            (std::vector<uint32_t>{0x1A2B3C4D, 1, 0xCAFEF00D, 0x76543210}));
  EXPECT_FALSE(Parse({}).params.chip_id_given);
  for (const char* bad :
       {"1,2,3", "1,2,3,4,5", "1,2,3,", "1,,3,4", "1,2,3,123456789", "1,2,3,4x", "", "0x,2,3,4"}) {
    const Parsed p = Parse({"--chip-id", bad});
    EXPECT_EQ(p.result, 1) << bad;
    EXPECT_FALSE(p.params.chip_id_given) << bad;
    EXPECT_EQ(p.err, "Invalid chip identifier [" + std::string(bad) +
                         "]: give four hexadecimal words W0,W1,W2,W3 as -N prints them\n")
        << bad;
  }
}

// Transport names must be upper case, so `tcp` is refused. A refused value leaves `transport` at 0
// but still sets `transport_given`.
TEST(GetParams, Transports) {
  struct Case {
    const char* value;
    int transport;
    int result;
  };
  for (const Case& c : {Case{"USB", 1, 0}, Case{"TCP", 2, 0}, Case{"TCPIP", 2, 0}, Case{"RECOVER", 255, 0},
                        Case{"RECOVERY", 255, 0}, Case{"tcp", 0, 1}, Case{"serial", 0, 1}}) {
    Parsed p = Parse({"-t", c.value});
    EXPECT_EQ(p.params.transport, c.transport) << c.value;
    EXPECT_EQ(p.result, c.result) << c.value;
    EXPECT_TRUE(p.params.transport_given);
    if (c.result) {
      EXPECT_EQ(p.err, std::string("Invalid transport type:[") + c.value +
                           "]\nMust be one of the following: USB, TCPIP, RECOVER\n");
    }
  }
}

// `-u` stores the URL exactly as given. Any second server choice, including the same flag
// repeated, gives the single "Multiple update server URLs" error.
TEST(GetParams, ServerChoices) {
  EXPECT_EQ(Parse({"--https"}).params.update_server, "https://update.vorantix.example/cgi/u");
  EXPECT_EQ(Parse({"-u", "http://127.0.0.1:8080/cgi/u"}).params.update_server, "http://127.0.0.1:8080/cgi/u");
  const std::string multiple =
      "Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>.\n";
  for (auto words :
       {std::vector<std::string>{"--http", "--https"}, std::vector<std::string>{"--http", "--http"},
        std::vector<std::string>{"-u", "x", "--https"}}) {
    Parsed p = Parse(words);
    EXPECT_EQ(p.result, 1);
    EXPECT_EQ(p.err, multiple);
  }
}

// Options before `-h` take effect, such as `-X` setting `debug_given`. The bad `-d zz` after it is
// never checked, and with `-h` first even `-X` is not seen.
TEST(GetParams, HelpStopsParsing) {
  Parsed p = Parse({"-X", "1", "-h", "-d", "zz"});
  EXPECT_EQ(p.result, 0);
  EXPECT_TRUE(p.params.help);
  EXPECT_TRUE(p.params.debug_given);
  EXPECT_TRUE(p.params.commands.IsSet(CMD_HELP));
  EXPECT_EQ(p.err, "") << "nothing after help is examined";
  EXPECT_FALSE(Parse({"-h", "-X", "1"}).params.debug_given);
}

// A bad mask only prints a warning and does not fail the parse. For `4294967296`, the digits
// `429496729` fit in 32 bits, but appending `6` would exceed 4294967295, so `6` is reported as
// unprocessed.
TEST(GetParams, DebugMask) {
  Parsed hex = Parse({"-X", "0x10001"});
  EXPECT_EQ(hex.params.debug_mask, 0x10001u);
  EXPECT_EQ(Parse({"-X", "17"}).params.debug_mask, 17u);
  Parsed bad = Parse({"-X", "0x10q"});
  EXPECT_EQ(bad.result, 0) << "a bad mask does not fail the parse";
  EXPECT_EQ(bad.err, "Invalid format for \"-X\" parameter, unprocessed characters [q]\n");
  // A mask wider than 32 bits stops at the digit that does not fit.
  Parsed wide = Parse({"-X", "0x100000001"});
  EXPECT_EQ(wide.err, "Invalid format for \"-X\" parameter, unprocessed characters [1]\n");
  EXPECT_EQ(Parse({"-X", "4294967296"}).err,
            "Invalid format for \"-X\" parameter, unprocessed characters [6]\n");
  // The mask is switched on while parsing, so later options log under it.
  Parameters params;
  CLI_Display display;
  std::vector<std::string> words = {"updater", "-X", "1", "-d", "0x1a2b"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  char* logged = nullptr;
  size_t size = 0;
  FILE* mem = open_memstream(&logged, &size);
  Log::SetOutput(mem);
  Log::package_bitmask = 0;
  _get_params(display, static_cast<int>(argv.size()), argv.data(), &params);
  Log::SetOutput(nullptr);
  Log::package_bitmask = 0;
  fclose(mem);
  // The `open_memstream` buffer stays readable after `fclose` until it is freed.
  EXPECT_NE(std::string(logged).find("Discarding '0x' serial number prefix\n"), std::string::npos);
  EXPECT_EQ(std::string(logged).find("Application parameters"), std::string::npos) << "DEBUG_APP is off";
  free(logged);
}

TEST(GetParams, CommandsAndFlags) {
  Parsed p =
      Parse({"-G", "-U", "-OVER", "-J", "-L", "-B",     "-I", "-C",         "-N", "-Z",  "v",  "-n", "-e",
             "-m", "0",  "-i",    "/x", "-f", "f.bird", "-s", "/dev/ttyS0", "-l", "msg", "-k", "log"});
  EXPECT_EQ(p.result, 0);
  // 0x3FE has bits 1 through 9 set and bit 0 clear.
  EXPECT_EQ(p.params.commands.Mask(), 0x3FEu);
  EXPECT_TRUE(p.params.override);
  EXPECT_TRUE(p.params.flag_n);
  EXPECT_TRUE(p.params.echo);
  EXPECT_FALSE(p.params.uei_bytes);
  EXPECT_EQ(p.params.updater_dir, "/x");
  EXPECT_EQ(p.params.bird_file, "f.bird");
  EXPECT_EQ(p.params.serial_port, "/dev/ttyS0");
  EXPECT_EQ(p.params.log_message, "msg");
  EXPECT_EQ(p.params.log_file, "log");
  // As these cases show, `-m` counts as true only when its value begins with `1` or lowercase
  // `true`. `yes`, `TRUE` and an empty value turn `uei_bytes` off.
  for (const char* yes : {"1", "true", "1x", "trueish"})
    EXPECT_TRUE(Parse({"-m", yes}).params.uei_bytes) << yes;
  for (const char* no : {"0", "yes", "TRUE", ""}) EXPECT_FALSE(Parse({"-m", no}).params.uei_bytes) << no;
  // `-Y` is accepted as an option but has no handler, so the parse ends with result 1.
  Parsed y = Parse({"-Y"});
  EXPECT_EQ(y.result, 1);
  EXPECT_EQ(y.err, "Unhandled command: [-Y]\n");
  EXPECT_EQ(Parse({"-f", "a", "-f", "b"}).params.bird_file, "b") << "later occurrences win";
}
