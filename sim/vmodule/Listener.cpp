// The virtual module's transports: the TCP listener, which goes away while
// the device restarts (the accept thread closes and reopens it on the same
// port), and the pseudo-terminal of a serial link.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/vmodule/VirtualModuleImpl.h"

namespace vmodule {

bool VirtualModule::Impl::OpenTcp(uint16_t port) {
  listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd < 0) return false;
  const int on = 1;
  setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(listenFd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      listen(listenFd, 8) != 0) {
    std::fprintf(stderr, "vmodule: cannot listen on TCP port %u: %s\n", port, std::strerror(errno));
    close(listenFd);
    listenFd = -1;
    return false;
  }
  socklen_t length = sizeof local;
  getsockname(listenFd, reinterpret_cast<sockaddr*>(&local), &length);
  tcpPort = ntohs(local.sin_port);
  return true;
}

void VirtualModule::Impl::TakeListenerDown(uint32_t downMs, bool never) {
  std::unique_lock<std::mutex> guard(listenerLock);
  if (!acceptThread.joinable()) return;
  listenerDownWanted = true;
  listenerNever = listenerNever || never;
  listenerUpAt = Clock::now() + std::chrono::milliseconds(downMs);
  listenerChanged.notify_all();
  // The connections are reset only after this returns: were the listener
  // still open then, the host would reconnect at once to a device that is
  // meant to be away. The accept thread closes it within one poll, so the
  // deadline is only for a thread starved on a loaded machine.
  listenerChanged.wait_for(guard, std::chrono::seconds(10),
                           [this] { return !listenerDownWanted || stopping; });
}

bool VirtualModule::Impl::ListenerUp() {
  std::unique_lock<std::mutex> guard(listenerLock);
  if (listenerDownWanted) {
    if (listenFd >= 0) close(listenFd);
    listenFd = -1;
    listenerDownWanted = false;
    listenerClosed = true;
    listenerChanged.notify_all();
  }
  if (!listenerClosed) return true;
  if (listenerNever || Clock::now() < listenerUpAt) {
    listenerChanged.wait_for(guard, std::chrono::milliseconds(kPollMs));
    return false;
  }
  if (!OpenTcp(tcpPort)) {
    listenerChanged.wait_for(guard, std::chrono::milliseconds(50));
    return false;
  }
  listenerClosed = false;
  return true;
}

void VirtualModule::Impl::AcceptLoop() {
  NameThread("vmodAccept");
  while (!stopping) {
    if (!ListenerUp()) continue;
    pollfd waiter{listenFd, POLLIN, 0};
    if (poll(&waiter, 1, 50) <= 0) continue;
    const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &on, sizeof on);
    StartSession(fd, "vmodSession", SessionKind::kTcp);
  }
}

bool VirtualModule::Impl::OpenPty() {
  ptyMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (ptyMaster < 0 || grantpt(ptyMaster) != 0 || unlockpt(ptyMaster) != 0) return false;
  char name[128];
  if (ptsname_r(ptyMaster, name, sizeof name) != 0) return false;
  ptyPath = name;
  // Holding the terminal side open keeps the line up between host sessions.
  ptySlave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (ptySlave < 0) return false;
  termios raw{};
  tcgetattr(ptySlave, &raw);
  cfmakeraw(&raw);
  tcsetattr(ptySlave, TCSANOW, &raw);
  unlink(options.ptyLink.c_str());
  if (symlink(name, options.ptyLink.c_str()) != 0) {
    std::fprintf(stderr, "vmodule: cannot link %s: %s\n", options.ptyLink.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

void VirtualModule::Impl::CloseAll() {
  if (listenFd >= 0) close(listenFd);
  if (udpFd >= 0) close(udpFd);
  if (ptySlave >= 0) close(ptySlave);
  if (ptyMaster >= 0) close(ptyMaster);
  listenFd = udpFd = ptySlave = ptyMaster = -1;
  if (!ptyPath.empty()) unlink(options.ptyLink.c_str());
  ptyPath.clear();
}

}  // namespace vmodule
