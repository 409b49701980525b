// ptyrelay: a serial line between the host and a module's pseudo-terminal
// that drops and changes bytes. It opens a pseudo-terminal of its own for
// the host, links it at --link, and forwards to and from the module's.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "sim/relay/CommandLine.h"
#include "sim/relay/Shuttle.h"

namespace {

const char* const kUsage =
    "usage: ptyrelay --module PATH --link PATH [fault options]\n"
    "  --module PATH                  the module's pseudo-terminal (as vmodule --pty-link)\n"
    "  --link PATH                    made a link to the relay's own terminal, for the host\n";

std::atomic<bool> stopping{false};

bool MakeRaw(int fd) {
  termios raw{};
  if (tcgetattr(fd, &raw) != 0) return false;
  cfmakeraw(&raw);
  return tcsetattr(fd, TCSANOW, &raw) == 0;
}

void Report(const char* name, const relay::FaultPipe& pipe) {
  std::fprintf(stderr, "%s: %llu bytes, %llu dropped, %llu corrupted\n", name,
               static_cast<unsigned long long>(pipe.received()), static_cast<unsigned long long>(pipe.dropped()),
               static_cast<unsigned long long>(pipe.corrupted()));
}

}  // namespace

int main(int argc, char** argv) {
  relay::FaultPlan plan;
  std::string modulePath, linkPath;
  const int status = relay::ParseCommandLine(
      argc, argv, "ptyrelay", kUsage, &plan, [&](const std::string& option, const std::string& value, bool* ok) {
        if (option != "--module" && option != "--link") return false;
        (option == "--module" ? modulePath : linkPath) = value;
        *ok = !value.empty();
        return true;
      });
  if (status >= 0) return status;
  if (plan.Ends() || plan.connection != 0 || plan.endOnce)
    return relay::Refuse("ptyrelay", "a serial line has no connection to end or count", kUsage);
  if (modulePath.empty() || linkPath.empty())
    return relay::Refuse("ptyrelay", "--module and --link are required", kUsage);
  sigset_t stopSignals = relay::BlockStopSignals();

  const int moduleFd = open(modulePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (moduleFd < 0 || !MakeRaw(moduleFd)) {
    std::fprintf(stderr, "ptyrelay: cannot open %s: %s\n", modulePath.c_str(), std::strerror(errno));
    return 1;
  }
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  char name[128] = {};
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    std::fprintf(stderr, "ptyrelay: no pseudo-terminal: %s\n", std::strerror(errno));
    return 1;
  }
  // Holding the terminal side open keeps the line up between host sessions.
  const int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  unlink(linkPath.c_str());
  if (slave < 0 || !MakeRaw(slave) || symlink(name, linkPath.c_str()) != 0) {
    std::fprintf(stderr, "ptyrelay: cannot link %s: %s\n", linkPath.c_str(), std::strerror(errno));
    return 1;
  }

  relay::FaultPipe up(plan.up, true, plan.seed * 2 + 0);
  relay::FaultPipe down(plan.down, true, plan.seed * 2 + 1);
  relay::Finish finish = relay::Finish::kStopped;
  std::thread shuttle([&] { finish = relay::Shuttle({master, moduleFd, up, down, std::nullopt}, stopping); });
  std::printf("listening on %s\n", linkPath.c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stopSignals, &signal);
  stopping = true;
  shuttle.join();
  if (finish != relay::Finish::kStopped) std::fprintf(stderr, "line ended: %s\n", relay::FinishName(finish));
  Report("up", up);
  Report("down", down);
  unlink(linkPath.c_str());
  close(slave);
  close(master);
  close(moduleFd);
  return 0;
}
