// vlpc: a virtual LPC1768 in its ISP boot loader on a pseudo-terminal.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "sim/birdwriter/BirdWriter.h"
#include "sim/vlpc/ServeUntilSignal.h"
#include "sim/vlpc/VirtualLpc.h"

namespace {

const char* const kUsage =
    "usage: vlpc --pty-link PATH [options]\n"
    "  --pty-link PATH     made a link to the boot loader's terminal\n"
    "  --baud N            line rate for --pace (default 115200)\n"
    "  --pace              10 bits per byte each way at --baud, flash erase and program times\n"
    "  --uid W0,W1,W2,W3   the serial number N answers (hexadecimal words, 0x optional)\n"
    "  --flash-in FILE     flash contents from address 0 at start (at most 512 KiB)\n"
    "  --flash-out FILE    the whole flash written here on G and at exit\n"
    "  --fault SPEC        silent | resend:N | copy-fail:CODE[:K] | drop-echo:N | stuck-echo (repeatable)\n"
    "  --resync            a \"?\" starting a command line resets into ISP\n"
    "  --log               each command line received to stderr\n";

// Exit status 2 marks a usage error, apart from the 1 returned when the server fails to start.
int Refuse(const std::string& why) {
  std::fprintf(stderr, "vlpc: %s\n%s", why.c_str(), kUsage);
  return 2;
}

bool ParseWord(const std::string& text, uint32_t* word) {
  char* end = nullptr;
  errno = 0;
  // Base 0 accepts decimal, 0x hexadecimal or leading-0 octal, so 115200 and 0x1C200 both give
  // 115200.
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  // Empty text leaves end at the terminating nul, which would pass the end check; strtoull also
  // accepts a leading minus and negates the value, hence the '-' test.
  if (text.empty() || *end != '\0' || errno != 0 || value > 0xFFFFFFFFull || text[0] == '-') return false;
  *word = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vlpc::Options options;
  bool log = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    // Flags are matched before this matters, so a flag may be the last argument while a valued
    // option there is refused below.
    const bool hasValue = i + 1 < argc;
    const std::string value = hasValue ? argv[i + 1] : "";
    std::string error;
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (option == "--pace") {
      options.pace = true;
    } else if (option == "--resync") {
      options.session.resync = true;
    } else if (option == "--log") {
      log = true;
    } else if (!hasValue) {
      return Refuse("unknown option or missing value: " + std::string(option));
    } else if (option == "--pty-link") {
      options.link = value;
      ++i;
    } else if (option == "--baud") {
      // A zero rate would leave Pacer disabled without a word, so it is refused here.
      if (!ParseWord(value, &options.baud) || options.baud == 0) return Refuse("bad --baud " + value);
      ++i;
    } else if (option == "--uid") {
      if (!birdwriter::ParseChipId(value, &options.session.uid)) return Refuse("bad --uid " + value);
      ++i;
    } else if (option == "--flash-out") {
      options.flashOut = value;
      ++i;
    } else if (option == "--flash-in") {
      std::ifstream in(value, std::ios::binary);
      // A file that fails to open leaves failbit set and nothing read, which the next check
      // refuses.
      options.flashIn.assign(std::istreambuf_iterator<char>(in), {});
      if (!in.good() && !in.eof()) return Refuse("cannot read " + value);
      if (options.flashIn.size() > vlpc::kFlashSize) return Refuse(value + " is larger than the flash");
      ++i;
    } else if (option == "--fault") {
      if (!vlpc::ParseFault(value, &options.session.faults, &error)) return Refuse(error);
      ++i;
    } else {
      return Refuse("unknown option " + std::string(option));
    }
  }
  if (options.link.empty()) return Refuse("--pty-link is required");
  // VirtualLpc chains this after recording the line, so the log follows the stored command list.
  if (log)
    options.session.onCommand = [](const std::string& line) {
      std::fprintf(stderr, "vlpc: %s\n", line.c_str());
    };

  // Options is taken by value, so part keeps its own copy of what was parsed.
  vlpc::VirtualLpc part(options);
  return ServeUntilSignal("vlpc", part);
}
