// vimx: a virtual i.MX RT boot ROM (serial downloader) on a pseudo-terminal.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "sim/birdwriter/BirdWriter.h"
#include "sim/vlpc/ServeUntilSignal.h"
#include "sim/vimx/SerialRom.h"

namespace {

const char* const kUsage =
    "usage: vimx --pty-link PATH [options]\n"
    "  --pty-link PATH     made a link to the ROM's terminal\n"
    "  --uid W0,W1,W2,W3   the chip identifier (hexadecimal words, in the order the host prints them)\n"
    "  --closed            security status 0x12343412 (closed) instead of 0x56787856 (open)\n"
    "  --fault SPEC        silent | error-mid-transfer:N | bad-complete | no-jump (repeatable)\n"
    "  --pace              10 bits per byte each way at --baud\n"
    "  --baud N            line rate for --pace (default 115200)\n"
    "A jump that starts a loaded image prints \"start 0xADDRESS\".\n";

// Prints the reason and then the usage text to stderr and returns 2, so each caller can exit main
// with status 2 in one statement.
int Refuse(const std::string& why) {
  std::fprintf(stderr, "vimx: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Accepts only a whole decimal text that fits 32 bits: "115200" passes, while "", "12x" and a
// value above 4294967295 fail.
bool Number(std::string_view text, uint32_t* value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  vimx::SerialOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    // The next argument is read ahead for every option, but only the options that take a value
    // consume it with ++i.
    const std::string value = i + 1 < argc ? argv[i + 1] : "";
    std::string error;
    if (option == "--help" || option == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (option == "--pace") {
      options.pace = true;
    } else if (option == "--closed") {
      options.rom.closed = true;
    } else if (i + 1 >= argc) {
      return Refuse("unknown option or missing value: " + std::string(option));
    } else if (option == "--pty-link") {
      options.link = value;
      ++i;
    } else if (option == "--baud") {
      // Zero is refused along with non-numbers, since --pace spends 10 bits per byte at this rate.
      if (!Number(value, &options.baud) || options.baud == 0) return Refuse("bad --baud " + value);
      ++i;
    } else if (option == "--uid") {
      if (!birdwriter::ParseChipId(value, &options.rom.uid)) return Refuse("bad --uid " + value);
      ++i;
    } else if (option == "--fault") {
      if (!vimx::ParseFault(value, &options.rom.faults, &error)) return Refuse(error);
      ++i;
    } else {
      return Refuse("unknown option " + std::string(option));
    }
  }
  if (options.link.empty()) return Refuse("--pty-link is required");
  // Flushes after each line so that a process reading stdout through a pipe sees the start address
  // at once.
  options.onStart = [](uint32_t address) {
    std::printf("start 0x%08X\n", address);
    std::fflush(stdout);
  };

  vimx::SerialRom rom(options);
  // main's exit status is whatever ServeUntilSignal returns for this ROM.
  return ServeUntilSignal("vimx", rom);
}
