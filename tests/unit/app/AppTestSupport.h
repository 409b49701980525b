// A display that records what it was told, and a capture of the debug log,
// for the application's unit tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/Log.h"
#include "app/UpdaterDisplayInterface.h"

// Messages as "I:text" and "E:text" in order; progress as "start", "end" and
// the fractions shown.
class RecordingDisplay final : public UpdaterDisplayInterface {
 public:
  void display_progress(bool start) override { progress.push_back(start ? "start" : "end"); }
  void update_progress(double fraction, const char*) override {
    progress.push_back(std::to_string(fraction));
  }
  void update_spinner(bool, const char*) override {}
  void info_message(const char* text) override { lines.push_back("I:" + std::string(text)); }
  void error_message(const char* text) override { lines.push_back("E:" + std::string(text)); }
  std::vector<std::string> lines;
  std::vector<std::string> progress;
};

// Collects what the log writes while alive; packages start switched off.
class LogCapture {
 public:
  LogCapture() : mem_(open_memstream(&data_, &size_)) {
    Log::SetOutput(mem_);
    Log::package_bitmask = 0;
  }
  ~LogCapture() {
    Log::SetOutput(nullptr);
    Log::package_bitmask = 0;
    fclose(mem_);
    free(data_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() {
    fflush(mem_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  FILE* mem_;
};
