/*
 * Wraps a stdio stream in a heap handle whose check field marks it open, so each call can reject a
 * null or closed handle with aErrParam before touching the stream. The open mode set at creation
 * decides which calls may read or write. Size comes from fstat after a flush, so bytes still in
 * the buffer count. Seeks are kept between 0 and the current size. Paths longer than
 * aFILE_MAX_PATH are refused before any system call.
 */
#include "Corvantis2/unix/aFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

// check holds kFileCheck only between a successful open and close; mode is the aFileMode the file
// was opened with.
struct aFile {
  FILE* fh;
  uint32_t mode;
  uint32_t check;  // kFileCheck while open
};

namespace {

constexpr uint32_t kFileCheck = 0xFEED;

// strnlen reads at most aFILE_MAX_PATH + 1 bytes, so an overlong path is refused without scanning
// all of it; an empty path is refused too.
bool PathUsable(const char* path) {
  return path != nullptr && path[0] != '\0' && strnlen(path, aFILE_MAX_PATH + 1) <= aFILE_MAX_PATH;
}

bool Valid(const aFile* file) { return file != nullptr && file->check == kFileCheck && file->fh; }
// Append opens with a+b and may both read and write; only Write forbids reading and only Read
// forbids writing.
bool CanRead(const aFile* file) { return file->mode != aFileModeWrite; }
bool CanWrite(const aFile* file) { return file->mode != aFileModeRead; }

}  // namespace

bool aFile_Exists(const char* path) {
  if (path == nullptr || strnlen(path, aFILE_MAX_PATH + 1) > aFILE_MAX_PATH) return false;
  struct stat st {};
  return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

aFile* aFile_Open(const char* path, uint32_t mode) {
  // Indexed by aFileMode; the mode > aFileModeAppend test keeps the index in 0..2.
  static constexpr const char* kModes[] = {"rb", "wb", "a+b"};
  if (!PathUsable(path) || mode > aFileModeAppend) return nullptr;
  auto* file = new (std::nothrow) aFile{nullptr, mode, 0};
  if (file == nullptr) return nullptr;
  file->fh = fopen(path, kModes[mode]);
  if (file->fh == nullptr) {
    delete file;
    return nullptr;
  }
  // a+b already writes at the end; the seek also puts reads and the reported position there.
  if (mode == aFileModeAppend) fseek(file->fh, 0, SEEK_END);
  file->check = kFileCheck;
  return file;
}

aFile* aFile_CreateNew(const char* path) {
  if (!PathUsable(path)) return nullptr;
  const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  auto* file = new (std::nothrow) aFile{fdopen(fd, "wb"), aFileModeWrite, 0};
  if (file == nullptr || file->fh == nullptr) {
    // When fdopen failed, its errno is kept across delete and close; a failed allocation sets no
    // errno, so ENOMEM is reported.
    const int saved = file ? errno : ENOMEM;
    delete file;
    close(fd);
    errno = saved;
    return nullptr;
  }
  file->check = kFileCheck;
  return file;
}

aErr aFile_Close(aFile** file) {
  if (file == nullptr) return aErrParam;
  aFile* f = *file;
  *file = nullptr;
  if (!Valid(f)) return aErrParam;
  fclose(f->fh);
  f->check = 0;
  delete f;
  return aErrNone;
}

aErr aFile_Read(aFile* file, void* buffer, size_t length, size_t* count) {
  if (!Valid(file) || buffer == nullptr) return aErrParam;
  if (!CanRead(file)) return aErrMode;
  size_t got = fread(buffer, 1, length, file->fh);
  if (count != nullptr) *count = got;
  // A short but nonzero read is aErrNone; the shortfall shows only in *count.
  return (got == 0 && length > 0) ? aErrEOF : aErrNone;
}

aErr aFile_Write(aFile* file, const void* bytes, size_t length, size_t* count) {
  if (!Valid(file) || bytes == nullptr) return aErrParam;
  if (!CanWrite(file)) return aErrMode;
  size_t put = fwrite(bytes, 1, length, file->fh);
  if (count != nullptr) *count = put;
  return (put == 0 && length > 0) ? aErrIO : aErrNone;
}

aErr aFile_Seek(aFile* file, long offset, int origin) {
  if (!Valid(file)) return aErrParam;
  size_t size = 0;
  // The size bounds every target. For example, with a size of 100 and origin 2, offset -10 gives
  // 90, but offset 1 gives 101 and aErrRange.
  if (aFile_GetSize(file, &size) != aErrNone) return aErrIO;
  long base = 0;
  if (origin == 1) {
    base = ftell(file->fh);
    if (base < 0) return aErrIO;
  } else if (origin == 2) {
    base = static_cast<long>(size);
  }
  long target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0 ||
      static_cast<unsigned long>(target) > size)
    return aErrRange;
  return fseek(file->fh, target, SEEK_SET) == 0 ? aErrNone : aErrIO;
}

aErr aFile_GetSize(aFile* file, size_t* size) {
  if (!Valid(file) || size == nullptr) return aErrParam;
  *size = 0;
  // Flushing first makes bytes still in stdio's buffer count toward st_size.
  fflush(file->fh);
  struct stat st {};
  if (fstat(fileno(file->fh), &st) != 0) return aErrIO;
  *size = static_cast<size_t>(st.st_size);
  return aErrNone;
}

aErr aFile_GetPosition(aFile* file, size_t* position) {
  if (!Valid(file)) return aErrParam;
  long at = ftell(file->fh);
  if (at < 0) return aErrIO;
  // Position 0 is stored too: leaving the caller's variable stale would
  // report a position the file is not at.
  if (position != nullptr) *position = static_cast<size_t>(at);
  return aErrNone;
}

aErr aFile_ReadLine(aFile* file, char* buffer, size_t size, size_t* length) {
  if (!Valid(file) || buffer == nullptr) return aErrParam;
  if (!CanRead(file)) return aErrMode;
  if (size > 0) buffer[0] = '\0';
  if (length != nullptr) *length = 0;
  if (size < 2) return aErrOverrun;
  if (fgets(buffer, static_cast<int>(size > INT32_MAX ? INT32_MAX : size), file->fh) == nullptr)
    return ferror(file->fh) ? aErrIO : aErrEOF;
  size_t got = strlen(buffer);
  if (length != nullptr) *length = got;
  // A full buffer without a final newline means the line was cut. For example, with size 8 the
  // line "abcdefghij\n" yields "abcdefg" and aErrOverrun; the next call gets the rest.
  if (got == size - 1 && buffer[got - 1] != '\n') return aErrOverrun;
  return aErrNone;
}

aErr aFile_SetUnbuffered(aFile* file) {
  if (!Valid(file)) return aErrParam;
  if (!CanWrite(file)) return aErrMode;
  return setvbuf(file->fh, nullptr, _IONBF, 0) == 0 ? aErrNone : aErrMode;
}

aErr aFile_Sync(aFile* file) {
  if (!Valid(file)) return aErrParam;
  if (!CanWrite(file)) return aErrMode;
  // fflush hands stdio's buffer to the kernel, then fsync pushes the kernel's copy to the device;
  // both must succeed.
  return (fflush(file->fh) == 0 && fsync(fileno(file->fh)) == 0) ? aErrNone : aErrIO;
}

aErr aFile_Printf(aFile* file, const char* format, ...) {
  if (!Valid(file) || format == nullptr) return aErrParam;
  if (!CanWrite(file)) return aErrMode;
  va_list args;
  va_start(args, format);
  int written = vfprintf(file->fh, format, args);
  va_end(args);
  return written < 0 ? aErrIO : aErrNone;
}

aErr aFile_Delete(const char* path) {
  if (path == nullptr) return aErrParam;
  if (strnlen(path, aFILE_MAX_PATH + 1) > aFILE_MAX_PATH) return aErrFileNameLength;
  if (unlink(path) == 0) return aErrNone;
  switch (errno) {
    case ENOENT: return aErrNotFound;
    case EACCES:
    case EPERM: return aErrPermission;
    default: return aErrIO;
  }
}
