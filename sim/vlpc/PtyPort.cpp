/*
 * Runs the port on a non-blocking pseudo-terminal master. Open allocates the master, opens the
 * terminal side, sets it raw and links its name at the given path, and the destructor undoes these
 * steps. Read waits once with poll and returns what a single read gives. Write loops over partial
 * writes, polling when the line is full, until everything is sent, stop is set or no byte has gone
 * for kStalledHostMs.
 */
#include "sim/vlpc/PtyPort.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vlpc {

namespace {
// How long a host may leave the line full before what is sent is dropped.
constexpr int kStalledHostMs = 5000;
// Each poll that ends without POLLOUT counts as a full 50 ms, so a hundred such waits in a row
// reach the 5000 ms limit.
constexpr int kPollSliceMs = 50;

bool MakeRaw(int fd) {
  termios raw{};
  if (tcgetattr(fd, &raw) != 0) return false;
  cfmakeraw(&raw);
  return tcsetattr(fd, TCSANOW, &raw) == 0;
}
}  // namespace

std::unique_ptr<PtyPort> PtyPort::Open(const std::string& link, std::string* error) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  char name[128] = {};
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, name, sizeof name) != 0) {
    *error = std::string("no pseudo-terminal: ") + std::strerror(errno);
    if (master >= 0) close(master);
    return nullptr;
  }
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  // Clears whatever is already at the path, since symlink fails on an existing name.
  unlink(link.c_str());
  if (slave < 0 || !MakeRaw(slave) || symlink(name, link.c_str()) != 0) {
    *error = "cannot link " + link + ": " + std::strerror(errno);
    if (slave >= 0) close(slave);
    close(master);
    return nullptr;
  }
  return std::unique_ptr<PtyPort>(new PtyPort(master, slave, link));
}

PtyPort::~PtyPort() {
  unlink(link_.c_str());
  close(slave_);
  close(master_);
}

size_t PtyPort::Read(uint8_t* buffer, size_t size, int timeoutMs) {
  pollfd p{master_, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN)) return 0;
  const ssize_t n = read(master_, buffer, size);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

void PtyPort::Write(std::string_view bytes, const std::atomic<bool>& stop) {
  int stalledMs = 0;
  while (!bytes.empty() && !stop && stalledMs < kStalledHostMs) {
    const ssize_t n = write(master_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      stalledMs = 0;
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return;
    pollfd p{master_, POLLOUT, 0};
    if (poll(&p, 1, kPollSliceMs) <= 0 || !(p.revents & POLLOUT)) stalledMs += kPollSliceMs;
  }
}

void PtyPort::DiscardUnread() { tcflush(slave_, TCIFLUSH); }

}  // namespace vlpc
