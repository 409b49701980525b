#include "store/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

int KindError(mode_t mode) { return S_ISDIR(mode) ? EISDIR : EINVAL; }

}  // namespace

void FileCloser::operator()(FILE* file) const {
  if (file != nullptr) std::fclose(file);
}

FilePtr OpenRegularFile(const std::string& path) {
  // Looked at before the open, so that a device node is never opened at all;
  // checked again on the descriptor, in case the path changed in between.
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return nullptr;
  if (!S_ISREG(st.st_mode)) {
    errno = KindError(st.st_mode);
    return nullptr;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  int err = 0;
  if (fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = KindError(st.st_mode);
  } else {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
  }
  FILE* file = err == 0 ? fdopen(fd, "rb") : nullptr;
  if (file == nullptr) {
    if (err == 0) err = errno;
    close(fd);
    errno = err;
  }
  return FilePtr(file);
}
