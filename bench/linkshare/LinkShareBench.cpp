// Link sharing: what the server in front of a device link costs.
//
// Two virtual modules on TCP loopback, the same in every respect: one is
// reached by a direct engine link, the other by client links to a sharing
// server (local-only) in front of its engine link. Each round measures, in
// turn (the order alternating between rounds):
//  1. UEI gets (system serial number, one at a time) on the direct link and
//     on one client link: round trips per second and their ratio (goal: the
//     client reaches at least 0.5 of the direct rate);
//  2. four client links getting at once, each on its own thread: the
//     aggregate, and fairness as the slowest client's share against an equal
//     share (goal: at least 0.8);
//  3. stream samples (every scalar option of the system entity, one sample
//     each per millisecond) received per second on the direct link, on one
//     client, and on each of four clients at once.
// For scale, each round also times a bare ZeroMQ echo (DEALER to ROUTER over
// TCP loopback, a thread echoing): a get through the server crosses three
// such loopback connections each way (the client stream's own pair, client
// to server, the server's sync pair) on top of the direct path.
//
// The yardstick a real program reaches: a minimal relay, one thread with a
// ROUTER that reads a request, forwards it over the same direct device link,
// awaits the reply and returns it, driven by the same client link as the
// server. Gets go direct, through the relay, through the plain server and
// through a keyed (CURVE) server with its own keyed relay, interleaved; the
// server's goal is at least 0.8 of the relay's rate. Context switches per
// get count every thread of the process, so both ends.
//
// bench_linkshare [--quick] [--rounds N]; --quick (ctest) is one short round.
#include <arpa/inet.h>
#include <czmq.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Corvantis2/common/aLinkCreate.h"
#include "Corvantis2/common/aLinkServer.h"
#include "Corvantis2/common/aPacket.h"
#include "Corvantis2/common/aProtocol.h"
#include "Corvantis2/common/aShareKeys.h"
#include "bench/support/BenchArgs.h"
#include "bench/support/LinkRoundTrips.h"
#include "sim/vmodule/VirtualModule.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kModule = 6;
constexpr int kClients = 4;
constexpr double kRatioGoal = 0.5;
constexpr double kRelayGoal = 0.8;
constexpr double kFairnessGoal = 0.8;

struct Sizes {
  int gets;            // per link and round
  double busySeconds;  // of each concurrent or streaming phase
};

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Context switches of every thread of this process (the virtual modules,
// the server and the links all run here) so far.
long ContextSwitches() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Gets per second on one link (0 when a reply does not come), adding the
// context switches they took to *switches.
double GetsPerSecond(aLinkRef link, int count, long* switches) {
  const long switchesBefore = ContextSwitches();
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    bench::RequestSerial(link);
    aPacket* reply = aLink_AwaitFirst(link, bench::IsSerialReply, nullptr, 2000);
    if (!reply) return 0;
    aPacket_Destroy(&reply);
  }
  const double rate = count / Seconds(start);
  *switches += ContextSwitches() - switchesBefore;
  return rate;
}

// Gets completed on each link while the phase runs, one thread per link.
std::vector<long> ConcurrentGets(const std::vector<aLinkRef>& links, double seconds) {
  std::vector<long> done(links.size(), 0);
  std::atomic<bool> go{false}, stop{false};
  std::vector<std::thread> workers;
  for (size_t i = 0; i < links.size(); ++i) {
    workers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      while (!stop) {
        bench::RequestSerial(links[i]);
        aPacket* reply = aLink_AwaitFirst(links[i], bench::IsSerialReply, nullptr, 2000);
        if (!reply) break;
        aPacket_Destroy(&reply);
        ++done[i];
      }
    });
  }
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& w : workers) w.join();
  return done;
}

// Round trips per second of a 5-byte message echoed by a ROUTER on another
// thread; 0 on failure.
double ZeroMQEchoesPerSecond(int count) {
  zsock_t* router = zsock_new_router("tcp://127.0.0.1:*");
  if (!router) return 0;
  zsock_set_rcvtimeo(router, 2000);  // the echo gives up when the dealer does
  const std::string endpoint = zsock_endpoint(router);
  std::thread echo([router, count] {
    for (int i = 0; i < count; ++i) {
      zmsg_t* message = zmsg_recv(router);
      if (!message || zmsg_send(&message, router) != 0) break;
    }
  });
  zsock_t* dealer = zsock_new_dealer(endpoint.c_str());
  const uint8_t request[] = {kModule, 3, cmdSYSTEM, kUEI_GET | sysSerialNumber, kUEI_REQUEST};
  const auto start = Clock::now();
  int done = 0;
  for (; dealer && done < count; ++done) {
    if (zsock_send(dealer, "b", request, sizeof request) != 0) break;
    zframe_t* reply = zframe_recv(dealer);
    if (!reply) break;
    zframe_destroy(&reply);
  }
  const double rate = done / Seconds(start);
  zsock_destroy(&dealer);
  echo.join();
  zsock_destroy(&router);
  return done == count ? rate : 0;
}

// The yardstick: one thread, one ROUTER, the device link used in place.
// Requests that want no reply (the client link's route packet) are not
// forwarded; the others get the first packet the device sends back.
class Relay {
 public:
  Relay(aLinkRef device, const std::string& keys) : device_(device) {
    router_ = zsock_new(ZMQ_ROUTER);
    if (!keys.empty()) {
      zcert_t* cert = nullptr;
      bool created = false;
      if (aShareKeys_LoadServer(keys, &cert, &created) == aErrNone) {
        zcert_apply(cert, router_);
        zsock_set_curve_server(router_, 1);
        zsock_set_zap_domain(router_, "bench-relay");
      }
      zcert_destroy(&cert);
    }
    port_ = zsock_bind(router_, "tcp://127.0.0.1:*");
    thread_ = std::thread([this] { run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    zsock_destroy(&router_);
  }
  uint16_t port() const { return static_cast<uint16_t>(port_ > 0 ? port_ : 0); }

 private:
  void run() {
    zsock_set_rcvtimeo(router_, 100);
    while (!stop_) {
      zmsg_t* message = zmsg_recv(router_);
      if (!message) continue;
      zframe_t* identity = zmsg_pop(message);
      zframe_t* request = zmsg_pop(message);
      const uint8_t* wire = request ? zframe_data(request) : nullptr;
      if (wire && zframe_size(request) >= 2 && zframe_size(request) == 2u + wire[1] &&
          wire[0] != cmdFORCEROUTE) {
        aPacket* packet = aPacket_CreateWithData(wire[0], wire[1], wire + 2);
        aLink_PutPacket(device_, packet);
        aPacket_Destroy(&packet);
        if (aPacket* reply = aLink_AwaitPacket(device_, 1000)) {
          uint8_t bytes[aPACKET_MAX_WIRE];
          size_t length = 0;
          aPacket_GetBytes(reply, bytes, sizeof bytes, &length);
          zmsg_t* out = zmsg_new();
          zmsg_append(out, &identity);
          zmsg_addmem(out, bytes, length);
          zmsg_send(&out, router_);
          aPacket_Destroy(&reply);
        }
      }
      zframe_destroy(&identity);
      zframe_destroy(&request);
      zmsg_destroy(&message);
    }
  }

  aLinkRef device_;
  zsock_t* router_ = nullptr;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool IsStreamAck(const aPacket* p, void*) {
  return p->dataSize >= 3 && p->data[0] == cmdSTREAM && (p->data[1] & kUEI_ACK) == kUEI_ACK;
}

// Switches the module's samples of every system option on or off through
// link; false without the device's acknowledgement.
bool SetStreaming(aLinkRef link, bool on) {
  const uint32_t key = uint32_t{kModule} << 24 | uint32_t{cmdSYSTEM} << 16 | 0xFFu << 8;
  const uint8_t request[] = {cmdSTREAM,
                             static_cast<uint8_t>(kUEI_SET | (on ? 1 : 2)),
                             kUEI_REQUEST,
                             static_cast<uint8_t>(key >> 24),
                             static_cast<uint8_t>(key >> 16),
                             static_cast<uint8_t>(key >> 8),
                             static_cast<uint8_t>(key)};
  aPacket* packet = aPacket_CreateWithData(kModule, sizeof request, request);
  aLink_PutPacket(link, packet);
  aPacket_Destroy(&packet);
  aPacket* ack = aLink_AwaitFirst(link, IsStreamAck, nullptr, 2000);
  const bool acknowledged = ack != nullptr;
  aPacket_Destroy(&ack);
  return acknowledged;
}

// Stream samples taken from the link's queue for the given time.
long CountSamples(aLinkRef link, double seconds) {
  long samples = 0;
  const auto start = Clock::now();
  while (Seconds(start) < seconds) {
    aPacket* p = aLink_AwaitPacket(link, 50);
    if (p && aUEI_isStreamPacket(p)) ++samples;
    aPacket_Destroy(&p);
  }
  return samples;
}

void Drain(aLinkRef link) {
  while (aPacket* p = aLink_AwaitPacket(link, 100)) aPacket_Destroy(&p);
}

// Samples per second on each link at once, one thread per link; streaming
// is switched on through every link (each client must ask to be listed).
std::vector<double> StreamRates(const std::vector<aLinkRef>& links, double seconds) {
  for (aLinkRef link : links) {
    if (!SetStreaming(link, true)) return {};
  }
  std::vector<long> counts(links.size(), 0);
  std::vector<std::thread> readers;
  for (size_t i = 0; i < links.size(); ++i)
    readers.emplace_back([&, i] { counts[i] = CountSamples(links[i], seconds); });
  for (std::thread& r : readers) r.join();
  SetStreaming(links[0], false);
  for (aLinkRef link : links) Drain(link);
  std::vector<double> rates;
  for (long c : counts) rates.push_back(static_cast<double>(c) / seconds);
  return rates;
}

vmodule::Options ModuleOptions(uint32_t serial) {
  vmodule::Options options;
  options.modules[0].serial = serial;
  options.modules[0].address = kModule;
  options.modules[0].model = 0x13;
  options.heartbeatMs = 1000;
  options.streamIntervalMs = 1;
  options.tcpPort = 0;
  options.discovery = false;
  return options;
}

// One way of getting: a link, its seconds and context switches so far.
struct Leg {
  const char* name;
  aLinkRef link;
  double seconds = 0;
  long switches = 0;
};

struct Totals {
  std::vector<Leg> legs;  // direct, relay, server, keyed relay, keyed server
  double directGetSeconds = 0, sharedGetSeconds = 0;
  long gets = 0;
  double worstRoundRatio = 1e9, bestRoundRatio = 0;
  std::vector<long> concurrent = std::vector<long>(kClients, 0);
  double concurrentSeconds = 0;
  long directSwitches = 0, sharedSwitches = 0;
  double echoSeconds = 0;
  double directStream = 0, oneClientStream = 0;
  std::vector<double> fourClientStream = std::vector<double>(kClients, 0);
  int rounds = 0;
};

bool Round(aLinkRef direct, const std::vector<aLinkRef>& clients, const Sizes& sizes, bool directFirst,
           Totals& t) {
  // The yardstick legs, in an order that turns with every round.
  const size_t count = t.legs.size();
  for (size_t i = 0; i < count; ++i) {
    Leg& leg = t.legs[(i + static_cast<size_t>(t.rounds)) % count];
    long switches = 0;
    const double rate = GetsPerSecond(leg.link, sizes.gets, &switches);
    if (rate <= 0) return false;
    leg.seconds += sizes.gets / rate;
    leg.switches += switches;
  }
  double directRate = 0, sharedRate = 0;
  for (int leg = 0; leg < 2; ++leg) {
    if ((leg == 0) == directFirst)
      directRate = GetsPerSecond(direct, sizes.gets, &t.directSwitches);
    else
      sharedRate = GetsPerSecond(clients[0], sizes.gets, &t.sharedSwitches);
  }
  const double echoRate = ZeroMQEchoesPerSecond(sizes.gets);
  if (directRate <= 0 || sharedRate <= 0 || echoRate <= 0) return false;
  t.echoSeconds += sizes.gets / echoRate;
  t.directGetSeconds += sizes.gets / directRate;
  t.sharedGetSeconds += sizes.gets / sharedRate;
  t.gets += sizes.gets;
  t.worstRoundRatio = std::min(t.worstRoundRatio, sharedRate / directRate);
  t.bestRoundRatio = std::max(t.bestRoundRatio, sharedRate / directRate);

  const std::vector<long> done = ConcurrentGets(clients, sizes.busySeconds);
  for (size_t i = 0; i < done.size(); ++i) t.concurrent[i] += done[i];
  t.concurrentSeconds += sizes.busySeconds;

  std::vector<double> directStream, oneClient, fourClients;
  for (int leg = 0; leg < 2; ++leg) {
    if ((leg == 0) == directFirst) {
      directStream = StreamRates({direct}, sizes.busySeconds);
    } else {
      oneClient = StreamRates({clients[0]}, sizes.busySeconds);
      fourClients = StreamRates(clients, sizes.busySeconds);
    }
  }
  if (directStream.empty() || oneClient.empty() || fourClients.empty()) return false;
  t.directStream += directStream[0];
  t.oneClientStream += oneClient[0];
  for (size_t i = 0; i < fourClients.size(); ++i) t.fourClientStream[i] += fourClients[i];
  ++t.rounds;
  return true;
}

void ReportLegs(const Totals& t) {
  if (t.legs.empty()) return;
  const long gets = t.gets;
  const double direct = gets / t.legs[0].seconds;
  std::printf("UEI get, one at a time, against the relay yardstick (%ld per leg, %d rounds interleaved):\n",
              gets, t.rounds);
  for (const Leg& leg : t.legs) {
    const double rate = gets / leg.seconds;
    std::printf(
        "  %-16s %8.0f round trips/s (%6.1f us each, %4.1f context switches per get, %.2f of direct)\n",
        leg.name, rate, 1e6 / rate, static_cast<double>(leg.switches) / gets, rate / direct);
  }
  for (size_t server = 2; server < t.legs.size(); server += 2) {
    const double ratio = t.legs[server - 1].seconds / t.legs[server].seconds;
    std::printf("  %s against %s: %.2f, goal at least %.2f: %s\n", t.legs[server].name,
                t.legs[server - 1].name, ratio, kRelayGoal, ratio >= kRelayGoal ? "met" : "not met");
  }
}

void Report(const Totals& t) {
  ReportLegs(t);
  const double direct = t.gets / t.directGetSeconds;
  const double shared = t.gets / t.sharedGetSeconds;
  const double ratio = shared / direct;
  std::printf("UEI get, one at a time (%ld per link, %d rounds interleaved):\n", t.gets, t.rounds);
  std::printf("  direct link      %8.0f round trips/s (%6.1f us each, %4.1f context switches)\n", direct,
              1e6 / direct, static_cast<double>(t.directSwitches) / t.gets);
  std::printf("  through server   %8.0f round trips/s (%6.1f us each, %4.1f context switches)\n", shared,
              1e6 / shared, static_cast<double>(t.sharedSwitches) / t.gets);
  const double echo = t.gets / t.echoSeconds;
  std::printf("  ZeroMQ echo      %8.0f round trips/s (%6.1f us each), for scale\n", echo, 1e6 / echo);
  std::printf("  ratio %.2f (rounds %.2f to %.2f) against a goal of at least %.2f: %s\n", ratio,
              t.worstRoundRatio, t.bestRoundRatio, kRatioGoal, ratio >= kRatioGoal ? "met" : "not met");

  long sum = 0, slowest = t.concurrent[0];
  for (long c : t.concurrent) {
    sum += c;
    slowest = std::min(slowest, c);
  }
  const double aggregate = static_cast<double>(sum) / t.concurrentSeconds;
  const double fairness = sum ? static_cast<double>(slowest) / (static_cast<double>(sum) / kClients) : 0;
  std::printf("%d clients getting at once (%.1f s):\n", kClients, t.concurrentSeconds);
  std::printf("  aggregate        %8.0f round trips/s (%.2f of one client alone, %.2f of the direct link)\n",
              aggregate, aggregate / shared, aggregate / direct);
  std::printf("  per client      ");
  for (long c : t.concurrent) std::printf(" %8.0f", static_cast<double>(c) / t.concurrentSeconds);
  std::printf(" round trips/s\n");
  std::printf("  fairness %.2f (slowest client against an equal share) against a goal of at least %.2f: %s\n",
              fairness, kFairnessGoal, fairness >= kFairnessGoal ? "met" : "not met");

  const double directStream = t.directStream / t.rounds;
  const double oneClient = t.oneClientStream / t.rounds;
  std::printf("stream samples received per second:\n");
  std::printf("  direct link      %8.0f\n", directStream);
  std::printf("  one client       %8.0f (%.2f of direct)\n", oneClient, oneClient / directStream);
  std::printf("  four clients    ");
  double least = 1e18;
  for (double s : t.fourClientStream) {
    std::printf(" %8.0f", s / t.rounds);
    least = std::min(least, s / t.rounds);
  }
  std::printf(" (the least %.2f of direct)\n", least / directStream);
}

}  // namespace

int main(int argc, char** argv) {
  bench::RoundsArgs args;
  args.rounds = 3;
  if (!bench::ParseRoundsArgs(argc, argv, "bench_linkshare", args)) return 2;
  const Sizes sizes = args.quick ? Sizes{500, 0.5} : Sizes{3000, 2.0};

  vmodule::VirtualModule directModule(ModuleOptions(0x2A));
  vmodule::VirtualModule sharedModule(ModuleOptions(0x2B));
  if (!directModule.Start() || !sharedModule.Start()) {
    std::fprintf(stderr, "bench_linkshare: the virtual modules did not start\n");
    return 1;
  }
  const uint32_t loopback = htonl(INADDR_LOOPBACK);
  aLinkRef direct = aLink_CreateTCPIP(0x2A, loopback, directModule.TcpPort());
  aLinkRef device = aLink_CreateTCPIP(0x2B, loopback, sharedModule.TcpPort());
  uint16_t port = 0;
  uint32_t address = loopback;
  aLinkRef first = device ? aLink_CreateServer(device, &port, &address, true) : 0;
  if (!direct || !first) {
    std::fprintf(stderr, "bench_linkshare: the links or the server did not start\n");
    return 1;
  }
  std::vector<aLinkRef> clients{first};
  while (clients.size() < kClients) clients.push_back(aLink_CreateClient(address, port, 0));

  // The yardstick: relays over the direct link, plain and keyed, and a
  // keyed server in front of a third module; keys in a scratch directory.
  char keysTemplate[] = "/tmp/bench-linkshare-keys-XXXXXX";
  const std::string keys = mkdtemp(keysTemplate) ? keysTemplate : "";
  vmodule::VirtualModule keyedModule(ModuleOptions(0x2C));
  aLinkRef keyedDevice = keyedModule.Start() ? aLink_CreateTCPIP(0x2C, loopback, keyedModule.TcpPort()) : 0;
  aServerOptions keyed;
  keyed.keys = keys.c_str();
  uint16_t keyedPort = 0;
  uint32_t keyedAddress = loopback;
  aLinkRef keyedClient = keyedDevice && !keys.empty()
                             ? aLink_CreateServerWith(keyedDevice, &keyedPort, &keyedAddress, true, keyed)
                             : 0;
  auto relay = std::make_unique<Relay>(direct, "");
  auto keyedRelay = std::make_unique<Relay>(direct, keys);
  aLinkRef relayClient = aLink_CreateClientKeyed(loopback, relay->port(), 0, "");
  aLinkRef keyedRelayClient = aLink_CreateClientKeyed(loopback, keyedRelay->port(), 0, keys.c_str());
  if (!keyedClient || !relayClient || !keyedRelayClient) {
    std::fprintf(stderr, "bench_linkshare: the relays or the keyed server did not start\n");
    return 1;
  }

  Totals totals;
  totals.legs = {Leg{"direct", direct}, Leg{"relay", relayClient}, Leg{"server", first},
                 Leg{"keyed relay", keyedRelayClient}, Leg{"keyed server", keyedClient}};
  bool ok = true;
  for (int round = 0; round < args.rounds && ok; ++round)
    ok = Round(direct, clients, sizes, round % 2 == 0, totals);
  if (ok) Report(totals);

  aLink_Destroy(&relayClient);
  aLink_Destroy(&keyedRelayClient);
  relay.reset();
  keyedRelay.reset();
  aLink_Destroy(&keyedClient);
  if (!keys.empty()) std::filesystem::remove_all(keys);
  // The first client holds the device link's use: it goes last, with the server.
  for (auto it = clients.rbegin(); it != clients.rend(); ++it) aLink_Destroy(&*it);
  aLink_Destroy(&direct);
  if (!ok) {
    std::fprintf(stderr, "bench_linkshare: a measurement failed (a reply or acknowledgement did not come)\n");
    return 1;
  }
  return 0;
}
