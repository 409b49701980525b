// Opening the files the store reads (BIRD files, settings files) only when
// they are regular files. A FIFO without a writer would block the open for
// ever, and a device node or socket could hang or feed a read without end.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

struct FileCloser {
  void operator()(FILE* file) const;
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The file opened for binary reading, or null with errno set: from the
// system for a path that cannot be opened (ENOENT, EACCES, ...), EISDIR for
// a directory, EINVAL for any other kind of file. Never blocks.
FilePtr OpenRegularFile(const std::string& path);
