// The link server's record and the parts that make it up, each in its own
// file: aServer.cpp (create, start, stop), aServerBroker.cpp (clients and
// routing), aServerSyncWorker.cpp (one request at a time to the device, run
// by the broker),
// aServerStreaming.cpp (the device link's stream filter), aServerPools.cpp
// (multi-packet transfers), aServerDiscovery.cpp (discovery answers).
//
// The broker runs each job on the device link itself (sServerRunJob): a
// job is a 1-byte frame with the reply wait (kJobFullWait or kJobShortWait)
// and one frame per packet's wire bytes (a pooled transfer is one job).
// Internal channels (ZeroMQ PAIR sockets over inproc endpoints):
//   stream filter -> broker one frame holding a batch of stream packets
//   owner -> broker (actor pipe) kFlushSignal: forget waiting requests
#pragma once

#include <czmq.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "Corvantis2/common/aLinkRegistry.h"
#include "Corvantis2/common/aLinkSpec.h"
#include "Corvantis2/common/aPacket.h"
#include "Corvantis2/common/aServer.h"

using WireBytes = std::vector<uint8_t>;

inline constexpr uint8_t kJobReplied = 1;
inline constexpr uint8_t kJobDropped = 0;
inline constexpr uint8_t kFlushSignal = 5;
inline constexpr uint8_t kJobFullWait = 0;
inline constexpr uint8_t kJobShortWait = 1;
inline constexpr size_t kStreamBatchSize = 4096;
// A batch is sent before the next packet could overflow it.
inline constexpr size_t kStreamBatchFlushAt = 4065;
inline constexpr int kWorkerWaitMs = 1000;
inline constexpr int kPoolTimeToLive = 2000;
inline constexpr int64_t kMaxClientMessage = 1024;
inline constexpr uint64_t kPublishMs = 2000;
inline constexpr int kBeaconIntervalMs = 100;

bool sServerIsStreamEnable(const uint8_t* wire, size_t length);
// Loader commands and device resets: refused unless flashing is allowed.
bool sServerIsFlashOrReset(const uint8_t* wire, size_t length);
// The error reply that tells a client its request was refused; its length.
size_t sServerRefusal(const uint8_t* wire, size_t length, uint8_t out[aPACKET_MAX_WIRE]);
bool sServerIsBlockedRoute(const uint8_t* wire, size_t length);
// Whether the device answers this packet: not a link command to address
// 175, not a transfer packet with more to follow.
bool sServerNeedsReply(const aPacket* packet);
bool sServerIsTransferWithMore(const aPacket* packet);

// One frame of a client's message, borrowed for the call.
struct ClientFrame {
  const uint8_t* data;
  size_t size;
};

// Multi-packet transfers from clients, held until their last packet so that
// they reach the device as one run. Broker thread only.
class ServerPools {
 public:
  struct Result {
    bool taken = false;
    std::vector<WireBytes> complete;  // a whole transfer, when this packet ended one
  };
  Result offer(const std::string& client, const uint8_t* wire, size_t length);
  size_t size() const { return pools_.size(); }
  // Pools that expired unfinished, since creation.
  uint32_t expired() const { return expired_; }
  void clear() { pools_.clear(); }
  void forget(const std::string& client) { pools_.erase(client); }

 private:
  struct Pool {
    std::vector<WireBytes> packets;
    uint8_t lastSequence = 0;
    int timeToLive = kPoolTimeToLive;
  };
  std::map<std::string, Pool> pools_;
  uint32_t expired_ = 0;
};

// What the broker makes of one message from a client: after the identity
// frame, exactly one packet of 2 to aPACKET_MAX_WIRE bytes whose length
// byte matches the frame. Anything else is dropped and counted. Any network
// client can send anything here.
struct ClientRequest {
  bool wellFormed = false;
  bool enablesStreaming = false;  // the client asked for stream packets
  bool refused = false;           // a flash or reset the server does not pass on
  std::vector<WireBytes> job;     // packets to queue as one job; empty: none
};
ClientRequest sServerTakeRequest(ServerPools& pools, const std::string& client, const ClientFrame* frames,
                                 size_t count, bool allowFlash);

struct aServer {
  aLinkEntryRef deviceEntry;
  aLinkRef deviceLink = 0;
  std::atomic<uint8_t> model{0};
  std::atomic<uint8_t> moduleAddress{0};
  int32_t advertisedType = 0;
  bool localOnly = true;
  uint32_t interfaceAddress = 0;  // network byte order
  std::string keys;               // CURVE keys directory, "" for plain
  bool logRefusals = false;
  bool allowFlash = true;
  bool holdsAuth = false;
  std::atomic<uint32_t> hostAddress{0};
  bool started = false;

  zactor_t* broker = nullptr;
  zactor_t* discovery = nullptr;  // beacon actor or multicast worker
  bool beaconMode = false;
  std::atomic<uint16_t> frontendPort{0};
  zsock_t* frontend = nullptr;         // broker thread
  zsock_t* streamBrokerEnd = nullptr;  // broker thread
  zsock_t* streamSendEnd = nullptr;    // the device link's input thread
  bool filterInstalled = false;

  // The device link's input thread's.
  uint8_t streamBatch[kStreamBatchSize] = {};
  uint16_t streamBatchLength = 0;
  std::chrono::steady_clock::time_point streamBatchSince;

  // Counters for tests and benchmarks.
  std::atomic<uint32_t> droppedFrames{0};  // client frames of a wrong size
  std::atomic<uint32_t> refusedFrames{0};  // loader commands and resets refused
  std::atomic<uint32_t> forgottenClients{0};  // clients found gone
  std::atomic<uint32_t> unmatchedReplies{0};  // device packets that answered no request
  std::atomic<uint32_t> discoveryAnswers{0};  // probes answered, publications started
  std::atomic<uint16_t> multicastPort{0};     // local-only: the request port held
  std::atomic<bool> stopping{false};
  std::atomic<bool> publishing{false};

  // Broker thread only.
  uint64_t publishStart = 0;
  ServerPools pools;
  int32_t expectedReplies = 0;
};

// The 128-byte announcement of this server.
void sServerNetworkSpec(const aServer* server, uint8_t out[sizeof(linkSpec)]);
// Streaming filter, installed as the device link's user filter.
bool sServerStreamFilter(const aPacket* packet, void* reference);
void sServerBroker(zsock_t* pipe, void* server);
// Runs one job (a 1-byte wait frame, then its packets' wire bytes) on the
// device link: the result is a 1-byte status frame (kJobReplied or
// kJobDropped), then one frame per reply packet. The broker's thread only.
zmsg_t* sServerRunJob(aServer* server, zmsg_t* job);
// Starts the discovery answers (beacon or multicast worker); false on failure.
bool sServerStartDiscovery(aServer* server);
// Beacon mode: an announcement heard by the broker.
void sServerOnBeacon(aServer* server);
// Beacon mode: ends a publication after its time.
void sServerCheckPublishing(aServer* server);
void sServerStopDiscovery(aServer* server);
// The process's authenticator for keyed servers, one use per server; false
// when it cannot start or serves another keys directory.
bool sServerAcquireAuth(const std::string& keys, bool verbose);
void sServerReleaseAuth();
// Stops an actor and waits until its thread is done with the record.
void sServerStopActor(zactor_t** actor);
