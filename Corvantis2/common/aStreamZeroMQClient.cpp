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
#include "Corvantis2/common/aStreamZeroMQClient.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <initializer_list>
#include <new>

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

aErr sMake(ClientState* state, uint32_t address, uint16_t port) {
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
  if (zsock_connect(state->client, "tcp://%s:%d", host, port) != 0) return aErrConnection;
  state->inPoller = zpoller_new(state->inRecv, nullptr);
  if (!state->inPoller) return aErrMemory;
  state->broker = zactor_new(sBroker, state);
  return state->broker ? aErrNone : aErrMemory;
}

}  // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStream** stream) {
  if (!stream) return aErrParam;
  *stream = nullptr;
  auto* state = new (std::nothrow) ClientState;
  if (!state) return aErrMemory;
  const aErr err = sMake(state, address, port);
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
