// Packet FIFOs and their process-wide registry.
//
// Lock order: gpPacketFifoDictionaryMutex is held only for a lookup, an
// insertion or a removal and never while a FIFO's lock is taken; a FIFO's
// lock is held for one operation (filters run under it).
#include "Corvantis2/common/aPacketFifo.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace {

struct aPacketDeleter {
  void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};

using OwnedPacket = std::unique_ptr<aPacket, aPacketDeleter>;
using Clock = std::chrono::steady_clock;

class SerialPacket {
 public:
  SerialPacket(int64_t id, OwnedPacket packet) : id_(id), packet_(std::move(packet)) {}
  int64_t getId() const { return id_; }
  const aPacket* getPacket() const { return packet_.get(); }
  // Hands the queued packet itself to the taker: a taken packet is never
  // copied a second time.
  aPacket* releasePacket() { return packet_.release(); }

 private:
  int64_t id_;
  OwnedPacket packet_;
};

}  // namespace

struct packetFifo {
  std::deque<SerialPacket> queue;  // guarded by lock; serial numbers strictly increase
  std::condition_variable signal;
  std::mutex lock;
  std::atomic<bool> valid{true};
  std::atomic<int64_t> windowStart{0};  // written under lock
  std::atomic<int64_t> nextId{0};       // written under lock
  // Senders waiting in aPacketFifo_PutWithin, woken on `room` once the queue
  // is below the highest level one of them waits for. Guarded by lock.
  std::condition_variable room;
  size_t roomWaiters = 0;
  uint64_t pokes = 0;  // guarded by lock
  size_t roomResume = 0;

  // The callers below hold lock.
  void syncWindow() { windowStart = queue.empty() ? nextId.load() : queue.front().getId(); }
  void afterRemoval() {
    syncWindow();
    if (roomWaiters > 0 && queue.size() < roomResume) room.notify_all();
  }
  void clearAndSyncWindow() {
    queue.clear();
    afterRemoval();
  }
  void eraseAndSyncWindow(std::deque<SerialPacket>::iterator position) {
    queue.erase(position);
    afterRemoval();
  }
  void eraseAndSyncWindow(std::deque<SerialPacket>::iterator first, std::deque<SerialPacket>::iterator last) {
    queue.erase(first, last);
    afterRemoval();
  }
  // Waits until the queue holds fewer than `resume` packets; false on timeout
  // or when the FIFO is destroyed meanwhile.
  bool awaitRoom(std::unique_lock<std::mutex>& guard, size_t resume, Clock::time_point deadline) {
    ++roomWaiters;
    roomResume = std::max(roomResume, resume);
    room.wait_until(guard, deadline, [&] { return queue.size() < resume || !valid; });
    if (--roomWaiters == 0) roomResume = 0;
    return valid && queue.size() < resume;
  }
};

namespace {

using FifoRef = aPacketFifoRef;

// Never destroyed: link threads of links nobody destroyed may still use
// their FIFOs while the process exits.
std::mutex& gpPacketFifoDictionaryMutex = *new std::mutex;
// Guarded by gpPacketFifoDictionaryMutex.
std::map<aPacketFifo, FifoRef>& gpPacketFifoDictionary = *new std::map<aPacketFifo, FifoRef>;
aPacketFifo gpSequentialId = 1;  // guarded by gpPacketFifoDictionaryMutex

FifoRef sLookup(aPacketFifo id) {
  std::lock_guard<std::mutex> guard(gpPacketFifoDictionaryMutex);
  auto found = gpPacketFifoDictionary.find(id);
  return found == gpPacketFifoDictionary.end() ? nullptr : found->second;
}

// Moves the entry's packet out and erases the entry.
aPacket* sTake(packetFifo& fifo, std::deque<SerialPacket>::iterator position) {
  aPacket* taken = position->releasePacket();
  fifo.eraseAndSyncWindow(position);
  return taken;
}

// The oldest packet with a serial number above *examined that matches;
// raises *examined past every packet offered.
aPacket* sFirstMatch(packetFifo& fifo, aPacketFilter filter, void* reference, int64_t* examined) {
  auto start = std::upper_bound(fifo.queue.begin(), fifo.queue.end(), *examined,
                                [](int64_t id, const SerialPacket& entry) { return id < entry.getId(); });
  for (auto it = start; it != fifo.queue.end(); ++it) {
    *examined = it->getId();
    if (filter(it->getPacket(), reference)) return sTake(fifo, it);
  }
  return nullptr;
}

Clock::time_point sDeadline(uint32_t timeoutMs) {
  return Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Appends an owned packet; more than the capacity empties the queue.
aErr sAppend(packetFifo& fifo, OwnedPacket packet) {
  bool overflow = false;
  {
    std::lock_guard<std::mutex> guard(fifo.lock);
    if (!fifo.valid) return aErrParam;
    fifo.queue.emplace_back(fifo.nextId++, std::move(packet));
    fifo.syncWindow();
    if (fifo.queue.size() > aPACKETFIFO_CAPACITY) {
      fifo.clearAndSyncWindow();
      overflow = true;
    }
  }
  if (!overflow) fifo.signal.notify_all();
  return aErrNone;
}

// Runs `operation` on the FIFO the identifier names, or answers `unknown`.
template <typename Result, typename Operation>
Result sWithFifo(aPacketFifo id, Result unknown, Operation operation) {
  try {
    FifoRef fifo = sLookup(id);
    return fifo ? operation(*fifo) : unknown;
  } catch (...) {
    return unknown;
  }
}

}  // namespace

aPacketFifo aPacketFifo_Create() {
  try {
    auto fifo = std::make_shared<packetFifo>();
    std::lock_guard<std::mutex> guard(gpPacketFifoDictionaryMutex);
    if (gpSequentialId == 0) gpSequentialId++;
    const aPacketFifo id = gpSequentialId++;
    gpPacketFifoDictionary.emplace(id, std::move(fifo));
    return id;
  } catch (...) {
    return 0;
  }
}

aErr aPacketFifo_Destroy(aPacketFifo* id) {
  if (!id) return aErrParam;
  try {
    FifoRef fifo;
    {
      std::lock_guard<std::mutex> guard(gpPacketFifoDictionaryMutex);
      auto found = gpPacketFifoDictionary.find(*id);
      if (found == gpPacketFifoDictionary.end()) return aErrNotFound;
      fifo = std::move(found->second);
      gpPacketFifoDictionary.erase(found);
    }
    {
      std::lock_guard<std::mutex> guard(fifo->lock);
      fifo->clearAndSyncWindow();
      fifo->valid = false;
    }
    fifo->signal.notify_all();
    fifo->room.notify_all();
    *id = 0;
    return aErrNone;
  } catch (...) {
    return aErrUnknown;
  }
}

aPacketFifoRef aPacketFifo_Resolve(aPacketFifo id) {
  try {
    return sLookup(id);
  } catch (...) {
    return nullptr;
  }
}

aErr aPacketFifo_Put(packetFifo& fifo, const aPacket* packet) {
  try {
    if (!aPacket_IsValid(packet)) return aErrParam;
    // The serial number is used up also when the copy fails.
    OwnedPacket copy(aPacket_Copy(packet));
    if (!copy) {
      std::lock_guard<std::mutex> guard(fifo.lock);
      fifo.nextId++;
      fifo.syncWindow();
      return aErrParam;
    }
    return sAppend(fifo, std::move(copy));
  } catch (...) {
    return aErrResource;
  }
}

aErr aPacketFifo_PutOwned(packetFifo& fifo, aPacket* packet) {
  OwnedPacket owned(packet);
  try {
    if (!aPacket_IsValid(packet)) return aErrParam;
    return sAppend(fifo, std::move(owned));
  } catch (...) {
    return aErrResource;
  }
}

aErr aPacketFifo_Put(aPacketFifo id, const aPacket* packet) {
  // An unknown FIFO and an invalid packet are both a parameter error.
  return sWithFifo(id, aErrParam, [&](packetFifo& fifo) { return aPacketFifo_Put(fifo, packet); });
}

aErr aPacketFifo_PutWithin(packetFifo& fifo, const aPacket* packet, size_t limit, size_t resume,
                           uint32_t timeoutMs) {
  try {
    const auto deadline = sDeadline(timeoutMs);
    if (!aPacket_IsValid(packet) || limit == 0) return aErrParam;
    limit = std::min(limit, aPACKETFIFO_CAPACITY);
    resume = std::clamp<size_t>(resume, 1, limit);
    OwnedPacket copy(aPacket_Copy(packet));
    if (!copy) return aErrParam;
    {
      std::unique_lock<std::mutex> guard(fifo.lock);
      if (!fifo.valid) return aErrParam;
      if (fifo.queue.size() >= limit && !fifo.awaitRoom(guard, resume, deadline)) {
        return fifo.valid ? aErrTimeout : aErrParam;
      }
      fifo.queue.emplace_back(fifo.nextId++, std::move(copy));
      fifo.syncWindow();
    }
    fifo.signal.notify_all();
    return aErrNone;
  } catch (...) {
    return aErrResource;
  }
}

aErr aPacketFifo_PutWithin(aPacketFifo id, const aPacket* packet, size_t limit, size_t resume,
                           uint32_t timeoutMs) {
  return sWithFifo(id, aErrParam, [&](packetFifo& fifo) {
    return aPacketFifo_PutWithin(fifo, packet, limit, resume, timeoutMs);
  });
}

aPacket* aPacketFifo_Get(packetFifo& fifo) {
  try {
    std::lock_guard<std::mutex> guard(fifo.lock);
    if (fifo.queue.empty()) return nullptr;
    return sTake(fifo, fifo.queue.begin());
  } catch (...) {
    return nullptr;
  }
}

aPacket* aPacketFifo_Get(aPacketFifo id) {
  return sWithFifo(id, static_cast<aPacket*>(nullptr), [](packetFifo& fifo) { return aPacketFifo_Get(fifo); });
}

aPacket* aPacketFifo_Await(aPacketFifo id, uint32_t timeoutMs) {
  const auto deadline = sDeadline(timeoutMs);
  return sWithFifo(id, static_cast<aPacket*>(nullptr), [&](packetFifo& fifo) -> aPacket* {
    std::unique_lock<std::mutex> guard(fifo.lock);
    fifo.signal.wait_until(guard, deadline, [&] { return !fifo.queue.empty() || !fifo.valid; });
    if (fifo.queue.empty()) return nullptr;
    return sTake(fifo, fifo.queue.begin());
  });
}

bool aPacketFifo_AwaitNotEmpty(packetFifo& fifo, uint32_t timeoutMs) {
  try {
    const auto deadline = sDeadline(timeoutMs);
    std::unique_lock<std::mutex> guard(fifo.lock);
    fifo.signal.wait_until(guard, deadline, [&] { return !fifo.queue.empty() || !fifo.valid; });
    return fifo.valid && !fifo.queue.empty();
  } catch (...) {
    return false;
  }
}

aPacket* aPacketFifo_GetFirst(aPacketFifo id, aPacketFilter filter, void* reference) {
  if (!filter) return nullptr;
  return sWithFifo(id, static_cast<aPacket*>(nullptr), [&](packetFifo& fifo) {
    std::lock_guard<std::mutex> guard(fifo.lock);
    int64_t examined = fifo.windowStart - 1;
    return sFirstMatch(fifo, filter, reference, &examined);
  });
}

namespace {

// Both waits for a first match; only a scan's ends at a poke.
aPacket* sAwaitFirst(packetFifo& fifo, aPacketFilter filter, void* reference, uint32_t timeoutMs,
                     aPacketFifoScan& scan, bool endOnPoke) {
  try {
    const auto deadline = sDeadline(timeoutMs);
    if (!filter) return nullptr;
    std::unique_lock<std::mutex> guard(fifo.lock);
    if (!scan.started) {
      scan.started = true;
      scan.examined = fifo.windowStart - 1;
      scan.pokesSeen = fifo.pokes;
    }
    aPacket* found = nullptr;
    auto done = [&] {
      found = sFirstMatch(fifo, filter, reference, &scan.examined);
      return found || (endOnPoke && fifo.pokes != scan.pokesSeen) || !fifo.valid;
    };
    // A look without a wait: a timed wait whose deadline has passed may
    // still sleep for the timer's slack.
    if (!done() && timeoutMs > 0) fifo.signal.wait_until(guard, deadline, done);
    scan.pokesSeen = fifo.pokes;
    return found;
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

aPacket* aPacketFifo_AwaitFirst(packetFifo& fifo, aPacketFilter filter, void* reference, uint32_t timeoutMs) {
  aPacketFifoScan scan;
  return sAwaitFirst(fifo, filter, reference, timeoutMs, scan, false);
}

aPacket* aPacketFifo_AwaitFirst(packetFifo& fifo, aPacketFilter filter, void* reference, uint32_t timeoutMs,
                                aPacketFifoScan& scan, bool endOnPoke) {
  return sAwaitFirst(fifo, filter, reference, timeoutMs, scan, endOnPoke);
}

void aPacketFifo_Poke(packetFifo& fifo) {
  {
    std::lock_guard<std::mutex> guard(fifo.lock);
    ++fifo.pokes;
  }
  fifo.signal.notify_all();
}

aPacket* aPacketFifo_AwaitFirst(aPacketFifo id, aPacketFilter filter, void* reference, uint32_t timeoutMs) {
  // The deadline counts from the call, not from the end of the lookup.
  const auto start = Clock::now();
  return sWithFifo(id, static_cast<aPacket*>(nullptr), [&](packetFifo& fifo) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    const uint32_t left = spent >= timeoutMs ? 0u : timeoutMs - static_cast<uint32_t>(spent);
    return aPacketFifo_AwaitFirst(fifo, filter, reference, left);
  });
}

size_t aPacketFifo_DrainPackets(packetFifo& fifo, aPacketFilter filter, void* reference) {
  try {
    if (!filter) return 0;
    std::lock_guard<std::mutex> guard(fifo.lock);
    auto kept = std::stable_partition(fifo.queue.begin(), fifo.queue.end(), [&](const SerialPacket& entry) {
      return !filter(entry.getPacket(), reference);
    });
    const size_t removed = static_cast<size_t>(fifo.queue.end() - kept);
    fifo.eraseAndSyncWindow(kept, fifo.queue.end());
    return removed;
  } catch (...) {
    return 0;
  }
}

size_t aPacketFifo_DrainPackets(aPacketFifo id, aPacketFilter filter, void* reference) {
  return sWithFifo(id, size_t{0},
                   [&](packetFifo& fifo) { return aPacketFifo_DrainPackets(fifo, filter, reference); });
}

size_t aPacketFifo_GetLength(packetFifo& fifo) {
  std::lock_guard<std::mutex> guard(fifo.lock);
  return fifo.queue.size();
}

size_t aPacketFifo_GetLength(aPacketFifo id) {
  return sWithFifo(id, size_t{0}, [](packetFifo& fifo) { return aPacketFifo_GetLength(fifo); });
}

size_t aPacketFifo_WaitingSenders(aPacketFifo id) {
  return sWithFifo(id, size_t{0}, [](packetFifo& fifo) {
    std::lock_guard<std::mutex> guard(fifo.lock);
    return fifo.roomWaiters;
  });
}
