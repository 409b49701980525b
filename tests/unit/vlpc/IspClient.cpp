/*
 * Drives an ISP device from the host side. The constructor puts the terminal in raw mode so CR LF
 * and uuencoded text pass through untouched. Send loops until every byte is written. Read collects
 * exactly n bytes against a deadline, ReadLine is built on one-byte Reads, and Sync and Command
 * layer the protocol's exchanges on top of these. The uuencoding helpers and Sum produce and check
 * the data lines and block checksums.
 */
#include "unit/vlpc/IspClient.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/Eventually.h"

IspClient::IspClient(const std::string& path) {
  // O_NOCTTY keeps the device from becoming the process's controlling terminal.
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  if (fd_ < 0 || tcgetattr(fd_, &raw) != 0) throw std::runtime_error("cannot open " + path);
  cfmakeraw(&raw);
  tcsetattr(fd_, TCSANOW, &raw);
}

IspClient::~IspClient() { close(fd_); }

void IspClient::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw std::runtime_error("write failed");
    done += static_cast<size_t>(n);
  }
}

std::string IspClient::Read(size_t n) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + kEventDeadline;
  while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // Polling in 100 ms slices lets the deadline be rechecked. A quiet line makes Read return
    // short rather than block.
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    // Never reads past n, so any later bytes stay for the next call.
    const ssize_t r = read(fd_, buffer, std::min(sizeof buffer, n - got.size()));
    if (r > 0) got.append(buffer, static_cast<size_t>(r));
  }
  return got;
}

std::string IspClient::ReadLine() {
  std::string line;
  while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
    // One byte at a time, so nothing past the CR LF is consumed. A timeout ends the line short.
    const std::string c = Read(1);
    if (c.empty()) break;
    line += c;
  }
  return line;
}

bool IspClient::Pending() {
  pollfd p{fd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

bool IspClient::Sync() {
  Send("?");
  // Each read length is the exact expected text, for example 14 for the first answer, so a
  // mismatch fails at once.
  if (Read(14) != "Synchronized\r\n") return false;
  Send("Synchronized\r\n");
  if (Read(18) != "Synchronized\r\nOK\r\n") return false;
  Send("14745\r\n");
  return Read(11) == "14745\r\nOK\r\n";
}

std::string IspClient::Command(const std::string& command, bool echo) {
  Send(command + "\r\n");
  // The echo includes CR LF. The string returned on a bad echo differs from every code line.
  if (echo && Read(command.size() + 2) != command + "\r\n") return "bad echo";
  return ReadLine();
}

namespace {
// Zero maps to the grave accent, not space, which would be easy to lose.
char Six(uint32_t v) { return (v & 0x3F) ? static_cast<char>(' ' + (v & 0x3F)) : '`'; }
}  // namespace

std::string UuEncode(const uint8_t* bytes, size_t n) {
  std::string line(1, Six(static_cast<uint32_t>(n)));
  // Zero-pads the last group. For example, 45 bytes give 1 + 60 characters and 19 bytes give 1 +
  // 28.
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t b0 = bytes[i], b1 = i + 1 < n ? bytes[i + 1] : 0, b2 = i + 2 < n ? bytes[i + 2] : 0;
    const uint32_t v = b0 << 16 | b1 << 8 | b2;
    line += {Six(v >> 18), Six(v >> 12), Six(v >> 6), Six(v)};
  }
  return line;
}

std::vector<uint8_t> UuDecode(const std::string& line) {
  std::vector<uint8_t> out;
  const size_t n = (line[0] - ' ') & 0x3F;
  // The length character bounds the output, so padding bytes of the last group are dropped.
  for (size_t i = 1; out.size() < n && i + 3 < line.size(); i += 4) {
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) v = v << 6 | ((line[i + j] - ' ') & 0x3F);
    for (int shift = 16; shift >= 0 && out.size() < n; shift -= 8)
      out.push_back(static_cast<uint8_t>(v >> shift));
  }
  return out;
}

uint32_t Sum(const std::vector<uint8_t>& bytes, size_t from, size_t n) {
  uint32_t sum = 0;
  // A plain byte sum that wraps modulo 2^32.
  for (size_t i = from; i < from + n; ++i) sum += bytes[i];
  return sum;
}
