// The frame's signal hooks as the waiting thread sees them: SIGHUP asks for
// a reload every time without ending the process, a stop signal is not
// hidden by a SIGHUP that came with it, and threads started later never
// take SIGHUP.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "libpal/tframe/app_frame.h"

namespace {

constexpr int kWaitMs = 5000;  // only a lost signal ever waits this long

class AppSig : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(app_sig_hook_install(), 0);
        // nothing left over from an earlier test
        while (app_sig_wait(0) != 0) {
        }
    }
};

TEST_F(AppSig, SighupAsksForAReloadEveryTime)
{
    // the hook stays in place: a SIGHUP that found the default action would
    // end this process
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(kill(getpid(), SIGHUP), 0);
        EXPECT_EQ(app_sig_wait(kWaitMs), APP_SIGHUP) << "round " << round;
    }
    EXPECT_EQ(app_sig_wait(20), 0);
}

TEST_F(AppSig, AStopSignalComesBeforeASighupWithIt)
{
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(app_sig_wait(kWaitMs), APP_SIGTERM);
    EXPECT_EQ(app_sig_wait(kWaitMs), APP_SIGHUP);
    EXPECT_EQ(app_sig_wait(20), 0);
}

TEST_F(AppSig, ThreadsStartedLaterNeverTakeSighup)
{
    // SIGHUP is kept from every thread started after the hooks, so that it
    // cuts short no session's read or wait; it arrives in app_sig_wait
    int blocked = -1;
    std::thread worker([&] {
        sigset_t mask;
        sigemptyset(&mask);
        if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) == 0) blocked = sigismember(&mask, SIGHUP);
        (void)kill(getpid(), SIGHUP);
    });
    worker.join();
    EXPECT_EQ(blocked, 1);
    EXPECT_EQ(app_sig_wait(kWaitMs), APP_SIGHUP);
}

}  // namespace
