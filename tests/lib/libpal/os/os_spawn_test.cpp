// Starting a program without a shell: what the program gets (arguments,
// environment, descriptors, signals), its status, and the kill of its group.
#include "libpal/os/os_spawn.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Gives the whole content, or an empty string if the file cannot be opened.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Spawn : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/os_spawn_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Runs /bin/sh -c script with the extra arguments to its end.
    int run(const std::string& script, const char* arg = nullptr) {
        // After -c and the script, "sh" becomes $0 and arg becomes $1. A null arg ends the list
        // early, so the script then gets no argument.
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), "sh", arg, nullptr};
        const int64_t pid = os_spawn(argv);
        EXPECT_GT(pid, 0);
        // Not a possible exit status, so a wait that stores nothing cannot pass for success.
        int status = -1;
        EXPECT_EQ(os_spawn_wait(pid, 30000, &status), 1);
        return status;
    }
    fs::path dir_;
};

TEST_F(Spawn, ProgramGetsItsArgumentsAndNothingElse) {
    setenv("ZELD_SPAWN_SECRET", "x", 1);
    // a descriptor of ours without close-on-exec must not reach it, nor a
    // signal we ignore or block
    const int leak = dup2(STDIN_FILENO, 57);
    ASSERT_EQ(leak, 57);
    auto* old_pipe = signal(SIGPIPE, SIG_IGN);
    sigset_t hup, old_mask;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &hup, &old_mask), 0);
    const fs::path out = dir_ / "out";
    // Writes in this order: $1, the sorted environment, the open descriptors on one line, the
    // targets of descriptors 0 and 1, and the signal masks. Only the last echo goes to the stdout
    // given by os_spawn.
    const std::string script = "{ printf '%s\\n' \"$1\"; env | sort; ls /proc/self/fd | sort -n | tr '\\n' ' '; "
                               "echo; readlink /proc/self/fd/0 /proc/self/fd/1; "
                               "grep -E '^(SigBlk|SigIgn)' /proc/self/status; } > " +
                               out.string() + " 2>&1; echo to-stdout";
    // The argument is full of shell syntax, and must arrive as plain text because it is passed as
    // its own argv entry.
    EXPECT_EQ(run(script, "a b; $(rm -rf /) `id`"), 0);
    // The process's own state is put back before the output is examined, so later tests do not
    // inherit it.
    close(leak);
    signal(SIGPIPE, old_pipe);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    unsetenv("ZELD_SPAWN_SECRET");
    const std::string got = read_file(out);
    EXPECT_EQ(got.rfind("a b; $(rm -rf /) `id`\n", 0), 0u) << got;
    EXPECT_EQ(got.find("ZELD_SPAWN_SECRET"), std::string::npos) << got;
    EXPECT_NE(got.find(std::string(OS_SPAWN_ENV[0]) + "\n"), std::string::npos) << got;
    // 0, 1 and 2, the shell's redirection (1 again) and ls's own directory
    // descriptor: none of ours
    EXPECT_EQ(got.find(" " + std::to_string(leak) + " "), std::string::npos) << got;
    // Descriptor 1 was redirected to the output file, so this line can only come from descriptor
    // 0.
    EXPECT_NE(got.find("/dev/null\n"), std::string::npos) << got;
    EXPECT_NE(got.find("SigBlk:\t0000000000000000"), std::string::npos) << got;
    // of the ordinary signals none is ignored (the C library keeps its own two)
    const size_t ign = got.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << got;
    // Skips the eight characters of "SigIgn:" and the tab, then reads 16 hex digits. Signal n is
    // bit n - 1, so the mask covers signals 1 to 31; an inherited ignored SIGPIPE (13) would show
    // as 0x1000.
    EXPECT_EQ(std::stoull(got.substr(ign + 8, 16), nullptr, 16) & 0x7fffffffULL, 0u) << got;
}

TEST_F(Spawn, StatusAndSignal) {
    EXPECT_EQ(run("exit 7"), 7);
    // Death by a signal is reported as 128 plus its number, here 143.
    EXPECT_EQ(run("kill -TERM $$"), 128 + SIGTERM);
    const char* missing[] = {"/nonexistent/hook", nullptr};
    // A failed start comes back from os_spawn itself, not as an exit status to wait for.
    EXPECT_EQ(os_spawn(missing), -ENOENT);
    const char* none[] = {nullptr};
    EXPECT_EQ(os_spawn(none), -EINVAL);
    EXPECT_LT(os_spawn_wait(1, 0, nullptr), 0) << "not a child";
}

TEST_F(Spawn, KillEndsTheWholeGroup) {
    const fs::path child = dir_ / "child";
    // The pid is written under a temporary name and then renamed, so once "child" exists it is
    // complete.
    const std::string script = "sleep 600 & echo $! > " + child.string() + ".tmp; mv " + child.string() + ".tmp " +
                               child.string() + "; wait";
    const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    const int64_t pid = os_spawn(argv);
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 3000 && !fs::exists(child); i++) usleep(10000);
    ASSERT_TRUE(fs::exists(child));
    const pid_t grandchild = std::stoi(read_file(child));
    int status = -1;
    // A timeout of 0 only polls, and 0 means that the program has not ended.
    EXPECT_EQ(os_spawn_wait(pid, 0, &status), 0) << "still running";
    // The group number equals the pid, which lets the kill below reach the sleep as well as the
    // shell.
    EXPECT_EQ(getpgid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid)) << "its own group";
    EXPECT_EQ(os_spawn_kill(pid), 0);
    EXPECT_EQ(os_spawn_wait(pid, 30000, &status), 1);
    EXPECT_EQ(status, 128 + SIGKILL);
    bool gone = false;
    for (int i = 0; i < 3000 && !gone; i++) {
        // Signal 0 only tests for existence. The sleep is not our child and cannot be waited for,
        // and it still exists until its new parent reaps it, hence the polling.
        gone = kill(grandchild, 0) != 0;
        if (!gone) usleep(10000);
    }
    EXPECT_TRUE(gone) << "the program's child " << grandchild << " still runs";
}

}  // namespace
