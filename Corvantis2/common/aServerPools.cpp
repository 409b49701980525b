// Transfer pools: a client's multi-packet byte transfer (packets of 28 data
// bytes with the continue bit, sequence 0, 1, 2, ... and a last one without
// the bit) is held until its last packet and then handed on as one job, so
// other clients' requests cannot land in the middle of it.
//
// A pool that stops receiving expires after kPoolTimeToLive further UEI
// packets from any client; a packet out of sequence is dropped (the
// transfer then never completes and its pool expires).
#include "Corvantis2/common/aServerImpl.h"

namespace {

struct PacketOwner {
  aPacket* packet = nullptr;
  ~PacketOwner() { aPacket_Destroy(&packet); }
};

}  // namespace

ServerPools::Result ServerPools::offer(const std::string& client, const uint8_t* wire, size_t length) {
  Result result;
  PacketOwner packet;
  if (length >= 3) packet.packet = aPacket_CreateWithData(wire[0], wire[1], wire + 2);
  if (!packet.packet || !aUEI_isUEIPayload(packet.packet)) return result;
  for (auto it = pools_.begin(); it != pools_.end();) {
    if (it->second.timeToLive-- == 0) {
      it = pools_.erase(it);
      ++expired_;
    } else {
      ++it;
    }
  }
  const bool more = aUEI_getBytesFullPacket(packet.packet) && aUEI_getBytesContinue(packet.packet);
  const uint8_t sequence = aUEI_getBytesSequence(packet.packet);
  auto found = pools_.find(client);
  if (found == pools_.end()) {
    if (packet.packet->dataSize != aPACKET_MAX_DATA || !more || sequence != 0) return result;
    result.taken = true;
    pools_[client].packets.emplace_back(wire, wire + length);
    return result;
  }
  result.taken = true;
  Pool& pool = found->second;
  if (sequence != static_cast<uint8_t>(pool.lastSequence + 1)) return result;
  pool.packets.emplace_back(wire, wire + length);
  if (more) {
    ++pool.lastSequence;
    return result;
  }
  result.complete = std::move(pool.packets);
  pools_.erase(found);
  return result;
}

ClientRequest sServerTakeRequest(ServerPools& pools, const std::string& client, const ClientFrame* frames,
                                 size_t count, bool allowFlash) {
  ClientRequest request;
  if (count != 1 || !frames) return request;
  const uint8_t* wire = frames[0].data;
  const size_t length = frames[0].size;
  if (!wire || length < 2 || length > aPACKET_MAX_WIRE || wire[1] != length - 2) return request;
  request.wellFormed = true;
  if (!allowFlash && sServerIsFlashOrReset(wire, length)) {
    request.refused = true;
    return request;
  }
  request.enablesStreaming = sServerIsStreamEnable(wire, length);
  ServerPools::Result pooled = pools.offer(client, wire, length);
  if (!pooled.complete.empty())
    request.job = std::move(pooled.complete);
  else if (!pooled.taken && !sServerIsBlockedRoute(wire, length))
    request.job.emplace_back(wire, wire + length);
  return request;
}
