// UEI get round trips through the device API (SystemClass::getSerialNumber
// on a Module linked to the virtual module over TCP loopback), against a raw
// TCP ping-pong of the same packet sizes (5 bytes out, 9 back) between two
// threads of this process, measured in the same run.
//
// Prints round trips per second for both and their ratio; the goal is a
// ratio of at least 0.7. The same get straight on the engine link is
// measured too, to tell the device API's own cost from the engine's. Beside
// each figure: context switches per round trip, of the product's side (the
// calling thread and the link's threads, goal at most 2) and of the whole
// process (the virtual module's threads, or the ping-pong's echo thread,
// included).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "Corvantis2/api/Module.h"
#include "Corvantis2/api/SystemClass.h"
#include "sim/vmodule/VirtualModule.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace Vorantix::Corvantis;

constexpr int kRoundTrips = 5000;
constexpr int kWarmup = 200;
constexpr double kGoal = 0.7;
constexpr size_t kRequestBytes = 5;  // address, length 3, class, option, index
constexpr size_t kReplyBytes = 9;    // address, length 7, class, option, index, 32-bit value

// Context switches so far: voluntary ones (a thread waited) of the product's
// side, the involuntary ones (preemptions, which a loaded machine adds) of
// that side, and all of the whole process.
struct Switches {
  long product = 0;  // the calling thread and the link engine's threads
  long productPreempted = 0;
  long process = 0;
};

void AddTaskSwitches(const std::string& task, Switches* switches) {
  std::ifstream status("/proc/self/task/" + task + "/status");
  for (std::string line; std::getline(status, line);) {
    const long value = std::atol(line.c_str() + line.find(':') + 1);
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) switches->product += value;
    if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) switches->productPreempted += value;
  }
}

Switches SwitchesNow() {
  Switches now;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  now.process = usage.ru_nvcsw + usage.ru_nivcsw;
  getrusage(RUSAGE_THREAD, &usage);
  now.product = usage.ru_nvcsw;
  now.productPreempted = usage.ru_nivcsw;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name.rfind("aLink", 0) == 0) AddTaskSwitches(entry->d_name, &now);
    }
    closedir(tasks);
  }
  return now;
}

struct Figure {
  double perSecond = 0;
  double productSwitches = 0;  // per round trip
  double productPreempted = 0;  // per round trip
  double processSwitches = 0;  // per round trip
};

// Times `count` round trips after the warm-up ones; false when one failed.
template <typename RoundTrip>
bool Measure(int count, Figure* figure, RoundTrip roundTrip) {
  for (int i = 0; i < kWarmup; ++i)
    if (!roundTrip()) return false;
  const Switches before = SwitchesNow();
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i)
    if (!roundTrip()) return false;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const Switches after = SwitchesNow();
  figure->perSecond = count / seconds;
  figure->productSwitches = static_cast<double>(after.product - before.product) / count;
  figure->productPreempted = static_cast<double>(after.productPreempted - before.productPreempted) / count;
  figure->processSwitches = static_cast<double>(after.process - before.process) / count;
  return true;
}

bool ReadFull(int fd, uint8_t* buffer, size_t length) {
  while (length > 0) {
    const ssize_t got = read(fd, buffer, length);
    if (got <= 0) return false;
    buffer += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

void NoDelay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A plain TCP ping-pong; false on failure.
bool RawPingPong(int count, Figure* figure) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || listen(listener, 1) != 0)
    return false;
  socklen_t length = sizeof local;
  getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length);
  std::thread server([listener, count] {
    const int fd = accept(listener, nullptr, nullptr);
    NoDelay(fd);
    uint8_t request[kRequestBytes];
    const uint8_t reply[kReplyBytes] = {2, 7, 3, 9, 0, 0, 0, 0, 0x2A};
    for (int i = 0; i < count + kWarmup; ++i) {
      if (!ReadFull(fd, request, sizeof request)) break;
      if (write(fd, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) break;
    }
    close(fd);
  });
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    server.join();
    return false;
  }
  NoDelay(fd);
  const uint8_t request[kRequestBytes] = {2, 3, 3, 0x49, 0x20};
  uint8_t reply[kReplyBytes];
  const bool ok = Measure(count, figure, [&] {
    return write(fd, request, sizeof request) == static_cast<ssize_t>(sizeof request) &&
           ReadFull(fd, reply, sizeof reply);
  });
  close(fd);
  server.join();
  close(listener);
  return ok;
}

linkSpec Spec(uint16_t port) {
  linkSpec spec{};
  spec.type = TCPIP;
  spec.serialNumber = 0x2A;
  spec.ipAddress = htonl(INADDR_LOOPBACK);
  spec.ipPort = port;
  return spec;
}

// UEI gets through the device API; false on failure.
bool ApiGets(uint16_t port, int count, Figure* figure) {
  Module module(0, static_cast<uint8_t>(0));
  PendarConfig direct;  // the device's own link, no sharing server
  direct.enabled = false;
  module.setConfig(direct);
  if (module.connectFromSpec(Spec(port)) != aErrNone) return false;
  SystemClass system;
  system.init(&module, 0);
  return Measure(count, figure, [&] {
    uint32_t serial = 0;
    return system.getSerialNumber(&serial) == aErrNone && serial == 0x2A;
  });
}

bool IsSerialReply(const aPacket* p, void*) { return p->dataSize == 7 && p->data[0] == 3 && p->data[1] == 9; }

// The same get straight on the engine link (put, then await the reply), to
// show what the device API adds on top of the link engine; false on failure.
bool EngineGets(uint16_t port, int count, Figure* figure) {
  Link link(Spec(port), "Link");
  if (link.connect() != aErrNone) return false;
  const uint8_t request[] = {3, 0x49, 0x20};
  return Measure(count, figure, [&] {
    aPacket* packet = aPacket_CreateWithData(2, sizeof request, request);
    aLink_PutPacket(link.getLinkId(), packet);
    aPacket_Destroy(&packet);
    aPacket* reply = aLink_AwaitFirst(link.getLinkId(), IsSerialReply, nullptr, 1000);
    if (!reply) return false;
    aPacket_Destroy(&reply);
    return true;
  });
}

}  // namespace

int main() {
  vmodule::Options options;
  options.modules[0].serial = 0x2A;
  options.modules[0].address = 2;
  options.heartbeatMs = 0;
  options.tcpPort = 0;
  options.discovery = false;
  vmodule::VirtualModule device(options);
  if (!device.Start()) {
    std::fprintf(stderr, "bench_api: the virtual module did not start\n");
    return 1;
  }
  Figure raw, api, engine;
  if (!RawPingPong(kRoundTrips, &raw) || !ApiGets(device.TcpPort(), kRoundTrips, &api) ||
      !EngineGets(device.TcpPort(), kRoundTrips, &engine)) {
    std::fprintf(stderr, "bench_api: a measurement failed\n");
    return 1;
  }
  const double ratio = api.perSecond / raw.perSecond;
  std::printf(
      "UEI get through the device API: %.0f round trips/s (%.1f us each), context switches per round trip: "
      "%.2f waits (+%.2f preemptions) of the caller and link threads, %.2f whole process\n",
      api.perSecond, 1e6 / api.perSecond, api.productSwitches, api.productPreempted, api.processSwitches);
  std::printf(
      "raw TCP ping-pong, 5 bytes out, 9 back: %.0f round trips/s (%.1f us each), context switches per round "
      "trip: %.2f whole process\n",
      raw.perSecond, 1e6 / raw.perSecond, raw.processSwitches);
  std::printf(
      "the same get on the engine link alone: %.0f round trips/s (%.1f us each); device API / engine %.2f; "
      "context switches per round trip: %.2f waits (+%.2f preemptions) of the caller and link threads\n",
      engine.perSecond, 1e6 / engine.perSecond, api.perSecond / engine.perSecond, engine.productSwitches,
      engine.productPreempted);
  std::printf("ratio %.2f against a goal of at least %.2f: %s\n", ratio, kGoal,
              ratio >= kGoal ? "met" : "not met");
  return 0;
}
