// The mistakes people make most at the command line, through the real
// binary: each must end with a message that names its cause and the next
// step, and with status 1, before anything is downloaded or flashed.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "sim/birdwriter/BirdWriter.h"
#include "support/Subprocess.h"
#include "support/TempDir.h"

namespace {

// A loopback URL that the UnreachableServer case expects to fail with "Couldn't connect to
// server". Run passes it with -u to every case except kNoNetwork, so no case reaches a real update
// server.
const std::string kNoServer = "http://127.0.0.1:9/cgi/u";
// The server hint follows the transfer library's own error text. Both server cases end with it,
// whether the host could not be reached or its name could not be resolved.
const std::string kServerHint = ": check the network, or choose the server with -u URL, --http or --https\n";
// The short usage that @SHORT@ stands for. It ends every usage error, after the line that names
// the bad argument, and holds no placeholders of its own.
const std::string kShortUsage =
    "\nApplication Usage:\nUpdater <-B | -D | -G | -U > [-Hh | --help] [-b build_num]\n    [-d serial_num]\n"
    "    [-t transport] [-r router_serial]\n    [-s serial_port] [-o baud_rate]\n\n"
    "  Corvantis Update and Maintenance Application\n    -H -h or --help for full usage information.\n\n";
// The hint printed after "Must specify the serial port used for connecting" when RECOVER is chosen
// without -s.
const std::string kPortRequired =
    "-s PORT is required: the chip's serial port (such as /dev/ttyUSB0), or USB for an i.MX boot ROM on "
    "USB\n";

// What a case needs around the run.
enum class Around {
  // Nothing is set up beyond what SetUp always writes, and the run needs no root.
  kNone,
  kAsNobody,         // run as an unprivileged user (needs root)
  kNoNetwork,        // in a private network namespace, with the default server (needs root)
  kUnreadableStore,  // the store exists, mode 0700, owned by root; run as nobody
  kSilentPort,       // @PORT@ is a terminal where nothing answers
};

// One row of the table. SetUp and Run read around, and the test compares err after Expand to the
// whole standard error, so any extra line fails the case.
struct Mistake {
  const char* name;
  std::vector<std::string> args;  // @DIR@ a scratch directory, @BIRD@ a file for 40F5849A, @PORT@
  Around around;
  std::string err;  // exact standard error, after the same replacements
};

// Makes gtest print only the case name in failure output, instead of dumping the struct's bytes.
void PrintTo(const Mistake& m, std::ostream* os) { *os << m.name; }

constexpr int kNobody = 65534;

// Moves past the inserted text after each replacement. A replacement that itself contains from is
// therefore not scanned again.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// Fixed filler for the BIRD file's payloads. The state starts at 7 on every call, so each run
// writes the same bytes. Each byte is bits 23 to 30 of the state after one linear congruential
// step, because the shift and the cast to uint8_t drop the rest.
birdwriter::Bytes Noise(size_t size) {
  birdwriter::Bytes bytes(size);
  uint32_t seed = 7;
  for (uint8_t& b : bytes) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 23);
  }
  return bytes;
}

class Mistakes : public ::testing::TestWithParam<Mistake> {
 protected:
  // Cases that switch user or network namespace are skipped without root. kNone and kSilentPort
  // still run unprivileged. The rest of SetUp builds the fixtures that the table's paths point at.
  void SetUp() override {
    const Around around = GetParam().around;
    if (around != Around::kNone && around != Around::kSilentPort && geteuid() != 0)
      GTEST_SKIP() << "needs root to run as another user or in a private network namespace";
    // Someone else's files: the scratch directory is open to all, what is
    // in it belongs to root and is closed to others.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    // A plain file where a directory or a serial port is expected. PortThatIsNotASerialPort opens
    // it as a port, and StoreThatCannotBeCreated uses it as the -i directory, so creating
    // @DIR@/file/updater fails with "Not a directory".
    WriteWholeFile(dir.file("file"), "in the way");
    // An empty file named like a serial port, with mode 0600. When the test runs as root, root
    // owns it, so PortNotPermitted, run as nobody, gets Permission denied.
    WriteWholeFile(dir.file("ttyS9"), "");
    ASSERT_EQ(chmod(dir.file("ttyS9").c_str(), 0600), 0);
    // The store and a device directory inside it, both created 0700 by root. Nobody can list them,
    // which both StoreThatCannotBeRead cases expect to be reported for -I and -L alike.
    if (around == Around::kUnreadableStore) {
      ASSERT_EQ(mkdir(dir.file("updater").c_str(), 0700), 0);
      ASSERT_EQ(mkdir(dir.file("updater/40F5849A").c_str(), 0700), 0);
    }
    // A BIRD file for device 40F5849A with build 1002 and version 2.16.0. FileForAnotherDevice
    // gives it for device 12345678 and expects the device mismatch to be named.
    birdwriter::Writer writer;
    writer.AddLoader(0x20000000, Noise(1000), 1)
        .AddFirmware(0x08004000, Noise(4000))
        .AddDescriptor({1002, "2.16.0", 0x40F5849A, "Osprey"});
    const birdwriter::Bytes bird = writer.File();
    WriteWholeFile(dir.file("fw.bird"), std::string(bird.begin(), bird.end()));
    // Opens a pseudo-terminal and keeps only the master end. The slave's name stays openable, but
    // nothing ever answers on it. The master stays open until TearDown, because closing it would
    // free the slave.
    if (around == Around::kSilentPort) {
      int terminal = -1;
      char name[256] = "";
      ASSERT_EQ(openpty(&silentPort, &terminal, name, nullptr, nullptr), 0);
      close(terminal);
      port = name;
    }
  }
  void TearDown() override {
    if (silentPort >= 0) close(silentPort);
  }

  // Fills in the placeholders of an argument or an expected message. @PORT@ becomes empty unless
  // the case is kSilentPort.
  std::string Expand(const std::string& text) const {
    return Replace(Replace(Replace(Replace(text, "@SHORT@", kShortUsage), "@BIRD@", dir.file("fw.bird")),
                           "@PORT@", port),
                   "@DIR@", dir.path());
  }

  // Turns a table row into a command line. The comparison is on the expanded text, so a row that
  // passes its own -i (StoreThatCannotBeCreated) replaces the scratch store instead of adding a
  // second one.
  RunResult Run(const Mistake& m) {
    std::vector<std::string> args;
    for (const std::string& arg : m.args) args.push_back(Expand(arg));
    if (std::find(args.begin(), args.end(), "-i") == args.end()) args.insert(args.end(), {"-i", dir.path()});
    RunOptions options;
    // Both the permission cases and the unreadable store run as nobody. The fixtures were made by
    // root, so each refusal comes from ownership and mode.
    if (m.around == Around::kAsNobody || m.around == Around::kUnreadableStore) options.uid = kNobody;
    // Every case but kNoNetwork points the updater at kNoServer. kNoNetwork keeps the default
    // server, so its expected message can name it.
    if (m.around != Around::kNoNetwork) {
      args.insert(args.end(), {"-u", kNoServer});
      return RunProgram(UpdaterBinary(), args, options);
    }
    // No interface is up in a new network namespace: the server's name
    // cannot be looked up and nothing leaves this machine.
    args.insert(args.begin(), {"-n", UpdaterBinary()});
    // Runs the updater as "unshare -n updater args…", with the same uid options.
    return RunProgram("/usr/bin/unshare", args, options);
  }

  TempDir dir;
  int silentPort = -1;
  std::string port;
};

}  // namespace

// Each mistake must stop with status 1 and exactly the expected standard error. The run must also
// finish before the subprocess timeout.
TEST_P(Mistakes, NameTheCauseAndTheNextStep) {
  const Mistake& m = GetParam();
  const RunResult r = Run(m);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.err, Expand(m.err));
  // Nothing was fetched on the way to the failure.
  EXPECT_EQ(r.out.find("Downloading"), std::string::npos) << r.out;
}

// Cases are named after Mistake::name, so a failure reads as
// Table/Mistakes.NameTheCauseAndTheNextStep/WrongSerial and similar.
INSTANTIATE_TEST_SUITE_P(
    Table, Mistakes,
    ::testing::Values(
        Mistake{"WrongSerial",
                {"-U", "-d", "4OF5849A"},
                Around::kNone,
                "Invalid serial number obtained from argument [4OF5849A]\n@SHORT@"},
        Mistake{
            "NoSuchDevice",
            {"-U", "-d", "12345678"},
            Around::kNone,
            "Could not find valid build for this device.\n"
            "The store holds no build for device 12345678 and the update server gave none (Couldn't connect "
            "to server): download one with -G -d 12345678, or give a BIRD file with -f FILE\n"
            "Device 12345678 was not found on USB (list the connected devices with -D)\n"},
        Mistake{"TypoInAnOption",
                {"-U", "-d", "40F5849A", "--bulid", "1001"},
                Around::kNone,
                "Unknown option --bulid (did you mean --build? see -h)\n@SHORT@"},
        Mistake{"UnknownCommand", {"-Q"}, Around::kNone, "Unknown option -Q (see -h)\n@SHORT@"},
        Mistake{"CommandInTheWrongCase",
                {"-j", "-d", "40F5849A"},
                Around::kNone,
                "Unknown option -j (did you mean -J? see -h)\n@SHORT@"},
        Mistake{"JoinedCommands",
                {"-DG", "-d", "40F5849A"},
                Around::kNone,
                "Unknown option -DG (did you mean -D -G? see -h)\n@SHORT@"},
        Mistake{"ValueJoinedToItsOption",
                {"-U", "-d40F5849A"},
                Around::kNone,
                "Unknown option -d40F5849A (did you mean -d 40F5849A? see -h)\n@SHORT@"},
        Mistake{"AmbiguousAbbreviation",
                {"-B", "-d", "1", "--h"},
                Around::kNone,
                "Ambiguous option --h (did you mean --help, --http or --https? see -h)\n@SHORT@"},
        Mistake{"ValueMissing",
                {"-U", "-d", "40F5849A", "-b"},
                Around::kNone,
                "Option -b needs a value (see -h)\n@SHORT@"},
        Mistake{"BuildWithoutItsOption",
                {"-U", "-d", "40F5849A", "1001"},
                Around::kNone,
                "Unexpected argument 1001 (did you mean -b 1001? see -h)\n@SHORT@"},
        Mistake{"BuildThatIsNotANumber",
                {"-U", "-d", "40F5849A", "-b", "1002x"},
                Around::kNone,
                "Build number '1002x' must be a number\n"
                "The builds of a device: -B (on the server) or -L (stored)\n@SHORT@"},
        Mistake{"BadTransport",
                {"-D", "-t", "tcp"},
                Around::kNone,
                "Invalid transport type:[tcp]\nMust be one of the following: USB, TCPIP, RECOVER\n@SHORT@"},
        Mistake{
            "BadBaudRate",
            {"-N", "-s", "/dev/ttyCorvantis9", "-o", "fast"},
            Around::kNone,
            "Invalid baud rate [fast]\n"
            "Must be one of the following: 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400\n@SHORT@"},
        Mistake{"UnreachableServer",
                {"-G", "-d", "40F5849A"},
                Around::kNone,
                "Server request failed for " + kNoServer + "\nCouldn't connect to server" + kServerHint},
        Mistake{"UnresolvableDefaultServer",
                {"-G", "-d", "40F5849A"},
                Around::kNoNetwork,
                "Server request failed for http://update.vorantix.example/cgi/u\nCouldn't resolve host name" +
                    kServerHint},
        Mistake{"MissingDevice",
                {"-U", "-b", "1002"},
                Around::kNone,
                "Must specify the specific device to be updated\n"
                "Give -d SERIAL; the serial numbers of connected devices: updater -D\n"},
        Mistake{"PortThatDoesNotExist",
                {"-N", "-s", "/dev/ttyCorvantis9"},
                Around::kNone,
                "Got no response from chip\nCannot open serial port /dev/ttyCorvantis9: No such file or "
                "directory\n"},
        Mistake{
            "PortThatIsNotASerialPort",
            {"-U", "-t", "RECOVER", "-s", "@DIR@/file"},
            Around::kNone,
            "Could not get Device Identifier\nCannot open serial port @DIR@/file: it is not a serial port\n"},
        Mistake{
            "PortNotPermitted",
            {"-N", "-s", "@DIR@/ttyS9"},
            Around::kAsNobody,
            "Got no response from chip\n"
            "Cannot open serial port @DIR@/ttyS9: Permission denied (add your user to the dialout group)\n"},
        Mistake{
            "NoBootLoaderAnswers",
            {"-N", "-s", "@PORT@"},
            Around::kSilentPort,
            "Got no response from chip\nNeither an LPC boot loader nor an i.MX boot ROM answers on @PORT@\n"
            "Likely causes: the chip was not reset into its boot loader since the last command, the wrong "
            "port (-s) or the wrong baud rate (-o); reset it into its boot loader and try again\n"},
        Mistake{"FileNotFound",
                {"-U", "-d", "40F5849A", "-f", "@DIR@/nosuch.bird"},
                Around::kNone,
                "Failed to load bird file\nBIRD file @DIR@/nosuch.bird cannot be used: it does not exist\n"},
        Mistake{"FileForAnotherDevice",
                {"-U", "-d", "12345678", "-f", "@BIRD@"},
                Around::kNone,
                "Birdfile failed validation\nBIRD file @BIRD@ is for device 40F5849A, not 12345678\n"},
        Mistake{"RecoveryWithoutAPort",
                {"-U", "-t", "RECOVER"},
                Around::kNone,
                "Must specify the serial port used for connecting\n" + kPortRequired},
        Mistake{"StoreThatCannotBeCreated",
                {"-G", "-d", "40F5849A", "-i", "@DIR@/file"},
                Around::kNone,
                "Could not find updater directory at @DIR@/file/updater\n"
                "Cannot create it: Not a directory (choose another directory with -i DIR)\n"},
        Mistake{"StoreThatCannotBeRead",
                {"-I"},
                Around::kUnreadableStore,
                "The store @DIR@/updater cannot be read: Permission denied\n"},
        Mistake{"StoreThatCannotBeReadHasNoBuilds",
                {"-L", "-d", "40F5849A"},
                Around::kUnreadableStore,
                "The store @DIR@/updater cannot be read: Permission denied\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both the full option and its abbreviation must print one line on standard output with status 0.
// The line holds the version, then a build date in parentheses: a capitalised three-letter month,
// a day padded to two characters with a space, and a four-digit year. Standard error must stay
// empty.
TEST(Version, PrintsTheVersionAndTheBuildDate) {
  for (const char* word : {"--version", "--vers"}) {
    const RunResult r = RunProgram(UpdaterBinary(), {word});
    EXPECT_EQ(r.exitStatus, 0) << word;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(updater 2\.12\.4 \([A-Z][a-z]{2} [ 0-9]\d \d{4}\)\n)")))
        << word << ": " << r.out;
    EXPECT_EQ(r.err, "") << word;
  }
}
