// One job at a time to the device link and the device's answer to it, run
// by the broker itself: a thread of its own here would only hand the job
// over and back, two more wake-ups per request. Requests never overlap; what the device sent
// before a job (a reply later than its request's wait) is dropped first,
// and a packet that does not answer the request (another command) is not
// handed out as its reply.
#include <chrono>

#include "Corvantis2/common/aProtocol.h"
#include "Corvantis2/common/aServerImpl.h"

namespace {

// A reply of more packets than this is cut off (a transfer with more to
// follow cannot be longer than its 7-bit sequence anyway).
constexpr size_t kMaxReplies = 256;
constexpr uint32_t kReplySliceMs = 100;
// No longer than a client's own wait: a reply the client gave up on is
// worth nothing to it, and the next client waits behind it.
constexpr uint32_t kReplyWaitMs = 1000;
// A multi-packet transfer gets the client's longer wait.
constexpr uint32_t kTransferReplyWaitMs = 4000;
// For a client whose last request went unanswered.
constexpr uint32_t kShortReplyWaitMs = 100;

bool sAlways(const aPacket*, void*) { return true; }

// Whether reply answers request: an address query is answered by an empty
// packet; anything else by a packet of the same command. The module address
// is not compared: a module may answer from another address than the one
// asked (behind a router), and callers filter on it themselves.
bool sAnswers(const aPacket* request, const aPacket* reply) {
  if (request->address == cmdADDRESSQUERY) return reply->dataSize == 0;
  if (request->dataSize == 0) return reply->address == request->address;
  return reply->dataSize > 0 && reply->data[0] == request->data[0];
}

struct PacketOwner {
  aPacket* packet = nullptr;
  ~PacketOwner() { aPacket_Destroy(&packet); }
};

zmsg_t* sReport(uint8_t status, zmsg_t* replies) {
  zmsg_pushmem(replies, &status, 1);
  return replies;
}

void sAddWire(zmsg_t* message, const aPacket* packet) {
  uint8_t wire[aPACKET_MAX_WIRE];
  size_t length = 0;
  if (aPacket_GetBytes(packet, wire, sizeof wire, &length) == aErrNone) zmsg_addmem(message, wire, length);
}

}  // namespace

zmsg_t* sServerRunJob(aServer* server, zmsg_t* job) {
  zmsg_t* replies = zmsg_new();
  zframe_t* header = zmsg_pop(job);
  const bool shortWait = header && zframe_size(header) == 1 && zframe_data(header)[0] == kJobShortWait;
  zframe_destroy(&header);
  if (const size_t late = aLink_DrainPackets(server->deviceLink, sAlways, nullptr))
    server->unmatchedReplies.fetch_add(static_cast<uint32_t>(late));
  PacketOwner last;
  for (zframe_t* frame = zmsg_first(job); frame; frame = zmsg_next(job)) {
    const uint8_t* wire = zframe_data(frame);
    const size_t length = zframe_size(frame);
    aPacket_Destroy(&last.packet);
    if (length >= 2) last.packet = aPacket_CreateWithData(wire[0], wire[1], wire + 2);
    if (!last.packet || aLink_PutPacket(server->deviceLink, last.packet) != aErrNone) {
      return sReport(kJobDropped, replies);
    }
  }
  if (!last.packet || !sServerNeedsReply(last.packet)) {
    return sReport(kJobReplied, replies);
  }
  const uint32_t waitMs = shortWait            ? kShortReplyWaitMs
                          : zmsg_size(job) > 1 ? kTransferReplyWaitMs
                                               : kReplyWaitMs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (size_t count = 0; count < kMaxReplies;) {
    PacketOwner reply;
    // In slices, so that a server being stopped is not held up.
    while (!reply.packet && !server->stopping && std::chrono::steady_clock::now() < deadline)
      reply.packet = aLink_AwaitPacket(server->deviceLink, kReplySliceMs);
    if (!reply.packet) break;
    // The first packet must answer the request; the rest of a multi-packet
    // reply follows it.
    if (count == 0 && !sAnswers(last.packet, reply.packet)) {
      server->unmatchedReplies.fetch_add(1);
      continue;
    }
    ++count;
    sAddWire(replies, reply.packet);
    if (!sServerIsTransferWithMore(reply.packet)) break;
  }
  return sReport(zmsg_size(replies) ? kJobReplied : kJobDropped, replies);
}
