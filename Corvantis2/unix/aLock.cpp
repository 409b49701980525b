#include "Corvantis2/unix/aLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

struct aLock {
  int fd = -1;
};

namespace {

constexpr size_t kIdTextSize = 24;

// The id the current holder wrote, 0 when the text is not one.
long ReadHolder(int fd) {
  char text[kIdTextSize] = "";
  const ssize_t got = pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  text[got] = '\0';
  char* end = nullptr;
  const long id = std::strtol(text, &end, 10);
  return end != text && id > 0 ? id : 0;
}

void WriteHolder(int fd) {
  char text[kIdTextSize];
  const int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  if (ftruncate(fd, 0) != 0 || length <= 0) return;
  // The id is only a hint for the message a waiting updater prints; the
  // lock holds whether or not it was written.
  if (pwrite(fd, text, static_cast<size_t>(length), 0) != length) return;
}

}  // namespace

aErr aLock_TryAcquire(const char* path, aLock** lock, long* holder) {
  if (path == nullptr || lock == nullptr) return aErrParam;
  *lock = nullptr;
  if (holder != nullptr) *holder = 0;
  // O_NOFOLLOW: a link planted where the lock belongs is not followed.
  const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return aErrIO;
  // flock belongs to the open file: a second take in this process is refused too.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (holder != nullptr && error == EWOULDBLOCK) *holder = ReadHolder(fd);
    close(fd);
    errno = error;
    return error == EWOULDBLOCK ? aErrBusy : aErrIO;
  }
  WriteHolder(fd);
  auto* taken = new (std::nothrow) aLock;
  if (taken == nullptr) {
    close(fd);
    return aErrResource;
  }
  taken->fd = fd;
  *lock = taken;
  return aErrNone;
}

void aLock_Release(aLock** lock) {
  if (lock == nullptr || *lock == nullptr) return;
  close((*lock)->fd);
  delete *lock;
  *lock = nullptr;
}
