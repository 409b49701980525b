/*
 * Turns the session's Send and Busy calls into items stamped with the time they were queued and
 * the current generation. A dedicated thread takes the items in order, waits out any busy time
 * through the pacer, and writes the bytes to the port, one at a time when pacing is on. Reset
 * empties the queue, bumps the generation so that an item being paced out stops between bytes, and
 * discards unread input. Destruction sets stop_ and joins the thread, dropping items still queued.
 */
#include "sim/vlpc/LineWire.h"

#include <pthread.h>

namespace vlpc {

LineWire::LineWire(std::unique_ptr<PtyPort> port, Pacer& pacer) : port_(std::move(port)), pacer_(pacer) {
  sender_ = std::thread([this] { SendLoop(); });
}

LineWire::~LineWire() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  sender_.join();
}

void LineWire::Send(std::string_view bytes) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({Pacer::Clock::now(), {}, std::string(bytes), generation_});
  }
  wake_.notify_all();
}

void LineWire::Busy(std::chrono::nanoseconds duration) {
  std::lock_guard lock(mutex_);
  // Busy does not wake the sender. The item waits in the queue until the next Send wakes it, and
  // is handled first because the queue is FIFO.
  queue_.push_back({Pacer::Clock::now(), duration, {}, generation_});
}

void LineWire::Reset() {
  std::lock_guard lock(mutex_);
  queue_.clear();
  ++generation_;
  port_->DiscardUnread();
}

void LineWire::SendLoop() {
  pthread_setname_np(pthread_self(), "vlpc-send");
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    // The lock is released while pacing and writing, so Send, Busy and Reset from the session
    // thread do not wait on the port.
    lock.unlock();
    pacer_.Busy(item.ready, item.busy);
    if (!pacer_.enabled()) {
      port_->Write(item.bytes, stop_);
    } else {
      for (char c : item.bytes) {
        // The generation is checked between paced bytes only. Unpaced, an item is written in one
        // call and cannot be cut short.
        if (generation_ != item.generation) break;
        pacer_.SendOut(item.ready);
        port_->Write(std::string_view(&c, 1), stop_);
      }
    }
    lock.lock();
  }
}

}  // namespace vlpc
