// The ROM's UART front: SDP on a pseudo-terminal linked at a path (raw, a
// terminal-side descriptor held for the port's life, as sim/vlpc does), so
// that a host opens the link as its serial port.
//
//   vimx::SerialOptions options;
//   options.link = dir + "/imx";
//   options.rom.uid = {0x1A2B3C4D, 1, 2, 0xDEADBEEF};
//   options.onStart = [&](uint32_t address) { ... the loaded program runs ... };
//   vimx::SerialRom rom(options);
//   if (!rom.Start(&error)) ...
//
// Over the line the command's 16 bytes and the file bytes come as they are;
// replies are the security status then the response, no framing. A host that
// leaves a command unfinished, or the rest of a refused or failed file
// unsent, for kLineIdleMs (any file for kDataIdleMs) finds the ROM waiting
// for a new command. NXP's UART association bytes 23 45 45 23 are echoed.
//
// One thread, "vimx-serve", started by Start and joined by Stop (or the
// destructor), reads, runs the ROM and writes its replies; onStart runs on
// it, without the ROM's lock held. The accessors may be called from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/vimx/LockedRom.h"
#include "sim/vimx/SdpRom.h"

namespace vlpc {
class PtyPort;
class Pacer;
}  // namespace vlpc

namespace vimx {

inline constexpr int kLineIdleMs = 100;
inline constexpr int kDataIdleMs = 5000;

struct SerialOptions {
  std::string link;        // path made a link to the terminal
  uint32_t baud = 115200;  // for pacing only: a pseudo-terminal has no rate
  bool pace = false;       // 10 bits per byte each way at baud
  RomConfig rom;
  // A jump that starts a loaded image: the program at address now runs.
  std::function<void(uint32_t address)> onStart;
};

class SerialRom : public LockedRom {
 public:
  explicit SerialRom(SerialOptions options);
  ~SerialRom();
  SerialRom(const SerialRom&) = delete;
  SerialRom& operator=(const SerialRom&) = delete;

  // Makes the terminal and its link and starts serving; false with *error.
  bool Start(std::string* error);
  // Stops serving and removes the link. Idempotent.
  void Stop();

 private:
  void Serve();
  void Take(const uint8_t* bytes, size_t size, std::vector<uint8_t>& replies);
  // Sends the replies (and empties them), then starts a program a jump asked for.
  void Send(std::vector<uint8_t>& replies);

  SerialOptions options_;
  std::atomic<bool> stop_{false};
  // Serving thread only:
  std::vector<uint8_t> pending_;  // an unfinished command
  std::unique_ptr<vlpc::PtyPort> port_;
  std::unique_ptr<vlpc::Pacer> pacer_;
  std::thread server_;  // "vimx-serve"
};

}  // namespace vimx
