// The virtual module's private record, shared by the files that implement
// it by capability: VirtualModule.cpp (construction, start and stop, the
// public accessors), Listener.cpp (the TCP listener and the pty),
// DiscoveryResponder.cpp (UDP discovery), Session.cpp (serving one byte
// channel: link-level packets, the handler table, the loader, knobs) and
// LoaderKnobTable.cpp (loader knobs by name).
//
// Locks: sessionsLock, listenerLock, restartLock, stateLock and testLock are
// never held two at a time. A handler runs under stateLock and may take its
// module's loader lock (stateLock -> the LoaderModel's own).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/vmodule/Device.h"
#include "sim/vmodule/Loader.h"
#include "sim/vmodule/VirtualModule.h"

namespace vmodule {

using Clock = std::chrono::steady_clock;

inline constexpr int kPollMs = 10;

enum class SessionKind { kTcp, kChannel, kPty };

void NameThread(const char* name);

struct VirtualModule::Impl {
  Options options;
  Knobs knobs;
  Counters counters;
  std::atomic<bool> stopping{false};
  std::atomic<uint32_t> resetGeneration{0};
  std::atomic<uint32_t> outSequence{0};

  int listenFd = -1;
  std::atomic<uint16_t> tcpPort{0};  // read by TcpPort() while the listener reopens
  int udpFd = -1;
  int ptyMaster = -1;
  int ptySlave = -1;
  std::string ptyPath;

  std::thread acceptThread;
  std::thread discoveryThread;
  std::thread ptyThread;
  struct Session {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex sessionsLock;
  std::list<Session> sessions;  // guarded by sessionsLock
  std::mutex restartLock;
  RestartListener restartListener;  // guarded by restartLock

  // Module states, one per configured module, in configuration order.
  std::mutex stateLock;
  std::vector<ModuleState> states;  // guarded by stateLock (the router's address is fixed)

  mutable std::mutex testLock;
  VirtualModule::Interceptor interceptor;  // guarded by testLock
  std::deque<Packet> requests;             // guarded by testLock

  // The TCP listener goes away while the device restarts; the accept thread
  // closes and reopens it.
  std::mutex listenerLock;
  std::condition_variable listenerChanged;
  bool listenerDownWanted = false;  // guarded by listenerLock, as the three below
  bool listenerClosed = false;
  bool listenerNever = false;
  Clock::time_point listenerUpAt{};

  uint8_t routerAddress() const { return options.modules.front().address; }
  // Caller holds stateLock.
  ModuleState* Find(uint8_t address);

  // Sessions (Session.cpp) -----------------------------------------------

  // What a loader request asks of the transport.
  struct LoaderStep {
    LinkEvent event = LinkEvent::kNone;
    bool comesBack = true;
    uint32_t delayMs = 0;
    uint8_t module = 0;  // the address whose loader asked
  };

  void StartSession(int fd, const char* threadName, SessionKind kind);
  // Caller holds sessionsLock. Sessions that ended are joined here, so a
  // long run does not pile them up.
  void ReapSessionsLocked();
  // Serves one byte channel until stopped, reset or closed by the peer.
  void Serve(int fd, bool framed, SessionKind kind);
  void Handle(const Packet& packet, std::vector<Packet>& replies, Outcome& outcome, LoaderStep& step);
  // Lets a test's interceptor answer; true when it did.
  bool Intercept(const Packet& packet, std::vector<Packet>& replies);
  void HandleLoader(const Packet& packet, std::vector<Packet>& replies, LoaderStep& step);
  static void TakeIdentity(ModuleState& module, const FirmwareIdentity& firmware);
  void CollectSamples(std::vector<Packet>& out);
  // Writes one packet with the misbehaviour knobs applied.
  bool Send(int fd, bool framed, const Packet& packet);
  // After a restart, the first link that comes up gets the LOAD answer of
  // whichever module's loader restarted.
  void SendLinkUp(int fd, bool framed);
  // Carries out what a loader asked of the link; false when the session ends.
  bool LinkEventDone(const LoaderStep& step, SessionKind kind, Clock::time_point* linkUpAt);
  bool Restart(uint32_t downMs);

  // Listener and pty (Listener.cpp) --------------------------------------

  bool OpenTcp(uint16_t port);
  // Waits (briefly) until the listener is closed, so that a host
  // reconnecting at once finds nobody listening.
  void TakeListenerDown(uint32_t downMs, bool never);
  // Accept thread: closes the listener when asked, reopens it on the same
  // port when due; true while it listens.
  bool ListenerUp();
  void AcceptLoop();
  bool OpenPty();
  void CloseAll();

  // Discovery (DiscoveryResponder.cpp) -----------------------------------

  bool OpenDiscovery();
  void DiscoveryLoop();
};

}  // namespace vmodule
