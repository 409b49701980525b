// TCP socket stream.
//
// read hands out what one recv brings in; with nothing there it waits in
// poll on the socket and the stream's wake-up descriptor. get hands out one
// byte at a time from its own buffer, waiting up to aSOCKET_IDLE_WAIT_MS
// when it has none. A connection the peer reset or closed (its FIN: a
// module that went away closes as often as it resets) is reconnected by
// whichever side noticed it, so the link's retries run on a fresh one and a
// peer that is gone shows as a lost connection. write retries up to aSOCKET_WRITE_RETRIES times,
// waiting up to aSOCKET_RETRY_PAUSE_MS for room between tries, and reports
// success even when it gave up: the link engine does not act on write
// results.
//
// The link engine reads on one thread and writes on another, and either
// may reconnect. Each side takes a shared reference to the current
// connection under `lock` and uses it outside the lock, so a connection is
// closed only once neither side uses it (never recycled under a reader's
// poll). A reconnection is made outside the lock by one side at a time and
// swapped in under it; the other side waits for it to finish.
#include "Corvantis2/unix/aStreamSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "Corvantis2/unix/aStreamFd.h"
#include "Corvantis2/unix/aTime.h"

namespace {

using Connection = std::shared_ptr<const aUniqueFd>;

struct SocketState {
  uint16_t port = 0;
  sockaddr_in peer{};
  std::mutex lock;
  std::condition_variable reconnected;  // signalled when `reconnecting` clears
  Connection connection;                // guarded by lock; null when not connected
  uint64_t generation = 0;              // guarded by lock; counts reconnections
  bool reconnecting = false;            // guarded by lock
  aWakeFd wake;
  // Bytes received and not yet handed out by get; the reader's own (one
  // thread reads a stream).
  uint8_t received[256] = {};
  size_t receivedAt = 0;
  size_t receivedCount = 0;
  // Whether the last receive left bytes behind (it filled the buffer): then
  // the next one tries at once, else it waits for readiness first, saving a
  // receive that would find nothing. The reader's own.
  bool moreWaiting = true;
  std::atomic<uint16_t> check{0};
};

SocketState* sValid(void* ref) {
  auto* state = static_cast<SocketState*>(ref);
  return state && state->check == aSOCKET_CHECK ? state : nullptr;
}

// The connection in use and its generation; waits out a reconnection in
// progress (bounded by the connect timeout).
Connection sCurrent(SocketState* state, uint64_t* generation) {
  std::unique_lock<std::mutex> guard(state->lock);
  state->reconnected.wait(guard, [state] { return !state->reconnecting; });
  *generation = state->generation;
  return state->connection;
}

aErr sConnectError(int error) {
  switch (error) {
    case EAGAIN:
    case ECONNRESET:
    case ETIMEDOUT:
    case ECONNREFUSED: return aErrConnection;
    default: return aErrIO;
  }
}

// While nothing listens on a local port of the ephemeral range, a connect
// to it can be given that very port as its own and "succeed" by simultaneous
// open: the stream then talks to itself, and holds the port the device wants
// to listen on again (seen while a module reboots). That is a refusal.
bool sIsConnectedToItself(int fd, const sockaddr_in& peer) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  return local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

// Blocking connect with an upper bound on the wait.
int sConnectBounded(int fd, const sockaddr_in& peer) {
  const int oldFlags = fcntl(fd, F_GETFL, 0);
  if (oldFlags < 0 || fcntl(fd, F_SETFL, oldFlags | O_NONBLOCK) < 0) return errno ? errno : EIO;
  int error = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd waiter{fd, POLLOUT, 0};
      int ready = 0;
      do {
        ready = poll(&waiter, 1, aSOCKET_CONNECT_TIMEOUT_MS);
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) return ETIMEDOUT;
      if (ready < 0) return errno;
      socklen_t length = sizeof error;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    }
  }
  if (error == 0 && fcntl(fd, F_SETFL, oldFlags) < 0) return errno ? errno : EIO;
  if (error == 0 && sIsConnectedToItself(fd, peer)) return ECONNREFUSED;
  return error;
}

// Connects a new socket to the peer.
aErr sOpenConnection(const sockaddr_in& peer, aUniqueFd* made) {
  aUniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.isValid()) return aErrIO;
  const int error = sConnectBounded(fd.get(), peer);
  if (error != 0) return sConnectError(error);
  const int on = 1;
  const timeval noTimeout{0, 0};
  const linger resetOnClose{1, 0};
  int nonBlocking = 1;
  if (setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof noTimeout) != 0 ||
      setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &resetOnClose, sizeof resetOnClose) != 0 ||
      ioctl(fd.get(), FIONBIO, &nonBlocking) != 0)
    return aErrIO;
  *made = std::move(fd);
  return aErrNone;
}

// Replaces the connection of generation `seen`, which dropped. When the
// other side has replaced it already, its outcome is this one's.
aErr sReconnect(SocketState* state, uint64_t seen) {
  std::unique_lock<std::mutex> guard(state->lock);
  state->reconnected.wait(guard, [state] { return !state->reconnecting; });
  if (state->generation != seen) return state->connection ? aErrNone : aErrConnection;
  state->reconnecting = true;
  Connection dropped = std::move(state->connection);
  guard.unlock();
  // Closed (resetting it) once the other side lets go too; a reader waiting
  // on it is woken to do so.
  dropped.reset();
  state->wake.wake();
  aTime_MSSleep(10);
  aUniqueFd fresh;
  const aErr err = sOpenConnection(state->peer, &fresh);
  guard.lock();
  if (err == aErrNone) state->connection = std::make_shared<const aUniqueFd>(std::move(fresh));
  state->generation++;
  state->reconnecting = false;
  guard.unlock();
  state->reconnected.notify_all();
  return err;
}

bool sIsDropped(int error) { return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT; }

// Receives what has arrived into buffer, waiting up to waitMs when nothing
// has; a wake ends the wait. aErrNotReady with nothing.
aErr sReceive(SocketState* state, uint8_t* buffer, size_t capacity, size_t* count, int waitMs) {
  *count = 0;
  uint64_t generation = 0;
  const Connection connection = sCurrent(state, &generation);
  if (!connection) return aErrConnection;
  const int fd = connection->get();
  if (!state->moreWaiting) {
    state->moreWaiting = true;
    // Woken or timed out: nothing to receive, unless the wait failed.
    const aPollResult ready = aPollWithWake(fd, POLLIN, state->wake, waitMs);
    if (ready == aPollResult::Woken || ready == aPollResult::TimedOut) return aErrNotReady;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    const ssize_t got = recv(fd, buffer, capacity, MSG_DONTWAIT);
    if (got > 0) {
      *count = static_cast<size_t>(got);
      state->moreWaiting = *count == capacity;
      return aErrNone;
    }
    const int error = got == 0 ? ECONNRESET : errno;
    if (sIsDropped(error)) {
      if (aErr err = sReconnect(state, generation); err != aErrNone) return err;
      return aErrNotReady;
    }
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) return aErrConnection;
    if (attempt > 0 || aPollWithWake(fd, POLLIN, state->wake, waitMs) != aPollResult::Ready) break;
  }
  return aErrNotReady;
}

aErr sSocketRead(uint8_t* buffer, size_t capacity, size_t* count, uint32_t waitMs, void* ref) {
  SocketState* state = sValid(ref);
  if (!state || !buffer || !count) return aErrParam;
  // Bytes a get has buffered come first.
  if (state->receivedCount > 0) {
    const size_t n = std::min(capacity, state->receivedCount);
    std::memcpy(buffer, state->received + state->receivedAt, n);
    state->receivedAt += n;
    state->receivedCount -= n;
    *count = n;
    return aErrNone;
  }
  return sReceive(state, buffer, capacity, count, static_cast<int>(std::min<uint32_t>(waitMs, INT32_MAX)));
}

aErr sSocketWake(void* ref) {
  SocketState* state = sValid(ref);
  if (!state) return aErrParam;
  state->wake.wake();
  return aErrNone;
}

aErr sSocketGet(uint8_t* byte, void* ref) {
  SocketState* state = sValid(ref);
  if (!state || !byte) return aErrParam;
  if (state->receivedCount == 0) {
    size_t got = 0;
    const aErr err = sReceive(state, state->received, sizeof state->received, &got, aSOCKET_IDLE_WAIT_MS);
    if (err != aErrNone) return err;
    state->receivedAt = 0;
    state->receivedCount = got;
  }
  *byte = state->received[state->receivedAt++];
  state->receivedCount--;
  return aErrNone;
}

aErr sSocketWrite(const uint8_t* bytes, size_t length, void* ref) {
  SocketState* state = sValid(ref);
  if (!state || (!bytes && length)) return aErrParam;
  uint32_t remaining = static_cast<uint32_t>(length);
  int retries = 0;
  while (remaining > 0 && retries < aSOCKET_WRITE_RETRIES) {
    uint64_t generation = 0;
    const Connection connection = sCurrent(state, &generation);
    // Not connected: a reconnection failed, and nothing is left to retry on.
    // The stream stays disconnected (every later call says so) until it is
    // made again, and a stop does not wait out ten connect attempts.
    if (!connection) return aErrConnection;
    const ssize_t sent = send(connection->get(), bytes, remaining, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0 && static_cast<uint32_t>(sent) == remaining) return aErrNone;
    if (sent > 0) {
      bytes += sent;
      remaining -= static_cast<uint32_t>(sent);
      retries = 1;
    } else {
      const int error = errno;
      if (error == EPIPE || error == ECONNRESET || error == ENOTCONN) {
        if (aErr err = sReconnect(state, generation); err != aErrNone) return err;
        ++retries;
        aTime_MSSleep(aSOCKET_RETRY_PAUSE_MS);
        continue;
      }
      ++retries;
    }
    // Room in the send buffer ends the pause early.
    pollfd waiter{connection->get(), POLLOUT, 0};
    if (poll(&waiter, 1, aSOCKET_RETRY_PAUSE_MS) < 0 && errno != EINTR) aTime_MSSleep(aSOCKET_RETRY_PAUSE_MS);
  }
  return aErrNone;
}

aErr sSocketPut(uint8_t byte, void* ref) { return sSocketWrite(&byte, 1, ref); }

aErr sSocketDelete(void* ref) {
  SocketState* state = sValid(ref);
  if (!state) return aErrIO;
  {
    std::lock_guard<std::mutex> guard(state->lock);
    state->connection.reset();
    state->check = 0;
  }
  delete state;
  return aErrNone;
}

}  // namespace

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream) {
  if (!stream) return aErrResource;
  *stream = nullptr;
  auto* state = new (std::nothrow) SocketState;
  if (!state) return aErrResource;
  state->port = port;
  state->peer.sin_family = AF_INET;
  state->peer.sin_port = htons(port);
  state->peer.sin_addr.s_addr = address;
  state->check = aSOCKET_CHECK;
  aUniqueFd fd;
  if (!state->wake.isValid() || sOpenConnection(state->peer, &fd) != aErrNone) {
    sSocketDelete(state);
    return aErrResource;
  }
  state->connection = std::make_shared<const aUniqueFd>(std::move(fd));
  aStream* created = aStream_Create(sSocketGet, sSocketPut, sSocketWrite, sSocketDelete, state);
  if (!created) {
    sSocketDelete(state);
    return aErrResource;
  }
  aStream_SetReadProcs(created, sSocketRead, sSocketWake);
  *stream = created;
  return aErrNone;
}
