// Thread-safe packet queues known by number. A FIFO keeps its own copies of
// the packets put in and hands out new copies that the caller owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Corvantis2/common/aError.h"
#include "Corvantis2/common/aPacket.h"

#pragma GCC visibility push(default)  // exported by libcorvantis.so

typedef uint64_t aPacketFifo;

// A filter runs with the FIFO's lock held: it must not call back into the same FIFO.
typedef bool (*aPacketFilter)(const aPacket* packet, void* reference);

inline constexpr size_t aPACKETFIFO_CAPACITY = 1000;

// 0 on failure.
aPacketFifo aPacketFifo_Create();
aErr aPacketFifo_Destroy(aPacketFifo* id);
// More than 1000 queued packets empties the queue (the new one included).
aErr aPacketFifo_Put(aPacketFifo id, const aPacket* packet);
// Appends like aPacketFifo_Put but never overflows: with `limit` (at most the
// capacity) or more packets queued, it first waits up to timeoutMs for the
// consumers to take the queue below `resume` (1 to limit), so that a burst
// refills it in large steps instead of waking once per packet taken.
// aErrTimeout when no room came; aErrParam as Put, also when the FIFO is
// destroyed during the wait.
aErr aPacketFifo_PutWithin(aPacketFifo id, const aPacket* packet, size_t limit, size_t resume,
                           uint32_t timeoutMs);
aPacket* aPacketFifo_Get(aPacketFifo id);
aPacket* aPacketFifo_Await(aPacketFifo id, uint32_t timeoutMs);
aPacket* aPacketFifo_GetFirst(aPacketFifo id, aPacketFilter filter, void* reference);
// Offers each packet to the filter at most once per call.
aPacket* aPacketFifo_AwaitFirst(aPacketFifo id, aPacketFilter filter, void* reference, uint32_t timeoutMs);
size_t aPacketFifo_DrainPackets(aPacketFifo id, aPacketFilter filter, void* reference);
size_t aPacketFifo_GetLength(aPacketFifo id);
// Senders waiting in aPacketFifo_PutWithin for room now (diagnostics, and
// tests that must know a sender is waiting before they make room).
size_t aPacketFifo_WaitingSenders(aPacketFifo id);

// The same operations on a FIFO resolved once, for the link engine's hot
// path: no registry lookup per call. A resolved FIFO stays usable (as an
// invalid, empty queue) after it is destroyed.
struct packetFifo;
using aPacketFifoRef = std::shared_ptr<packetFifo>;

// Null for an unknown identifier.
aPacketFifoRef aPacketFifo_Resolve(aPacketFifo id);
aErr aPacketFifo_Put(packetFifo& fifo, const aPacket* packet);
// Like Put, but takes the caller's packet itself instead of a copy; the
// packet is released on every outcome.
aErr aPacketFifo_PutOwned(packetFifo& fifo, aPacket* packet);
aErr aPacketFifo_PutWithin(packetFifo& fifo, const aPacket* packet, size_t limit, size_t resume,
                           uint32_t timeoutMs);
aPacket* aPacketFifo_Get(packetFifo& fifo);
aPacket* aPacketFifo_AwaitFirst(packetFifo& fifo, aPacketFilter filter, void* reference, uint32_t timeoutMs);
// A caller's place in a wait made of several calls: each packet is offered
// to the filter once over all of them, and a poke made since the previous
// call ends the next one early.
struct aPacketFifoScan {
  bool started = false;
  int64_t examined = 0;
  uint64_t pokesSeen = 0;
};
// As aPacketFifo_AwaitFirst, continuing `scan`; with endOnPoke it also
// returns null (at once) when the FIFO was poked since the scan's previous call.
aPacket* aPacketFifo_AwaitFirst(packetFifo& fifo, aPacketFilter filter, void* reference, uint32_t timeoutMs,
                                aPacketFifoScan& scan, bool endOnPoke = true);
// Ends the scans' waits early, so that their callers look at something else
// (the link engine: who reads the stream) before they wait again.
void aPacketFifo_Poke(packetFifo& fifo);
// Waits up to timeoutMs until the queue holds a packet (taking none); false
// on timeout or when the FIFO is destroyed.
bool aPacketFifo_AwaitNotEmpty(packetFifo& fifo, uint32_t timeoutMs);
size_t aPacketFifo_DrainPackets(packetFifo& fifo, aPacketFilter filter, void* reference);
size_t aPacketFifo_GetLength(packetFifo& fifo);

#pragma GCC visibility pop
