// The link engine.
//
// Wire messages of the engine (packet layout in aPacket.h):
//   host -> device  0xAD 0x00          address query, six in a row to synchronise
//   device -> host  A 0x00             answer: an empty packet from module address A
//   host -> device  0xAF 0x01 V        force route on (V = 1, at start) or off (0, at stop)
//   device -> host  A 0x02 0x00 H      heartbeat, H = 0 up, 1 down
//   host -> device  A 0x02 0x00 H+2    heartbeat answer
//
// Two answers A 0x00 A 0x00 in a row restore packet alignment; the other
// answers to the six queries then arrive as ordinary empty packets.
#include "Corvantis2/common/aLink.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "Corvantis2/common/aLinkRegistry.h"
#include "Corvantis2/common/aProtocol.h"
#include "Corvantis2/common/aServer.h"
#include "Corvantis2/unix/aThreadName.h"
#include "Corvantis2/unix/aTime.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSyncQueries = 6;
constexpr auto kStartWait = std::chrono::seconds(2);
constexpr auto kSyncWait = std::chrono::seconds(2);
constexpr int kPollMs = 10;
constexpr uint32_t kOutputWaitMs = 1000;
constexpr auto kReadErrorPause = std::chrono::milliseconds(100);
constexpr size_t kPoolBytes = aLINK_POOL_BYTES;
// The input thread takes what has arrived in chunks of up to this much.
constexpr size_t kReadChunk = 4096;
// How long the input thread waits for bytes when it expects none: a stop, a
// requested handshake or a reconnection wakes it sooner.
constexpr uint32_t kIdleReadWaitMs = 1000;
// Callers' packets may fill the output queue only this far: a queue past its
// capacity empties itself, and the rest is left for what the engine queues
// itself (handshake queries, heartbeat answers, the route packet). A full
// sender resumes once the output thread has taken the queue below half of
// it. A loader chunk sent as one byte sequence is far more than the capacity.
constexpr size_t kSendLimit = aPACKETFIFO_CAPACITY - 100;
constexpr size_t kSendResume = kSendLimit / 2;
// A sender waiting for room gives up once the queue has not moved for this
// long: the stream takes nothing. A slow stream that moves keeps it waiting.
constexpr auto kSendStallLimit = std::chrono::milliseconds(5000);
// A read timeout restarts the handshake only after the line has been quiet
// this long since the last start and the last byte. Framed transports answer
// "not ready" for every byte inside a frame; without the pause each of those
// would restart the handshake (never completing it) and send six more
// queries, whose answers would bring more.
constexpr auto kResyncQuiet = std::chrono::milliseconds(100);
// How long the input thread leaves the stream to callers after the last of
// them stopped waiting for a reply. A caller sending request after request
// keeps reading its own replies (one thread woken per exchange instead of
// two); bytes nobody waits for meanwhile wait at most this long.
constexpr auto kReadersQuiet = std::chrono::milliseconds(2);

// The link whose stream the calling thread is reading as a caller, so that
// calls from a user filter run there are recognised as from the input thread.
thread_local const aLink* tReadingFor = nullptr;
// The pooled link (by identifier: records are reused) the calling thread
// last sent a lone packet on without waiting for a reply since; 0 for none.
thread_local uint32_t tSentSinceWait = 0;

// Holds an aMutex for one scope.
class MutexGuard {
 public:
  explicit MutexGuard(aMutex* mutex) : mutex_(mutex) {
    if (mutex_) aMutex_Lock(mutex_);
  }
  ~MutexGuard() {
    if (mutex_) aMutex_Unlock(mutex_);
  }
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

 private:
  aMutex* mutex_;
};

bool sAlways(const aPacket*, void*) { return true; }

// A packet whose wire form can be made: a live record within the length bound.
bool sSendable(const aPacket* packet) {
  return aPacket_IsValid(packet) && packet->dataSize <= aPACKET_MAX_DATA;
}

bool sOnLinkThread(const aLink* link) {
  const std::thread::id self = std::this_thread::get_id();
  return link->inThreadId.load() == self || link->outThreadId.load() == self || tReadingFor == link;
}

aPacketFifoRef sInQueue(aLink& link) {
  std::lock_guard<std::mutex> guard(link.fifoLock);
  return link.inQueue;
}

aPacketFifoRef sOutQueue(aLink& link) {
  std::lock_guard<std::mutex> guard(link.fifoLock);
  return link.outQueue;
}

// Tells whoever waits on the link's wake signal to look again.
void sNotify(aLink* link) {
  { std::lock_guard<std::mutex> guard(link->wakeLock); }
  link->wakeSignal.notify_all();
}

aErr sQueue(packetFifo* fifo, uint8_t address, uint8_t length, const uint8_t* data) {
  static const uint8_t kNone = 0;
  if (!fifo) return aErrParam;
  aPacket* packet = aPacket_CreateWithData(address, length, length ? data : &kNone);
  if (!packet) return aErrMemory;
  return aPacketFifo_PutOwned(*fifo, packet);
}

aErr sQueueRoute(aLink* link, uint8_t value) {
  return sQueue(sOutQueue(*link).get(), cmdFORCEROUTE, 1, &value);
}

void sLogWire(aLink* link, uint8_t type, const uint8_t* wire, size_t length) {
  if (!link->packetLog.load()) return;
  MutexGuard guard(link->packetLogLock.load());
  if (aPacketLog* log = link->packetLog.load())
    aPacketLog_Put(log, type, static_cast<uint32_t>(length), wire);
}

void sLogPacket(aLink* link, uint8_t type, const aPacket* packet) {
  if (!link->packetLog.load()) return;
  uint8_t wire[aPACKET_MAX_WIRE];
  size_t length = 0;
  if (aPacket_GetBytes(packet, wire, sizeof wire, &length) != aErrNone) return;
  sLogWire(link, type, wire, length);
}

// Pauses, ending early when the link is stopped.
void sPause(aLink* link, std::chrono::milliseconds pause) {
  std::unique_lock<std::mutex> guard(link->wakeLock);
  link->wakeSignal.wait_for(guard, pause, [link] { return !link->running; });
}

// The two link threads keep their own references to the FIFOs: those are
// replaced only while the threads do not run.
struct ThreadQueues {
  aPacketFifoRef in;
  aPacketFifoRef out;
};

void sStartSync(aLink* link, packetFifo* out) {
  link->lastSyncStart = Clock::now();
  link->status = linkStatusSyncing;
  link->syncState = kSyncStateStart;
  aPacket_Reset(link->rxPacket);
  aErr err = aErrNone;
  for (int i = 0; i < kSyncQueries; ++i) err = sQueue(out, cmdADDRESSQUERY, 0, nullptr);
  if (err == aErrNone) link->syncState = kSyncStateByte1;
}

void sSyncByte(aLink* link, packetFifo* out, uint8_t byte) {
  switch (link->syncState.load()) {
    case kSyncStateStart: sStartSync(link, out); break;
    case kSyncStateByte1:
      if (aProtocol_IsModuleAddress(byte)) {
        link->syncAddress = byte;
        link->syncState = kSyncStateByte2;
      } else {
        sStartSync(link, out);
      }
      break;
    case kSyncStateByte2: link->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart; break;
    case kSyncStateByte3:
      link->syncState = byte == link->syncAddress ? kSyncStateByte4 : kSyncStateStart;
      break;
    case kSyncStateByte4:
      if (byte == 0) {
        link->syncState = kSyncStateIdle;
        link->status = linkStatusRunning;
        sNotify(link);
      } else {
        link->syncState = kSyncStateStart;
      }
      break;
    default: sStartSync(link, out); break;
  }
}

// Heartbeats are answered here and never reach the receive FIFO.
bool sAnswerHeartbeat(aLink* link, packetFifo* out, const aPacket* packet) {
  if (packet->dataSize != 2 || packet->data[0] != cmdHEARTBEAT) return false;
  const uint8_t value = packet->data[1];
  if (value == kHEARTBEAT_UP) link->hbState = 2;
  if (value == kHEARTBEAT_DOWN) link->hbState = 3;
  const uint8_t answer[2] = {cmdHEARTBEAT, static_cast<uint8_t>(value + kHEARTBEAT_ANSWER)};
  sQueue(out, packet->address, 2, answer);
  link->hbState = 0;
  return true;
}

// The receive FIFO's copy is the only one made: a caller takes that very
// packet out of the FIFO.
aErr sHandOn(aLink* link, const ThreadQueues& queues) {
  aPacket* packet = link->rxPacket;
  sLogPacket(link, aLINK_LOG_RECEIVED, packet);
  bool consumed = false;
  if (link->hasUserFilter) {
    MutexGuard guard(link->userFilterLock);
    if (link->userFilter) consumed = link->userFilter(packet, link->userFilterRef);
  }
  aErr err = aErrNone;
  if (!consumed && !sAnswerHeartbeat(link, queues.out.get(), packet))
    err = queues.in ? aPacketFifo_Put(*queues.in, packet) : aErrParam;
  aPacket_Reset(packet);
  return err;
}

void sTakeByte(aLink* link, const ThreadQueues& queues, uint8_t byte) {
  if (link->status == linkStatusSyncing) {
    sSyncByte(link, queues.out.get(), byte);
    return;
  }
  const aErr err = aPacket_AddByte(link->rxPacket, byte);
  if (err != aErrNone || !aProtocol_IsModuleAddress(link->rxPacket->address)) {
    sStartSync(link, queues.out.get());
    return;
  }
  if (aPacket_IsComplete(link->rxPacket) && sHandOn(link, queues) != aErrNone)
    link->status = linkStatusPacketError;
}

// How long the next read may wait: while syncing or after an error, only
// until the line has been quiet long enough to start a handshake.
uint32_t sReadWait(const aLink* link) {
  const int32_t status = link->status;
  if (status != linkStatusSyncing && status != linkStatusIOError) return kIdleReadWaitMs;
  const auto due = std::max(link->lastSyncStart, link->lastByteAt) + kResyncQuiet;
  const auto now = Clock::now();
  if (due <= now) return 0;
  return static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(due - now).count());
}

enum class ReadResult { kBytes, kNothing, kError };

// One read of what has arrived, handed on byte by byte. Caller holds
// readLock. kError leaves the link in linkStatusIOError.
ReadResult sReadOnce(aLink* link, const ThreadQueues& queues, uint8_t* chunk, uint32_t waitMs) {
  size_t count = 0;
  const aErr err = aStream_ReadAvailable(link->stream, chunk, kReadChunk, &count, waitMs);
  if (err == aErrNotReady) {
    const int32_t status = link->status;
    const auto quietSince = std::max(link->lastSyncStart, link->lastByteAt);
    if ((status == linkStatusSyncing || status == linkStatusIOError) && Clock::now() - quietSince >= kResyncQuiet)
      sStartSync(link, queues.out.get());
    return ReadResult::kNothing;
  }
  if (err == aErrPacket) {
    // A framed transport dropped a garbled frame: the line itself works
    // and the next frame is aligned again, so neither a pause nor an
    // error status is called for.
    aPacket_Reset(link->rxPacket);
    return ReadResult::kNothing;
  }
  if (err != aErrNone) {
    link->status = linkStatusIOError;
    return ReadResult::kError;
  }
  link->lastByteAt = Clock::now();
  for (size_t i = 0; i < count; ++i) sTakeByte(link, queues, chunk[i]);
  return ReadResult::kBytes;
}

int64_t sTicksNow() { return Clock::now().time_since_epoch().count(); }

// True while callers read the stream themselves or did so a moment ago: the
// input thread keeps out of their way. The handshake, read errors and user
// filters (which expect the input thread) keep the stream the input
// thread's.
bool sCallersRead(const aLink* link) {
  if (!link->callersMayRead || link->hasUserFilter || link->status != linkStatusRunning) return false;
  if (link->readersWaiting > 0) return true;
  return Clock::duration(sTicksNow() - link->readersLeftAt) < kReadersQuiet;
}

// The input thread's wait while callers read: woken by a stop, a handshake
// request or a filter, else it looks again every kReadersQuiet.
void sStandAside(aLink* link) {
  std::unique_lock<std::mutex> guard(link->wakeLock);
  while (link->running && sCallersRead(link))
    link->wakeSignal.wait_for(guard, kReadersQuiet);
}

void* sInProc(void* argument) {
  auto* link = static_cast<aLink*>(argument);
  char name[16];
  std::snprintf(name, sizeof name, "aLinkIn-%u", link->linkId);
  aThread_NameSelf(name);
  const ThreadQueues queues{sInQueue(*link), sOutQueue(*link)};
  link->hbState = 0;
  {
    std::lock_guard<std::mutex> reading(link->readLock);
    link->syncAddress = 1;
    link->lastSyncStart = {};
    link->lastByteAt = {};
  }
  link->inThreadId = std::this_thread::get_id();
  link->syncState = kSyncStateIdle;
  link->inStarted = true;
  link->status = linkStatusRunning;
  sNotify(link);
  uint8_t chunk[kReadChunk];
  while (link->running) {
    if (sCallersRead(link)) {
      sStandAside(link);
      continue;
    }
    std::unique_lock<std::mutex> reading(link->readLock);
    if (!link->running) break;
    const ReadResult result = sReadOnce(link, queues, chunk, sReadWait(link));
    reading.unlock();
    if (result == ReadResult::kError) {
      sPause(link, kReadErrorPause);
      continue;
    }
    // Callers that came meanwhile wait on the receive queue for their turn
    // to read.
    if (link->readersWaiting > 0 && queues.in) aPacketFifo_Poke(*queues.in);
  }
  return nullptr;
}

// Adds the packet's wire bytes to a write of up to kPoolBytes and records
// them: before the write, since the reply may be received and recorded
// before the write returns, and the log is read in cause-effect order.
size_t sAppendWire(aLink* link, const aPacket* packet, uint8_t* buffer, size_t used) {
  size_t length = 0;
  if (aPacket_GetBytes(packet, buffer + used, kPoolBytes - used, &length) != aErrNone) return used;
  sLogWire(link, aLINK_LOG_WRITTEN, buffer + used, length);
  return used + length;
}

// Whether a pooled write has room for one more packet of any size.
bool sRoomForAPacket(size_t used) { return used + aPACKET_MAX_WIRE <= kPoolBytes; }

// Caller holds link->writeLock.
void sWrite(aLink* link, packetFifo& out, aPacket* first, uint8_t* buffer) {
  size_t used = sAppendWire(link, first, buffer, 0);
  if (link->pooled) {
    while (sRoomForAPacket(used)) {
      aPacket* next = aPacketFifo_Get(out);
      if (!next) break;
      used = sAppendWire(link, next, buffer, used);
      aPacket_Destroy(&next);
    }
  }
  // Write errors surface to callers as missing replies.
  if (used > 0) aStream_Write(link->stream, buffer, used);
}

void* sOutProc(void* argument) {
  auto* link = static_cast<aLink*>(argument);
  char name[16];
  std::snprintf(name, sizeof name, "aLinkOut-%u", link->linkId);
  aThread_NameSelf(name);
  const aPacketFifoRef out = sOutQueue(*link);
  uint8_t buffer[kPoolBytes];
  link->outThreadId = std::this_thread::get_id();
  link->outStarted = true;
  sNotify(link);
  while (link->running) {
    if (!out || !aPacketFifo_AwaitNotEmpty(*out, kOutputWaitMs)) {
      if (!out) sPause(link, std::chrono::milliseconds(kOutputWaitMs));
      continue;
    }
    // Taken under the write lock: a caller that finds the queue empty under
    // it knows that everything queued before has been written.
    std::lock_guard<std::mutex> writing(link->writeLock);
    aPacket* packet = aPacketFifo_Get(*out);
    if (!packet) continue;
    sWrite(link, *out, packet, buffer);
    aPacket_Destroy(&packet);
  }
  // What was queued before the stop goes out one packet at a time; the
  // bound keeps a producer that never stops from holding the stop up.
  for (size_t i = 0; out && i <= aPACKETFIFO_CAPACITY; ++i) {
    std::lock_guard<std::mutex> writing(link->writeLock);
    aPacket* packet = aPacketFifo_Get(*out);
    if (!packet) break;
    size_t length = 0;
    sLogPacket(link, aLINK_LOG_WRITTEN, packet);
    if (aPacket_GetBytes(packet, buffer, kPoolBytes, &length) == aErrNone)
      aStream_Write(link->stream, buffer, length);
    aPacket_Destroy(&packet);
  }
  return nullptr;
}

// Writes packets from the calling thread for as long as that keeps the
// order: the link runs, no write is in progress and nothing is queued.
// Pooled, each write takes as many whole packets as the output thread's
// would; unpooled, one packet (a device may take no more per write).
// Returns how many were written; the caller queues the rest behind
// whatever was queued meanwhile (a heartbeat answer, another sender's).
size_t sWriteDirectly(aLink& link, const aPacket* const* packets, size_t count) {
  if (!link.running) return 0;
  std::unique_lock<std::mutex> writing(link.writeLock, std::try_to_lock);
  if (!writing.owns_lock() || !link.stream) return 0;
  const aPacketFifoRef out = sOutQueue(link);
  if (!out) return 0;
  const bool pooled = link.pooled;
  uint8_t buffer[kPoolBytes];
  size_t written = 0;
  while (written < count && link.running && aPacketFifo_GetLength(*out) == 0) {
    size_t used = sAppendWire(&link, packets[written++], buffer, 0);
    while (pooled && written < count && sRoomForAPacket(used))
      used = sAppendWire(&link, packets[written++], buffer, used);
    // As from the output thread: a failed write surfaces as a missing reply.
    aStream_Write(link.stream, buffer, used);
  }
  return written;
}

// Frees what Destroy has not already released (also when the last holder
// of the record lets go), keeping a stream that is being handed in again.
// Caller holds controlLock (or is the record's last holder).
void sReleaseRecord(aLink* link, const aStream* keep = nullptr) {
  {
    std::lock_guard<std::mutex> guard(link->fifoLock);
    link->inQueue.reset();
    link->outQueue.reset();
  }
  if (link->inFifo) aPacketFifo_Destroy(&link->inFifo);
  if (link->outFifo) aPacketFifo_Destroy(&link->outFifo);
  aPacketLog* log = link->packetLog.exchange(nullptr);
  aPacketLog_Destroy(&log);
  std::lock_guard<std::mutex> writing(link->writeLock);
  std::lock_guard<std::mutex> reading(link->readLock);
  if (link->rxPacket) aPacket_Destroy(&link->rxPacket);
  if (link->stream && link->stream != keep) aStream_Destroy(&link->stream);
  link->stream = nullptr;
}

}  // namespace

aLink::~aLink() {
  sReleaseRecord(this);
  aMutex* logLock = packetLogLock.exchange(nullptr);
  if (logLock) aMutex_Destroy(&logLock);
  if (userFilterLock) aMutex_Destroy(&userFilterLock);
}

aLinkRef aLink_Init(aLinkRef id, aStream* stream) {
  aLinkHandle link = sGetLink(id);
  if (!link) return 0;
  std::lock_guard<std::mutex> control(link->controlLock);
  if (link->running || link->inThread || link->outThread) return 0;
  sReleaseRecord(link.get(), stream);
  link->linkId = id;
  link->check = aLINK_CHECK;
  {
    std::lock_guard<std::mutex> writing(link->writeLock);
    std::lock_guard<std::mutex> reading(link->readLock);
    link->stream = stream;
    link->rxPacket = aPacket_Create();
  }
  link->callersMayRead = aStream_WaitsInBulk(stream);
  link->status = stream ? linkStatusStopped : linkStatusNoStream;
  link->inFifo = aPacketFifo_Create();
  link->outFifo = aPacketFifo_Create();
  {
    std::lock_guard<std::mutex> guard(link->fifoLock);
    link->inQueue = aPacketFifo_Resolve(link->inFifo);
    link->outQueue = aPacketFifo_Resolve(link->outFifo);
  }
  link->inProc = sInProc;
  link->outProc = sOutProc;
  link->inStarted = false;
  link->outStarted = false;
  link->hbState = 0;
  link->syncState = kSyncStateIdle;
  link->packetLogSize = 0;
  aMutex* logLock = link->packetLogLock.exchange(nullptr);
  if (logLock) aMutex_Destroy(&logLock);
  link->pooled = false;
  if (!link->userFilterLock) {
    char name[255];
    std::snprintf(name, sizeof name, "aLink(%p)->userFilterSema", static_cast<void*>(link.get()));
    link->userFilterLock = aMutex_Create(name);
  }
  {
    MutexGuard guard(link->userFilterLock);
    link->userFilter = nullptr;
    link->userFilterRef = nullptr;
    link->hasUserFilter = false;
  }
  if (!link->inQueue || !link->outQueue || !link->rxPacket || !link->userFilterLock) return 0;
  return id;
}

aErr aLink_Start(aLinkRef id) {
  aLinkHandle link = sGetLink(id);
  if (!link) return aErrParam;
  {
    std::lock_guard<std::mutex> control(link->controlLock);
    if (link->running) return aErrNone;
    if (!link->stream || link->check != aLINK_CHECK) return aErrParam;
    link->running = true;
    link->status = linkStatusStarting;
    link->hbState = 0;
    link->inStarted = false;
    link->outStarted = false;
    link->inThread = aThread_Create(link->inProc, link.get());
    if (!link->inThread) return aErrResource;
    link->outThread = aThread_Create(link->outProc, link.get());
    if (!link->outThread) return aErrResource;
    std::unique_lock<std::mutex> guard(link->wakeLock);
    if (!link->wakeSignal.wait_for(guard, kStartWait, [&] {
          return link->inStarted && link->outStarted && link->status == linkStatusRunning;
        }))
      return aErrIndexRange;
  }
  return aLink_ForceRoute(id, 1);
}

aErr aLink_Stop(aLink* link) {
  if (!link) return aErrParam;
  // A thread cannot join itself (a user filter stopping its own link).
  if (sOnLinkThread(link)) return aErrBusy;
  std::lock_guard<std::mutex> control(link->controlLock);
  const int32_t before = link->status;
  if (before == linkStatusStopping || before == linkStatusStopped) return aErrNone;
  if (!link->inThread && !link->outThread) {
    // Nothing runs: a start that failed before any thread, or no stream.
    link->running = false;
    link->status = link->stream ? linkStatusStopped : linkStatusNoStream;
    return aErrNone;
  }
  link->status = linkStatusStopping;
  // Clear running before queueing the route packet: the packet then wakes an
  // output thread that can only see the stop, instead of one that writes it
  // and goes back to waiting a full second.
  link->running = false;
  aErr err = sQueueRoute(link, 0);
  // The input thread may be waiting for bytes or pausing after an error.
  sNotify(link);
  if (link->stream) aStream_Wake(link->stream);
  // Join whichever threads exist: a start that made only one leaves it running.
  if (link->inThread && aThread_Destroy(&link->inThread) != 0) err = aErrUnknown;
  if (link->outThread && aThread_Destroy(&link->outThread) != 0) err = aErrUnknown;
  link->inStarted = false;
  link->outStarted = false;
  link->inThreadId = std::thread::id();
  link->outThreadId = std::thread::id();
  {
    // A caller may still be finishing a read.
    std::lock_guard<std::mutex> reading(link->readLock);
    aPacket_Reset(link->rxPacket);
  }
  link->status = linkStatusStopped;
  link->hbState = 0;
  return err;
}

aErr aLink_ForceRoute(aLinkRef id, uint8_t value) {
  aLinkEntryRef entry = sLookupEntryByID(id);
  if (!entry) return aErrNotFound;
  if (entry->link.check != aLINK_CHECK) return aErrParam;
  return sQueueRoute(&entry->link, value);
}

aErr aLink_Sync(aLinkRef id) {
  aLinkHandle link = sGetLink(id);
  if (!link) return aErrParam;
  link->status = linkStatusSyncing;
  {
    // The input thread starts the handshake once it looks again (a caller
    // reading lets go of the stream).
    std::lock_guard<std::mutex> control(link->controlLock);
    if (link->stream) aStream_Wake(link->stream);
  }
  sNotify(link.get());
  aErr err = aErrNotReady;
  {
    std::unique_lock<std::mutex> guard(link->wakeLock);
    if (link->wakeSignal.wait_for(guard, kSyncWait, [&] { return link->status == linkStatusRunning; }))
      err = aErrNone;
  }
  // Leftover queries and their answers are of no use to anyone.
  if (aPacketFifoRef out = sOutQueue(*link)) aPacketFifo_DrainPackets(*out, sAlways, nullptr);
  aTime_MSSleep(100);
  if (aPacketFifoRef in = sInQueue(*link)) aPacketFifo_DrainPackets(*in, sAlways, nullptr);
  return err;
}

int32_t aLink_GetStatus(const aLink& link) { return link.status.load(); }

int32_t aLink_GetStatus(aLinkRef id) {
  aLinkHandle link = sGetLink(id);
  return link ? aLink_GetStatus(*link) : linkStatusNoStream;
}

namespace {

// Queues a packet for the output thread. A caller waits for room rather
// than overflow the queue; the output thread cannot wait for itself.
aErr sQueueToSend(aLink& link, packetFifo& out, const aPacket* packet) {
  if (link.outThreadId.load() == std::this_thread::get_id()) return aPacketFifo_Put(out, packet);
  // Waits in short slices so that a link stopped meanwhile is noticed at
  // once, also when its output thread hangs in a write.
  size_t length = aPACKETFIFO_CAPACITY + 1;
  auto stalledSince = Clock::now();
  for (;;) {
    const aErr err =
        aPacketFifo_PutWithin(out, packet, kSendLimit, kSendResume, static_cast<uint32_t>(kPollMs));
    if (err != aErrTimeout) return err;
    if (!link.running) return aErrConnection;
    const auto now = Clock::now();
    if (const size_t seen = aPacketFifo_GetLength(out); seen != length) {
      length = seen;
      stalledSince = now;
    } else if (now - stalledSince >= kSendStallLimit) {
      return aErrTimeout;
    }
  }
}

// Queues the packets in order, up to the first that fails.
aErr sQueueAll(aLink& link, const aPacket* const* packets, size_t count) {
  if (count == 0) return aErrNone;
  const aPacketFifoRef out = sOutQueue(link);
  if (!out) return aErrParam;
  for (size_t i = 0; i < count; ++i)
    if (const aErr err = sQueueToSend(link, *out, packets[i]); err != aErrNone) return err;
  return aErrNone;
}

}  // namespace

aErr aLink_PutPacket(aLink& link, const aPacket* packet) {
  if (!sSendable(packet)) return aErrParam;
  // Pooled, packets a thread sends one after another without waiting for a
  // reply are left to the output thread, which writes them together; a
  // request that follows a reply (an exchange) goes out at once.
  if (link.pooled) {
    const bool burst = tSentSinceWait == link.linkId;
    tSentSinceWait = link.linkId;
    if (burst) return sQueueAll(link, &packet, 1);
  }
  return aLink_PutPackets(link, &packet, 1);
}

aErr aLink_PutPacket(aLinkRef id, const aPacket* packet) {
  aLinkHandle link = sGetLink(id);
  if (!link) return aErrParam;
  return aLink_PutPacket(*link, packet);
}

aErr aLink_PutPackets(aLink& link, const aPacket* const* packets, size_t count) {
  if (count == 0) return aErrNone;
  if (!packets) return aErrParam;
  for (size_t i = 0; i < count; ++i)
    if (!sSendable(packets[i])) return aErrParam;
  // The link's own threads only queue: the input thread must not stall in
  // a write, and the output thread writes the queue anyway.
  const size_t written = sOnLinkThread(&link) ? 0 : sWriteDirectly(link, packets, count);
  return sQueueAll(link, packets + written, count - written);
}

aErr aLink_PutPackets(aLinkRef id, const aPacket* const* packets, size_t count) {
  aLinkHandle link = sGetLink(id);
  if (!link) return aErrParam;
  return aLink_PutPackets(*link, packets, count);
}

aPacket* aLink_GetPacket(aLinkRef id) {
  aLinkHandle link = sGetLink(id);
  return link ? aPacketFifo_Get(link->inFifo) : nullptr;
}

aPacket* aLink_AwaitPacket(aLinkRef id, uint32_t timeoutMs) {
  aLinkHandle link = sGetLink(id);
  return link ? aPacketFifo_Await(link->inFifo, timeoutMs) : nullptr;
}

aPacket* aLink_GetFirst(aLinkRef id, aPacketFilter filter, void* reference) {
  aLinkHandle link = sGetLink(id);
  return link ? aPacketFifo_GetFirst(link->inFifo, filter, reference) : nullptr;
}

namespace {

// Counts a caller that may read the stream for as long as it waits.
class ReaderWaiting {
 public:
  ReaderWaiting(aLink& link, bool counted) : link_(link), counted_(counted) {
    if (counted_) ++link_.readersWaiting;
  }
  ~ReaderWaiting() {
    if (!counted_) return;
    link_.readersLeftAt = sTicksNow();
    --link_.readersWaiting;
  }
  ReaderWaiting(const ReaderWaiting&) = delete;
  ReaderWaiting& operator=(const ReaderWaiting&) = delete;

 private:
  aLink& link_;
  bool counted_;
};

// Reads the stream once for a waiting caller when nobody else reads it.
// False when another reader holds it.
bool sReadForCaller(aLink& link, const aPacketFifoRef& in, uint32_t waitMs) {
  std::unique_lock<std::mutex> reading(link.readLock, std::try_to_lock);
  if (!reading.owns_lock()) return false;
  if (link.running && link.status == linkStatusRunning && !link.hasUserFilter) {
    uint8_t chunk[kReadChunk];
    tReadingFor = &link;
    sReadOnce(&link, ThreadQueues{in, sOutQueue(link)}, chunk, std::min(waitMs, kIdleReadWaitMs));
    tReadingFor = nullptr;
  }
  reading.unlock();
  // The handshake after garbled bytes, and an error's pause, are the input
  // thread's; other callers waiting get their turn.
  if (link.status != linkStatusRunning) sNotify(&link);
  if (link.readersWaiting > 1) aPacketFifo_Poke(*in);
  return true;
}

}  // namespace

// A caller outside the link's threads reads the stream itself while nobody
// else does, so that its reply reaches it without a hand-off from the
// input thread; otherwise it waits on the receive queue as before, and
// takes over the reading when the reader lets go. Every packet is offered
// to the filter once either way.
aPacket* aLink_AwaitFirst(aLink& link, aPacketFilter filter, void* reference, uint32_t timeoutMs) {
  // A steady clock: setting the wall clock must not stretch the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (tSentSinceWait == link.linkId) tSentSinceWait = 0;
  if (!link.running || link.status != linkStatusRunning) return nullptr;
  const bool mayRead = link.callersMayRead && !sOnLinkThread(&link);
  ReaderWaiting counted(link, mayRead);
  aPacketFifoScan scan;
  aPacketFifoRef scanned;
  aPacket* found = nullptr;
  while (!found && link.running) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto left = static_cast<uint32_t>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
    // Looked up afresh each round: a reset replaces the FIFO (waking this
    // wait on the old one).
    const aPacketFifoRef in = sInQueue(link);
    if (!in) break;
    if (in != scanned) {
      scan = aPacketFifoScan{};
      scanned = in;
    }
    const bool reading = mayRead && link.status == linkStatusRunning && !link.hasUserFilter;
    if (reading) {
      found = aPacketFifo_AwaitFirst(*in, filter, reference, 0, scan);
      if (found || sReadForCaller(link, in, left)) continue;
    }
    found = aPacketFifo_AwaitFirst(*in, filter, reference, left, scan, reading);
  }
  return found;
}

aPacket* aLink_AwaitFirst(aLinkRef id, aPacketFilter filter, void* reference, uint32_t timeoutMs) {
  aLinkHandle link = sGetLink(id);
  return link ? aLink_AwaitFirst(*link, filter, reference, timeoutMs) : nullptr;
}

size_t aLink_DrainPackets(aLinkRef id, aPacketFilter filter, void* reference) {
  aLinkHandle link = sGetLink(id);
  return link ? aPacketFifo_DrainPackets(link->inFifo, filter, reference) : 0;
}

aErr aLink_InstallUserPacketFilter(aLinkRef id, aPacketFilter filter, void* reference) {
  aLinkHandle link = sGetLink(id);
  if (!link || !link->userFilterLock) return aErrParam;
  // From the filter itself (the input thread) the lock is already held by
  // this very call chain: a filter may replace or remove itself.
  const bool insideFilter =
      link->inThreadId.load() == std::this_thread::get_id() || tReadingFor == link.get();
  {
    MutexGuard guard(insideFilter ? nullptr : link->userFilterLock);
    link->userFilter = filter;
    link->userFilterRef = filter ? reference : nullptr;
    link->hasUserFilter = filter != nullptr;
  }
  // Filters run on the input thread: it stops standing aside for callers.
  if (filter) sNotify(link.get());
  return aErrNone;
}

aErr aLink_EnablePooledPackets(aLinkRef id, bool enable) {
  aLinkHandle link = sGetLink(id);
  if (!link) return aErrParam;
  link->pooled = enable;
  return aErrNone;
}

aErr aLink_PacketDebug_SetLogSize(aLinkRef id, int32_t size) {
  aLinkHandle link = sGetLink(id);
  if (!link || size > static_cast<int32_t>(aLINK_LOG_MAX_SIZE)) return aErrParam;
  std::lock_guard<std::mutex> control(link->controlLock);
  if (link->packetLog.load()) return aErrBusy;
  link->packetLogSize = size < 0 ? 0u : static_cast<uint32_t>(size);
  return aErrNone;
}

aErr aLink_PacketDebug_Enable(aLinkRef id) {
  aLinkHandle link = sGetLink(id);
  if (!link) return aErrParam;
  std::lock_guard<std::mutex> control(link->controlLock);
  if (!link->packetLogLock.load()) {
    char name[64];
    std::snprintf(name, sizeof name, "LOG_SEMA_%p", static_cast<void*>(link.get()));
    aMutex* lock = aMutex_Create(name);
    if (!lock) return aErrResource;
    link->packetLogLock = lock;
  }
  if (!link->packetLog.load()) {
    const uint32_t size = link->packetLogSize ? link->packetLogSize.load() : aLINK_LOG_DEFAULT_SIZE;
    aPacketLog* log = aPacketLog_Create(size);
    if (!log) return aErrResource;
    link->packetLog = log;
  }
  MutexGuard guard(link->packetLogLock.load());
  link->packetLog.load()->enabled = 1;
  return aErrNone;
}

namespace {

// Runs `use` on the link's packet log under its lock; aErrNotReady while the
// link has no log.
template <typename UseLog>
aErr sWithPacketLog(aLinkRef id, UseLog use) {
  aLinkHandle link = sGetLink(id);
  if (!link) return aErrParam;
  aMutex* lock = link->packetLogLock.load();
  if (!lock) return aErrNotReady;
  MutexGuard guard(lock);
  aPacketLog* log = link->packetLog.load();
  if (!log) return aErrNotReady;
  return use(log);
}

}  // namespace

aErr aLink_PacketDebug_Disable(aLinkRef id) {
  return sWithPacketLog(id, [](aPacketLog* log) {
    log->enabled = 0;
    return aErrNone;
  });
}

aErr aLink_PacketDebug_Read(aLinkRef id, uint8_t* type, uint32_t* length, uint8_t* buffer) {
  return sWithPacketLog(id, [&](aPacketLog* log) { return aPacketLog_Get(log, type, length, buffer); });
}

aErr aLink_PacketDebug_Write(aLinkRef id, uint8_t type, uint32_t length, const uint8_t* bytes) {
  return sWithPacketLog(id, [&](aPacketLog* log) { return aPacketLog_Put(log, type, length, bytes); });
}

aLinkRef aLink_Create(aStream* stream) {
  if (!aStream_IsValid(stream)) return 0;
  aLinkRef id = sCreate(-1, 0, 0);
  if (!id) {
    aStream_Destroy(&stream);
    return 0;
  }
  aLinkEntryRef entry = sLookupEntryByID(id);
  if (aLink_Init(id, stream) != id) {
    // Init keeps the stream only once it has accepted it.
    if (entry->link.stream != stream) aStream_Destroy(&stream);
    sChangeUseCount(entry, 1);
    aLink_Destroy(&id);
    return 0;
  }
  sChangeUseCount(entry, 1);
  if (aLink_Start(id) != aErrNone) {
    aLink_Destroy(&id);
    return 0;
  }
  return id;
}

aErr aLink_Destroy(aLinkRef* id) {
  if (!id) return aErrParam;
  if (aLinkHandle running = sGetLink(*id); running && sOnLinkThread(running.get())) return aErrBusy;
  bool known = false;
  aLinkEntryRef entry = sReleaseUse(*id, &known);
  *id = 0;
  if (!known) return aErrParam;
  if (!entry) return aErrNone;  // other users remain
  aLink* link = &entry->link;
  if (link->userFilterLock) {
    MutexGuard guard(link->userFilterLock);
    link->userFilter = nullptr;
    link->userFilterRef = nullptr;
    link->hasUserFilter = false;
  }
  // The server goes first: its workers use the link until they are joined.
  if (aServer* server = entry->server.exchange(nullptr)) aServer_Destroy(&server);
  aLink_Stop(link);
  if (entry->frontedLink) {
    aLinkRef fronted = static_cast<aLinkRef>(entry->frontedLink);
    aLink_Destroy(&fronted);
  }
  std::lock_guard<std::mutex> control(link->controlLock);
  if (link->check != aLINK_CHECK) {
    sReleaseRecord(link);
    return aErrUnknown;
  }
  {
    std::lock_guard<std::mutex> guard(link->fifoLock);
    link->inQueue.reset();
    link->outQueue.reset();
  }
  aErr err = aPacketFifo_Destroy(&link->outFifo);
  aPacketFifo_Destroy(&link->inFifo);
  {
    MutexGuard guard(link->packetLogLock.load());
    aPacketLog* log = link->packetLog.exchange(nullptr);
    aPacketLog_Destroy(&log);
  }
  {
    std::lock_guard<std::mutex> writing(link->writeLock);
    std::lock_guard<std::mutex> reading(link->readLock);
    aPacket_Destroy(&link->rxPacket);
    aStream_Destroy(&link->stream);
  }
  link->check = 0;
  return err;
}
