/*
 * Builds and runs the virtual part. Start opens the port, creates the pacer and LineWire over it,
 * wraps the session callbacks so each command is recorded and G writes the flash file, then starts
 * the serving thread. Serve reads the port and feeds each byte, paced, to the session under
 * mutex_, the same lock the accessors take. Stop sets stop_, joins that thread, writes the flash
 * file and releases the session before the wire.
 */
#include "sim/vlpc/VirtualLpc.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <utility>

#include "sim/vlpc/LineWire.h"
#include "sim/vlpc/PtyPort.h"

namespace vlpc {

// Only Start checks the image against kFlashSize; it is loaded here whatever its size.
VirtualLpc::VirtualLpc(Options options) : options_(std::move(options)) { memory_.Load(options_.flashIn); }

VirtualLpc::~VirtualLpc() { Stop(); }

bool VirtualLpc::Start(std::string* error) {
  if (options_.flashIn.size() > kFlashSize) {
    *error = "flash image larger than 512 KiB";
    return false;
  }
  auto port = PtyPort::Open(options_.link, error);
  if (!port) return false;
  pacer_ = std::make_unique<Pacer>(options_.baud, options_.pace, stop_);
  wire_ = std::make_unique<LineWire>(std::move(port), *pacer_);
  SessionConfig config = options_.session;
  // Both run under mutex_, inside IspSession::Feed.
  config.onCommand = [this, chained = config.onCommand](const std::string& line) {
    commands_.push_back(line);
    if (chained) chained(line);
  };
  config.onGo = [this, chained = config.onGo] {
    std::string error;
    // Calls the Locked variant since this runs with mutex_ held, and a std::mutex cannot be taken
    // twice by one thread.
    if (!options_.flashOut.empty() && !WriteFlashFileLocked(&error)) std::fprintf(stderr, "vlpc: %s\n", error.c_str());
    if (chained) chained();
  };
  session_ = std::make_unique<IspSession>(memory_, std::move(config), *wire_);
  server_ = std::thread([this] { Serve(); });
  return true;
}

void VirtualLpc::Stop() {
  // No joinable thread means Start never succeeded or Stop already ran, which makes the
  // destructor's call harmless.
  if (!server_.joinable()) return;
  stop_ = true;
  server_.join();
  std::string error;
  if (!options_.flashOut.empty() && !WriteFlashFile(&error))
    std::fprintf(stderr, "vlpc: %s\n", error.c_str());
  session_.reset();
  wire_.reset();  // joins the sending thread, removes the link
}

void VirtualLpc::Serve() {
  pthread_setname_np(pthread_self(), "vlpc-serve");
  uint8_t buffer[512];
  while (!stop_) {
    // The 50 ms timeout bounds how long a set stop_ goes unseen while the host is silent.
    const size_t n = wire_->port().Read(buffer, sizeof buffer, 50);
    // Bytes that waited in the port were sent back to back; pacing from when
    // the read returned keeps late wake-ups from adding up.
    const auto arrived = Pacer::Clock::now();
    for (size_t i = 0; i < n && !stop_; ++i) {
      pacer_->TakeIn(arrived);
      std::lock_guard lock(mutex_);
      session_->Feed(buffer[i]);
    }
  }
}

std::vector<uint8_t> VirtualLpc::Flash() const {
  std::lock_guard lock(mutex_);
  return memory_.flash();
}

std::vector<std::string> VirtualLpc::Commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

bool VirtualLpc::Running() const {
  std::lock_guard lock(mutex_);
  return session_ && session_->running();
}

bool VirtualLpc::WriteFlashFile(std::string* error) const {
  std::lock_guard lock(mutex_);
  return WriteFlashFileLocked(error);
}

bool VirtualLpc::WriteFlashFileLocked(std::string* error) const {
  // Writing a side file, syncing it and renaming it over flashOut leaves that path holding either
  // the old image or the whole new one.
  const std::string temp = options_.flashOut + ".tmp";
  FILE* file = std::fopen(temp.c_str(), "wb");
  const auto& flash = memory_.flash();
  bool ok = file && std::fwrite(flash.data(), 1, flash.size(), file) == flash.size();
  if (file) ok = (std::fflush(file) == 0 && fsync(fileno(file)) == 0) && ok;
  if (file) ok = std::fclose(file) == 0 && ok;
  if (ok && std::rename(temp.c_str(), options_.flashOut.c_str()) == 0) return true;
  *error = "cannot write " + options_.flashOut + ": " + std::strerror(errno);
  std::remove(temp.c_str());
  return false;
}

}  // namespace vlpc
