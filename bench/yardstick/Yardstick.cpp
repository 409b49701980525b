// The yardstick of the link engine: the product's firmware phase (its loader
// entity on a Module's engine link) against a minimal one-thread client that
// sends the same packets in the same order on a blocking socket, against the
// same virtual modules, in the same run, in alternating pairs (product,
// client, product, client, ...). For every mode (plain DATA packets, UEI
// byte sequences, UEI with pooled packets) and loader block size (512, 4096)
// it prints the mean time of a phase each way and the product's speed as a
// share of the client's, over three links:
//
//   veth, no delay   the veth pair between two private network namespaces
//   0.1 ms one way   the same through sim/relay's tcprelay holding every
//   0.5 ms one way   chunk that long each way (this kernel has no netem)
//
// The modules are `vmodule` processes on the namespaces' device side, in
// their loaders from the start, one per block size with and without pooled
// packets, without heartbeats. Then, per link, serial-number gets through
// the device API against the client's (bench/support/GetRoundTrips.h), and
// on the bare link the costs per exchange (Costs.h). Last, the check that
// the client sends exactly the product's packets (PacketCheck.h); the
// benchmark fails when it does not, or when any load or get fails.
//
// Everything runs on CPU 0 at nice -20 (bench/support/Scheduling.h says
// why); --any-cpu leaves the placement to the scheduler.
//
// usage: bench_yardstick [--quick] [--bare] [--any-cpu] [--pairs N] [--seconds S] [--image-kib K]
//   --pairs, --seconds  per cell at least N pairs (5), and more until each
//                       side has run S seconds (3)
//   --image-kib         the image (64 KiB)
//   --bare              the link without delay only
//   --quick             the bare link only, one pair, an 8 KiB image, no
//                       costs (what ctest runs; without root only the check)
#include <arpa/inet.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/GetRoundTrips.h"
#include "bench/support/Scheduling.h"
#include "bench/yardstick/Costs.h"
#include "bench/yardstick/Loads.h"
#include "bench/yardstick/PacketCheck.h"
#include "support/BackgroundProcess.h"
#include "tests/unit/transport/NetNamespace.h"

namespace {

using namespace yardstick;

constexpr uint32_t kSerial = 0x0000002A;
constexpr const char* kSerialText = "0000002A";
constexpr size_t kCheckImage = 1310;  // 26-byte packets and 512-byte chunks, the last of each partial
constexpr size_t kCostImage = 32 * 1024;
constexpr double kGetGoal = 0.7;

struct Settings {
  bool quick = false;
  bool bareOnly = false;
  int pairs = 5;       // at least this many pairs per cell ...
  double seconds = 3;  // ... and until each side has run this long
  size_t imageKiB = 64;
  int cpu = 0;  // -1: any
};

// One module process per block size, offering pooled packets or not.
struct DeviceModule {
  uint16_t blockSize;
  bool pooled;
  uint16_t port;
};
constexpr DeviceModule kModules[] = {
    {512, true, 7000}, {4096, true, 7001}, {512, false, 7002}, {4096, false, 7003}};

const DeviceModule& ModuleFor(const Cell& cell) {
  for (const DeviceModule& m : kModules)
    if (m.blockSize == cell.blockSize && m.pooled == OffersPooled(cell.mode)) return m;
  std::abort();
}

struct LinkKind {
  const char* name;
  const char* delayMs;  // nullptr: straight to the module
  uint16_t portOffset;  // where its relays listen, from the module's port
};
constexpr LinkKind kLinks[] = {
    {"veth, no delay", nullptr, 0}, {"0.1 ms one way", "0.1", 100}, {"0.5 ms one way", "0.5", 200}};

Endpoint At(const LinkKind& link, const DeviceModule& module) {
  in_addr ip{};
  inet_pton(AF_INET, kNamespaceModuleAddress, &ip);
  return {ip.s_addr, static_cast<uint16_t>(module.port + link.portOffset)};
}

struct Sample {
  double mean = 0, low = 0, high = 0;
};

Sample Summary(const std::vector<double>& values) {
  Sample s;
  if (values.empty()) return s;
  s.low = s.high = values.front();
  for (double v : values) {
    s.mean += v / static_cast<double>(values.size());
    s.low = std::min(s.low, v);
    s.high = std::max(s.high, v);
  }
  return s;
}

struct CellResult {
  bool ok = false;
  std::string failure;
  std::vector<double> product, client;  // seconds of each phase
  long productSwitches = 0, clientSwitches = 0;
  uint32_t exchanges = 0;  // of one phase
  // The product's speed as a share of the client's: the inverse ratio of
  // the mean times.
  double Ratio() const { return Summary(client).mean / Summary(product).mean; }
};

// Pairs, product first, until there are enough of them and each side has
// run long enough for the machine's bursts of load to even out.
CellResult RunCell(const LinkKind& link, const Cell& cell, const Bytes& block, const Settings& settings) {
  constexpr size_t kMostPairs = 1000;
  CellResult r;
  const Endpoint to = At(link, ModuleFor(cell));
  const bool uei = UsesUei(cell.mode);
  double productSeconds = 0, clientSeconds = 0;
  while (r.product.size() < static_cast<size_t>(settings.pairs) ||
         (std::min(productSeconds, clientSeconds) < settings.seconds && r.product.size() < kMostPairs)) {
    const LoadRun product = ProductLoad(to, kSerial, uei, block);
    const LoadRun client = ClientLoad(to, uei, block);
    if (!product.ok || !client.ok) {
      r.failure = !product.ok ? "product: " + product.failure : "client: " + client.failure;
      return r;
    }
    r.product.push_back(product.seconds);
    r.client.push_back(client.seconds);
    productSeconds += product.seconds;
    clientSeconds += client.seconds;
    r.productSwitches += product.contextSwitches;
    r.clientSwitches += client.contextSwitches;
    r.exchanges = client.exchanges;
  }
  r.ok = true;
  return r;
}

void PrintCell(const LinkKind& link, const Cell& cell, const CellResult& r) {
  if (!r.ok) {
    std::printf("%-15s %-10s %4u: FAILED (%s)\n", link.name, ModeName(cell.mode), cell.blockSize,
                r.failure.c_str());
    return;
  }
  std::vector<double> ratios;
  for (size_t i = 0; i < r.product.size(); ++i) ratios.push_back(r.client[i] / r.product[i]);
  const Sample pairs = Summary(ratios);
  const double exchanges = static_cast<double>(r.exchanges) * static_cast<double>(r.product.size());
  std::printf(
      "%-15s %-10s %4u: %3zu pairs, mean product %9.2f ms, client %9.2f ms: %.2f of the client's speed "
      "(pairs %.2f-%.2f); context switches per exchange %.2f / %.2f\n",
      link.name, ModeName(cell.mode), cell.blockSize, r.product.size(), Summary(r.product).mean * 1e3,
      Summary(r.client).mean * 1e3, r.Ratio(), pairs.low, pairs.high, r.productSwitches / exchanges,
      r.clientSwitches / exchanges);
  std::fflush(stdout);
}

std::string LoadAverage() {
  char text[64] = {};
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (f) {
    if (!std::fgets(text, sizeof text, f)) text[0] = 0;
    std::fclose(f);
  }
  std::string line(text);
  return line.substr(0, line.find(' ', line.find(' ', line.find(' ') + 1) + 1));
}

void PrintTable(const std::vector<const LinkKind*>& links,
                const std::vector<std::vector<CellResult>>& results) {
  std::printf(
      "\nthe product's speed as a share of the minimal client's (mean times of alternating pairs):\n\n");
  std::printf("| link | plain 512 / 4096 | UEI 512 / 4096 | UEI+pooled 512 / 4096 |\n|---|---|---|---|\n");
  for (size_t l = 0; l < links.size(); ++l) {
    std::printf("| %s |", links[l]->name);
    for (size_t c = 0; c < std::size(kCells); c += 2) {
      auto text = [](const CellResult& r) {
        char s[16];
        std::snprintf(s, sizeof s, r.ok ? "%.2f" : "FAILED", r.Ratio());
        return std::string(s);
      };
      std::printf(" %s / %s |", text(results[l][c]).c_str(), text(results[l][c + 1]).c_str());
    }
    std::printf("\n");
  }
  std::printf("\n");
}

// The rig on the device side of the namespaces: the modules, and the relays
// of every delayed link in front of each. Ends them when it goes away.
class DeviceSide {
 public:
  explicit DeviceSide(const std::vector<const LinkKind*>& links) {
    for (const DeviceModule& m : kModules) {
      std::vector<std::string> args{"--tcp", std::to_string(m.port), "--no-discovery", "--heartbeat", "0"};
      args.insert(args.end(), {"--serial", kSerialText, "--loader-block-size", std::to_string(m.blockSize)});
      args.insert(args.end(), {"--loader-knob", "start-in-loader=1"});
      if (!m.pooled) args.insert(args.end(), {"--loader-knob", "pooled-packets=0"});
      processes_.push_back(std::make_unique<BackgroundProcess>(VMODULE_BIN, args, "ready"));
      for (const LinkKind* link : links) {
        if (!link->delayMs) continue;
        processes_.push_back(std::make_unique<BackgroundProcess>(
            TCPRELAY_BIN,
            std::vector<std::string>{"--listen", std::to_string(m.port + link->portOffset), "--to",
                                     "127.0.0.1:" + std::to_string(m.port), "--delay", link->delayMs},
            "listening on "));
      }
    }
  }

 private:
  std::vector<std::unique_ptr<BackgroundProcess>> processes_;
};

// Everything that needs the namespaces; "" on success.
std::string Measure(const Settings& settings) {
  std::vector<const LinkKind*> links;
  for (const LinkKind& link : kLinks)
    if (!(settings.quick || settings.bareOnly) || !link.delayMs) links.push_back(&link);
  std::unique_ptr<DeviceSide> device;
  try {
    OnDeviceSide([&] { device = std::make_unique<DeviceSide>(links); });
  } catch (const std::exception& e) {
    return e.what();
  }
  const size_t imageSize = settings.imageKiB * 1024;
  const Bytes block = FirmwareBlock(imageSize);
  // Each module's flash takes the image once before anything is timed, so
  // that every timed phase writes over it alike.
  for (const DeviceModule& m : kModules) {
    const LoadRun warm = ClientLoad(At(*links.front(), m), true, block);
    if (!warm.ok)
      return "the first load of the module at port " + std::to_string(m.port) + " failed: " + warm.failure;
  }
  std::printf("a %zu-byte image; per cell at least %d pair%s and %.0f s each way; load average %s\n",
              imageSize, settings.pairs, settings.pairs == 1 ? "" : "s", settings.seconds,
              LoadAverage().c_str());
  std::string failures;
  std::vector<std::vector<CellResult>> results;
  double bareGetUs = 0;
  for (const LinkKind* link : links) {
    results.emplace_back();
    for (const Cell& cell : kCells) {
      results.back().push_back(RunCell(*link, cell, block, settings));
      PrintCell(*link, cell, results.back().back());
      if (!results.back().back().ok) failures += std::string(link->name) + " " + ModeName(cell.mode) + "; ";
    }
    const bench::GetFigures gets =
        bench::MeasureGets(At(*link, kModules[0]).ip, At(*link, kModules[0]).port, kSerial,
                           settings.quick ? 1 : settings.pairs, settings.quick ? 200 : 1000);
    bench::PrintGets(link->name, gets, kGetGoal);
    if (!gets.ok) failures += std::string(link->name) + " gets; ";
    // The relay's own hops add to its nominal delay; what the client sees:
    if (!link->delayMs)
      bareGetUs = gets.clientUs;
    else if (gets.ok && bareGetUs > 0)
      std::printf("%s: the relay delays as the client sees it: %.3f ms one way\n", link->name,
                  (gets.clientUs - bareGetUs) / 2e3);
    std::fflush(stdout);
  }
  std::printf("load average %s\n", LoadAverage().c_str());
  PrintTable(links, results);
  if (!settings.quick)
    PrintCosts(At(*links.front(), kModules[0]), At(*links.front(), kModules[2]), kSerial, kCostImage);
  std::fflush(stdout);
  return failures;
}

bool Parse(int argc, char** argv, Settings* s) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--quick") {
      s->quick = true;
    } else if (option == "--any-cpu") {
      s->cpu = -1;
    } else if (option == "--bare") {
      s->bareOnly = true;
    } else if (option == "--pairs" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      s->pairs = std::atoi(argv[++i]);
    } else if (option == "--seconds" && i + 1 < argc && std::atof(argv[i + 1]) >= 0) {
      s->seconds = std::atof(argv[++i]);
    } else if (option == "--image-kib" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      s->imageKiB = static_cast<size_t>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr,
                   "usage: %s [--quick] [--bare] [--any-cpu] [--pairs N] [--seconds S] [--image-kib K]\n",
                   argv[0]);
      return false;
    }
  }
  if (s->quick) {
    s->pairs = 1;
    s->seconds = 0;
    s->imageKiB = 8;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--side") == 0) return RunSide(argc - 1, argv + 1);
  Settings settings;
  if (!Parse(argc, argv, &settings)) return 2;
  // Output piped into a reader that stops early must not kill the process
  // holding the namespaces, which would leave its modules running.
  signal(SIGPIPE, SIG_IGN);
  int status = 0;
  bench::ScheduleForMeasuring(settings.cpu);
  // The namespaces first, while this process has no threads (it forks).
  if (geteuid() == 0) {
    const NamespaceResult result = RunInPrivateNetwork([&] { return Measure(settings); }, 3600);
    if (!result.ran) {
      std::printf("links: skipped: %s\n", result.message.c_str());
    } else if (!result.message.empty()) {
      std::printf("FAILED: %s\n", result.message.c_str());
      status = 1;
    }
  } else {
    std::printf("links: skipped (needs root for private network namespaces)\n");
  }
  const std::string check = CheckSamePackets(kSerial, FirmwareBlock(kCheckImage));
  if (!check.empty()) {
    std::printf("FAILED: the client does not send the product's packets: %s\n", check.c_str());
    status = 1;
  }
  return status;
}
