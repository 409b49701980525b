// The broker: the one thread that talks to clients and, one job at a time,
// to the device link.
//
// Client requests wait in one queue per client and go to the sync worker
// one job at a time, taking the clients in turn, so a client that floods
// the server delays only itself. Since one job is out at a time, every
// reply goes to the client of that job and nobody else. A client that is
// gone (a send to it fails) is forgotten with everything it left queued.
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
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
  WireBytes refusal;  // answered by the server itself, in the client's order
};

class Broker {
 public:
  Broker(aServer* server, zsock_t* pipe) : server_(server), pipe_(pipe) {}
  void run();

 private:
  void onClient();
  void onJobDone(zmsg_t* result);
  void onStreamBatch();
  bool onPipe();  // false: stop
  void enqueue(Job job);
  void runOne();
  // false when the client is gone (it is then forgotten).
  bool sendTo(const std::string& client, const void* bytes, size_t length);
  void forget(const std::string& client);
  void refuse(const std::string& client, const uint8_t* wire, size_t length);

  aServer* server_;
  zsock_t* pipe_;
  std::map<std::string, std::deque<Job>> queues_;
  std::deque<std::string> turns_;  // clients with queued jobs, next first
  size_t queued_ = 0;
  std::vector<std::string> streaming_;
  // Clients whose last request went unanswered: their requests get a
  // short wait until one is answered, so that a client sending what the
  // device ignores cannot hold the others up for a full wait each time.
  std::set<std::string> unanswered_;
  std::string current_;  // the client of the job being run
  bool currentForgotten_ = false;
};

bool Broker::sendTo(const std::string& client, const void* bytes, size_t length) {
  void* frontend = zsock_resolve(server_->frontend);
  // Failures never hold up the others: a client that does not read loses
  // the message, a client that is gone is forgotten.
  if (zmq_send(frontend, client.data(), client.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0) {
    if (zmq_errno() == EHOSTUNREACH) {
      forget(client);
      return false;
    }
    return true;
  }
  zmq_send(frontend, bytes, length, ZMQ_DONTWAIT);
  return true;
}

void Broker::forget(const std::string& client) {
  auto found = queues_.find(client);
  if (found != queues_.end()) {
    queued_ -= found->second.size();
    queues_.erase(found);
    turns_.erase(std::remove(turns_.begin(), turns_.end(), client), turns_.end());
  }
  streaming_.erase(std::remove(streaming_.begin(), streaming_.end(), client), streaming_.end());
  unanswered_.erase(client);
  server_->pools.forget(client);
  server_->forgottenClients.fetch_add(1);
}

void Broker::refuse(const std::string& client, const uint8_t* wire, size_t length) {
  server_->refusedFrames.fetch_add(1);
  uint8_t reply[aPACKET_MAX_WIRE];
  const size_t replyLength = sServerRefusal(wire, length, reply);
  aPacket* packet = aPacket_CreateWithData(wire[0], wire[1], wire + 2);
  const bool answered = packet && sServerNeedsReply(packet);
  aPacket_Destroy(&packet);
  if (!answered || replyLength == 0) return;
  enqueue(Job{client, {}, WireBytes(reply, reply + replyLength)});
}

void Broker::enqueue(Job job) {
  const std::string client = job.client;
  std::deque<Job>& queue = queues_[client];
  if (queue.size() >= kClientQueueLimit || queued_ >= kTotalQueueLimit) {
    if (queue.empty()) queues_.erase(client);
    return;
  }
  if (queue.empty()) turns_.push_back(client);
  queue.push_back(std::move(job));
  ++queued_;
}

void Broker::runOne() {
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
  if (!job.refusal.empty()) {
    sendTo(job.client, job.refusal.data(), job.refusal.size());
    return;
  }
  zmsg_t* message = zmsg_new();
  const uint8_t wait = unanswered_.count(job.client) ? kJobShortWait : kJobFullWait;
  zmsg_addmem(message, &wait, sizeof wait);
  for (const WireBytes& packet : job.packets) zmsg_addmem(message, packet.data(), packet.size());
  current_ = std::move(job.client);
  currentForgotten_ = false;
  zmsg_t* result = sServerRunJob(server_, message);
  zmsg_destroy(&message);
  onJobDone(result);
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
  if (identity) request = sServerTakeRequest(server_->pools, client, frames.data(), frames.size(), server_->allowFlash);
  if (!request.wellFormed) {
    server_->droppedFrames.fetch_add(1);
  } else {
    if (request.refused) {
      refuse(client, frames[0].data, frames[0].size);
    } else {
      if (request.enablesStreaming &&
          std::find(streaming_.begin(), streaming_.end(), client) == streaming_.end())
        streaming_.push_back(client);
      if (!request.job.empty()) enqueue(Job{client, std::move(request.job), {}});
    }
  }
  zframe_destroy(&identity);
  zmsg_destroy(&message);
}

void Broker::onJobDone(zmsg_t* message) {
  if (!message) return;
  zframe_t* status = zmsg_pop(message);
  const bool replied = status && zframe_size(status) == 1 && zframe_data(status)[0] == kJobReplied;
  server_->expectedReplies = replied ? static_cast<int32_t>(zmsg_size(message)) : 0;
  for (zframe_t* reply = zmsg_first(message); reply; reply = zmsg_next(message)) {
    if (!currentForgotten_ && !sendTo(current_, zframe_data(reply), zframe_size(reply)))
      currentForgotten_ = true;
    if (server_->expectedReplies > 0) --server_->expectedReplies;
  }
  zframe_destroy(&status);
  zmsg_destroy(&message);
  if (!currentForgotten_) {
    if (replied) {
      unanswered_.erase(current_);
    } else {
      unanswered_.insert(current_);
      // Nothing was sent to it; when it has more waiting, an empty message
      // (which clients skip) finds out whether it is still there to wait.
      if (queues_.count(current_)) sendTo(current_, "", 0);
    }
  }
  current_.clear();
}

void Broker::onStreamBatch() {
  zframe_t* batch = zframe_recv(server_->streamBrokerEnd);
  if (!batch) return;
  // A copy: a client found gone leaves the list while it is walked.
  const std::vector<std::string> clients = streaming_;
  for (const std::string& client : clients) sendTo(client, zframe_data(batch), zframe_size(batch));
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
  // of client messages at a time, then one job runs: a flood from one side
  // cannot starve the others, stream batches or the stop signal.
  zmq_pollitem_t items[4] = {{zsock_resolve(pipe_), 0, ZMQ_POLLIN, 0},
                             {zsock_resolve(server_->frontend), 0, ZMQ_POLLIN, 0},
                             {zsock_resolve(server_->streamBrokerEnd), 0, ZMQ_POLLIN, 0},
                             {nullptr, 0, ZMQ_POLLIN, 0}};
  int count = 3;
  if (server_->beaconMode && server_->discovery) items[count++].socket = zsock_resolve(server_->discovery);
  zsock_signal(pipe_, 0);
  for (;;) {
    // With jobs waiting, only a look at the sockets before the next one.
    const int ready = zmq_poll(items, count, turns_.empty() ? kWorkerWaitMs : 0);
    zSysInterruptHandler_process();
    if (ready < 0 && zmq_errno() != EINTR) break;
    if (ready > 0) {
      if ((items[0].revents & ZMQ_POLLIN) && !onPipe()) break;
      for (int i = 0; i < kClientBurst && (items[1].revents & ZMQ_POLLIN); ++i) {
        onClient();
        if (!(zsock_events(server_->frontend) & ZMQ_POLLIN)) break;
      }
      if (items[2].revents & ZMQ_POLLIN) onStreamBatch();
      if (count > 3 && (items[3].revents & ZMQ_POLLIN)) sServerOnBeacon(server_);
    }
    if (!turns_.empty() && !server_->stopping) runOne();
    sServerCheckPublishing(server_);
  }
}

}  // namespace

void sServerBroker(zsock_t* pipe, void* argument) {
  aThread_NameSelf("aServerBroker");
  Broker(static_cast<aServer*>(argument), pipe).run();
  zsock_signal(pipe, 0);
}
