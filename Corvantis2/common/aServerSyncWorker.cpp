// The sync worker: hands one job at a time to the device link and collects
// what the device sends next as its replies. Whatever arrives after a
// request is taken as its answer, so requests never overlap.
#include "Corvantis2/common/aServerImpl.h"
#include "Corvantis2/common/zSysInterrupt.h"
#include "Corvantis2/unix/aThreadName.h"

namespace {

// A reply of more packets than this is cut off (a transfer with more to
// follow cannot be longer than its 7-bit sequence anyway).
constexpr size_t kMaxReplies = 256;
constexpr uint32_t kReplySliceMs = 100;

struct PacketOwner {
  aPacket* packet = nullptr;
  ~PacketOwner() { aPacket_Destroy(&packet); }
};

void sReport(zsock_t* socket, uint8_t status, zmsg_t* replies) {
  zmsg_pushmem(replies, &status, 1);
  if (zmsg_send(&replies, socket) != 0) zmsg_destroy(&replies);
}

void sAddWire(zmsg_t* message, const aPacket* packet) {
  uint8_t wire[aPACKET_MAX_WIRE];
  size_t length = 0;
  if (aPacket_GetBytes(packet, wire, sizeof wire, &length) == aErrNone) zmsg_addmem(message, wire, length);
}

void sRunJob(aServer* server, zmsg_t* job) {
  zmsg_t* replies = zmsg_new();
  bool needsReply = false;
  for (zframe_t* frame = zmsg_first(job); frame; frame = zmsg_next(job)) {
    const uint8_t* wire = zframe_data(frame);
    const size_t length = zframe_size(frame);
    PacketOwner packet;
    if (length >= 2) packet.packet = aPacket_CreateWithData(wire[0], wire[1], wire + 2);
    if (!packet.packet || aLink_PutPacket(server->deviceLink, packet.packet) != aErrNone) {
      sReport(server->syncWorkerEnd, kJobDropped, replies);
      return;
    }
    needsReply = sServerNeedsReply(packet.packet);
  }
  if (!needsReply) {
    sReport(server->syncWorkerEnd, kJobReplied, replies);
    return;
  }
  for (size_t count = 0; count < kMaxReplies; ++count) {
    PacketOwner reply;
    // In slices, so that a server being stopped is not held up.
    for (uint32_t waited = 0; !reply.packet && waited < kReplyWaitMs && !server->stopping;
         waited += kReplySliceMs)
      reply.packet = aLink_AwaitPacket(server->deviceLink, kReplySliceMs);
    if (!reply.packet) break;
    sAddWire(replies, reply.packet);
    if (!sServerIsTransferWithMore(reply.packet)) break;
  }
  sReport(server->syncWorkerEnd, zmsg_size(replies) ? kJobReplied : kJobDropped, replies);
}

}  // namespace

void sServerSyncWorker(zsock_t* pipe, void* argument) {
  auto* server = static_cast<aServer*>(argument);
  aThread_NameSelf("aServerSync");
  zpoller_t* poller = zpoller_new(pipe, server->syncWorkerEnd, nullptr);
  zsock_signal(pipe, 0);
  while (poller) {
    void* which = zpoller_wait(poller, kWorkerWaitMs);
    zSysInterruptHandler_process();
    if (which == pipe || zpoller_terminated(poller)) break;
    if (which != server->syncWorkerEnd) continue;
    zmsg_t* job = zmsg_recv(server->syncWorkerEnd);
    if (!job) continue;
    sRunJob(server, job);
    zmsg_destroy(&job);
  }
  zpoller_destroy(&poller);
  zsock_signal(pipe, 0);
}
