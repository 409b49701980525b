// The debug log of one test: switches the given packages on, collects what
// they write in memory, and puts the log back as it was.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/Log.h"

class LogCapture {
 public:
  explicit LogCapture(unsigned packages) {
    stream_ = open_memstream(&buffer_, &size_);
    savedOut_ = Log::fh;
    savedMask_ = Log::package_bitmask;
    Log::SetOutput(stream_);
    Log::ActivatePackage(packages);
  }
  ~LogCapture() {
    Log::SetOutput(savedOut_);
    Log::package_bitmask = savedMask_;
    std::fclose(stream_);
    std::free(buffer_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() {
    std::fflush(stream_);
    return std::string(buffer_, size_);
  }
  bool Has(const std::string& text) { return Text().find(text) != std::string::npos; }

 private:
  FILE* stream_ = nullptr;
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* savedOut_ = nullptr;
  uint32_t savedMask_ = 0;
};
