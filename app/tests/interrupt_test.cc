// The stop request: the flag, the handlers that raise it, the second Ctrl-C
// and the message.
#include "app/interrupt.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tabulon::app {
namespace {

class InterruptTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetInterrupt(); }
  void TearDown() override { ResetInterrupt(); }
};

TEST_F(InterruptTest, RequestQueryReset) {
  EXPECT_FALSE(InterruptRequested());
  EXPECT_EQ(InterruptSignal(), 0);
  RequestInterrupt();
  EXPECT_TRUE(InterruptRequested());
  EXPECT_EQ(InterruptSignal(), SIGINT);
  EXPECT_EQ(InterruptExitStatus(), 130);
  RequestInterrupt(SIGTERM);  // the first reason stays
  EXPECT_EQ(InterruptExitStatus(), 130);
  ResetInterrupt();
  EXPECT_FALSE(InterruptRequested());
  RequestInterrupt(SIGTERM);
  EXPECT_EQ(InterruptExitStatus(), 143);
}

TEST_F(InterruptTest, SignalsRaiseTheFlagWhileTheHandlersLive) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    ResetInterrupt();
    // As from a terminal, whatever this test was started with.
    struct sigaction before = {};
    sigaction(sig, nullptr, &before);
    ::signal(sig, SIG_DFL);
    {
      InterruptHandlers handlers;
      ::raise(sig);
      ::raise(SIGTERM);  // repeats other than Ctrl-C change nothing
      EXPECT_TRUE(InterruptRequested());
      EXPECT_EQ(InterruptExitStatus(), 128 + sig);
    }
    struct sigaction after = {};
    sigaction(sig, &before, &after);
    EXPECT_EQ(after.sa_handler, SIG_DFL);
  }
}

// A signal the process was started to ignore (nohup) stays ignored.
TEST_F(InterruptTest, IgnoredSignalsStayIgnored) {
  struct sigaction ignore = {}, before = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGHUP, &ignore, &before);
  {
    InterruptHandlers handlers;
    ::raise(SIGHUP);
    EXPECT_FALSE(InterruptRequested());
  }
  struct sigaction after = {};
  sigaction(SIGHUP, &before, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
}

// In a child: Ctrl-C twice ends the process at once with 130.
TEST_F(InterruptTest, SecondCtrlCEndsAtOnce) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    InterruptHandlers handlers;
    ::raise(SIGTERM);
    ::raise(SIGINT);
    ::_exit(InterruptRequested() ? 3 : 4);  // not reached
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
}

TEST_F(InterruptTest, Messages) {
  EXPECT_EQ(InterruptedMessage({true, false, 3, 40}),
            "interrupted after 3 of 40 records; the tables hold the first 3");
  EXPECT_EQ(InterruptedMessage({true, true, 0, 7}),
            "interrupted after 0 of 7 records; the workbook was not saved");
}

TEST_F(InterruptTest, BoundariesStopOnceAsked) {
  RecordBoundaries b;
  EXPECT_FALSE(b.Stop());
  b.Passed();
  b.Passed();
  RequestInterrupt();
  EXPECT_TRUE(b.Stop());
  EXPECT_EQ(b.done(), 2u);
}

}  // namespace
}  // namespace tabulon::app
