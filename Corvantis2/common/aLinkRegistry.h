// The link registry: identifiers, identities and use counts of links, for
// the link engine and the link-sharing server only.
//
// Entries are shared: a caller that looked one up keeps it alive after the
// entry has left the registry, so a link record is never freed under a
// caller still using it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "Corvantis2/common/aLink.h"
#include "Corvantis2/common/aPacketLog.h"
#include "Corvantis2/unix/aMutex.h"
#include "Corvantis2/unix/aThread.h"

inline constexpr uint16_t aLINK_CHECK = 0xCEED;

struct aServer;

// Lock order, outermost first:
//   controlLock -> writeLock -> readLock -> userFilterLock -> packetLogLock -> FIFO locks
//   the registry mutex is never held while another lock is taken; fifoLock
//   and wakeLock are leaves, held only to copy or signal.
// The input thread takes userFilterLock, packetLogLock and FIFO locks, never
// controlLock or writeLock, so Start and Stop may join the threads while
// holding controlLock, and a write that stalls never holds up the input.
struct aLink {
  std::atomic<uint16_t> check{0};
  uint32_t linkId = 0;
  std::atomic<bool> running{false};
  std::atomic<int32_t> status{linkStatusNoStream};
  aPacketFifo inFifo = 0;
  aPacket* rxPacket = nullptr;  // guarded by readLock
  aPacketFifo outFifo = 0;
  // The two FIFOs resolved once, so that no packet needs the FIFO registry.
  // Replaced by aLink_Init only.
  aPacketFifoRef inQueue;   // guarded by fifoLock
  aPacketFifoRef outQueue;  // guarded by fifoLock
  std::mutex fifoLock;
  aThread* inThread = nullptr;   // guarded by controlLock
  aThread* outThread = nullptr;  // guarded by controlLock
  aThreadProc inProc = nullptr;
  aThreadProc outProc = nullptr;
  std::atomic<bool> inStarted{false};
  std::atomic<bool> outStarted{false};
  // Each thread's own identity, so that calls made from inside (a user filter)
  // are recognised instead of joining or locking against themselves.
  std::atomic<std::thread::id> inThreadId{};
  std::atomic<std::thread::id> outThreadId{};
  // Read by the input thread while it runs; written to by whoever holds
  // writeLock (the output thread, or a caller writing its own packet); made,
  // replaced and destroyed only with controlLock and writeLock held.
  aStream* stream = nullptr;
  // Held for every write to the stream, so that a caller writing directly
  // and the output thread never interleave, and nothing queued before a
  // packet is written after it.
  std::mutex writeLock;
  std::atomic<int32_t> hbState{0};
  std::atomic<int32_t> syncState{kSyncStateIdle};
  // Whoever holds readLock reads the stream and hands on what arrives: the
  // input thread, or a caller waiting for a reply (aLink_AwaitFirst), which
  // spares the reply its hand-off from the input thread to the caller.
  std::mutex readLock;
  // Callers inside aLink_AwaitFirst that may read, and when the last of them
  // left (steady-clock ticks): the input thread leaves the stream to them
  // until they have been gone a while.
  std::atomic<int32_t> readersWaiting{0};
  std::atomic<int64_t> readersLeftAt{0};
  // Set by aLink_Init: the stream waits for bytes in bulk and can be woken,
  // so that a caller may read it (others are read by the input thread only).
  std::atomic<bool> callersMayRead{false};
  uint8_t syncAddress = 0;                              // guarded by readLock
  std::chrono::steady_clock::time_point lastSyncStart;  // guarded by readLock
  std::chrono::steady_clock::time_point lastByteAt;     // guarded by readLock
  std::atomic<aPacketLog*> packetLog{nullptr};          // contents guarded by packetLogLock
  std::atomic<uint32_t> packetLogSize{0};
  std::atomic<aMutex*> packetLogLock{nullptr};  // made before packetLog is published
  aPacketFilter userFilter = nullptr;           // guarded by userFilterLock
  void* userFilterRef = nullptr;                // guarded by userFilterLock
  aMutex* userFilterLock = nullptr;             // made by aLink_Init, freed with the record
  // Set while a user filter is installed: without one the input thread
  // takes no lock to find out.
  std::atomic<bool> hasUserFilter{false};
  std::atomic<bool> pooled{false};
  std::mutex controlLock;  // serialises Init, Start, Stop and packet-log creation
  // Wakes whoever waits for the link to change: Start for its threads, Sync
  // for the handshake, and a thread pausing after a read error for a stop.
  std::mutex wakeLock;
  std::condition_variable wakeSignal;

  ~aLink();
};

struct aLinkEntry {
  int32_t entryId = 0;
  // Set once a client link or a server is in place, read by other creators.
  std::atomic<int32_t> frontedLink{0};  // the device link a client link fronts, else 0
  std::atomic<aServer*> server{nullptr};  // attached to a device link
  int32_t ident0 = 0, ident1 = 0, ident2 = 0;
  int32_t entryType = 0;
  int16_t useCount = 0;  // guarded by the registry mutex
  aLink link;

  // A client link's keys directory ("" for a plain connection).
  std::string shareKeys() const {
    std::lock_guard<std::mutex> guard(shareKeysLock_);
    return shareKeys_;
  }
  void setShareKeys(const std::string& keys) {
    std::lock_guard<std::mutex> guard(shareKeysLock_);
    shareKeys_ = keys;
  }

 private:
  mutable std::mutex shareKeysLock_;
  std::string shareKeys_;  // guarded by shareKeysLock_
};

using aLinkEntryRef = std::shared_ptr<aLinkEntry>;
using aLinkHandle = std::shared_ptr<aLink>;

uint32_t sCreate2(int32_t ident0, int32_t ident1, int32_t ident2, int32_t type);
uint32_t sCreate(int32_t ident0, int32_t ident1, int32_t type);
aLinkEntryRef sLookupEntryByID(uint32_t id);
aLinkEntryRef sLookupEntryByIdentifier(int32_t ident0, int32_t type);
aLinkEntryRef sLookupEntryByTrident(int32_t ident0, int32_t ident1, int32_t ident2);
aLinkEntryRef sExtractEntry(uint32_t id);
void sChangeUseCount(const aLinkEntryRef& entry, int delta);
int16_t sGetUseCount(const aLinkEntryRef& entry);
// Gives up one use of the link; when none is left the entry is taken out of
// the registry and returned. *known tells whether the identifier was registered.
aLinkEntryRef sReleaseUse(uint32_t id, bool* known);
aLinkHandle sGetLink(uint32_t id);
