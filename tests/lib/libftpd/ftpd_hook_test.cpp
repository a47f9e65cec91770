// The upload hook's queue and worker: arguments, the bound of waiting jobs,
// the time-out and the stop.
#include "libftpd/ftpd_hook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Runs real shell scripts through the upload hook's worker and judges it by the files they leave
// in a per-test scratch directory. Since the scripts run in their own processes, the tests poll
// for results with a time limit. The worker is reached through free functions and outlives a
// single call, so the fixture stops it after each test.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits (bounded) until pred holds.
template <typename Pred>
bool wait_until(Pred pred, int seconds = 30) {
    // With the default of 30 seconds this is 3000 polls 10 ms apart, and the check after the loop
    // covers the final sleep.
    for (int i = 0; i < seconds * 100; i++) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

class Hook : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ftpd_hook_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Stopping comes first, so that no running script still uses the directory while it is
        // removed. A test may have stopped the hook already, so a repeated stop has to be
        // harmless.
        ftpd_hook_stop();
        fs::remove_all(dir_);
    }
    // A hook script with this body.
    std::string script(const std::string& body) {
        const fs::path p = dir_ / "hook.sh";
        // The temporary stream closes at the end of this statement, so the script is complete
        // before it can be run.
        std::ofstream(p) << "#!/bin/sh\n" << body;
        fs::permissions(p, fs::perms::owner_all);
        return p.string();
    }
    fs::path dir_;
};

TEST_F(Hook, RunsWithItsArgumentsOnly) {
    const std::string out = (dir_ / "args").string();
    // The output is renamed into place when finished, so once the file exists its content is
    // whole.
    ASSERT_EQ(ftpd_hook_start(script("printf '%s|' \"$@\" > " + out + ".tmp; mv " + out + ".tmp " + out + "\n").c_str(),
                              5000),
              0);
    EXPECT_TRUE(ftp_upload_hook_on());
    // no shell sees the arguments: quotes, blanks and $(...) stay text
    ASSERT_TRUE(ftpd_hook_queue("-bob", "/in/a b $(touch x).txt", 42, "[2001:db8::1]"));
    ASSERT_TRUE(wait_until([&] { return fs::exists(out); }));
    // The address arrives without its brackets, and the leading dash of the user name is kept.
    EXPECT_EQ(read_file(out), "-bob|/in/a b $(touch x).txt|42|2001:db8::1|");
    EXPECT_FALSE(fs::exists(dir_ / "x"));
    EXPECT_TRUE(wait_until([] { return ftpd_hook_pending() == 0; }));
}

TEST_F(Hook, QueueIsBoundedAndTheStopEndsEverything) {
    const fs::path started = dir_ / "started";
    // Each script creates a file here named after its own process id, so counting entries counts
    // started runs.
    fs::create_directory(started);
    // each run notes itself and waits (bounded) for a flag that never comes
    ASSERT_EQ(ftpd_hook_start(script("touch " + started.string() + "/$$\n"
                                     "i=0; while [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done\n")
                                  .c_str(),
                              600000),
              0);
    size_t queued = 0;
    for (size_t i = 0; i < FTP_HOOK_RUN_MAX; i++) queued += ftpd_hook_queue("u", "/f", 1, "127.0.0.1") ? 1 : 0;
    auto runs = [&] { return static_cast<size_t>(std::distance(fs::directory_iterator(started), {})); };
    // All run slots must be taken before the queue is filled; otherwise a job could move from the
    // queue to a free slot and let an extra one in.
    ASSERT_TRUE(wait_until([&] { return runs() == FTP_HOOK_RUN_MAX; }));
    for (size_t i = 0; i < FTP_HOOK_QUEUE_MAX + 10; i++) queued += ftpd_hook_queue("u", "/f", 1, "127.0.0.1") ? 1 : 0;
    // Ten jobs more than the queue holds were offered, so the exact sum shows that those ten were
    // refused.
    EXPECT_EQ(queued, FTP_HOOK_RUN_MAX + FTP_HOOK_QUEUE_MAX);
    EXPECT_EQ(ftpd_hook_pending(), FTP_HOOK_RUN_MAX + FTP_HOOK_QUEUE_MAX);
    // no more than FTP_HOOK_RUN_MAX at once
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(runs(), FTP_HOOK_RUN_MAX);
    ftpd_hook_stop();
    EXPECT_EQ(ftpd_hook_pending(), 0u);
    EXPECT_FALSE(ftpd_hook_queue("u", "/f", 1, "127.0.0.1"));
    // the killed runs are gone
    for (const auto& e : fs::directory_iterator(started)) {
        // Signal 0 only probes for the process, and the call fails once it is gone.
        const pid_t pid = std::stoi(e.path().filename().string());
        EXPECT_TRUE(wait_until([&] { return kill(pid, 0) != 0; })) << pid;
    }
}

TEST_F(Hook, SettingsThatAreRefused) {
    EXPECT_EQ(ftpd_hook_start("relative/hook", 5000), -1);
    EXPECT_FALSE(ftp_upload_hook_on());
    // An empty path is a valid setting that leaves the hook off, unlike the relative path, which
    // is an error.
    EXPECT_EQ(ftpd_hook_start("", 5000), 0);
    EXPECT_FALSE(ftp_upload_hook_on());
    EXPECT_FALSE(ftpd_hook_queue("u", "/f", 1, "127.0.0.1"));
}

}  // namespace
