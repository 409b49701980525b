#include "Corvantis2/unix/aShareHold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

std::string sDirectory() {
  if (const char* chosen = std::getenv("CORVANTIS_RUN_DIR"); chosen && *chosen) return chosen;
  return ::access("/run/lock", W_OK) == 0 ? "/run/lock" : "/tmp";
}

}  // namespace

std::string aShareHold_Path(uint32_t serial) {
  char name[48];
  std::snprintf(name, sizeof name, "/corvantis-linkshare-%08X.lock", serial);
  return sDirectory() + name;
}

int aShareHold_Acquire(uint32_t serial) {
  const std::string path = aShareHold_Path(serial);
  // Readable by all: others only test the lock. The folder may be /tmp:
  // a link planted at this predictable name must not make the server
  // create or open a file elsewhere.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -2;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return held ? -1 : -2;
  }
  return fd;
}

void aShareHold_Release(int* descriptor) {
  if (!descriptor || *descriptor < 0) return;
  ::close(*descriptor);
  *descriptor = -1;
}

bool aShareHold_IsHeld(uint32_t serial) {
  const int fd = ::open(aShareHold_Path(serial).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}
