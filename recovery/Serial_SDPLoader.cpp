// SDP over a UART: the 16-byte command or the data without the HID report
// number, and replies as the raw bytes the ROM sends (4-byte security status,
// then the response, whose word is at bytes 4-7).
//
// The descriptor stays non-blocking. A write that makes no progress for
// kWriteGiveUp fails with a negative count instead of retrying for ever:
// a port whose far end stopped reading must not hang the recovery.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "app/Log.h"
#include "recovery/SDPLoader.h"
#include "recovery/SDPReplyWord.h"

namespace {

constexpr auto kSettleTime = std::chrono::seconds(1);  // after the port is set up, before the first command
constexpr auto kWriteRetry = std::chrono::milliseconds(1);
constexpr auto kWriteGiveUp = std::chrono::seconds(1);
constexpr size_t kMaxOffset = 15;
constexpr size_t kWordOffset = 4;  // after the security status
// A reply is a few words; a port that keeps talking must not hold the client.
constexpr size_t kMaxReadBytes = 4096;

}  // namespace

struct Serial_SDPLoader::PrivateSerial_SDPLoader {
  std::string path;
  int fd = -1;
  termios settings{};

  void Close() {
    if (fd < 0) return;
    tcflush(fd, TCIOFLUSH);
    close(fd);
    fd = -1;
  }
};

Serial_SDPLoader::Serial_SDPLoader(std::string path) : port(std::make_unique<PrivateSerial_SDPLoader>()) {
  port->path = std::move(path);
}

Serial_SDPLoader::~Serial_SDPLoader() { port->Close(); }

bool Serial_SDPLoader::init() {
  port->Close();
  const char* path = port->path.c_str();
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    Log::log(DEBUG_iMXSerial, "Error: cannot open %s: %s\n", path, std::strerror(errno));
    return false;
  }
  if (!isatty(fd)) {
    Log::log(DEBUG_iMXSerial, "Error: %s is not a terminal\n", path);
    close(fd);
    return false;
  }

  termios& t = port->settings;
  if (tcgetattr(fd, &t) != 0) {
    Log::log(DEBUG_iMXSerial, "Error: cannot read the settings of %s: %s\n", path, std::strerror(errno));
    close(fd);
    return false;
  }
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  t.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY);
  t.c_oflag &= ~OPOST;
  t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  // TCSAFLUSH drains what is queued for output and discards stale input.
  if (tcsetattr(fd, TCSAFLUSH, &t) != 0) {
    Log::log(DEBUG_iMXSerial, "Error: cannot set up %s: %s\n", path, std::strerror(errno));
    close(fd);
    return false;
  }
  std::this_thread::sleep_for(kSettleTime);
  tcflush(fd, TCIOFLUSH);
  port->fd = fd;
  return true;
}

long Serial_SDPLoader::writeData(const std::vector<uint8_t>& packet) {
  if (port->fd < 0 || packet.empty()) return -1;
  // Byte 0 is the HID report number, which a UART does not carry.
  const uint8_t* next = packet.data() + 1;
  size_t left = packet.size() - 1;
  auto lastProgress = std::chrono::steady_clock::now();
  while (left > 0) {
    const ssize_t n = write(port->fd, next, left);
    if (n > 0) {
      next += n;
      left -= static_cast<size_t>(n);
      lastProgress = std::chrono::steady_clock::now();
      continue;
    }
    if (std::chrono::steady_clock::now() - lastProgress >= kWriteGiveUp) {
      Log::log(DEBUG_iMXSerial, "Error: write to %s stalled with %zu of %zu bytes left\n", port->path.c_str(),
               left, packet.size() - 1);
      return -1;
    }
    std::this_thread::sleep_for(kWriteRetry);
  }
  return static_cast<long>(packet.size() - 1);
}

long Serial_SDPLoader::readData(std::vector<uint8_t>& reply, int timeoutMs) {
  if (port->fd < 0) return -1;
  if (timeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
  long appended = 0;
  uint8_t buffer[256];
  while (static_cast<size_t>(appended) < kMaxReadBytes) {
    const size_t want = std::min(sizeof buffer, kMaxReadBytes - static_cast<size_t>(appended));
    const ssize_t n = read(port->fd, buffer, want);
    if (n <= 0) break;
    reply.insert(reply.end(), buffer, buffer + n);
    appended += n;
  }
  return appended;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, size_t offset,
                                         uint32_t& word) const {
  if (offset > kMaxOffset || reply.size() < (offset + 2) * 4) return false;
  word |= SDPReplyWord(reply.data() + offset + kWordOffset);
  return true;
}
