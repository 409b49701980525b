// The boot loader's UART: a pseudo-terminal in raw mode whose terminal side
// is linked at a path for the host. A terminal-side descriptor stays open
// for the port's life, so the line's settings and state outlive every host
// that opens and closes the link.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vlpc {

class PtyPort {
 public:
  // nullptr with *error set when the terminal or the link cannot be made.
  static std::unique_ptr<PtyPort> Open(const std::string& link, std::string* error);
  ~PtyPort();  // removes the link, closes both sides
  PtyPort(const PtyPort&) = delete;
  PtyPort& operator=(const PtyPort&) = delete;

  // Up to `size` bytes the host sent, waiting at most timeoutMs for the
  // first; 0 when none came.
  size_t Read(uint8_t* buffer, size_t size, int timeoutMs);
  // Sends all of `bytes` unless stop is set or the host reads nothing for
  // long: a line without a listener loses what is sent on it.
  void Write(std::string_view bytes, const std::atomic<bool>& stop);
  // Drops what was sent but not yet read by the host.
  void DiscardUnread();

 private:
  PtyPort(int master, int slave, std::string link) : master_(master), slave_(slave), link_(std::move(link)) {}
  int master_;
  int slave_;
  std::string link_;
};

}  // namespace vlpc
