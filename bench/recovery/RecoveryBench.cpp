// Recovery through the LPC boot loader: a 256 KiB image programmed into a
// virtual LPC1768 (an in-process vlpc::VirtualLpc, paced at 115200 baud both
// ways with its flash erase and program times, a fresh one for every run) by
// the real updater binary (-U -t RECOVER -s PTY -f FILE -d SERIAL: the file
// is given, so no update server takes part) and by Debian's lpc21isp
// (-bin IMAGE PTY 115200 14746), interleaved A B A B, compared by means.
//
// Printed:
//   - each tool's payload rate (image bytes / wall time of the whole command)
//     and its share of the uuencoded protocol's ceiling at 115200 baud:
//     45-byte lines of 61 characters plus CR LF, a checksum line every 20
//     lines, 10 bits a character, 8,177 payload bytes/s - a bound no client
//     reaches, as commands, replies and flash work come on top;
//   - where the updater's time goes, from its debug log (each line stamped
//     as it arrives here) and the boot loader's command lines (stamped as
//     the last byte came in at line speed): process start, the fingerprint's
//     synchronisation, the flash times the part imposes (counted from the E
//     and C commands it received), commands and replies on the wire, and
//     what is left: the client's polling and wake-ups;
//   - each rate without the fixed flash times, and the ratio updater/lpc21isp.
// Goal: at least 0.85 of the ceiling, and ahead of lpc21isp.
//
// lpc21isp runs without -verify: the updater does not read the flash back,
// and lpc21isp's compares cost a command line and a reply per sector.
//
//   bench_recovery [--quick] [--rounds N]
// --quick: a 32 KiB image and one round of each (well under a minute).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/support/BenchArgs.h"
#include "sim/birdwriter/BirdWriter.h"
#include "sim/birdwriter/LpcImage.h"
#include "sim/vlpc/VirtualLpc.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBaud = 115200;
constexpr double kCharSeconds = 10.0 / kBaud;
// 900 payload bytes per checksum: 20 lines of 63 characters and a checksum
// line of up to 6 digits and CR LF.
constexpr double kCeiling = 900.0 / ((20 * 63 + 8) * kCharSeconds);
constexpr double kGoal = 0.85;
constexpr double kSectorEraseSeconds = 0.100;
constexpr double kCopySecondsPer256 = 0.001;
constexpr size_t kFlashSize = 0x80000;
constexpr size_t kVectorChecksum = 0x1C;  // lpc21isp makes the first 8 vector words sum to 0 here
const birdwriter::ChipId kChip = {0x1A2B3C4D, 0x00000001, 0xCAFEF00D, 0x76543210};
constexpr const char* kSerial = "0000ABCD";
// The recovery's steps (DEBUG_Updater), the fingerprint's (DEBUG_APP) and the ISP
// client's progress and errors (DEBUG_NXPSerial).
constexpr const char* kLogMask = "0x00011001";
constexpr int kRunTimeoutSeconds = 600;

struct Stamp {
  double at;  // seconds since the command was started
  std::string text;
};

struct Run {
  bool ok = false;
  double seconds = 0;
  std::vector<Stamp> chip;  // command lines as the part received them
  std::vector<Stamp> log;   // the tool's standard error, line by line
};

double Since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string FindOnPath(const char* name) {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(path, dir, ':');)
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return {};
}

// Runs args against a fresh paced part whose flash starts as `flashIn`;
// stamps the part's command lines and the tool's standard error lines.
// `check` judges the flash afterwards.
Run RunAgainstPart(const std::vector<std::string>& args, const fs::path& link, const Bytes& flashIn,
                   const std::function<bool(const Bytes&)>& check) {
  Run run;
  std::mutex stampsMutex;  // the part stamps on its serving thread
  Clock::time_point start = Clock::now();
  vlpc::Options options;
  options.link = link.string();
  options.baud = kBaud;
  options.pace = true;
  options.session.uid = kChip;
  options.flashIn = flashIn;
  options.session.onCommand = [&](const std::string& line) {
    std::lock_guard lock(stampsMutex);
    run.chip.push_back({Since(start), line});
  };
  vlpc::VirtualLpc part(options);
  std::string error;
  if (!part.Start(&error)) {
    std::fprintf(stderr, "bench_recovery: %s\n", error.c_str());
    return run;
  }

  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return run;
  {
    std::lock_guard lock(stampsMutex);
    start = Clock::now();
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(err[1]);
  std::string partial;
  char buffer[4096];
  bool timedOut = false;
  for (;;) {
    pollfd fd{err[0], POLLIN, 0};
    if (poll(&fd, 1, 1000) == 0) {
      if (Since(start) > kRunTimeoutSeconds) {
        kill(pid, SIGKILL);
        timedOut = true;
      }
      continue;
    }
    const ssize_t n = read(err[0], buffer, sizeof buffer);
    if (n <= 0) break;
    const double at = Since(start);
    partial.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1))
      if (end > 0) run.log.push_back({at, partial.substr(0, end)});
  }
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.seconds = Since(start);
  part.Stop();
  run.ok = !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0 && check(part.Flash());
  if (!run.ok) {
    std::fprintf(stderr, "bench_recovery: %s failed (status %d%s)\n", args[0].c_str(), status,
                 timedOut ? ", timed out" : "");
    for (const Stamp& s : run.log) std::fprintf(stderr, "  %s\n", s.text.c_str());
  }
  return run;
}

// When the first (last) stamp whose text contains `part` came; -1 when none.
double When(const std::vector<Stamp>& stamps, const char* part) {
  for (const Stamp& s : stamps)
    if (s.text.find(part) != std::string::npos) return s.at;
  return -1;
}
double LastWhen(const std::vector<Stamp>& stamps, const char* part) {
  double at = -1;
  for (const Stamp& s : stamps)
    if (s.text.find(part) != std::string::npos) at = s.at;
  return at;
}

// What the part's flash work took: 100 ms a sector erased, 1 ms per 256
// bytes copied, from the commands it received.
struct FlashWork {
  int sectorsErased = 0;
  int copies = 0;
  int compares = 0;
  double seconds = 0;
};

FlashWork CountFlashWork(const std::vector<Stamp>& chip) {
  FlashWork work;
  for (const Stamp& s : chip) {
    unsigned a = 0, b = 0, c = 0;
    if (std::sscanf(s.text.c_str(), "E %u %u", &a, &b) == 2 && b >= a) {
      work.sectorsErased += static_cast<int>(b - a + 1);
      work.seconds += kSectorEraseSeconds * (b - a + 1);
    } else if (std::sscanf(s.text.c_str(), "C %u %u %u", &a, &b, &c) == 3) {
      ++work.copies;
      work.seconds += kCopySecondsPer256 * (c / 256);
    } else if (s.text.rfind("M ", 0) == 0) {
      ++work.compares;
    }
  }
  return work;
}

// The updater's time, split by the marks its log and the part give.
struct Breakdown {
  double processStart = 0;              // exec to the fingerprint's first log line
  double sync = 0;                      // synchronisation, to the N command received
  double fingerprintToProgramming = 0;  // N answered, file loaded and unscrambled, second connection
  double eraseStep = 0;                 // unlock, prepare, erase, echo off
  double data = 0;                      // images: W, data lines, checksums, P, C
  double tail = 0;                      // echo on, G, exit
  double commandWire = 0;  // command lines and their replies (code lines, checksum OKs) on the wire
  int exchanges = 0;       // commands and checksum lines answered
  double dataLines = 0;    // uuencoded lines and checksum lines on the wire, had they gone at the ceiling
  FlashWork flash;
};

Breakdown Explain(const Run& run, size_t imageBytes) {
  Breakdown b;
  const double syncStart = When(run.log, "Sync to Device");
  const double nCommand = When(run.chip, "N");  // sync lines are not commands: the first N is "N"
  const double unlock = When(run.log, "Unlock Memory");
  const double dataStart = When(run.log, "Updating device firmware");
  const double echoOn = LastWhen(run.chip, "A 1");
  b.processStart = syncStart;
  b.sync = nCommand - syncStart;
  b.fingerprintToProgramming = unlock - nCommand;
  b.eraseStep = dataStart - unlock;
  b.data = echoOn - dataStart;
  b.tail = run.seconds - echoOn;
  b.flash = CountFlashWork(run.chip);
  b.dataLines = imageBytes / kCeiling;
  // Each command line with its CR LF goes in; a code line ("0\r\n") comes
  // back; each checksum line is answered "OK\r\n" (its own characters are
  // in the ceiling already).
  int checksums = 0;
  for (const Stamp& s : run.chip) {
    b.commandWire += (s.text.size() + 2 + 3) * kCharSeconds;
    ++b.exchanges;
    unsigned address = 0, count = 0;
    if (std::sscanf(s.text.c_str(), "W %u %u", &address, &count) == 2)
      checksums += ((count + 44) / 45 + 19) / 20;
  }
  b.commandWire += checksums * 4 * kCharSeconds;
  b.exchanges += checksums;
  return b;
}

double Mean(const std::vector<double>& v) {
  double total = 0;
  for (double x : v) total += x;
  return v.empty() ? 0 : total / v.size();
}

template <typename F>
double MeanOf(const std::vector<Breakdown>& all, F field) {
  std::vector<double> values;
  for (const Breakdown& b : all) values.push_back(field(b));
  return Mean(values);
}

}  // namespace

int main(int argc, char** argv) {
  bench::RoundsArgs args{.rounds = 2};
  if (!bench::ParseRoundsArgs(argc, argv, "bench_recovery", args)) return 2;
  const bool quick = args.quick;
  const int rounds = args.rounds;
  const size_t imageBytes = quick ? 32 * 1024 : 256 * 1024;

  const fs::path dir = fs::temp_directory_path() / ("bench_recovery." + std::to_string(getpid()));
  fs::create_directories(dir / "home");
  // Code an LPC17xx could run, its vector checksum in place: the flash then
  // equals the image after either tool.
  const Bytes image = birdwriter::LpcFirmwareImage(0, imageBytes, 1768, /*withChecksum=*/true);
  birdwriter::Writer writer;
  writer.AddFirmware(0, image).AddFirmware(0, Bytes(4, 0)).ScrambleFirmware(kChip);
  writer.AddDescriptor({102, "3.1.0", 0x0000ABCD, "Osprey"});
  std::string error;
  const std::string bird = (dir / "recovery.bird").string(), raw = (dir / "image.bin").string();
  if (!birdwriter::WriteFile(bird, writer.File(), &error) || !birdwriter::WriteFile(raw, image, &error)) {
    std::fprintf(stderr, "bench_recovery: %s\n", error.c_str());
    return 1;
  }
  // A part whose flash holds something else everywhere: bricked.
  const Bytes bricked(kFlashSize, 0x5A);
  const fs::path link = dir / "lpc";

  const std::vector<std::string> updaterArgs = {UPDATER_BIN, "-U",          "-t", "RECOVER",
                                                "-s",        link.string(), "-f", bird,
                                                "-d",        kSerial,       "-i", (dir / "home").string(),
                                                "-X",        kLogMask};
  const auto updaterFlash = [&](const Bytes& flash) {
    Bytes want(kFlashSize, 0xFF);
    std::copy(image.begin(), image.end(), want.begin());
    return flash == want;
  };
  const std::string lpc21isp = FindOnPath("lpc21isp");
  const std::vector<std::string> lpc21ispArgs = {lpc21isp, "-bin", raw, link.string(), "115200", "14746"};
  // Everything but the vector checksum word, which lpc21isp writes itself.
  const auto lpc21ispFlash = [&](const Bytes& flash) {
    return std::equal(image.begin(), image.begin() + kVectorChecksum, flash.begin()) &&
           std::equal(image.begin() + kVectorChecksum + 4, image.end(), flash.begin() + kVectorChecksum + 4);
  };

  std::printf("image %zu bytes at 0x0, part paced at %u baud, %d round%s (updater, then lpc21isp)\n",
              imageBytes, kBaud, rounds, rounds == 1 ? "" : "s");
  std::printf(
      "updater: -U -t RECOVER -s PTY -f FILE -d %s (no server); lpc21isp: -bin IMAGE PTY 115200 14746, "
      "without -verify (the updater does not read back)\n",
      kSerial);
  if (lpc21isp.empty())
    std::printf("lpc21isp is not installed (Debian package lpc21isp): the updater alone\n");
  std::fflush(stdout);

  std::vector<Run> updaterRuns, lpcRuns;
  bool ok = true;
  for (int round = 0; round < rounds && ok; ++round) {
    updaterRuns.push_back(RunAgainstPart(updaterArgs, link, bricked, updaterFlash));
    ok = updaterRuns.back().ok;
    std::printf("  round %d: updater  %7.2f s\n", round + 1, updaterRuns.back().seconds);
    std::fflush(stdout);
    if (!ok || lpc21isp.empty()) continue;
    lpcRuns.push_back(RunAgainstPart(lpc21ispArgs, link, bricked, lpc21ispFlash));
    ok = lpcRuns.back().ok;
    std::printf("  round %d: lpc21isp %7.2f s\n", round + 1, lpcRuns.back().seconds);
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  if (!ok) {
    std::fprintf(stderr, "bench_recovery: a run failed or left the wrong flash\n");
    return 1;
  }

  std::printf("\nceiling of the uuencoded protocol at %u baud: %.0f payload bytes/s (unreachable)\n", kBaud,
              kCeiling);
  std::vector<double> times, flashTimes;
  std::vector<Breakdown> parts;
  for (const Run& r : updaterRuns) {
    times.push_back(r.seconds);
    parts.push_back(Explain(r, imageBytes));
    flashTimes.push_back(parts.back().flash.seconds);
  }
  const double updater = Mean(times), updaterFlashTime = Mean(flashTimes);
  const double updaterRate = imageBytes / updater;
  std::printf("updater   mean %7.2f s  %6.0f bytes/s  %.3f of the ceiling (goal %.2f: %s)\n", updater,
              updaterRate, updaterRate / kCeiling, kGoal, updaterRate / kCeiling >= kGoal ? "met" : "MISSED");
  const auto ms = [](double s) { return s * 1e3; };
  const FlashWork& work = parts.front().flash;
  std::printf("  where it goes (means):\n");
  std::printf("    process start to first log line        %8.1f ms\n",
              ms(MeanOf(parts, [](auto& b) { return b.processStart; })));
  std::printf("    synchronisation (mandated reply waits) %8.1f ms\n",
              ms(MeanOf(parts, [](auto& b) { return b.sync; })));
  std::printf("    N, file load and unscramble, reconnect %8.1f ms\n",
              ms(MeanOf(parts, [](auto& b) { return b.fingerprintToProgramming; })));
  std::printf("    unlock, prepare, erase, echo off       %8.1f ms\n",
              ms(MeanOf(parts, [](auto& b) { return b.eraseStep; })));
  std::printf("    images (W, data, P, C)                 %8.1f ms\n",
              ms(MeanOf(parts, [](auto& b) { return b.data; })));
  std::printf("    echo on, G, exit                       %8.1f ms\n",
              ms(MeanOf(parts, [](auto& b) { return b.tail; })));
  std::printf("  of which:\n");
  std::printf("    payload at the ceiling                 %8.1f ms\n", ms(parts.front().dataLines));
  std::printf(
      "    fixed flash times                      %8.1f ms (%d sectors erased x 100 ms, %d copies x %d ms)\n",
      ms(updaterFlashTime), work.sectorsErased, work.copies,
      work.copies ? static_cast<int>(
                        ms((updaterFlashTime - work.sectorsErased * kSectorEraseSeconds) / work.copies) + 0.5)
                  : 0);
  const double commandWire = MeanOf(parts, [](auto& b) { return b.commandWire; });
  const int exchanges = parts.front().exchanges;
  std::printf("    commands and replies on the wire       %8.1f ms (%d exchanges)\n", ms(commandWire),
              exchanges);
  const double sync = MeanOf(parts, [](auto& b) { return b.sync; });
  const double start = MeanOf(parts, [](auto& b) { return b.processStart; });
  const double rest = updater - parts.front().dataLines - updaterFlashTime - commandWire - sync - start;
  std::printf("    left: polls, wake-ups, file handling   %8.1f ms (%.2f ms an exchange)\n", ms(rest),
              ms(rest / exchanges));
  std::printf("  rate without the fixed flash times: %.0f bytes/s, %.3f of the ceiling\n",
              imageBytes / (updater - updaterFlashTime),
              imageBytes / (updater - updaterFlashTime) / kCeiling);

  if (!lpcRuns.empty()) {
    std::vector<double> lpcTimes, lpcFlashTimes;
    for (const Run& r : lpcRuns) {
      lpcTimes.push_back(r.seconds);
      lpcFlashTimes.push_back(CountFlashWork(r.chip).seconds);
    }
    const double lpc = Mean(lpcTimes), lpcFlash = Mean(lpcFlashTimes);
    const FlashWork lpcWork = CountFlashWork(lpcRuns.front().chip);
    const double lpcRate = imageBytes / lpc;
    std::printf("lpc21isp  mean %7.2f s  %6.0f bytes/s  %.3f of the ceiling\n", lpc, lpcRate,
                lpcRate / kCeiling);
    std::printf(
        "  fixed flash times %.1f ms (%d sectors erased, %d copies, %d compares); without them %.0f bytes/s, "
        "%.3f of the ceiling\n",
        ms(lpcFlash), lpcWork.sectorsErased, lpcWork.copies, lpcWork.compares, imageBytes / (lpc - lpcFlash),
        imageBytes / (lpc - lpcFlash) / kCeiling);
    std::printf("ratio updater/lpc21isp (rates): %.2f (goal: above 1: %s)\n", lpc / updater,
                lpc / updater > 1 ? "ahead" : "BEHIND");
  }
  return 0;
}
