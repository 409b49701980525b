// The interruption record and the liveness check of other processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Corvantis2/unix/aInterrupt.h"
#include "Corvantis2/unix/aProcess.h"

namespace {

// Puts the dispositions of SIGINT and SIGTERM back after the test.
class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sigaction(SIGINT, nullptr, &savedInt_);
    sigaction(SIGTERM, nullptr, &savedTerm_);
    aInterrupt_Set(0);
  }
  void TearDown() override {
    sigaction(SIGINT, &savedInt_, nullptr);
    sigaction(SIGTERM, &savedTerm_, nullptr);
    aInterrupt_Set(0);
  }
  struct sigaction savedInt_ {};
  struct sigaction savedTerm_ {};
};

TEST_F(InterruptTest, TheFirstSignalIsRecordedAndTheProcessGoesOn) {
  ASSERT_EQ(aInterrupt_Install(), aErrNone);
  EXPECT_FALSE(aInterrupt_Requested());
  EXPECT_EQ(aInterrupt_Signal(), 0);
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_TRUE(aInterrupt_Requested());
  EXPECT_EQ(aInterrupt_Signal(), SIGTERM);
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(aInterrupt_Signal(), SIGTERM);
  aInterrupt_Set(0);
  EXPECT_FALSE(aInterrupt_Requested());
}

// After one SIGINT the default action is back, so that a second one ends
// the process; SIGTERM keeps its handler.
TEST_F(InterruptTest, SigintHandlerIsForOneSignalOnly) {
  ASSERT_EQ(aInterrupt_Install(), aErrNone);
  ASSERT_EQ(raise(SIGINT), 0);
  EXPECT_EQ(aInterrupt_Signal(), SIGINT);
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  sigaction(SIGTERM, nullptr, &now);
  EXPECT_NE(now.sa_handler, SIG_DFL);
}

TEST(ProcessTest, OnlyAnEndedProcessIsGone) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  EXPECT_TRUE(aProcess_IsGone(child));
  EXPECT_FALSE(aProcess_IsGone(getpid()));
  EXPECT_FALSE(aProcess_IsGone(1));  // init: alive, whoever owns it
  for (long invalid : {0L, -1L, 1L << 40}) EXPECT_FALSE(aProcess_IsGone(invalid)) << invalid;
}

}  // namespace
