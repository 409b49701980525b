/*
 * Measures what one exchange costs the process doing it, in context switches, system calls and
 * futex calls, by starting this same executable again as a separate "product" or "client" side and
 * counting that child with perf stat, or with strace when perf is absent or refused. PrintCosts
 * drives it: for each kind and side it starts two runs, of N and 2N exchanges, through Counter,
 * and divides the difference of their counts by N's exchanges, so connection setup and process
 * start cancel out. RunSide is what the child executes: it parses its options, performs the gets
 * or update phases against the given endpoint and prints its own context-switch count. Counter
 * picks its tool once, when it is constructed.
 */
#include "bench/yardstick/Costs.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Corvantis2/api/Module.h"
#include "Corvantis2/api/SystemClass.h"
#include "bench/support/Scheduling.h"
#include "bench/support/TcpSpec.h"
#include "bench/support/WireClient.h"
#include "support/Subprocess.h"

namespace yardstick {

namespace {

constexpr uint16_t kCostBlockSize = 512;
// Each run adds this many exchanges at least, enough to drown what a
// connection's start and end cost.
constexpr double kExchanges = 2000;

// The kinds of exchange measured: a serial-number get, or a phase in a mode
// (UEI without pooled packets against the module that does not offer them).
struct Kind {
  const char* name;
  bool get;
  bool uei;
  // Selects the endpoint: the pooled module when true, the unpooled one otherwise; of the four
  // kinds only "UEI" is false here.
  bool pooledModule;
};
constexpr Kind kKinds[] = {{"get", true, false, true},
                           {"plain", false, false, true},
                           {"UEI", false, true, false},
                           {"UEI+pooled", false, true, true}};

// Returns the first executable file of that name in PATH order, or "/usr/bin" then "/bin" when
// PATH is unset; the empty string means not found, which Counter takes as the tool being absent.
std::string Program(const char* name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string Self() {
  char path[4096];
  // readlink writes no terminator, so the string is built from the returned length; on failure the
  // result is empty.
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : "";
}

std::string Read(const std::string& path) {
  std::ifstream in(path);
  // A missing or unreadable file gives an empty string, which both report parsers turn into
  // nullopt.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Counts {
  bool ok = false;
  // -1 means "not counted"; PrintCosts prints system and futex calls only when both runs counted
  // system calls.
  double switches = 0, syscalls = -1, futexes = -1;
};

// perf stat -x, lines: value,unit,event,...
std::optional<double> PerfValue(const std::string& report, const std::string& event) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::stringstream cut(line);
    for (std::string field; std::getline(cut, field, ',');) fields.push_back(field);
    // The value is the first field; perf puts a text beginning with '<' there when an event was
    // not counted, so such lines are skipped. E.g. "1234,,context-switches,..." yields 1234.
    if (fields.size() >= 3 && fields[2] == event && !fields[0].empty() && fields[0][0] != '<')
      return std::strtod(fields[0].c_str(), nullptr);
  }
  return std::nullopt;
}

// strace -c: "% time seconds usecs/call calls [errors] syscall" rows, then "total".
std::optional<double> StraceCalls(const std::string& report, const std::string& name) {
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::stringstream cut(line);
    for (std::string field; cut >> field;) fields.push_back(field);
    // The calls count is the fourth column whether or not the row has an errors column, since
    // errors comes after calls; the same holds for the "total" row, whose last field is "total".
    if (fields.size() >= 5 && fields.back() == name) return std::strtod(fields[3].c_str(), nullptr);
  }
  return std::nullopt;
}

class Counter {
 public:
  Counter() : self_(Self()), perf_(Program("perf")), strace_(Program("strace")) {
    if (!perf_.empty()) {
      // perf may be installed yet not allowed to count here.
      const std::string report = "/tmp/yardstick-perf-probe-" + std::to_string(getpid()) + ".txt";
      // Counts one event on the trivial program "true" to test whether perf is permitted here; on
      // a non-zero exit or no readable value perf_ is cleared and Run falls back to strace.
      const RunResult r =
          RunProgram(perf_, {"stat", "-x,", "-o", report, "-e", "raw_syscalls:sys_enter", "true"});
      if (r.exitStatus != 0 || !PerfValue(Read(report), "raw_syscalls:sys_enter")) perf_.clear();
      unlink(report.c_str());
    }
  }

  const char* Tool() const {
    return !perf_.empty() ? "perf stat" : !strace_.empty() ? "strace -c -f" : "none";
  }

  Counts Run(const std::vector<std::string>& side) const {
    Counts c;
    // The report file is named after this process's pid and removed after each run.
    const std::string report = "/tmp/yardstick-costs-" + std::to_string(getpid()) + ".txt";
    RunOptions options;
    options.timeoutMs = 120000;
    if (!perf_.empty()) {
      std::vector<std::string> args{
          "stat", "-x,", "-o",
          report, "-e",  "context-switches,raw_syscalls:sys_enter,syscalls:sys_enter_futex",
          self_};
      args.insert(args.end(), side.begin(), side.end());
      const RunResult r = RunProgram(perf_, args, options);
      const std::string text = Read(report);
      const auto switches = PerfValue(text, "context-switches");
      const auto calls = PerfValue(text, "raw_syscalls:sys_enter");
      const auto futexes = PerfValue(text, "syscalls:sys_enter_futex");
      // Success needs a clean exit plus both the switch and system-call counts; a missing futex
      // event leaves futexes at -1 without failing the run.
      c.ok = r.exitStatus == 0 && switches && calls;
      c.switches = switches.value_or(0);
      c.syscalls = calls.value_or(-1);
      c.futexes = futexes.value_or(-1);
    } else {
      // The side counts its own switches untraced; strace would add its own.
      const RunResult plain = RunProgram(self_, side, options);
      // The switch count is parsed from the child's stdout, which RunSide ends with "switches N";
      // the traced run below is a second, separate execution of the same side.
      c.ok = plain.exitStatus == 0 && std::sscanf(plain.out.c_str(), "switches %lf", &c.switches) == 1;
      if (!strace_.empty()) {
        std::vector<std::string> args{"-f", "-c", "-o", report, self_};
        args.insert(args.end(), side.begin(), side.end());
        const RunResult traced = RunProgram(strace_, args, options);
        const std::string text = Read(report);
        c.ok = c.ok && traced.exitStatus == 0;
        c.syscalls = StraceCalls(text, "total").value_or(-1);
        // strace -c lists only calls that were made, so no futex row counts as zero.
        c.futexes = StraceCalls(text, "futex").value_or(0);
      }
    }
    unlink(report.c_str());
    return c;
  }

 private:
  std::string self_, perf_, strace_;
};

std::string EndpointText(const Endpoint& e) {
  char ip[INET_ADDRSTRLEN] = {};
  in_addr address{e.ip};
  inet_ntop(AF_INET, &address, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(e.port);
}

bool ParseEndpoint(const char* text, Endpoint* e) {
  // Splits at the last colon; a port that is non-numeric (atoi gives 0) or outside 1..65535 is
  // rejected.
  const char* colon = std::strrchr(text, ':');
  if (!colon) return false;
  const std::string ip(text, colon);
  in_addr address{};
  const int port = std::atoi(colon + 1);
  if (inet_pton(AF_INET, ip.c_str(), &address) != 1 || port <= 0 || port > 65535) return false;
  *e = {address.s_addr, static_cast<uint16_t>(port)};
  return true;
}

}  // namespace

int RunSide(int argc, char** argv) {
  // --side product|client --to IP:PORT --kind NAME --count N --serial HEX --image BYTES
  std::string side, kindName;
  Endpoint to{};
  int count = 0;
  uint32_t serial = 0;
  size_t imageSize = 0;
  bool endpoint = false;
  // Options are read as name/value pairs; unknown names are skipped and a trailing name without a
  // value is ignored.
  for (int i = 0; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--side")
      side = value;
    else if (option == "--to")
      endpoint = ParseEndpoint(value, &to);
    else if (option == "--kind")
      kindName = value;
    else if (option == "--count")
      count = std::atoi(value);
    else if (option == "--serial")
      serial = static_cast<uint32_t>(std::strtoul(value, nullptr, 16));
    else if (option == "--image")
      imageSize = std::strtoul(value, nullptr, 10);
  }
  const Kind* kind = nullptr;
  for (const Kind& k : kKinds)
    if (kindName == k.name) kind = &k;
  // Exit status 2 marks a usage error; serial and image size are not checked.
  if ((side != "product" && side != "client") || !endpoint || !kind || count <= 0) {
    std::fprintf(stderr,
                 "--side product|client --to IP:PORT --kind get|plain|UEI|UEI+pooled --count N ...\n");
    return 2;
  }
  bool ok = true;
  // The product side goes through the Module API with a SystemClass get; the client side speaks
  // the wire protocol directly. Both stop at the first failing get.
  if (kind->get && side == "product") {
    using namespace Vorantix::Corvantis;
    Module module(0, static_cast<uint8_t>(0));
    SystemClass system;
    system.init(&module, 0);
    uint32_t value = 0;
    ok = bench::ConnectDirectly(module, bench::TcpSpec(to.ip, to.port, serial)) == aErrNone;
    for (int i = 0; ok && i < count; ++i) ok = system.getSerialNumber(&value) == aErrNone;
  } else if (kind->get) {
    bench::wire::Client socket;
    uint32_t value = 0;
    ok = socket.Open(to.ip, to.port);
    for (int i = 0; ok && i < count; ++i) ok = socket.GetSerial(&value);
    socket.Shut();
  } else {
    const Bytes block = FirmwareBlock(imageSize);
    const LoadRun run = side == "product" ? ProductLoad(to, serial, kind->uei, block, count)
                                          : ClientLoad(to, kind->uei, block, count);
    ok = run.ok;
  }
  // Counter's strace path reads this with sscanf from the start of stdout, so it must be the
  // child's first output there.
  std::printf("switches %ld\n", bench::ContextSwitches());
  return ok ? 0 : 1;
}

void PrintCosts(const Endpoint& pooledModule, const Endpoint& unpooledModule, uint32_t serial,
                size_t imageSize) {
  const Counter counter;
  std::printf(
      "costs per exchange (counted by %s; a process per side, runs of N and 2N, the difference / N):\n",
      counter.Tool());
  for (const Kind& kind : kKinds) {
    const double exchanges = kind.get ? 1.0 : PhaseExchanges(kind.uei, imageSize, kCostBlockSize);
    // Sizes N so one run has at least 2000 exchanges: a phase of 50 exchanges gives N = 40, runs
    // of 40 and 80 phases, and the difference is divided by 40 × 50 = 2000. A get is one exchange,
    // so its runs are 2000 and 4000 gets.
    const int unit = static_cast<int>(std::ceil(kExchanges / exchanges));
    for (const char* side : {"product", "client"}) {
      Counts runs[2];
      for (int i = 0; i < 2; ++i) {
        char serialText[16];
        std::snprintf(serialText, sizeof serialText, "%08X", serial);
        runs[i] = counter.Run({"--side", side, "--to",
                               EndpointText(kind.pooledModule ? pooledModule : unpooledModule), "--kind",
                               kind.name, "--count", std::to_string(unit * (i + 1)), "--serial", serialText,
                               "--image", std::to_string(imageSize)});
      }
      // The number of exchanges the second run makes beyond the first.
      const double per = unit * exchanges;
      if (!runs[0].ok || !runs[1].ok) {
        std::printf("  %-10s %-7s FAILED\n", kind.name, side);
        continue;
      }
      std::printf("  %-10s %-7s %6.2f context switches", kind.name, side,
                  (runs[1].switches - runs[0].switches) / per);
      if (runs[0].syscalls >= 0 && runs[1].syscalls >= 0)
        std::printf(", %6.2f system calls, %6.2f futex calls", (runs[1].syscalls - runs[0].syscalls) / per,
                    (runs[1].futexes - runs[0].futexes) / per);
      std::printf("\n");
    }
  }
  std::printf("  (an exchange: a request and its reply; the phases' blocks are %u bytes)\n", kCostBlockSize);
}

}  // namespace yardstick
