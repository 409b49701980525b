// UEI get round trips (the serial number) against a `vmodule` process over
// TCP loopback, three ways in alternating blocks: through the device API
// (SystemClass::getSerialNumber on a Module), straight on the engine link,
// and by the minimal client on a blocking socket against the same module
// (bench/support/GetRoundTrips.h). Prints the means, the context switches
// per get, and the device API's speed as a share of the client's; the goal
// is at least 0.7. bench_yardstick measures the same over the namespace
// link pair and through delay relays. Everything runs on CPU 0 at nice -20
// (bench/support/Scheduling.h says why).
//
// usage: bench_api [--quick] [--rounds N]   (--quick: one round of 500 gets each way)
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "bench/support/BenchArgs.h"
#include "bench/support/GetRoundTrips.h"
#include "bench/support/Scheduling.h"
#include "support/BackgroundProcess.h"

int main(int argc, char** argv) {
  bench::RoundsArgs args{false, 10};
  if (!bench::ParseRoundsArgs(argc, argv, "bench_api", args)) return 2;
  bench::ScheduleForMeasuring(0);
  constexpr uint32_t kSerial = 0x2A;
  std::optional<BackgroundProcess> module;
  try {
    module.emplace(
        VMODULE_BIN,
        std::vector<std::string>{"--tcp", "0", "--no-discovery", "--heartbeat", "0", "--serial", "0000002A"},
        "tcp ");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_api: %s\n", e.what());
    return 1;
  }
  const uint16_t port = static_cast<uint16_t>(std::atoi(module->readyText().c_str()));
  const bench::GetFigures figures =
      bench::MeasureGets(htonl(INADDR_LOOPBACK), port, kSerial, args.rounds, args.quick ? 500 : 2000);
  bench::PrintGets("loopback", figures, 0.7);
  return figures.ok ? 0 : 1;
}
