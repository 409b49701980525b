// The interrupt relay, in a forked child: czmq takes the signals over once
// it starts, and the relay must hand a recorded interrupt to the program's
// own handler exactly once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <czmq.h>

#include <csignal>

#include "Corvantis2/common/zSysInterrupt.h"

namespace {

volatile sig_atomic_t gSeen = 0;
void Record(int) { gSeen = gSeen + 1; }

TEST(InterruptRelay, ARecordedInterruptReachesTheProgramsHandlerOnce) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGINT, Record);
    zsock_t* socket = zsock_new(ZMQ_PAIR);  // czmq starts and takes SIGINT over
    zSysInterruptHandler_process();
    if (gSeen != 0) _exit(3);  // nothing recorded: nothing relayed
    zsys_interrupted = 1;
    zSysInterruptHandler_process();
    zSysInterruptHandler_process();
    const int code = gSeen == 1 ? 0 : 4;
    zsock_destroy(&socket);
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal: " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
