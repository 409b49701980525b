// UEI get round trips (the serial number) against one module, three ways in
// turn: through the device API (a Module and its SystemClass), straight on
// the engine link (put the request, await the reply), and by the minimal
// client (bench/support/WireClient.h) on a blocking socket. Blocks of gets
// alternate (API, engine, client, API, ...) so that the machine's load
// changes fall on all three alike; each block has a connection of its own,
// made before it is timed, so that no idle link runs beside another's block.
// Figures are means over every get, and this process's context switches (all
// of its threads) per get.
#pragma once

#include <chrono>
#include <cstdio>

#include "Corvantis2/api/Module.h"
#include "Corvantis2/api/SystemClass.h"
#include "Corvantis2/common/aLink.h"
#include "bench/support/LinkRoundTrips.h"
#include "bench/support/Scheduling.h"
#include "bench/support/TcpSpec.h"
#include "bench/support/WireClient.h"

namespace bench {

struct GetFigures {
  bool ok = false;
  double apiUs = 0, engineUs = 0, clientUs = 0;     // mean per get
  double apiCsw = 0, engineCsw = 0, clientCsw = 0;  // context switches per get
};

namespace gets_detail {

using Clock = std::chrono::steady_clock;

struct Sum {
  double seconds = 0;
  long switches = 0;
  long gets = 0;
  // Runs warmup untimed calls of get (which says whether the reply came),
  // then times count more.
  template <typename Get>
  bool Time(int warmup, int count, Get&& get) {
    for (int i = 0; i < warmup; ++i)
      if (!get()) return false;
    const long switchesBefore = ContextSwitches();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i)
      if (!get()) return false;
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    switches += ContextSwitches() - switchesBefore;
    gets += count;
    return true;
  }
  double MeanUs() const { return gets ? seconds * 1e6 / static_cast<double>(gets) : 0; }
  double PerGet() const { return gets ? static_cast<double>(switches) / static_cast<double>(gets) : 0; }
};

}  // namespace gets_detail

// ip in network order. Each of rounds rounds times one block of perBlock
// gets each way, after a few untimed ones on the block's fresh connection.
inline GetFigures MeasureGets(uint32_t ip, uint16_t port, uint32_t serial, int rounds, int perBlock) {
  using namespace Vorantix::Corvantis;
  constexpr int kWarmup = 20;
  gets_detail::Sum api, engine, client;
  const linkSpec spec = TcpSpec(ip, port, serial);
  for (int round = 0; round < rounds; ++round) {
    {
      Module module(0, static_cast<uint8_t>(0));
      if (ConnectDirectly(module, spec) != aErrNone) return {};
      SystemClass system;
      system.init(&module, 0);
      uint32_t value = 0;
      if (!api.Time(kWarmup, perBlock,
                    [&] { return system.getSerialNumber(&value) == aErrNone && value == serial; }))
        return {};
    }
    {
      Module module(0, static_cast<uint8_t>(0));
      if (ConnectDirectly(module, spec) != aErrNone || !module.getLink()) return {};
      const aLinkRef link = module.getLink()->getLinkId();
      const uint8_t request[] = {3, 0x49, 0x20};
      auto get = [&] {
        aPacket* packet = aPacket_CreateWithData(module.getModuleAddress(), sizeof request, request);
        const bool sent = packet && aLink_PutPacket(link, packet) == aErrNone;
        aPacket_Destroy(&packet);
        aPacket* reply = sent ? aLink_AwaitFirst(link, IsSerialReply, nullptr, 1000) : nullptr;
        if (!reply) return false;
        aPacket_Destroy(&reply);
        return true;
      };
      if (!engine.Time(kWarmup, perBlock, get)) return {};
    }
    {
      wire::Client socket;
      if (!socket.Open(ip, port)) return {};
      uint32_t value = 0;
      if (!client.Time(kWarmup, perBlock, [&] { return socket.GetSerial(&value) && value == serial; }))
        return {};
      socket.Shut();
    }
  }
  GetFigures f;
  f.ok = true;
  f.apiUs = api.MeanUs();
  f.engineUs = engine.MeanUs();
  f.clientUs = client.MeanUs();
  f.apiCsw = api.PerGet();
  f.engineCsw = engine.PerGet();
  f.clientCsw = client.PerGet();
  return f;
}

// Three lines: the means, the context switches, and the API's speed as a
// share of the client's against the goal.
inline void PrintGets(const char* link, const GetFigures& f, double goal) {
  if (!f.ok) {
    std::printf("%s: serial-number gets FAILED\n", link);
    return;
  }
  const double ratio = f.clientUs / f.apiUs;
  std::printf(
      "%s: serial-number get, mean: device API %.1f us, engine link alone %.1f us, minimal client %.1f us\n",
      link, f.apiUs, f.engineUs, f.clientUs);
  std::printf("%s: context switches per get: device API %.2f, engine link %.2f, minimal client %.2f\n", link,
              f.apiCsw, f.engineCsw, f.clientCsw);
  std::printf("%s: device API / minimal client %.2f of its speed (goal %.2f: %s)\n", link, ratio, goal,
              ratio >= goal ? "met" : "not met");
}

}  // namespace bench
