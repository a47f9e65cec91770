// The reload command: its help, what it prints after the application's
// reload action succeeded or failed, and that help or a bad option never
// runs the action.
#include <gtest/gtest.h>

#include "libsh/libsh.h"
#include "sh_test_util.h"

namespace {

// The action takes no arguments, so the tests steer and observe it through these two globals,
// which SetUp resets for every test.
int g_calls = 0;
int g_result = 0;

int reload_action()
{
    ++g_calls;
    return g_result;
}

class ShReload : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_calls = 0;
        g_result = 0;
        libsh_set_reload_proc(reload_action);
    }
    // The hook belongs to the process, so it is removed to keep it away from tests that run later.
    void TearDown() override { libsh_set_reload_proc(nullptr); }
    mem_session s;
};

TEST_F(ShReload, SaysWhetherTheReloadSucceeded)
{
    EXPECT_EQ(s.run("reload"), 0);
    EXPECT_EQ(s.out, "reload done\n<END>");
    EXPECT_EQ(g_calls, 1);
    // The action now fails. It is still called, so the count goes up, but the command returns -1
    // and prints the other message.
    g_result = -1;
    EXPECT_EQ(s.run("reload"), -1);
    EXPECT_EQ(s.out, "reload failed: the files in force stay, see the log\n<END>");
    EXPECT_EQ(g_calls, 2);
    // Without a hook the command fails with a message of its own.
    libsh_set_reload_proc(nullptr);
    EXPECT_EQ(s.run("reload"), -1);
    EXPECT_EQ(s.out, "reload: nothing to reload here\n<END>");
}

TEST_F(ShReload, HelpAndBadUseRunNothing)
{
    const char* help = "reload\nReload what can change while the service runs (certificate and key, users file, log level, rate limits) and reopen its log files\n\t-h Display this help\n<END>";
    EXPECT_EQ(s.run("reload -h"), 0);
    EXPECT_EQ(s.out, help);
    EXPECT_EQ(s.run("help reload"), 0);
    EXPECT_EQ(s.out, help);
    // An unknown option prints the same help as -h but returns -1, so the caller can tell the two
    // apart.
    EXPECT_EQ(s.run("reload -x"), -1);
    EXPECT_EQ(s.out, help);
    EXPECT_EQ(s.run("reload now"), -1);
    EXPECT_EQ(s.out, "reload takes no arguments\n<END>");
    s.run("help");
    EXPECT_NE(s.out.find("reload    \tReload what can change while the service runs (certificate and key, users file, log level, rate limits) and reopen its log files\n"), std::string::npos) << s.out;
    // One check at the end covers every command above, since the count starts at 0 in SetUp.
    EXPECT_EQ(g_calls, 0);
}

}  // namespace
