// The streaming filter: runs on the device link's input thread for every
// packet the device sends. Stream values are gathered into batches that the
// broker fans out to the streaming clients; everything else goes on to the
// device link's queue, where the sync worker takes replies from.
#include <cstring>

#include "Corvantis2/common/aProtocol.h"
#include "Corvantis2/common/aServerImpl.h"

namespace {

// A device that sends no heartbeats must not keep values back for long.
constexpr auto kBatchMaxAge = std::chrono::milliseconds(20);

void sFlush(aServer* server) {
  if (server->streamBatchLength == 0) return;
  // A full queue to the broker loses the batch rather than stall the input thread.
  zmq_send(zsock_resolve(server->streamSendEnd), server->streamBatch, server->streamBatchLength, ZMQ_DONTWAIT);
  server->streamBatchLength = 0;
}

}  // namespace

bool sServerStreamFilter(const aPacket* packet, void* reference) {
  auto* server = static_cast<aServer*>(reference);
  const auto now = std::chrono::steady_clock::now();
  if (aUEI_isStreamPacket(packet)) {
    size_t length = 0;
    uint8_t wire[aPACKET_MAX_WIRE];
    if (aPacket_GetBytes(packet, wire, sizeof wire, &length) != aErrNone) return true;
    if (server->streamBatchLength + length > kStreamBatchSize) sFlush(server);
    if (server->streamBatchLength == 0) server->streamBatchSince = now;
    std::memcpy(server->streamBatch + server->streamBatchLength, wire, length);
    server->streamBatchLength = static_cast<uint16_t>(server->streamBatchLength + length);
    if (server->streamBatchLength > kStreamBatchFlushAt || now - server->streamBatchSince >= kBatchMaxAge)
      sFlush(server);
    return true;
  }
  const bool heartbeat = packet->dataSize == 2 && packet->data[0] == cmdHEARTBEAT;
  if (heartbeat || (server->streamBatchLength && now - server->streamBatchSince >= kBatchMaxAge)) sFlush(server);
  return false;
}
