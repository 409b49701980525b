/*
 * Each MemoryPipe carries one direction. Write stamps every byte with a due time and may drop or
 * flip it. Readers wait on arrived_ until the front byte is due, the deadline passes, the pipe
 * breaks or, for ReadSome, Wake is called. All state sits under one mutex, and notifications are
 * sent after it is released. StreamPair joins two pipes back to back; each stream end holds a
 * shared_ptr to the PipePair, so the pipes outlive whichever owner goes last.
 */
#include "sim/linkrig/MemoryPipe.h"

#include <new>

namespace linkrig {

void MemoryPipe::SetKnobs(const PipeKnobs& knobs) {
  std::lock_guard<std::mutex> guard(lock_);
  knobs_ = knobs;
  // Reseeding makes one seed reproduce the same loss and corruption pattern from here on.
  random_.seed(knobs.seed);
}

void MemoryPipe::Write(const uint8_t* bytes, size_t length) {
  {
    std::unique_lock<std::mutex> guard(lock_);
    // heldWrites_ with writeHeld_ lets WaitForHeldWrite see a writer at the gate; the wait ends
    // after 20 s even if the gate stays closed.
    if (gateClosed_) {
      ++heldWrites_;
      writeHeld_.notify_all();
      gateOpened_.wait_for(guard, std::chrono::seconds(20), [this] { return !gateClosed_; });
      --heldWrites_;
    }
    writeCalls_++;
    bytesWritten_ += length;
    writeSizes_.push_back(length);
    // All bytes of one call share this due time; each byte then draws its own loss chance and, if
    // kept, a corruption chance that flips exactly one bit.
    const auto due = Clock::now() + std::chrono::milliseconds(knobs_.latencyMs);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    for (size_t i = 0; i < length; ++i) {
      uint8_t byte = bytes[i];
      if (knobs_.lossRate > 0 && chance(random_) < knobs_.lossRate) continue;
      if (knobs_.corruptRate > 0 && chance(random_) < knobs_.corruptRate)
        byte ^= static_cast<uint8_t>(1u << (random_() % 8));
      bytes_.push_back({due, byte});
    }
  }
  arrived_.notify_all();
}

// Sleeps until the earlier of the deadline and the front byte's due time, so a byte in flight is
// taken on arrival without polling; a broken pipe fails even with bytes queued.
bool MemoryPipe::ReadByte(uint8_t* byte, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (broken_) return false;
    const auto now = Clock::now();
    if (!bytes_.empty() && bytes_.front().due <= now) {
      *byte = bytes_.front().byte;
      bytes_.pop_front();
      return true;
    }
    if (now >= deadline) return false;
    auto wakeAt = deadline;
    if (!bytes_.empty() && bytes_.front().due < wakeAt) wakeAt = bytes_.front().due;
    arrived_.wait_until(guard, wakeAt);
  }
}

size_t MemoryPipe::ReadSome(uint8_t* buffer, size_t capacity, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (broken_) return 0;
    const auto now = Clock::now();
    size_t taken = 0;
    while (taken < capacity && !bytes_.empty() && bytes_.front().due <= now) {
      buffer[taken++] = bytes_.front().byte;
      bytes_.pop_front();
    }
    if (taken > 0) {
      // Readers keeps growing; ClearFigures does not reset it.
      readers_.push_back(std::this_thread::get_id());
      return taken;
    }
    // woken_ is cleared only by a call that takes nothing, so a Wake while bytes are ready stays
    // pending and ends the next empty wait at once.
    if (woken_ || now >= deadline) {
      woken_ = false;
      return 0;
    }
    auto wakeAt = deadline;
    if (!bytes_.empty() && bytes_.front().due < wakeAt) wakeAt = bytes_.front().due;
    arrived_.wait_until(guard, wakeAt);
  }
}

void MemoryPipe::Wake() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    woken_ = true;
  }
  arrived_.notify_all();
}

std::vector<std::thread::id> MemoryPipe::Readers() const {
  std::lock_guard<std::mutex> guard(lock_);
  return readers_;
}

void MemoryPipe::SetWriteGate(bool closed) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    gateClosed_ = closed;
  }
  gateOpened_.notify_all();
}

bool MemoryPipe::WaitForHeldWrite(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> guard(lock_);
  return writeHeld_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return heldWrites_ > 0; });
}

void MemoryPipe::SetBroken(bool broken) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    broken_ = broken;
  }
  arrived_.notify_all();
}

bool MemoryPipe::Broken() const {
  std::lock_guard<std::mutex> guard(lock_);
  return broken_;
}

std::vector<size_t> MemoryPipe::WriteSizes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return writeSizes_;
}

uint64_t MemoryPipe::WriteCalls() const {
  std::lock_guard<std::mutex> guard(lock_);
  return writeCalls_;
}

uint64_t MemoryPipe::BytesWritten() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bytesWritten_;
}

size_t MemoryPipe::Queued() const {
  std::lock_guard<std::mutex> guard(lock_);
  return bytes_.size();
}

// Queued bytes, readers and knobs are left untouched.
void MemoryPipe::ClearFigures() {
  std::lock_guard<std::mutex> guard(lock_);
  writeSizes_.clear();
  writeCalls_ = 0;
  bytesWritten_ = 0;
}

namespace {

// State of one stream end; freed by the stream's delete procedure.
struct EndState {
  // Keeps the PipePair alive while this end exists, since in and out point into it.
  std::shared_ptr<PipePair> pipes;
  MemoryPipe* in;
  MemoryPipe* out;
  uint32_t readTimeoutMs;
};

aErr sGet(uint8_t* byte, void* ref) {
  auto* end = static_cast<EndState*>(ref);
  if (!end || !byte) return aErrParam;
  if (end->in->ReadByte(byte, end->readTimeoutMs)) return aErrNone;
  // An empty read is an I/O error only on a broken pipe; otherwise the caller may retry.
  return end->in->Broken() ? aErrIO : aErrNotReady;
}

aErr sWrite(const uint8_t* bytes, size_t length, void* ref) {
  auto* end = static_cast<EndState*>(ref);
  if (!end || !bytes) return aErrParam;
  end->out->Write(bytes, length);
  return aErrNone;
}

aErr sPut(uint8_t byte, void* ref) { return sWrite(&byte, 1, ref); }

aErr sReadSome(uint8_t* buffer, size_t capacity, size_t* count, uint32_t waitMs, void* ref) {
  auto* end = static_cast<EndState*>(ref);
  if (!end || !buffer || !count) return aErrParam;
  *count = end->in->ReadSome(buffer, capacity, waitMs);
  if (*count > 0) return aErrNone;
  return end->in->Broken() ? aErrIO : aErrNotReady;
}

aErr sWake(void* ref) {
  auto* end = static_cast<EndState*>(ref);
  if (!end) return aErrParam;
  end->in->Wake();
  return aErrNone;
}

aErr sDelete(void* ref) {
  delete static_cast<EndState*>(ref);
  return aErrNone;
}

aStream* sMakeStream(const std::shared_ptr<PipePair>& pipes, MemoryPipe* in, MemoryPipe* out,
                     uint32_t readTimeoutMs, bool bulk = false) {
  // nothrow new turns allocation failure into a null stream; the state is freed here when
  // aStream_Create returns null.
  auto* end = new (std::nothrow) EndState{pipes, in, out, readTimeoutMs};
  if (!end) return nullptr;
  aStream* stream = aStream_Create(sGet, sPut, sWrite, sDelete, end);
  if (!stream) {
    delete end;
    return nullptr;
  }
  if (bulk) aStream_SetReadProcs(stream, sReadSome, sWake);
  return stream;
}

}  // namespace

StreamEnd StreamPair::TakeHostEnd() {
  // The caller owns the state and frees it through the returned del.
  auto* end = new EndState{pipes_, &pipes_->toHost, &pipes_->toDevice, readTimeoutMs_};
  return StreamEnd{sGet, sPut, sWrite, sDelete, end};
}

StreamPair::StreamPair(uint32_t readTimeoutMs)
    : pipes_(std::make_shared<PipePair>()), readTimeoutMs_(readTimeoutMs) {}

aStream* StreamPair::TakeHostStream(bool bulk) {
  // The host end reads toHost and writes toDevice; TakeDeviceStream swaps them, so each side reads
  // what the other writes.
  return sMakeStream(pipes_, &pipes_->toHost, &pipes_->toDevice, readTimeoutMs_, bulk);
}

aStream* StreamPair::TakeDeviceStream() {
  return sMakeStream(pipes_, &pipes_->toDevice, &pipes_->toHost, readTimeoutMs_);
}

}  // namespace linkrig
