// The updater binary as a user meets it: arguments in, stdout, stderr and the
// exit status out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace {

// The whole of stdout after the version line in the help and refused-option rows; rows expecting
// "" show the runs where it is not printed.
const std::string kNotice =
    "Notice: use --https for update-server connections; it becomes the default in the next major version.\n";

// Reads an expected usage text from USAGE_DIR, so a change to the binary's usage text is made in
// those files, not in the table.
std::string Usage(const char* name) { return ReadWholeFile(std::string(USAGE_DIR) + "/" + name); }

// What follows the version line "Updater (Version: 2.12.4 Mmm dd yyyy)".
std::string StripVersionLine(const std::string& out) {
  // 25 characters; the 12 after them must be month, day, year and ")", so the newline must sit at
  // index 37.
  const std::string prefix = "Updater (Version: 2.12.4 ";
  size_t end = out.find('\n');
  bool ok = out.rfind(prefix, 0) == 0 && end == prefix.size() + 12 && out[end - 1] == ')';
  // Eleven characters: three-letter month, space, two-character day, space, four-digit year.
  const std::string date = ok ? out.substr(prefix.size(), 11) : "";
  // date[4] is left unchecked, so a day padded with a space passes as well as a two-digit one;
  // date[7] to date[10] must all be digits.
  ok = ok && std::isupper(static_cast<unsigned char>(date[0])) && date[3] == ' ' && date[6] == ' ' &&
       std::isdigit(static_cast<unsigned char>(date[5])) &&
       std::all_of(date.begin() + 7, date.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  // On a mismatch the whole output is kept behind a marker, so the failed expectation shows what
  // the binary printed.
  return ok ? out.substr(end + 1) : "<no version line>" + out;
}

// Loopback port 9, where the tests expect nothing to listen; kRefused is the connection error the
// expected stderr lines carry for it.
const std::string kNoServer = "http://127.0.0.1:9/cgi/u";
const std::string kRefused = "Couldn't connect to server";
// Follows kRefused on the same line in every expected server failure.
const std::string kServerHint = ": check the network, or choose the server with -u URL, --http or --https\n";
const std::string kPortRequired =
    "-s PORT is required: the chip's serial port (such as /dev/ttyUSB0), or USB for an i.MX boot ROM on "
    "USB\n";

class UpdaterCli : public ::testing::Test {
 protected:
  // options defaults to an empty RunOptions; only DefaultDirectoryAndMissingHome passes its own.
  RunResult Run(std::vector<std::string> args, RunOptions options = {}) {
    return RunProgram(UpdaterBinary(), args, options);
  }
  // Commands that reach the application directory get a scratch one, and
  // server requests go to a loopback port where nothing listens (the default
  // server's name is never looked up).
  std::vector<std::string> WithDir(std::vector<std::string> args) {
    // A case that already picks a server keeps its own choice, so TwoServers and SameServerTwice
    // see only the flags they list.
    const bool serverChosen = std::any_of(args.begin(), args.end(), [](const std::string& a) {
      return a == "--http" || a == "--https" || a == "-u";
    });
    // Appended after the case's arguments: in TrailingValueMissing the last -b is followed by -i,
    // which the binary must still treat as an option, not as -b's value.
    args.push_back("-i");
    args.push_back(dir_.path());
    if (!serverChosen) args.insert(args.end(), {"-u", kNoServer});
    return args;
  }
  // Each test gets its own fixture and so its own scratch directory; runs inside one test share
  // it.
  TempDir dir_;
};

// One row of the table: the arguments before WithDir's additions, the status, stdout after the
// version line, and the whole of stderr.
struct CliCase {
  const char* name;
  std::vector<std::string> args;
  int exitStatus;
  std::string out;  // after the version line
  std::string err;  // usage files are named with "@"
};

// Lets gtest print a failing parameter by its name rather than as raw bytes.
void PrintTo(const CliCase& c, std::ostream* os) { *os << c.name; }

std::string Expand(const std::string& text) {
  std::string result;
  size_t at = 0;
  for (size_t pos; (pos = text.find('@', at)) != std::string::npos;) {
    size_t end = text.find('@', pos + 1);
    result += text.substr(at, pos - at) + Usage(text.substr(pos + 1, end - pos - 1).c_str());
    // Resumes after the closing "@", so several markers in one string each expand.
    at = end + 1;
  }
  return result + text.substr(at);
}

}  // namespace

// Combines the scratch-directory fixture with the CliCase parameter.
class CliTable : public UpdaterCli, public ::testing::WithParamInterface<CliCase> {};

TEST_P(CliTable, PrintsAndExits) {
  const CliCase& c = GetParam();
  RunResult r = Run(WithDir(c.args));
  EXPECT_EQ(r.exitStatus, c.exitStatus);
  // Expand is applied to stdout too, though the rows here put usage markers only in stderr.
  EXPECT_EQ(StripVersionLine(r.out), Expand(c.out));
  // stderr must match whole, so any extra warning line fails a row.
  EXPECT_EQ(r.err, Expand(c.err));
}

// The short usage that follows most refusals.
const std::string kShort = "@usage_short.txt@";

// The last argument names each test after its case, so names must be unique and made only of
// letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Cases, CliTable,
    ::testing::Values(
        CliCase{"CombinedLettersRefused",
                {"-DG"},
                1,
                kNotice,
                "Unknown option -DG (did you mean -D -G? see -h)\n" + kShort},
        CliCase{"HelpFull", {"-h"}, 0, kNotice, "@usage_full.txt@"},
        CliCase{"HelpLong", {"--help"}, 0, kNotice, "@usage_full.txt@"},
        CliCase{"HelpPrefix", {"--he"}, 0, kNotice, "@usage_full.txt@"},
        CliCase{"DebugThenHelpIsExtended", {"-X", "1", "-h"}, 0, kNotice, "@usage_extended.txt@"},
        CliCase{"HelpThenDebugIsNot", {"-h", "-X", "1"}, 0, kNotice, "@usage_full.txt@"},
        CliCase{"AmbiguousRefused",
                {"--h"},
                1,
                kNotice,
                "Ambiguous option --h (did you mean --help, --http or --https? see -h)\n" + kShort},
        CliCase{"ValueOnFlagRefused", {"-D=1"}, 1, kNotice, "Option -D takes no value (see -h)\n" + kShort},
        CliCase{"LongNamesOfParameters",
                {"--build", "7", "--device=1a2b", "--transport", "USB", "--file", "x", "--router", "2",
                 "--port", "p", "--baud", "9600", "--bu=8", "-Z", "x"},
                0,
                "",
                ""},
        CliCase{"BadSerial",
                {"-d", "12XY", "-U"},
                1,
                kNotice,
                "Invalid serial number obtained from argument [12XY]\n" + kShort},
        CliCase{"ZeroSerial",
                {"-d", "0", "-U"},
                1,
                kNotice,
                "Invalid serial number obtained from argument [0]\n" + kShort},
        // A number wider than 32 bits would name another device or build once cut down.
        CliCase{"SerialWiderThan32Bits",
                {"-d", "123456789", "-U"},
                1,
                kNotice,
                "Invalid serial number obtained from argument [123456789]\n" + kShort},
        CliCase{"RouterSerialWiderThan32Bits",
                {"-r", "0x123456789", "-d", "1", "-U"},
                1,
                kNotice,
                "Invalid router serial number obtained from argument [123456789]\n" + kShort},
        CliCase{"BuildWiderThan32Bits",
                {"-G", "-d", "1", "-b", "99999999999999999999"},
                1,
                kNotice,
                "Build number '99999999999999999999' must be a number\n"
                "The builds of a device: -B (on the server) or -L (stored)\n" +
                    kShort},
        CliCase{"MaskWiderThan32BitsGoesOn",
                {"-X", "4294967296", "-Z", "x"},
                0,
                "",
                "Invalid format for \"-X\" parameter, unprocessed characters [6]\n"},
        CliCase{"LowercaseTransport",
                {"-t", "tcp", "-D"},
                1,
                kNotice,
                "Invalid transport type:[tcp]\nMust be one of the following: USB, TCPIP, RECOVER\n" + kShort},
        CliCase{
            "TwoServers",
            {"--http", "--https", "-B"},
            1,
            kNotice,
            "Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>.\n" +
                kShort},
        CliCase{
            "SameServerTwice",
            {"--http", "--http", "-B"},
            1,
            kNotice,
            "Multiple update server URLs specified. Choose one of: --https, --http, or -U <host:port>.\n" +
                kShort},
        CliCase{"UnhandledY", {"-Y"}, 1, kNotice, "Unhandled command: [-Y]\n" + kShort},
        CliCase{"BadMaskGoesOn",
                {"-X", "0x10q", "-Z", "x"},
                0,
                "",
                "Invalid format for \"-X\" parameter, unprocessed characters [q]\n"},
        CliCase{"TrailingValueMissing",
                {"-Z", "x", "-b"},
                1,
                kNotice,
                "Option -b needs a value (see -h)\n" + kShort},
        CliCase{"ValueMissingBeforeOption",
                {"-d", "-U"},
                1,
                kNotice,
                "Option -d needs a value (see -h)\n" + kShort},
        CliCase{"OverridePrefix", {"-OVER", "-Z", "x"}, 0, "", ""},
        CliCase{"StrayWordsRefused",
                {"firmware.bird", "-U", "-d", "1", "1001", "now"},
                1,
                kNotice,
                "Unexpected argument firmware.bird (did you mean -f firmware.bird? see -h)\n"
                "Unexpected argument 1001 (did you mean -b 1001? see -h)\n"
                "Unexpected argument now (options begin with -; see -h)\n" +
                    kShort},
        CliCase{"TransportsAccepted", {"-t", "TCPIP", "-t", "TCP", "-t", "USB", "-Z", "x"}, 0, "", ""},
        CliCase{"FingerprintNeedsPort",
                {"-N"},
                1,
                "",
                "Must specify the serial port used for connecting\n" + kPortRequired},
        CliCase{"GetNeedsSerial",
                {"-G"},
                1,
                "",
                "-G must specify a specific device via -d\n--help for usage information\n"},
        CliCase{"ListBuildsNeedsSerial",
                {"-B"},
                1,
                "",
                "Error must supply a serial number for the List Builds command\n" + kShort},
        CliCase{"ListLocalNeedsSerial",
                {"-L"},
                1,
                "",
                "Error must supply a serial number for the List Local Builds command\n" + kShort},
        CliCase{"JwtNeedsSerial",
                {"-J"},
                1,
                "",
                "Error must supply a serial number for the Get JWT command\n" + kShort},
        CliCase{"UpdateNeedsSerial",
                {"-U"},
                1,
                "",
                "Must specify the specific device to be updated\n"
                "Give -d SERIAL; the serial numbers of connected devices: updater -D\n"},
        // -D with -U runs only the discovery; -N runs first and -G goes on after a failure.
        CliCase{"DiscoverWinsOverUpdate",
                {"-D", "-U", "-d", "40F5849A"},
                0,
                "Searching for Corvantis devices\nDiscovered Devices: (USB)\n    No devices found.\n",
                ""},
        CliCase{"GetWithBuildThenUpdate",
                {"-G", "-U", "-b", "0", "-d", "40F5849A"},
                1,
                "Retrieving firmware for device with serial number 40F5849A\nRetrieving firmware build 0\n",
                "Server request failed for " + kNoServer + "\n" + kRefused + kServerHint +
                    "Could not find valid build for this device.\n"
                    "The store holds no build for device 40F5849A and the update server gave none (" +
                    kRefused +
                    "): download one with -G -d 40F5849A, or give a BIRD file with -f FILE\n"
                    "Device 40F5849A was not found on USB (list the connected devices with -D)\n"},
        CliCase{"GetLatest",
                {"-G", "-d", "1a2b"},
                1,
                "Retrieving firmware for device with serial number 00001A2B\nNo build specified\nUsing "
                "Latest build\n",
                "Server request failed for " + kNoServer + "\n" + kRefused + kServerHint},
        // /dev/null is no serial port: nothing is fetched for a chip that
        // cannot be reached, and the next command still runs.
        CliCase{"FingerprintFirst",
                {"-J", "-N", "-s", "/dev/null", "-d", "1"},
                0,
                "\n",
                "Got no response from chip\n"
                "Cannot open serial port /dev/null: it is not a serial port\n"
                "Server request failed for " +
                    kNoServer + "\n" + kRefused + kServerHint},
        // The recovery needs a port; it stops before the server is asked.
        CliCase{"RecoveryNeedsAPort",
                {"-U", "-t", "RECOVER"},
                1,
                "",
                "Must specify the serial port used for connecting\n" + kPortRequired}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterCli, HexSerialWithPrefixLogsTheDiscard) {
  // The same device must come out as 00001A2B whether given with "0x" and lower case or without
  // either.
  for (const char* value : {"0x1a2b", "1A2B"}) {
    RunResult r = Run(WithDir({"-X", "1", "-d", value, "-G"}));
    EXPECT_NE(r.out.find("serial number 00001A2B"), std::string::npos) << value;
    bool prefixed = std::string(value).rfind("0x", 0) == 0;
    // Presence of the discard message must equal prefixed: required for "0x1a2b", forbidden for
    // "1A2B".
    EXPECT_EQ(r.err.find("Discarding '0x' serial number prefix\n") != std::string::npos, prefixed) << value;
  }
}

// A port that cannot be opened, or the i.MX boot ROM's "USB" where no ROM
// is attached: no recovery loader is fetched for a chip that cannot be
// reached, and the user learns why.
TEST_F(UpdaterCli, FingerprintWithoutABootLoaderFetchesNothing) {
  // A path inside the scratch directory that nothing creates, so opening it fails with "No such
  // file or directory".
  const std::string missing = dir_.file("no-such-port");
  const struct {
    std::string port;
    std::string cause;
  } cases[] = {
      {missing, "Cannot open serial port " + missing + ": No such file or directory\n"},
      {"USB",
       "No i.MX boot ROM answers on USB\nLikely causes: the chip was not reset into its boot loader since "
       "the "
       "last command, or it is not connected by USB; reset it into its boot loader and try again\n"},
  };
  for (const auto& c : cases) {
    RunResult r = Run(WithDir({"-N", "-s", c.port, "-X", "0x10000"}));
    EXPECT_EQ(r.exitStatus, 1) << c.port;
    EXPECT_EQ(r.out.find("["), std::string::npos) << r.out;
    // No "Downloading" on stderr shows that nothing was fetched.
    EXPECT_EQ(r.err.find("Downloading"), std::string::npos) << r.err;
    // The cause must come on the line directly after the no-response line.
    EXPECT_NE(r.err.find("Got no response from chip\n" + c.cause), std::string::npos) << r.err;
  }
}

TEST_F(UpdaterCli, ApplicationParametersAreLogged) {
  // No WithDir, so no "-u" is added and the logged words are exactly these; "stray" comes first
  // here.
  RunResult r = Run({"stray", "-X", "0x10000", "-I", "-i", dir_.path()});
  EXPECT_EQ(r.exitStatus, 1) << "a stray word is refused, and logged after the options";
  // Expected order: the program path, the options as given, then the stray word last, though it
  // was passed first.
  std::string words = "\t[" + std::string(UpdaterBinary()) + "]\n\t[-X]\n\t[0x10000]\n\t[-I]\n\t[-i]\n\t[" +
                      dir_.path() + "]\n\t[stray]\n";
  // The leading newline makes the block start a line of its own.
  EXPECT_NE(r.err.find("\nApplication parameters:[updater]\n" + words), std::string::npos) << r.err;
}

TEST_F(UpdaterCli, CreatesTheStoreRootUnderTheGivenDirectory) {
  std::string nested = dir_.path() + "/a/b";
  // Neither a nor a/b exists beforehand; the run must create the whole chain down to the store
  // root "updater".
  RunResult r = Run({"-Z", "x", "-i", nested});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(access((nested + "/updater").c_str(), F_OK), 0);
}

TEST_F(UpdaterCli, ApplicationDirectoryThatCannotBeCreated) {
  WriteWholeFile(dir_.file("file"), "in the way");
  // A regular file stands where the application directory should be, so file/updater cannot be
  // created.
  RunResult r = Run({"-Z", "x", "-i", dir_.file("file")});
  EXPECT_EQ(r.exitStatus, 1);
  // The whole of stderr is compared, including the suggestion of -i.
  EXPECT_EQ(r.err,
            "Could not find updater directory at " + dir_.file("file") +
                "/updater\nCannot create it: Not a directory (choose another directory with -i DIR)\n");
}

// A user without a password-database entry falls back to HOME; without HOME
// too, start-up fails with its log line and status 1.
TEST_F(UpdaterCli, DefaultDirectoryAndMissingHome) {
  // Switching to another uid needs root; elsewhere the test is skipped rather than failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run as a user without an entry";
  // World-writable so the unprivileged uid can create its directories inside.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
  RunOptions withHome;
  // A uid the test expects to have no password-database entry, so HOME is the only source of a
  // home directory.
  withHome.uid = 54321;
  withHome.env["HOME"] = dir_.path();
  RunResult r = Run({"-Z", "x"}, withHome);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  // Without -i, the store root is made under HOME.
  EXPECT_EQ(access((dir_.path() + "/.vorantix/updater").c_str(), F_OK), 0);

  RunOptions noHome;
  noHome.uid = 54321;
  // nullopt removes HOME from the child's environment instead of setting it empty.
  noHome.env["HOME"] = std::nullopt;
  r = Run({"-X", "0x10000", "-I"}, noHome);
  EXPECT_EQ(r.exitStatus, 1);
  // Only the start of the log line is checked; what follows the arrow is not part of the
  // expectation.
  EXPECT_NE(r.err.find("Updater: FailedaDirectory_GetHomeDirectory()==> "), std::string::npos) << r.err;
}

TEST_F(UpdaterCli, BadInputNeverCrashes) {
  // Over-long values: a 100000-digit serial is refused, a huge path is kept.
  RunResult r = Run(WithDir({"-d", std::string(100000, 'F'), "-f", std::string(100000, 'p'), "-G"}));
  // The serial check comes first, so the run fails before any firmware is retrieved.
  EXPECT_EQ(r.exitStatus, 1);
  // rfind from 0 checks that stderr starts with this text; the rest of the long serial is not
  // compared.
  EXPECT_EQ(r.err.rfind("Invalid serial number obtained from argument [FFFFFFFFF", 0), 0u)
      << r.err.substr(0, 80);
  EXPECT_EQ(r.out.find("Retrieving firmware"), std::string::npos);
  // Non-UTF-8 bytes are shown back as given.
  r = Run(WithDir({"-d", "\xff\xfe\x80", "-U"}));
  EXPECT_EQ(r.exitStatus, 1);
  // The bytes must come back unchanged inside the brackets, at the very start of stderr.
  EXPECT_EQ(r.err.rfind("Invalid serial number obtained from argument [\xff\xfe\x80]\n", 0), 0u);
  // 5000 copies of one non-ASCII byte as the transport: it is refused, and how the value is echoed
  // is not checked.
  r = Run(WithDir({"-t", std::string(5000, '\xc3'), "-D"}));
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("Invalid transport type:["), std::string::npos);
  // 10,000 arguments.
  std::vector<std::string> many;
  // Cycles -I, -e and -b=7: 3334, 3333 and 3333 of each for i from 0 to 9999.
  for (int i = 0; i < 10000; ++i) many.push_back(i % 3 == 0 ? "-I" : i % 3 == 1 ? "-e" : "-b=7");
  r = Run(WithDir(many));
  EXPECT_EQ(r.exitStatus, 0);
  // Repeating these options many times must neither fail the run nor print anything to stderr.
  EXPECT_EQ(r.err, "");
}
