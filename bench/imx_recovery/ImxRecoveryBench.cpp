// Recovery through the i.MX boot ROM: a 128 KiB recovery loader written into
// a virtual i.MX RT ROM (sim/vimx) by the product's SDP client (SDPLoader,
// in-process), over the two links the updater uses:
//   - USB HID: HID_SDPLoader (hidapi, hidraw backend) on the USB test double,
//     the ROM as its HID model; this program re-executes itself under
//     umockdev's preload;
//   - UART: Serial_SDPLoader on the pseudo-terminal of a SerialRom paced at
//     115200 baud (10 bits a byte).
// Interleaved per round (A B C D, A B C D, ...), compared by means.
//
// Printed for each link: data packets per second and the payload rate as a
// share of the link's limit:
//   - HID high speed: one 1024-byte report a microframe, 8,000 a second,
//     8.19 MB/s - the physical bound, not a goal for an emulated bus;
//   - UART at 115200: 11,520 bytes/s.
// Where the HID time goes, from two measurements in the same rounds:
//   - the client alone: the same SDPLoader and the same ROM model with the
//     reports handed over in memory (no hidapi, no double): the SDP
//     client's per-packet work plus the ROM's copying;
//   - the double alone: bare hid_write of 1025-byte reports to a trivial HID
//     model, each followed by the zero-timeout read the client makes, and a
//     write/read round trip (1025 bytes out, a 65-byte report back).
// The HID time per packet less the client alone is what the transport
// (hidapi, umockdev's emulated hidraw, the double's worker thread) costs.
// A wrapper times each call the client makes on its transport, so a load
// splits into its data phase, command writes and reply waits.
//
//   bench_imx_recovery [--quick] [--rounds N]
// --quick: a 16 KiB image and one round (a few seconds).
#include <hidapi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/support/BenchArgs.h"
#include "recovery/SDPLoader.h"
#include "recovery/SDPReplyWord.h"
#include "sim/vimx/HidRom.h"
#include "sim/vimx/SerialRom.h"
#include "sim/vusb/UsbBus.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kLoadAddress = 0x20000000;
constexpr size_t kPacket = SDPLoader::DATA_SIZE;
constexpr double kHidReportsPerSecond = 8000;  // one report a 125 us microframe
constexpr double kHidLimit = kHidReportsPerSecond * kPacket;
constexpr uint32_t kBaud = 115200;
constexpr double kUartLimit = kBaud / 10.0;
constexpr uint16_t kEchoProduct = vimx::kRomProduct + 1;  // the trivial model's, so hid_open finds each
constexpr int kRoundTrips = 200;
const vimx::RomConfig kRom = {{0x1A2B3C4D, 0x00000001, 0xCAFEF00D, 0x76543210}, false, {}};

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double Mean(const std::vector<double>& v) {
  double total = 0;
  for (double x : v) total += x;
  return v.empty() ? 0 : total / v.size();
}

// Input reports kept in order, for the in-memory transport.
class ReportQueue : public vusb::HidInput {
 public:
  void Queue(Bytes report) override { reports.push_back(std::move(report)); }
  std::deque<Bytes> reports;
};

// The HID transport without hidapi and the double: reports go straight to
// the ROM model and come back as HID_SDPLoader keeps them (the security
// report's 5 bytes, 65 of any other).
class InMemoryHid : public SDPLoader_Interface {
 public:
  explicit InMemoryHid(vimx::HidRom& rom) : rom_(rom) {}
  bool init() override { return true; }
  long writeData(const Bytes& packet) override {
    if (packet.empty()) return -1;
    rom_.OnOutputReport(packet.data(), packet.size(), input_);
    return static_cast<long>(packet.size());
  }
  long readData(Bytes& reply, int) override {
    long appended = 0;
    for (; !input_.reports.empty(); input_.reports.pop_front()) {
      Bytes& r = input_.reports.front();
      r.resize(r[0] == vimx::kReportSecurity ? 5 : 65, 0);
      reply.insert(reply.end(), r.begin(), r.end());
      appended += static_cast<long>(r.size());
    }
    return appended;
  }
  bool getDataFromBuffer(const Bytes& reply, size_t offset, uint32_t& word) const override {
    if (reply.size() != 70 || offset > 15) return false;
    word |= SDPReplyWord(reply.data() + offset + 6);
    return true;
  }

 private:
  vimx::HidRom& rom_;
  ReportQueue input_;
};

// Swallows output reports; answers each with a 64-byte input report 4
// while echo is set.
class TrivialModel : public vusb::HidModel {
 public:
  void OnOutputReport(const uint8_t*, size_t, vusb::HidInput& input) override {
    if (echo) input.Queue(Bytes(1 + vimx::kResponseReportSize, vimx::kReportResponse));
  }
  std::atomic<bool> echo{false};
};

// What a load spent in the transport's calls, by kind.
struct Spent {
  double total = 0;      // writeLoader, start to end
  double data = 0;       // data packets written, with the zero-timeout poll before each
  double replyWait = 0;  // reads with a timeout: the status exchange's and the completion's
  double commands = 0;   // command packets written
  size_t packets = 0;
};

// Times each call of the transport it wraps.
class Timed : public SDPLoader_Interface {
 public:
  Timed(std::unique_ptr<SDPLoader_Interface> inner, Spent& spent) : inner_(std::move(inner)), spent_(spent) {}
  bool init() override { return inner_->init(); }
  long writeData(const Bytes& packet) override {
    const auto start = Clock::now();
    const long result = inner_->writeData(packet);
    const bool data = !packet.empty() && packet[0] == vimx::kReportData;
    (data ? spent_.data : spent_.commands) += Since(start);
    if (data) ++spent_.packets;
    return result;
  }
  long readData(Bytes& reply, int timeoutMs) override {
    const auto start = Clock::now();
    const long result = inner_->readData(reply, timeoutMs);
    (timeoutMs == 0 ? spent_.data : spent_.replyWait) += Since(start);
    return result;
  }
  bool getDataFromBuffer(const Bytes& reply, size_t offset, uint32_t& word) const override {
    return inner_->getDataFromBuffer(reply, offset, word);
  }

 private:
  std::unique_ptr<SDPLoader_Interface> inner_;
  Spent& spent_;
};

// The product's client writes `image` into `rom` through `transport` (the
// loader's init not counted); total is negative on failure or when the
// ROM's RAM does not hold the image afterwards.
Spent LoadThrough(std::unique_ptr<SDPLoader_Interface> transport, const vimx::LockedRom& rom,
                  const Bytes& image, const char* what) {
  Spent spent;
  SDPLoader loader;
  loader.setLoader(new Timed(std::move(transport), spent));
  if (loader.init() != 0) {
    std::fprintf(stderr, "bench_imx_recovery: %s: the transport did not open\n", what);
    spent.total = -1;
    return spent;
  }
  const auto start = Clock::now();
  const int result = loader.writeLoader(image.data(), image.size(), kLoadAddress);
  spent.total = Since(start);
  if (result != 0 || rom.ReadRam(kLoadAddress, image.size()) != image) {
    std::fprintf(stderr, "bench_imx_recovery: %s: write failed (%d) or the RAM differs\n", what, result);
    spent.total = -1;
  }
  return spent;
}

struct Double {
  double writeSeconds = -1;  // per 1025-byte report written and polled
  double roundTripSeconds = -1;
};

// The double with a trivial model: `packets` bare data writes each with a
// zero-timeout read, then kRoundTrips write/read round trips.
Double MeasureDouble(TrivialModel& model, size_t packets) {
  Double d;
  hid_device* device = hid_open(vimx::kRomVendor, kEchoProduct, nullptr);
  if (!device) return d;
  Bytes report(1 + kPacket, 0x5A);
  report[0] = vimx::kReportData;
  uint8_t in[65];
  model.echo = false;
  auto start = Clock::now();
  bool ok = true;
  for (size_t i = 0; i < packets && ok; ++i) {
    ok = hid_read_timeout(device, in, sizeof in, 0) == 0 &&
         hid_write(device, report.data(), report.size()) > 0;
  }
  if (ok) d.writeSeconds = Since(start) / packets;
  model.echo = true;
  start = Clock::now();
  for (int i = 0; i < kRoundTrips && ok; ++i)
    ok = hid_write(device, report.data(), report.size()) > 0 &&
         hid_read_timeout(device, in, sizeof in, 1000) > 0;
  if (ok) d.roundTripSeconds = Since(start) / kRoundTrips;
  model.echo = false;
  hid_close(device);
  return d;
}

struct Link {
  const char* name;
  double limit;  // payload bytes a second
  std::vector<Spent> runs;

  template <typename F>
  double MeanOf(F field) const {
    std::vector<double> values;
    for (const Spent& r : runs) values.push_back(field(r));
    return Mean(values);
  }
};

// The whole load, and the data phase alone (packets and their polls) where
// it means something: a UART's packets wait for the line once the
// terminal's buffer is full, and the rest of the line's time shows as the
// completion wait.
void PrintLink(const Link& link, size_t bytes, const char* limitText, bool dataPhase) {
  const double total = link.MeanOf([](const Spent& r) { return r.total; });
  const double data = link.MeanOf([](const Spent& r) { return r.data; });
  const double packets = link.MeanOf([](const Spent& r) { return static_cast<double>(r.packets); });
  std::printf("%-13s whole load %8.3f s  %9.0f bytes/s  %.4f of %s\n", link.name, total, bytes / total,
              bytes / total / link.limit, limitText);
  if (dataPhase) {
    std::printf("%-13s data phase %8.4f s  %9.0f bytes/s  %.4f of it, %.0f packets/s\n", "", data,
                bytes / data, bytes / data / link.limit, packets / data);
  } else {
    std::printf("%-13s %.0f packets/s over the whole load\n", "", packets / total);
  }
  std::printf("%-13s reply waits %7.3f s, command writes %.4f s\n", "",
              link.MeanOf([](const Spent& r) { return r.replyWait; }),
              link.MeanOf([](const Spent& r) { return r.commands; }));
}

}  // namespace

int main(int argc, char** argv) {
  bench::RoundsArgs args{.rounds = 3};
  if (!bench::ParseRoundsArgs(argc, argv, "bench_imx_recovery", args)) return 2;
  if (!vusb::RunUnderPreload(argv)) return 1;
  const bool quick = args.quick;
  const int rounds = args.rounds;
  const size_t imageBytes = quick ? 16 * 1024 : 128 * 1024;
  const size_t packets = (imageBytes + kPacket - 1) / kPacket;

  Bytes image(imageBytes);
  std::mt19937 random(1064);
  for (auto& byte : image) byte = static_cast<uint8_t>(random());
  const fs::path dir = fs::temp_directory_path() / ("bench_imx_recovery." + std::to_string(getpid()));
  fs::create_directories(dir);

  vusb::UsbBus bus;
  auto trivial = std::make_shared<TrivialModel>();
  vusb::HidSpec trivialSpec = vimx::RomHidSpec();
  trivialSpec.product = kEchoProduct;
  bus.AddHid(trivialSpec, trivial);
  if (hid_init() != 0) {
    std::fprintf(stderr, "bench_imx_recovery: hid_init failed\n");
    return 1;
  }

  std::printf("recovery loader %zu bytes (%zu data packets of up to %zu bytes) to 0x%08X, %d round%s\n",
              imageBytes, packets, kPacket, kLoadAddress, rounds, rounds == 1 ? "" : "s");
  std::fflush(stdout);
  Link hid{"hid", kHidLimit, {}}, memory{"client alone", kHidLimit, {}}, uart{"uart", kUartLimit, {}};
  std::vector<double> writes, roundTrips;
  bool ok = true;
  int romId = -1;
  for (int round = 0; round < rounds && ok; ++round) {
    // A fresh ROM for every load, as a power cycle gives.
    if (romId >= 0) bus.Unplug(romId);
    auto hidRom = std::make_shared<vimx::HidRom>(kRom, nullptr);
    romId = bus.AddHid(vimx::RomHidSpec(), hidRom);
    hid.runs.push_back(LoadThrough(std::make_unique<HID_SDPLoader>(vimx::kRomVendor, vimx::kRomProduct),
                                   *hidRom, image, "hid"));

    vimx::HidRom memoryRom(kRom, nullptr);
    memory.runs.push_back(
        LoadThrough(std::make_unique<InMemoryHid>(memoryRom), memoryRom, image, "in memory"));

    const Double d = MeasureDouble(*trivial, packets);
    writes.push_back(d.writeSeconds);
    roundTrips.push_back(d.roundTripSeconds);

    vimx::SerialOptions options;
    options.link = (dir / "imx").string();
    options.baud = kBaud;
    options.pace = true;
    options.rom = kRom;
    vimx::SerialRom serialRom(options);
    std::string error;
    if (serialRom.Start(&error)) {
      uart.runs.push_back(
          LoadThrough(std::make_unique<Serial_SDPLoader>(options.link), serialRom, image, "uart"));
    } else {
      std::fprintf(stderr, "bench_imx_recovery: %s\n", error.c_str());
      uart.runs.push_back({-1, 0, 0, 0, 0});
    }
    serialRom.Stop();

    const double h = hid.runs.back().total, m = memory.runs.back().total, u = uart.runs.back().total;
    ok = h > 0 && m > 0 && d.writeSeconds > 0 && d.roundTripSeconds > 0 && u > 0;
    std::printf(
        "  round %d: hid %.3f s, client alone %.4f s, bare write %.1f us, round trip %.1f us, uart %.2f s\n",
        round + 1, h, m, d.writeSeconds * 1e6, d.roundTripSeconds * 1e6, u);
    std::fflush(stdout);
  }
  hid_exit();
  fs::remove_all(dir);
  if (!ok) {
    std::fprintf(stderr, "bench_imx_recovery: a run failed\n");
    return 1;
  }

  std::printf(
      "\nlimits: HID high speed %.0f reports/s x %zu bytes = %.2f MB/s (the physical bound); "
      "UART %u baud = %.0f bytes/s\n",
      kHidReportsPerSecond, kPacket, kHidLimit / 1e6, kBaud, kUartLimit);
  PrintLink(hid, imageBytes, "the HID bound", true);
  PrintLink(uart, imageBytes, "the UART's limit", false);
  PrintLink(memory, imageBytes, "the HID bound (no transport)", true);

  const auto perPacket = [&](const Link& link) {
    return link.MeanOf([](const Spent& r) { return r.data / std::max<size_t>(r.packets, 1); });
  };
  const double hidPacket = perPacket(hid), client = perPacket(memory);
  const double bare = Mean(writes), trip = Mean(roundTrips);
  std::printf("\nHID data phase, per packet (means):\n");
  std::printf("  poll and write through the double      %8.1f us (the bound allows %.0f us)\n",
              hidPacket * 1e6, 1e6 / kHidReportsPerSecond);
  std::printf(
      "  the same without the double            %8.2f us (%.1f%%): the SDP client's per-packet work\n",
      client * 1e6, 100 * client / hidPacket);
  std::printf("                                                    and the ROM model's copying\n");
  std::printf("  the double's own share                 %8.1f us (%.1f%%): hidapi, umockdev's hidraw,\n",
              (hidPacket - client) * 1e6, 100 * (hidPacket - client) / hidPacket);
  std::printf("                                                    the bus worker, the ROM's lock\n");
  std::printf("  bare poll and write, trivial model     %8.1f us (%.1f%% of the load's packet)\n", bare * 1e6,
              100 * bare / hidPacket);
  std::printf("  bare write/read round trip, trivial    %8.1f us (a load has two: status, completion)\n",
              trip * 1e6);
  const double waits = hid.MeanOf([](const Spent& r) { return r.replyWait; });
  std::printf(
      "HID whole load: %.1f ms in the two reply waits (each ends with its reply's response\n"
      "  report), %.1f ms in the data phase\n",
      waits * 1e3, hid.MeanOf([](const Spent& r) { return r.data; }) * 1e3);
  return 0;
}
