// Runs a piece of a test inside two private network namespaces joined by a
// veth pair, so that multicast and broadcast never leave this machine's
// tests and discovery crosses a real link, as between a computer and a
// module:
//
//   host side   vA 10.0.0.1/24, multicast route   (the library, the updater)
//   device side vB 10.0.0.7/24                    (virtual modules)
//
// The body runs on the host side. Sockets opened, threads started and
// processes forked inside OnDeviceSide belong to the device side (a thread
// keeps the network namespace it was created in). Both namespaces go away
// with the child process that made them, also when the body fails or
// crashes.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

inline constexpr const char* kNamespaceHostAddress = "10.0.0.1";    // vA
inline constexpr const char* kNamespaceModuleAddress = "10.0.0.7";  // vB

struct NamespaceResult {
  bool ran = false;     // false: the namespace could not be made (see message)
  std::string message;  // the body's failure description, or why it did not run
};

namespace netns_detail {
// The two namespaces of the running child; -1 outside RunInPrivateNetwork.
inline int hostFd = -1;
inline int deviceFd = -1;

// Makes both namespaces and the link between them; "" on success. Runs in
// the single-threaded child, which ends up on the host side.
inline std::string MakeNetworks() {
  if (unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET) failed: no private network namespace";
  hostFd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET) failed for the device side";
  deviceFd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (hostFd < 0 || deviceFd < 0 || setns(hostFd, CLONE_NEWNET) != 0)
    return "cannot switch network namespaces";
  const std::string device = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(deviceFd);
  const std::string host = "ip link set lo up && ip link add vA type veth peer name vB netns " + device +
                           " && ip addr add 10.0.0.1/24 dev vA && ip link set vA up"
                           " && ip route add 224.0.0.0/4 dev vA";
  if (std::system(host.c_str()) != 0) return "could not set up the host side of the veth pair (ip)";
  if (setns(deviceFd, CLONE_NEWNET) != 0) return "cannot enter the device side";
  const int configured =
      std::system("ip link set lo up && ip addr add 10.0.0.7/24 dev vB && ip link set vB up");
  // The kernel drops what a link sends until it has taken the carrier in
  // (up to a second after "up"): a discovery request sent at once would be
  // lost. Wait until both ends report themselves up.
  const char* vBUp = "for i in $(seq 400); do ip -o link show dev vB | grep -q 'state UP' && exit 0; "
                     "sleep 0.05; done; exit 1";
  const bool deviceUp = configured == 0 && std::system(vBUp) == 0;
  if (setns(hostFd, CLONE_NEWNET) != 0) return "cannot return to the host side";
  if (configured != 0) return "could not set up the device side of the veth pair (ip)";
  const char* vAUp = "for i in $(seq 400); do ip -o link show dev vA | grep -q 'state UP' && exit 0; "
                     "sleep 0.05; done; exit 1";
  if (!deviceUp || std::system(vAUp) != 0) return "the veth pair did not come up within 20 s";
  return "";
}
}  // namespace netns_detail

// Runs fn with the calling thread on the device side, then puts it back on
// the host side; returns what fn returns. Only inside RunInPrivateNetwork.
template <typename Fn>
decltype(auto) OnDeviceSide(Fn&& fn) {
  struct Back {
    ~Back() { (void)!setns(netns_detail::hostFd, CLONE_NEWNET); }
  };
  if (setns(netns_detail::deviceFd, CLONE_NEWNET) != 0) std::abort();  // outside RunInPrivateNetwork
  Back back;
  return fn();
}

// body returns "" on success, else what went wrong. Runs in a forked child:
// call it before the test starts any thread.
inline NamespaceResult RunInPrivateNetwork(const std::function<std::string()>& body,
                                           int timeoutSeconds = 120) {
  int channel[2];
  // Not inherited by programs the body starts: one that outlived the body
  // would keep the pipe open and this read waiting for ever.
  if (pipe2(channel, O_CLOEXEC) != 0) return {false, "pipe failed"};
  const pid_t child = fork();
  if (child < 0) return {false, "fork failed"};
  if (child == 0) {
    close(channel[0]);
    std::string message = netns_detail::MakeNetworks();
    int code = 2;
    if (message.empty()) {
      message = body();
      code = message.empty() ? 0 : 1;
    }
    (void)!write(channel[1], message.data(), message.size());
    close(channel[1]);
    _exit(code);
  }
  close(channel[1]);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      close(channel[0]);
      return {true, "timed out"};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::string message;
  char buffer[512];
  ssize_t got = 0;
  while ((got = read(channel[0], buffer, sizeof buffer)) > 0)
    message.append(buffer, static_cast<size_t>(got));
  close(channel[0]);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) return {false, message};
  if (!WIFEXITED(status)) return {true, "the namespace child crashed"};
  // A sanitizer ends the child with its own status and writes nothing to the
  // pipe: that must not read as a pass.
  if (WEXITSTATUS(status) != 0 && message.empty())
    return {true, "the namespace child exited with status " + std::to_string(WEXITSTATUS(status)) +
                      " (a sanitizer report? see the test's output)"};
  return {true, message};
}

#define RUN_IN_PRIVATE_NETWORK(body)                                                                     \
  do {                                                                                                   \
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create a private network namespace (unshare -n)"; \
    const NamespaceResult result_ = RunInPrivateNetwork(body);                                           \
    if (!result_.ran) GTEST_SKIP() << "no private network namespace here: " << result_.message;          \
    EXPECT_EQ(result_.message, "");                                                                      \
  } while (0)
