#include "libpal/os/os_proc.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "liblog/log2_ctl.h"
#include "libpal/pal.h"

namespace {

TEST(OsProc, InfoRecordAfterInit) {
    ASSERT_EQ(pl_init(), 0);
    ASSERT_EQ(pl_init(), 0);  // second call is a no-op
    EXPECT_EQ(pl_is_init(), 1);
    const os_sys_info* info = os_sys_info_get();
    EXPECT_STREQ(info->os_name, "linux");
    EXPECT_STREQ(info->arch_name, "x86_64");
    EXPECT_EQ(info->os_id, 2);
    EXPECT_EQ(info->arch_id, 1);
    EXPECT_EQ(info->bid, 0u);
    EXPECT_LT(info->sid, 1ull << 48);
    EXPECT_GT(std::strlen(info->hostname), 0u);
    // Integer division drops the milliseconds: 1700000001999 gives 1700000001, the smallest value
    // the next check accepts.
    EXPECT_EQ(info->stime, info->start_ms / 1000);
    EXPECT_GT(info->stime, 1700000000);
    // the broken-pipe signal is ignored so that writes report the error
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    sigaction(SIGSEGV, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, &panic_handler);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(std::string(os_get_info()).rfind("Linux ", 0), 0u) << os_get_info();
}

TEST(OsProc, HostnameRule) {
    // Only an empty name or exactly "(none)" is replaced; a longer name that merely begins that
    // way is kept.
    const char* rows[][2] = {{"", "none"}, {"(none)", "none"}, {"box", "box"}, {"(none)x", "(none)x"}};
    char out[OS_HOSTNAME_SIZE];
    for (const auto& r : rows) {
        os_sys_hostname_fix(r[0], out, sizeof out);
        EXPECT_STREQ(out, r[1]) << r[0];
    }
    std::string lng(300, 'h');
    os_sys_hostname_fix(lng.c_str(), out, sizeof out);
    EXPECT_EQ(std::strlen(out), 127u);
}

TEST(OsProc, ExecutablePathAndDir) {
    char name[4096], dir[4096];
    ASSERT_EQ(os_exe_get_name(name, sizeof name), 0);
    ASSERT_EQ(os_exe_get_dir(dir, sizeof dir), 0);
    std::string n = name;
    // Ties the test to its binary's name: renaming the test program breaks this line.
    EXPECT_EQ(n.substr(n.rfind('/') + 1), "test_pal");
    EXPECT_EQ(n.substr(0, n.rfind('/')), dir);
    char small[4];
    EXPECT_EQ(os_exe_get_name(small, sizeof small), -1);  // a cut path is refused
}

TEST(OsProc, UlimitRaisesToHardLimitAtLeast) {
    struct rlimit before;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_EQ(os_ulimit(OS_RLIMIT_NOFILE), 0);
    struct rlimit after;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, after.rlim_max);
    // The hard limit may grow or stay, but must not shrink.
    EXPECT_GE(after.rlim_max, before.rlim_max);
    EXPECT_EQ(os_ulimit(99), -1);
}

TEST(OsProc, CoreDumpsNeedRootAndADirectory) {
    if (os_is_root()) {
        EXPECT_EQ(os_painc_set_dump_dir("", "zeld"), 0);
        EXPECT_EQ(os_panic_core_dump_enabled(), 0);
    } else {
        EXPECT_EQ(os_painc_set_dump_dir("/tmp", "zeld"), -1);
        EXPECT_EQ(os_panic_core_dump_enabled(), 0);
    }
}

TEST(OsProcDeathTest, CrashHandlerExitsWith254) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            os_panic_set_app_ver("1.0.0.0");
            (void)os_panic_install();
            raise(SIGSEGV);
        },
        ::testing::ExitedWithCode(254), "");
    EXPECT_EXIT(
        {
            (void)os_panic_install();
            abort();
        },
        ::testing::ExitedWithCode(254), "");
}

// The crash record of the last log lines comes one record per line, each
// line whole: a record would escape a line feed inside it.
size_t two_last_lines(char* out, size_t size) {
    return static_cast<size_t>(snprintf(out, size, "first line\nsecond line\n"));
}
int record_to_stderr(uint32_t, const char*, const char*, int, const char*, const char* msg) {
    fprintf(stderr, "record<%s>\n", msg);
    return 0;
}

TEST(OsProcDeathTest, CrashRecordsTheLastLinesOneByOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            log2_set_record_hook(record_to_stderr);
            os_panic_set_last_lines(two_last_lines);
            (void)os_panic_install();
            raise(SIGSEGV);
        },
        ::testing::ExitedWithCode(254), "record<\\[first line\\]>\nrecord<\\[second line\\]>\nrecord<signo=");
}

void crash_with_core_dumps_on() {
    (void)os_painc_set_dump_dir("/tmp", "zeld");
    // no core file is wanted from a test run: the limit goes back to 0, the
    // handler still hands the signal to the default action
    struct rlimit zero = {0, 0};
    setrlimit(RLIMIT_CORE, &zero);
    (void)os_panic_install();
    raise(SIGFPE);
}

TEST(OsProcDeathTest, CoreDumpModeHandsSignalBack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!os_is_root()) GTEST_SKIP() << "core dumps are only enabled for the superuser";
    EXPECT_EXIT(crash_with_core_dumps_on(), ::testing::KilledBySignal(SIGFPE), "");
}

TEST(OsProc, DaemonThatEndsWithoutReportingFailsItsStart) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (os_daemonize() != 0) _exit(3);
        _exit(0);  // ends before it served
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
}

TEST(OsProc, DaemonizeDetachesGrandchild) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t my_sid = getsid(0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        if (os_daemonize() != 0) _exit(3);
        // grandchild: in a new session (not its leader, so it cannot take a
        // terminal), umask 0, standard descriptors on /dev/null
        char link[256] = "";
        ssize_t n = readlink("/proc/self/fd/1", link, sizeof link - 1);
        if (n > 0) link[n] = '\0';
        char msg[512];
        int len = snprintf(msg, sizeof msg, "%d %d %s", getsid(0) != my_sid && getsid(0) != getpid() ? 1 : 0, static_cast<int>(umask(0)),
                           link);
        if (write(fds[1], msg, static_cast<size_t>(len)) < 0) _exit(4);
        // the starting process exits with the status the daemon reports
        os_daemon_ready(7);
        os_daemon_ready(9);  // only the first report counts
        _exit(0);
    }
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    EXPECT_EQ(got, "1 0 /dev/null");
}

// --- giving up privileges -------------------------------------------------

TEST(OsRunAs, LookupByNameOrNumber) {
    const passwd* nob = getpwnam("nobody");
    ASSERT_NE(nob, nullptr);
    const uint32_t nuid = nob->pw_uid, ngid = nob->pw_gid;
    struct row {
        const char* user;
        const char* group;
        int rc;
        uint32_t uid, gid;
        const char* why;  // part of the reason when refused
    } rows[] = {
        {"root", "", 0, 0, 0, ""},
        {"0", nullptr, 0, 0, 0, ""},  // a number names the account too
        {"nobody", "", 0, nuid, ngid, ""},
        {"nobody", "0", 0, nuid, 0, ""},
        {"nobody", "root", 0, nuid, 0, ""},
        {"zeld-no-such-user", "", -1, 0, 0, "no such user"},
        {"4000000001", "", -1, 0, 0, "no such user"},
        {"nobody", "zeld-no-such-group", -1, 0, 0, "no such group"},
        {"", "", -1, 0, 0, "no user"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.user) + ":" + (r.group ? r.group : "(null)"));
        os_run_as who{};
        char why[256] = "";
        ASSERT_EQ(os_run_as_lookup(r.user, r.group, &who, why, sizeof why), r.rc) << why;
        if (r.rc == 0) {
            EXPECT_EQ(who.uid, r.uid);
            EXPECT_EQ(who.gid, r.gid);
            EXPECT_STREQ(who.user, r.uid == 0 ? "root" : "nobody");
        } else {
            EXPECT_NE(std::strstr(why, r.why), nullptr) << why;
        }
    }
}

// Runs fn in a child process and returns its exit status (the change of
// account is for good, so it cannot happen in the test process).
template <class Fn>
int in_child(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

TEST(OsRunAs, DropIsForGoodAndCoversLaterThreads) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    os_run_as who{};
    char why[256] = "";
    ASSERT_EQ(os_run_as_lookup("nobody", "", &who, why, sizeof why), 0) << why;
    // 0: the change and its check hold, a thread started afterwards
    // inherits them, and root does not come back
    EXPECT_EQ(in_child([&] {
                  char w[256] = "";
                  // a sanitizer's own thread may run beside the test from
                  // before the change: then the bounding sets are not all
                  // empty, which the second case below shows
                  const bool alone = os_proc_thread_count() == 1;
                  if (os_run_as_drop(&who, w, sizeof w) != 0) return 10;
                  int rc = 0;
                  std::thread t([&] { rc = os_run_as_check(&who, alone, w, sizeof w); });
                  t.join();
                  if (rc != 0) {
                      std::fprintf(stderr, "check: %s\n", w);
                      return 11;
                  }
                  if (setuid(0) == 0 || seteuid(0) == 0 || setgid(0) == 0) return 12;
                  if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return 14;
                  return geteuid() == who.uid && getegid() == who.gid ? 0 : 13;
              }),
              0);
    // a thread that ran before the change keeps the bounding set: the check
    // over every thread finds it
    EXPECT_EQ(in_child([&] {
                  char w[256] = "";
                  std::atomic<bool> quit{false};
                  std::thread early([&] {
                      while (!quit) usleep(1000);
                  });
                  int drop = os_run_as_drop(&who, w, sizeof w);
                  int check = os_run_as_check(&who, true, w, sizeof w);
                  quit = true;
                  early.join();
                  if (drop != 0) return 20;
                  return check == -1 && std::strstr(w, "bounding set") != nullptr ? 0 : 21;
              }),
              0);
}

TEST(OsRunAs, RefusedChanges) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    os_run_as root{}, nobody{}, daemon_acct{};
    char why[256] = "";
    ASSERT_EQ(os_run_as_lookup("root", "", &root, why, sizeof why), 0);
    ASSERT_EQ(os_run_as_lookup("nobody", "", &nobody, why, sizeof why), 0);
    ASSERT_EQ(os_run_as_lookup("daemon", "", &daemon_acct, why, sizeof why), 0);
    // the superuser is no target
    EXPECT_EQ(in_child([&] { return os_run_as_drop(&root, why, sizeof why) == -1 && geteuid() == 0 ? 0 : 1; }), 0);
    // an unprivileged process cannot become another account, only itself
    EXPECT_EQ(
        in_child([&] {
            if (setresgid(nobody.gid, nobody.gid, nobody.gid) != 0) return 2;
            if (setresuid(nobody.uid, nobody.uid, nobody.uid) != 0) return 3;
            char w[256] = "";
            if (os_run_as_drop(&daemon_acct, w, sizeof w) != -1 || std::strstr(w, "not as the superuser") == nullptr)
                return 4;
            if (os_run_as_drop(&nobody, w, sizeof w) != 0) return 5;
            return os_run_as_check(&nobody, false, w, sizeof w) == 0 ? 0 : 6;
        }),
        0);
}

}  // namespace
