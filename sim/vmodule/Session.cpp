// The virtual module's sessions: one thread per TCP connection or in-process
// channel (and one for the pty) reads the host's packets, answers the
// link-level ones, hands requests to the handler table (Device.h) or the
// loader (Loader.h), sends heartbeats and stream samples, and applies the
// misbehaviour knobs.
//
//   host -> device  0xAD 0x00            address query; answered A 0x00 (A: the router's address)
//   host -> device  0xAF 0x01 V          force route on (1) or off (0)
//   device -> host  A 0x02 0x00 0x00     heartbeat (up), every heartbeatMs
//   host -> device  A 0x02 0x00 0x02     its answer
//   host -> device  A n cmd ...          a request to module A; see FindHandler
//   device -> host  stream samples of streaming modules, every streamIntervalMs
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "sim/vmodule/VirtualModuleImpl.h"

namespace vmodule {

namespace {

constexpr uint8_t kAddressQuery = 0xAD;
constexpr uint8_t kForceRoute = 0xAF;
constexpr uint8_t kHeartbeat = 0;
constexpr size_t kRequestLog = 1024;

// After a restart the LOAD answer goes out once the host's synchronising
// address queries have stopped for this long (longer than the host's pause
// before it queries again, or the answer would fall into its handshake), or
// (TCP) this long after the connection when none come.
constexpr auto kLinkUpQuiet = std::chrono::milliseconds(150);
constexpr auto kLinkUpFallback = std::chrono::milliseconds(500);
// A USB device that never comes back stays unplugged this long.
constexpr uint32_t kForeverMs = std::numeric_limits<uint32_t>::max();

// Closes a TCP connection with a reset, as a device that reboots does.
void ResetClose(int fd) {
  const linger now{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  close(fd);
}

bool WriteAll(int fd, const uint8_t* bytes, size_t length) {
  while (length > 0) {
    const ssize_t sent = write(fd, bytes, length);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd waiter{fd, POLLOUT, 0};
        poll(&waiter, 1, 100);
        continue;
      }
      return false;
    }
    bytes += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

ModuleState* VirtualModule::Impl::Find(uint8_t address) {
  for (ModuleState& m : states)
    if (m.identity.address == address) return &m;
  return nullptr;
}

void VirtualModule::Impl::StartSession(int fd, const char* threadName, SessionKind kind) {
  ++counters.connections;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> guard(sessionsLock);
  ReapSessionsLocked();
  sessions.push_back(Session{std::thread([this, fd, done, threadName, kind] {
                               NameThread(threadName);
                               Serve(fd, false, kind);
                               *done = true;
                             }),
                             done});
}

void VirtualModule::Impl::ReapSessionsLocked() {
  for (auto it = sessions.begin(); it != sessions.end();) {
    if (*it->done) {
      it->thread.join();
      it = sessions.erase(it);
    } else {
      ++it;
    }
  }
}

bool VirtualModule::Impl::Intercept(const Packet& packet, std::vector<Packet>& replies) {
  VirtualModule::Interceptor copy;
  {
    std::lock_guard<std::mutex> guard(testLock);
    requests.push_back(packet);
    if (requests.size() > kRequestLog) requests.pop_front();
    copy = interceptor;
  }
  return copy && copy(packet, replies);
}

// The loader runs outside the state lock (it has its own); a reboot then
// takes the new identity under it.
void VirtualModule::Impl::HandleLoader(const Packet& packet, std::vector<Packet>& replies, LoaderStep& step) {
  std::shared_ptr<LoaderModel> loader;
  {
    std::lock_guard<std::mutex> guard(stateLock);
    if (ModuleState* module = Find(packet.address)) loader = module->loader;
  }
  if (!loader) return;
  step.module = packet.address;
  LoaderOutcome out = loader->Handle(packet.data);
  for (LoaderBytes& reply : out.replies) replies.push_back(Packet{packet.address, std::move(reply)});
  step.event = out.event;
  step.comesBack = out.comesBack;
  step.delayMs = out.delayMs;
  if (out.event == LinkEvent::kReboot && out.identity) {
    std::lock_guard<std::mutex> guard(stateLock);
    if (ModuleState* module = Find(packet.address)) TakeIdentity(*module, *out.identity);
  }
}

void VirtualModule::Impl::TakeIdentity(ModuleState& module, const FirmwareIdentity& firmware) {
  ModuleIdentity& i = module.identity;
  i.build = firmware.build;
  i.model = firmware.model;
  i.versionMajor = firmware.versionMajor;
  i.versionMinor = firmware.versionMinor;
  i.versionPatch = firmware.versionPatch;
  // The identity options as a module built with it would hold them:
  // version (7), model (8) and build (43).
  const ModuleState fresh(i);
  for (uint8_t option : {uint8_t{7}, uint8_t{8}, uint8_t{43}})
    module.options[option] = fresh.options.at(option);
  module.bootTime = std::chrono::steady_clock::now();
}

void VirtualModule::Impl::Handle(const Packet& packet, std::vector<Packet>& replies, Outcome& outcome,
                                 LoaderStep& step) {
  ++counters.packetsIn;
  if (knobs.silent) return;
  const bool heartbeatAnswer = packet.data.size() == 2 && packet.data[0] == kHeartbeat;
  if (!heartbeatAnswer && Intercept(packet, replies)) return;
  if (packet.address == kAddressQuery && packet.data.empty()) {
    replies.push_back(Packet{routerAddress(), {}});
    return;
  }
  if (packet.address == kForceRoute && packet.data.size() == 1) {
    counters.forceRoute = packet.data[0];
    return;
  }
  if (packet.data.empty()) return;
  if (packet.data.size() == 2 && packet.data[0] == kHeartbeat) {
    if (!knobs.heartbeatsOff && (packet.data[1] == 2 || packet.data[1] == 3)) ++counters.heartbeatAnswers;
    return;
  }
  if (packet.data[0] == LoaderModel::kCommand) return HandleLoader(packet, replies, step);
  const HandlerFn handle = FindHandler(packet.data[0]);
  std::lock_guard<std::mutex> guard(stateLock);
  ModuleState* module = Find(packet.address);
  if (!module || !handle) return;
  Request request{*module, states.front(), packet, replies, outcome};
  handle(request);
}

void VirtualModule::Impl::CollectSamples(std::vector<Packet>& out) {
  std::lock_guard<std::mutex> guard(stateLock);
  for (ModuleState& m : states) CollectStreamSamples(m, options.streamIntervalMs, out);
}

bool VirtualModule::Impl::Send(int fd, bool framed, const Packet& packet) {
  const uint32_t n = ++outSequence;
  if (n == knobs.dropNthReply) return true;
  Bytes wire = framed ? EncodeFrame(packet) : EncodePacket(packet);
  if (n == knobs.corruptNthReply) wire[wire.size() > 2 ? wire.size() - 2 : 0] ^= 0xFF;
  ++counters.packetsOut;
  return WriteAll(fd, wire.data(), wire.size());
}

void VirtualModule::Impl::SendLinkUp(int fd, bool framed) {
  std::vector<std::pair<uint8_t, std::shared_ptr<LoaderModel>>> loaders;
  {
    std::lock_guard<std::mutex> guard(stateLock);
    for (ModuleState& m : states) loaders.emplace_back(m.identity.address, m.loader);
  }
  for (auto& [address, loader] : loaders)
    for (LoaderBytes& bytes : loader->OnLinkUp()) Send(fd, framed, Packet{address, std::move(bytes)});
}

// A module on the router's bus restarts without taking the router's link
// down: it answers LOAD on the same link once it is back (*linkUpAt).
bool VirtualModule::Impl::LinkEventDone(const LoaderStep& step, SessionKind kind,
                                        Clock::time_point* linkUpAt) {
  if (step.event == LinkEvent::kNone) return true;
  if (step.module != routerAddress()) {
    const uint32_t downMs = step.event == LinkEvent::kRestart ? options.loaderRestartMs : 0;
    if (step.comesBack) *linkUpAt = Clock::now() + std::chrono::milliseconds(downMs);
    return step.event != LinkEvent::kClose;
  }
  if (kind == SessionKind::kPty) return true;  // a line that stays; the host resynchronises
  if (step.event == LinkEvent::kClose) return false;
  const uint32_t downMs =
      step.event == LinkEvent::kRestart ? options.loaderRestartMs : options.loaderRebootMs;
  if (kind == SessionKind::kChannel) {
    // The transport unplugs the device, which ends this session.
    Restart(step.comesBack ? downMs : kForeverMs);
    return false;
  }
  TakeListenerDown(downMs, !step.comesBack);
  ++resetGeneration;
  return false;
}

bool VirtualModule::Impl::Restart(uint32_t downMs) {
  RestartListener listener;
  {
    std::lock_guard<std::mutex> guard(restartLock);
    listener = restartListener;
  }
  if (!listener) return false;
  listener(downMs);
  return true;
}

// Serves one byte channel until stopped, reset or closed by the peer.
void VirtualModule::Impl::Serve(int fd, bool framed, SessionKind kind) {
  const bool isSocket = kind != SessionKind::kPty;
  PlainReader plain;
  FrameReader frames;
  const uint32_t generation = resetGeneration;
  uint32_t received = 0;
  const auto started = Clock::now();
  auto nextBeat = started + std::chrono::milliseconds(options.heartbeatMs);
  int addressQueries = 0;
  auto lastQuery = started;
  bool linkUpSent = false;
  auto arrival = started;
  bool busLinkUpPending = false;  // a bus module comes back from its restart at busLinkUpAt
  Clock::time_point busLinkUpAt = started;
  std::vector<Packet> replies;
  std::vector<Packet> samples;
  bool open = true;
  while (open && !stopping) {
    if (isSocket && generation != resetGeneration) break;
    const auto now = Clock::now();
    if (!linkUpSent && !knobs.silent &&
        ((addressQueries > 0 && now - lastQuery >= kLinkUpQuiet) ||
         (kind == SessionKind::kTcp && addressQueries == 0 && now - started >= kLinkUpFallback))) {
      linkUpSent = true;
      SendLinkUp(fd, framed);
    }
    if (busLinkUpPending && now >= busLinkUpAt) {
      busLinkUpPending = false;
      SendLinkUp(fd, framed);
    }
    if (options.heartbeatMs && !knobs.heartbeatsOff && !knobs.silent && now >= nextBeat) {
      nextBeat = now + std::chrono::milliseconds(options.heartbeatMs);
      ++counters.heartbeatsSent;
      if (!Send(fd, framed, Packet{routerAddress(), {kHeartbeat, 0}})) break;
    }
    if (!knobs.silent) {
      samples.clear();
      CollectSamples(samples);
      for (const Packet& sample : samples) open = open && Send(fd, framed, sample);
      if (!open) break;
    }
    pollfd waiter{fd, POLLIN, 0};
    if (poll(&waiter, 1, kPollMs) <= 0) continue;
    uint8_t buffer[4096];
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0 && isSocket) break;  // the host closed
    if (got <= 0) {
      if (got < 0 && errno != EAGAIN && errno != EINTR && isSocket) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    if (const uint32_t rate = knobs.inBytesPerSecond) {
      // The bytes arrive no faster than the emulated link carries them.
      arrival = std::max(arrival, Clock::now()) +
                std::chrono::nanoseconds(static_cast<int64_t>(got) * 1000000000 / rate);
      std::this_thread::sleep_until(arrival);
    }
    for (ssize_t i = 0; i < got && open; ++i) {
      std::optional<Packet> packet = framed ? frames.Feed(buffer[i]) : plain.Feed(buffer[i]);
      counters.badFrames = frames.badFrames();
      if (!packet) continue;
      if (packet->address == kAddressQuery && packet->data.empty()) {
        ++addressQueries;
        lastQuery = Clock::now();
      }
      replies.clear();
      Outcome outcome;
      LoaderStep step;
      Handle(*packet, replies, outcome, step);
      ++received;
      const uint32_t delay = std::max(knobs.replyDelayMs.load(), step.delayMs);
      if (delay && !replies.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      if (const uint32_t frameUs = knobs.replyFrameUs; frameUs && !replies.empty()) {
        const auto frame = std::chrono::microseconds(frameUs);
        const auto since = Clock::now() - started;
        std::this_thread::sleep_until(started + (since / frame + 1) * frame);
      }
      for (const Packet& reply : replies) open = open && Send(fd, framed, reply);
      if (isSocket && outcome.dropConnection) open = false;
      const uint32_t closeAfter = knobs.closeAfterPackets;
      if (isSocket && closeAfter && received >= closeAfter) open = false;
      Clock::time_point linkUpAt{};
      if (open && !LinkEventDone(step, kind, &linkUpAt)) open = false;
      if (linkUpAt != Clock::time_point{}) {
        busLinkUpPending = true;
        busLinkUpAt = linkUpAt;
      }
    }
  }
  if (isSocket) ResetClose(fd);
}

}  // namespace vmodule
