// A display that shows nothing, for benchmarks that run the loader's steps.
#pragma once

#include "app/UpdaterDisplayInterface.h"

namespace bench {

class QuietDisplay final : public UpdaterDisplayInterface {
 public:
  void display_progress(bool) override {}
  void update_progress(double, const char*) override {}
  void update_spinner(bool, const char*) override {}
  void info_message(const char*) override {}
  void error_message(const char*) override {}
};

}  // namespace bench
