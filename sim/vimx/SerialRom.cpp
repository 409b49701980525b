/*
 * Serves the ROM over a pseudo-terminal on one thread. Serve reads chunks, and Take splits them
 * under the lock into data-phase bytes for the ROM and 16-byte commands gathered in pending_. Send
 * then writes the replies Take collected and hands any started address to onStart outside the
 * lock. Association bytes at the head of a command being gathered are echoed and stripped. When
 * the line goes quiet, an unfinished command is dropped, along with a refused, failed or
 * long-stalled data phase; with pacing on, each byte in and out is timed by the Pacer.
 */
#include "sim/vimx/SerialRom.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "sim/vlpc/Pacer.h"
#include "sim/vlpc/PtyPort.h"

namespace vimx {

namespace {

constexpr std::array<uint8_t, 4> kAssociation = {0x23, 0x45, 0x45, 0x23};

// Replies as a UART carries them: the bytes back to back.
class LineReplies : public ReplySink {
 public:
  // Appends to the caller's vector, which must outlive the sink.
  explicit LineReplies(std::vector<uint8_t>& out) : out_(out) {}
  void SecurityStatus(uint32_t word) override {
    const auto bytes = WordBytes(word);
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  void Response(const std::vector<uint8_t>& bytes) override {
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace

SerialRom::SerialRom(SerialOptions options) : LockedRom(options.rom), options_(std::move(options)) {}

SerialRom::~SerialRom() { Stop(); }

bool SerialRom::Start(std::string* error) {
  port_ = vlpc::PtyPort::Open(options_.link, error);
  if (!port_) return false;
  pacer_ = std::make_unique<vlpc::Pacer>(options_.baud, options_.pace, stop_);
  server_ = std::thread([this] { Serve(); });
  return true;
}

void SerialRom::Stop() {
  // A thread that was never started, or was already joined, makes this a no-op.
  if (!server_.joinable()) return;
  stop_ = true;
  server_.join();
  // Reset only after the join, since the serving thread reads and writes through port_.
  port_.reset();  // removes the link
}

void SerialRom::Serve() {
  pthread_setname_np(pthread_self(), "vimx-serve");
  uint8_t buffer[4096];
  auto lastByte = std::chrono::steady_clock::now();
  while (!stop_) {
    const size_t n = port_->Read(buffer, sizeof buffer, 20);
    const auto now = std::chrono::steady_clock::now();
    if (n == 0) {
      const auto idle = now - lastByte;
      if (idle >= std::chrono::milliseconds(kLineIdleMs)) {
        // pending_ belongs to this thread alone, so it is cleared outside the lock.
        pending_.clear();
        std::lock_guard lock(mutex_);
        if (rom_.DataFailed() || idle >= std::chrono::milliseconds(kDataIdleMs)) rom_.AbandonData();
      }
      continue;
    }
    lastByte = now;
    std::vector<uint8_t> replies;
    if (options_.pace) {
      // Bytes that waited in the port were sent back to back; pacing from
      // when the read returned keeps late wake-ups from adding up. A reply
      // leaves as soon as the byte that completes its request is in.
      for (size_t i = 0; i < n && !stop_; ++i) {
        pacer_->TakeIn(now);
        Take(buffer + i, 1, replies);
        Send(replies);
      }
    } else {
      Take(buffer, n, replies);
      Send(replies);
    }
  }
}

void SerialRom::Send(std::vector<uint8_t>& replies) {
  if (!replies.empty() && !options_.pace) {
    port_->Write(std::string_view(reinterpret_cast<const char*>(replies.data()), replies.size()), stop_);
  } else if (!replies.empty()) {
    const auto ready = vlpc::Pacer::Clock::now();
    for (size_t i = 0; i < replies.size() && !stop_; ++i) {
      pacer_->SendOut(ready);
      port_->Write(std::string_view(reinterpret_cast<const char*>(&replies[i]), 1), stop_);
    }
  }
  replies.clear();
  std::optional<uint32_t> start;
  {
    std::lock_guard lock(mutex_);
    start = rom_.TakeStart();
  }
  // onStart runs with the lock released, so it may call ReadRam, Commands or Gone, which take the
  // same non-recursive mutex.
  if (start && options_.onStart) options_.onStart(*start);
}

// Splits what the line brought into data-phase bytes and commands.
void SerialRom::Take(const uint8_t* bytes, size_t size, std::vector<uint8_t>& replies) {
  LineReplies sink(replies);
  std::lock_guard lock(mutex_);
  while (size > 0) {
    if (pending_.empty() && rom_.InDataPhase()) {
      // OnData takes only what the phase still expects; bytes past its end go round the loop again
      // and start a command.
      const size_t used = rom_.OnData(bytes, size, sink);
      bytes += used;
      size -= used;
      continue;
    }
    const size_t want = kCommandSize - pending_.size();
    const size_t n = std::min(want, size);
    pending_.insert(pending_.end(), bytes, bytes + n);
    bytes += n;
    size -= n;
    // Whatever follows association bytes is the start of a command.
    while (pending_.size() >= kAssociation.size() &&
           std::equal(kAssociation.begin(), kAssociation.end(), pending_.begin())) {
      if (!rom_.Gone() && !options_.rom.faults.silent)
        replies.insert(replies.end(), kAssociation.begin(), kAssociation.end());
      // Stripping repeats while the head matches. For example, 4 association bytes followed by 12
      // command bytes leave 12 pending, and the next pass tops them up to 16.
      pending_.erase(pending_.begin(), pending_.begin() + kAssociation.size());
    }
    if (pending_.size() < kCommandSize) continue;
    // pending_ holds exactly 16 bytes here, so the decode cannot fail.
    const auto command = DecodeCommand(pending_.data(), pending_.size());
    pending_.clear();
    rom_.OnCommand(*command, sink);
  }
}

}  // namespace vimx
