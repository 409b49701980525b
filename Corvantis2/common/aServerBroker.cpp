// The broker: the one thread that talks to clients.
//
// Client requests wait in one queue per client and go to the sync worker
// one job at a time, taking the clients in turn, so a client that floods
// the server delays only itself. Since one job is out at a time, every
// reply goes to the client of that job and nobody else.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>

#include "Corvantis2/common/aServerImpl.h"
#include "Corvantis2/common/zSysInterrupt.h"
#include "Corvantis2/unix/aThreadName.h"
#include "Corvantis2/unix/aTime.h"

namespace {

// Requests a client may have waiting; more are dropped (that client's link
// sees them time out).
constexpr size_t kClientQueueLimit = 256;
constexpr size_t kTotalQueueLimit = 16384;
constexpr int kClientBurst = 64;

struct Job {
  std::string client;
  std::vector<WireBytes> packets;
};

class Broker {
 public:
  Broker(aServer* server, zsock_t* pipe) : server_(server), pipe_(pipe) {}
  void run();

 private:
  void onClient();
  void onSyncReply();
  void onStreamBatch();
  bool onPipe();  // false: stop
  void enqueue(const std::string& client, std::vector<WireBytes> packets);
  void dispatch();
  void sendTo(const std::string& client, const void* bytes, size_t length);

  aServer* server_;
  zsock_t* pipe_;
  std::map<std::string, std::deque<Job>> queues_;
  std::deque<std::string> turns_;  // clients with queued jobs, next first
  size_t queued_ = 0;
  std::vector<std::string> streaming_;
  bool busy_ = false;
  std::string current_;
  bool currentForgotten_ = false;
};

void Broker::sendTo(const std::string& client, const void* bytes, size_t length) {
  void* frontend = zsock_resolve(server_->frontend);
  // Failures (a client gone, a client that does not read) are ignored: they
  // must never hold up the others.
  if (zmq_send(frontend, client.data(), client.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) return;
  zmq_send(frontend, bytes, length, ZMQ_DONTWAIT);
}

void Broker::enqueue(const std::string& client, std::vector<WireBytes> packets) {
  std::deque<Job>& queue = queues_[client];
  if (queue.size() >= kClientQueueLimit || queued_ >= kTotalQueueLimit) {
    if (queue.empty()) queues_.erase(client);
    return;
  }
  if (queue.empty()) turns_.push_back(client);
  queue.push_back(Job{client, std::move(packets)});
  ++queued_;
  dispatch();
}

void Broker::dispatch() {
  if (busy_ || turns_.empty()) return;
  const std::string client = std::move(turns_.front());
  turns_.pop_front();
  auto found = queues_.find(client);
  Job job = std::move(found->second.front());
  found->second.pop_front();
  --queued_;
  if (found->second.empty())
    queues_.erase(found);
  else
    turns_.push_back(client);
  zmsg_t* message = zmsg_new();
  for (const WireBytes& packet : job.packets) zmsg_addmem(message, packet.data(), packet.size());
  if (zmsg_send(&message, server_->syncBrokerEnd) != 0) {
    zmsg_destroy(&message);
    return;
  }
  busy_ = true;
  current_ = std::move(job.client);
  currentForgotten_ = false;
}

void Broker::onClient() {
  zmsg_t* message = zmsg_recv(server_->frontend);
  if (!message) return;
  zframe_t* identity = zmsg_pop(message);
  std::vector<ClientFrame> frames;
  for (zframe_t* frame = zmsg_first(message); frame; frame = zmsg_next(message))
    frames.push_back({zframe_data(frame), zframe_size(frame)});
  const std::string client =
      identity ? std::string(reinterpret_cast<const char*>(zframe_data(identity)), zframe_size(identity))
               : "";
  ClientRequest request;
  if (identity) request = sServerTakeRequest(server_->pools, client, frames.data(), frames.size());
  if (!request.wellFormed) {
    server_->droppedFrames.fetch_add(1);
  } else {
    if (request.enablesStreaming &&
        std::find(streaming_.begin(), streaming_.end(), client) == streaming_.end())
      streaming_.push_back(client);
    if (!request.job.empty()) enqueue(client, std::move(request.job));
  }
  zframe_destroy(&identity);
  zmsg_destroy(&message);
}

void Broker::onSyncReply() {
  zmsg_t* message = zmsg_recv(server_->syncBrokerEnd);
  if (!message) return;
  zframe_t* status = zmsg_pop(message);
  const bool replied = status && zframe_size(status) == 1 && zframe_data(status)[0] == kJobReplied;
  server_->expectedReplies = replied ? static_cast<int32_t>(zmsg_size(message)) : 0;
  for (zframe_t* reply = zmsg_first(message); reply; reply = zmsg_next(message)) {
    if (!currentForgotten_) sendTo(current_, zframe_data(reply), zframe_size(reply));
    if (server_->expectedReplies > 0) --server_->expectedReplies;
  }
  zframe_destroy(&status);
  zmsg_destroy(&message);
  busy_ = false;
  current_.clear();
  dispatch();
}

void Broker::onStreamBatch() {
  zframe_t* batch = zframe_recv(server_->streamBrokerEnd);
  if (!batch) return;
  for (const std::string& client : streaming_) sendTo(client, zframe_data(batch), zframe_size(batch));
  zframe_destroy(&batch);
}

bool Broker::onPipe() {
  zframe_t* frame = zframe_recv(pipe_);
  if (!frame) return false;
  const bool flush = zframe_size(frame) == 8 && zframe_data(frame)[0] == kFlushSignal;
  zframe_destroy(&frame);
  if (!flush) return false;
  queues_.clear();
  turns_.clear();
  queued_ = 0;
  currentForgotten_ = true;
  return true;
}

void Broker::run() {
  // Every ready socket is served on each wake-up, and only a bounded number
  // of client messages at a time, so a flood from one side cannot starve
  // replies, stream batches or the stop signal.
  zmq_pollitem_t items[5] = {{zsock_resolve(pipe_), 0, ZMQ_POLLIN, 0},
                             {zsock_resolve(server_->syncBrokerEnd), 0, ZMQ_POLLIN, 0},
                             {zsock_resolve(server_->frontend), 0, ZMQ_POLLIN, 0},
                             {zsock_resolve(server_->streamBrokerEnd), 0, ZMQ_POLLIN, 0},
                             {nullptr, 0, ZMQ_POLLIN, 0}};
  int count = 4;
  if (server_->beaconMode && server_->discovery) items[count++].socket = zsock_resolve(server_->discovery);
  zsock_signal(pipe_, 0);
  for (;;) {
    const int ready = zmq_poll(items, count, kWorkerWaitMs);
    zSysInterruptHandler_process();
    if (ready < 0 && zmq_errno() != EINTR) break;
    if (ready > 0) {
      if ((items[0].revents & ZMQ_POLLIN) && !onPipe()) break;
      if (items[1].revents & ZMQ_POLLIN) onSyncReply();
      for (int i = 0; i < kClientBurst && (items[2].revents & ZMQ_POLLIN); ++i) {
        onClient();
        if (!(zsock_events(server_->frontend) & ZMQ_POLLIN)) break;
      }
      if (items[3].revents & ZMQ_POLLIN) onStreamBatch();
      if (count > 4 && (items[4].revents & ZMQ_POLLIN)) sServerOnBeacon(server_);
    }
    sServerCheckPublishing(server_);
  }
}

}  // namespace

void sServerBroker(zsock_t* pipe, void* argument) {
  aThread_NameSelf("aServerBroker");
  Broker(static_cast<aServer*>(argument), pipe).run();
  zsock_signal(pipe, 0);
}
