// tcprelay: a TCP relay between the host and a module that can delay, stall,
// cut and reset the stream. Each accepted connection gets a fresh connection
// to the module; when the module cannot be reached the host's connection is
// reset, as a device that is away would refuse it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "sim/relay/CommandLine.h"
#include "sim/relay/Shuttle.h"

namespace {

const char* const kUsage =
    "usage: tcprelay --to ADDR:PORT [--listen [ADDR:]PORT] [fault options]\n"
    "  --to ADDR:PORT                 the module's TCP port (IPv4)\n"
    "  --listen [ADDR:]PORT           where the host connects (default 0.0.0.0:0, any free port)\n";

std::atomic<bool> stopping{false};
std::atomic<bool> endedOnce{false};
std::mutex logLock;

// Events go to standard error, one line each.
template <typename... Args>
void Event(const char* format, Args... args) {
  std::lock_guard<std::mutex> guard(logLock);
  std::fprintf(stderr, format, args...);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

bool ParseAddress(const std::string& text, bool addressOptional, sockaddr_in* address) {
  *address = {};
  address->sin_family = AF_INET;
  const size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
  const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
  if (host.empty()) {
    if (!addressOptional) return false;
    host = "0.0.0.0";
  }
  char* end = nullptr;
  const unsigned long number = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || number > 65535) return false;
  address->sin_port = htons(static_cast<uint16_t>(number));
  return inet_pton(AF_INET, host.c_str(), &address->sin_addr) == 1;
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Closing with a zero linger time sends a reset instead of an orderly end.
void CloseWithReset(int fd) {
  const linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

int ConnectToModule(const sockaddr_in& module) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&module), sizeof module) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void Serve(int hostFd, uint32_t number, const sockaddr_in& module, const relay::FaultPlan& plan) {
  const int moduleFd = ConnectToModule(module);
  if (moduleFd < 0) {
    Event("connection %u: module unreachable (%s), host reset", number, std::strerror(errno));
    CloseWithReset(hostFd);
    return;
  }
  const int on = 1;
  for (int fd : {hostFd, moduleFd}) {
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SetNonBlocking(fd);
  }
  const bool active = plan.AppliesTo(number);
  std::atomic<bool>* once = plan.endOnce ? &endedOnce : nullptr;
  relay::FaultPipe up(plan.up, active, plan.seed * 2 + 0, once);
  relay::FaultPipe down(plan.down, active, plan.seed * 2 + 1, once);
  relay::ShuttleEnds ends{hostFd, moduleFd, up, down, std::nullopt, plan.endingAfter};
  if (active && plan.endAfterMs) ends.endAt = relay::Clock::now() + std::chrono::milliseconds(*plan.endAfterMs);
  Event("connection %u: open%s", number, active ? " (faults apply)" : "");
  const relay::Finish finish = relay::Shuttle(ends, stopping);
  // A side that failed or a reset fault resets the other side too, as the
  // failure would reach the host without a relay in between.
  const bool reset = finish != relay::Finish::kHostClosed && finish != relay::Finish::kModuleClosed &&
                     finish != relay::Finish::kCut;
  if (reset) {
    CloseWithReset(hostFd);
    CloseWithReset(moduleFd);
  } else {
    close(hostFd);
    close(moduleFd);
  }
  Event("connection %u: %s after %llu bytes up, %llu down", number, relay::FinishName(finish),
        static_cast<unsigned long long>(up.received()), static_cast<unsigned long long>(down.received()));
}

}  // namespace

int main(int argc, char** argv) {
  relay::FaultPlan plan;
  sockaddr_in listenAddress{}, module{};
  ParseAddress("0", true, &listenAddress);
  bool haveModule = false;
  const int status = relay::ParseCommandLine(
      argc, argv, "tcprelay", kUsage, &plan, [&](const std::string& option, const std::string& value, bool* ok) {
        if (option == "--to") *ok = haveModule = ParseAddress(value, false, &module);
        else if (option == "--listen") *ok = ParseAddress(value, true, &listenAddress);
        else return false;
        return true;
      });
  if (status >= 0) return status;
  if (!haveModule) return relay::Refuse("tcprelay", "--to is required", kUsage);
  sigset_t stopSignals = relay::BlockStopSignals();
  // A delay of 0.1 ms would grow by half under the default 50 us timer
  // slack; the threads started below inherit the tighter setting.
  prctl(PR_SET_TIMERSLACK, 1UL);

  const int listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (listenFd < 0 || bind(listenFd, reinterpret_cast<const sockaddr*>(&listenAddress), sizeof listenAddress) != 0 ||
      listen(listenFd, 16) != 0) {
    std::fprintf(stderr, "tcprelay: cannot listen: %s\n", std::strerror(errno));
    return 1;
  }
  socklen_t length = sizeof listenAddress;
  getsockname(listenFd, reinterpret_cast<sockaddr*>(&listenAddress), &length);

  std::list<std::thread> connections;
  std::thread acceptor([&] {
    uint32_t number = 0;
    while (!stopping) {
      pollfd waiter{listenFd, POLLIN, 0};
      if (poll(&waiter, 1, 50) <= 0) continue;
      const int hostFd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (hostFd < 0) continue;
      connections.emplace_back(Serve, hostFd, ++number, module, plan);
    }
  });
  std::printf("listening on %u\n", ntohs(listenAddress.sin_port));
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stopSignals, &signal);
  stopping = true;
  acceptor.join();
  for (std::thread& connection : connections) connection.join();
  close(listenFd);
  return 0;
}
