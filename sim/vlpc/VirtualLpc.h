// A virtual LPC1768 held in its ISP boot loader, serving NXP's ISP command
// protocol on a pseudo-terminal linked at a path. Tests and benchmarks use
// it in-process; the vlpc program wraps it.
//
//   vlpc::Options options;
//   options.link = dir + "/lpc";
//   options.session.faults.resendChecksums = 1;
//   vlpc::VirtualLpc part(options);
//   if (!part.Start(&error)) ...
//   ... open options.link as a serial port and talk ISP ...
//   part.Flash();   // the 512 KiB flash as it stands
//
// Two threads, started by Start and joined by Stop (or the destructor):
// "vlpc-serve" takes bytes in and runs the session, LineWire's "vlpc-send"
// sends its answers. The accessors may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/vlpc/IspSession.h"
#include "sim/vlpc/LineWire.h"
#include "sim/vlpc/Memory.h"
#include "sim/vlpc/Pacer.h"

namespace vlpc {

struct Options {
  std::string link;              // path made a link to the terminal
  uint32_t baud = 115200;        // for pacing only: a pseudo-terminal has no rate
  bool pace = false;             // 10 bits per byte each way, flash erase/program times
  SessionConfig session;         // identifier, faults, resync; its callbacks are chained, not replaced
  std::string flashOut;          // written (temporary file, then rename) on G and at Stop
  std::vector<uint8_t> flashIn;  // starting flash contents from address 0
};

class VirtualLpc {
 public:
  explicit VirtualLpc(Options options);
  ~VirtualLpc();
  VirtualLpc(const VirtualLpc&) = delete;
  VirtualLpc& operator=(const VirtualLpc&) = delete;

  // Makes the terminal and its link and starts serving; false with *error.
  bool Start(std::string* error);
  // Stops serving, writes the flash file, removes the link. Idempotent.
  void Stop();

  std::vector<uint8_t> Flash() const;
  // Every command line received, in order.
  std::vector<std::string> Commands() const;
  // Whether a G has started the program (until a "?" resets into ISP).
  bool Running() const;
  // Writes the flash file now; false with *error when it cannot.
  bool WriteFlashFile(std::string* error) const;

 private:
  void Serve();
  bool WriteFlashFileLocked(std::string* error) const;

  Options options_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;  // guards memory_, session_ (and what it calls) and commands_
  Memory memory_;
  std::vector<std::string> commands_;
  std::unique_ptr<Pacer> pacer_;
  std::unique_ptr<LineWire> wire_;
  std::unique_ptr<IspSession> session_;
  std::thread server_;  // "vlpc-serve": reads and feeds the session
};

}  // namespace vlpc
