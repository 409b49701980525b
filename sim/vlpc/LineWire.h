// The session's side of the line: what the session sends (under its lock)
// is queued with the time it became ready, and a sending thread writes it
// to the port, paced when asked, while the receiving thread goes on taking
// bytes in: a full-duplex UART, where an echo leaves as the next byte comes.
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/vlpc/IspSession.h"
#include "sim/vlpc/Pacer.h"
#include "sim/vlpc/PtyPort.h"

namespace vlpc {

class LineWire final : public Wire {
 public:
  // Starts the sending thread; the pacer's receiving half stays with the caller.
  LineWire(std::unique_ptr<PtyPort> port, Pacer& pacer);
  ~LineWire() override;  // stops and joins the sending thread, drops what is unsent

  void Send(std::string_view bytes) override;
  void Busy(std::chrono::nanoseconds duration) override;
  void Reset() override;

  PtyPort& port() { return *port_; }

 private:
  struct Item {
    Pacer::Clock::time_point ready;
    std::chrono::nanoseconds busy;
    std::string bytes;
    uint64_t generation;
  };
  void SendLoop();

  std::unique_ptr<PtyPort> port_;
  Pacer& pacer_;
  std::atomic<bool> stop_{false};
  // Bumped by Reset: an item of an older generation still being sent stops.
  std::atomic<uint64_t> generation_{0};
  std::mutex mutex_;  // guards queue_; taken under the session's lock, never the other way
  std::condition_variable wake_;
  std::deque<Item> queue_;
  std::thread sender_;  // "vlpc-send"
};

}  // namespace vlpc
