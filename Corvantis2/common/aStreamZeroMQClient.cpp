// ZeroMQ client stream.
//
// Sockets and the threads that use them (a ZeroMQ socket belongs to one
// thread):
//   client   DEALER to the server      broker thread
//   outSend  PAIR, writes go in here   the link's output thread
//   outRecv  PAIR, its other end       broker thread
//   inSend   PAIR, messages go in here broker thread
//   inRecv   PAIR, its other end       the link's input thread
// The pairs run over inproc endpoints with names of their own, so two
// streams never meet.
//
// With a keys directory the DEALER speaks CURVE (aShareKeys.h). Creation
// watches the first handshake for a while: a server that refuses us (no
// key, a key it does not list, a wrong server key) fails the creation with
// aErrPermission and a line on standard error, instead of leaving a link
// whose every request goes unanswered.
#include "Corvantis2/common/aStreamZeroMQClient.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

#include "Corvantis2/common/aShareKeys.h"
#include "Corvantis2/common/zInprocPair.h"
#include "Corvantis2/common/zSysInterrupt.h"
#include "Corvantis2/unix/aThreadName.h"
#include "Corvantis2/unix/aTime.h"

namespace {

constexpr int kBrokerWaitMs = 1000;
// The input thread comes back this often without a message, so that a link
// being stopped does not wait long for it.
constexpr int kReadWaitMs = 100;
constexpr int kSendAttempts = 100;
// How long creation watches the first handshake. A server that is not
// listening yet is not waited for: ZeroMQ goes on connecting in the
// background, as without keys.
constexpr int kHandshakeWaitMs = 2000;
// A server sends one packet or a batch of stream packets per message.
constexpr int64_t kMaxMessageBytes = 64 * 1024;

struct ClientState {
  zsock_t* client = nullptr;
  zsock_t* outSend = nullptr;
  zsock_t* outRecv = nullptr;
  zsock_t* inSend = nullptr;
  zsock_t* inRecv = nullptr;
  zpoller_t* inPoller = nullptr;
  zactor_t* broker = nullptr;
  zframe_t* frame = nullptr;  // being read out; the input thread's
  size_t position = 0;
};

// A send that finds the peer's queue full is tried again for a while; what
// still does not fit is dropped, as a lost packet would be.
bool sSendBytes(zsock_t* socket, const void* bytes, size_t length) {
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    if (zmq_send(zsock_resolve(socket), bytes, length, ZMQ_DONTWAIT) >= 0) return true;
    if (zmq_errno() != EAGAIN) return false;
    aTime_MSSleep(1);
  }
  return false;
}

void sBroker(zsock_t* pipe, void* argument) {
  auto* state = static_cast<ClientState*>(argument);
  aThread_NameSelf("aZmqClient");
  zpoller_t* poller = zpoller_new(pipe, state->client, state->outRecv, nullptr);
  zsock_signal(pipe, 0);
  while (poller) {
    void* which = zpoller_wait(poller, kBrokerWaitMs);
    zSysInterruptHandler_process();
    if (which == pipe || zpoller_terminated(poller)) break;
    if (which == state->client) {
      zframe_t* frame = zframe_recv(state->client);
      if (frame) sSendBytes(state->inSend, zframe_data(frame), zframe_size(frame));
      zframe_destroy(&frame);
    } else if (which == state->outRecv) {
      zframe_t* frame = zframe_recv(state->outRecv);
      if (frame) zmq_send(zsock_resolve(state->client), zframe_data(frame), zframe_size(frame), ZMQ_DONTWAIT);
      zframe_destroy(&frame);
    }
  }
  zpoller_destroy(&poller);
  // The stop message itself is read by zactor_destroy's handshake.
  zsock_signal(pipe, 0);
}

void sDestroyState(ClientState* state) {
  // Waits for the broker to end, however long its last send retries take:
  // a broker that outlived a short handshake would use the freed state.
  zactor_destroy(&state->broker);
  zpoller_destroy(&state->inPoller);
  zframe_destroy(&state->frame);
  for (zsock_t** socket : {&state->client, &state->outSend, &state->outRecv, &state->inSend, &state->inRecv})
    zsock_destroy(socket);
  delete state;
}

aErr sGet(uint8_t* byte, void* ref) {
  auto* state = static_cast<ClientState*>(ref);
  if (!state || !byte) return aErrParam;
  // A message without bytes is released and skipped: it would otherwise
  // stay in front of everything after it.
  while (!state->frame) {
    void* which = zpoller_wait(state->inPoller, kReadWaitMs);
    zSysInterruptHandler_process();
    if (!which) return zpoller_expired(state->inPoller) ? aErrNotReady : aErrUnknown;
    state->frame = zframe_recv(state->inRecv);
    if (!state->frame) return aErrIO;
    state->position = 0;
    if (zframe_size(state->frame) == 0) {
      zframe_destroy(&state->frame);
      return aErrNotReady;
    }
  }
  *byte = zframe_data(state->frame)[state->position++];
  if (state->position >= zframe_size(state->frame)) zframe_destroy(&state->frame);
  return aErrNone;
}

aErr sPut(uint8_t, void*) { return aErrUnimplemented; }

aErr sWrite(const uint8_t* bytes, size_t length, void* ref) {
  auto* state = static_cast<ClientState*>(ref);
  if (!state) return aErrParam;
  // A message that cannot be handed on is lost like a packet on the wire;
  // the caller notices the missing reply.
  sSendBytes(state->outSend, bytes, length);
  return aErrNone;
}

aErr sDelete(void* ref) {
  if (!ref) return aErrIO;
  sDestroyState(static_cast<ClientState*>(ref));
  return aErrNone;
}

void sReport(const char* endpoint, const char* what) {
  std::fprintf(stderr, "corvantis2: sharing server %s: %s\n", endpoint, what);
}

// The outcome of the first handshake, watched through a socket monitor
// that is gone again when this returns.
aErr sWatchHandshake(zsock_t* client, const char* endpoint, bool keyed) {
  static std::atomic<uint32_t> monitors{0};
  char monitorEndpoint[64];
  std::snprintf(monitorEndpoint, sizeof monitorEndpoint, "inproc://client-monitor-%u", monitors.fetch_add(1));
  void* socket = zsock_resolve(client);
  const int events = ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL |
                     ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH |
                     ZMQ_EVENT_CONNECT_RETRIED;
  if (zmq_socket_monitor(socket, monitorEndpoint, events) != 0) return aErrNone;
  zsock_t* monitor = zsock_new(ZMQ_PAIR);
  aErr result = aErrNone;
  if (monitor && zsock_connect(monitor, "%s", monitorEndpoint) == 0 &&
      zsock_connect(client, "%s", endpoint) == 0) {
    zsock_set_rcvtimeo(monitor, kHandshakeWaitMs);
    zmq_msg_t event;
    zmq_msg_init(&event);
    if (zmq_msg_recv(&event, zsock_resolve(monitor), 0) >= 2) {
      uint16_t kind = 0;
      std::memcpy(&kind, zmq_msg_data(&event), sizeof kind);
      // A handshake cut short (no detail) is how a server answers a wrong
      // server key; without keys it is only a server going away.
      const int refusals = ZMQ_EVENT_HANDSHAKE_FAILED_AUTH | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                           (keyed ? ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL : 0);
      if (kind & refusals) {
        result = aErrPermission;
        sReport(endpoint,
                kind == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH
                    ? "refused our key (is our public key in its clients/ directory?)"
                : keyed
                    ? "refused the handshake (is server.key the server's public key, and does it use keys?)"
                    : "refused the handshake (it wants keys: set CORVANTIS_SHARE_KEYS)");
      }
    }
    zmq_msg_close(&event);
  } else {
    result = aErrConnection;
  }
  zmq_socket_monitor(socket, nullptr, 0);
  zsock_destroy(&monitor);
  return result;
}

aErr sApplyKeys(zsock_t* client, const std::string& keys, const char* endpoint) {
  zcert_t* own = nullptr;
  std::string serverPublic;
  const aErr err = aShareKeys_LoadClient(keys, &own, &serverPublic);
  if (err != aErrNone) {
    sReport(endpoint,
            ("no usable keys in " + keys + " (client.key with its secret part, and server.key)").c_str());
    return err;
  }
  zcert_apply(own, client);
  zsock_set_curve_serverkey(client, serverPublic.c_str());
  zcert_destroy(&own);
  return aErrNone;
}

aErr sMake(ClientState* state, uint32_t address, uint16_t port, const std::string& keys) {
  if (!zInprocPair_Make("client-out", &state->outRecv, &state->outSend)) return aErrMemory;
  if (!zInprocPair_Make("client-in", &state->inRecv, &state->inSend)) return aErrMemory;
  state->client = zsock_new(ZMQ_DEALER);
  if (!state->client) return aErrMemory;
  char host[INET_ADDRSTRLEN] = {};
  in_addr in{};
  in.s_addr = address;
  if (!inet_ntop(AF_INET, &in, host, sizeof host)) return aErrParam;
  // Unsent messages are not worth waiting for once the stream goes away.
  zsock_set_linger(state->client, 0);
  zmq_setsockopt(zsock_resolve(state->client), ZMQ_MAXMSGSIZE, &kMaxMessageBytes, sizeof kMaxMessageBytes);
  char endpoint[64];
  std::snprintf(endpoint, sizeof endpoint, "tcp://%s:%u", host, static_cast<unsigned>(port));
  if (!keys.empty()) {
    const aErr err = sApplyKeys(state->client, keys, endpoint);
    if (err != aErrNone) return err;
  }
  const aErr handshake = sWatchHandshake(state->client, endpoint, !keys.empty());
  if (handshake != aErrNone) return handshake;
  state->inPoller = zpoller_new(state->inRecv, nullptr);
  if (!state->inPoller) return aErrMemory;
  state->broker = zactor_new(sBroker, state);
  return state->broker ? aErrNone : aErrMemory;
}

}  // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream) {
  return aStream_CreateClientKeyed(address, port, aShareKeys_Directory().c_str(), stream);
}

aErr aStream_CreateClientKeyed(uint32_t address, uint16_t port, const char* keys, aStream** stream) {
  if (!stream) return aErrParam;
  *stream = nullptr;
  auto* state = new (std::nothrow) ClientState;
  if (!state) return aErrMemory;
  const aErr err = sMake(state, address, port, keys ? keys : "");
  if (err != aErrNone) {
    sDestroyState(state);
    return err;
  }
  *stream = aStream_Create(sGet, sPut, sWrite, sDelete, state);
  if (!*stream) {
    sDestroyState(state);
    return aErrResource;
  }
  return aErrNone;
}
