/*
 * Tells whether a process id no longer names any process, by sending it signal 0.
 */
#include "Corvantis2/unix/aProcess.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <limits>

bool aProcess_IsGone(long pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  return kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}
