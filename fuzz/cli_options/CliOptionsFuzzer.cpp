// Command lines from arbitrary bytes: words are separated by NUL bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "app/CLI_Display.h"
#include "app/CommandLine.h"
#include "app/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words{"updater"};
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  words.push_back(word);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  // The parser's complaints are muted at the display, not by closing
  // standard error: that is where the fuzzer's statistics and the
  // sanitizers' reports go.
  static CLI_Display display = [] {
    CLI_Display muted;
    muted.mute_messages(true);
    return muted;
  }();
  Parameters params;
  _get_params(display, static_cast<int>(argv.size()), argv.data(), &params);
  Log::package_bitmask = 0;
  return 0;
}
