// Credential check, "{SHA}" form, login throttle and login file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libpwd/ipcheck.h"
#include "libpwd/libpwd.h"

namespace {

// Milliseconds, as k_minute shows. The tests move this value by hand, so a lock-out of many
// minutes runs out without any sleeping.
uint64_t g_fake_now = 1700000000000ULL;
uint64_t fake_now() { return g_fake_now; }

constexpr uint64_t k_minute = 60000;

// Each test gets its own temporary directory, login file path and reset clock. The store is not
// started here, because the tests need different limits; they call start() or fill in a
// libpwd_conf themselves.
class PwdTest : public ::testing::Test {
protected:
    void SetUp() override {
        ipcheck_set_clock(fake_now);
        g_fake_now = 1700000000000ULL;
        // Must be a writable array, not a pointer to a literal: mkdtemp replaces the six X
        // characters in place.
        char tmpl[] = "/tmp/zeld-pwd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        login_file_ = dir_ + "/login.log";
    }
    void TearDown() override {
        // The store is shut down before its login file and directory are removed. rmdir only
        // succeeds on an empty directory, so the file has to go first; a test that wrote no file
        // just makes remove fail, which is ignored.
        libpwd_exit();
        ipcheck_set_clock(nullptr);
        std::remove(login_file_.c_str());
        rmdir(dir_.c_str());
    }
    // Starts the store with user "alice", password "Secret99".
    void start(int fail_count = 5, int wait_m = 15, int max_ip = 0, bool with_file = true) {
        libpwd_conf c{};
        c.user = "alice";
        c.passwd = "Secret99";
        c.login_file = with_file ? login_file_.c_str() : "";
        c.login_file_size = 0;
        c.login_fail_count = fail_count;
        c.login_fail_wait_m = wait_m;
        c.max_ip = max_ip;
        // A fatal assertion in a helper returns from the helper only, so the calling test goes on
        // after a failed start.
        ASSERT_EQ(libpwd_init(&c), 0);
    }
    int check(const char* ip, const char* user, const char* pwd) {
        // Empties the message first, so a comparison cannot pass on text left by an earlier call.
        msg_[0] = 0;
        return libpwd_check_user_pwd(ip, user, pwd, msg_);
    }
    // Returns an empty string when the file cannot be opened, so lines() gives 0 if nothing was
    // ever written.
    std::string login_text() {
        std::ifstream f(login_file_);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    // Counts newline characters, so a last line without its line end would not be included.
    int lines() {
        std::string t = login_text();
        int n = 0;
        for (char c : t) n += c == '\n';
        return n;
    }

    std::string dir_;
    std::string login_file_;
    char msg_[LIBPWD_MSG_SIZE];
};

TEST(PwdSha, DigestForm) {
    char out[64];
    // SHA-1("password") in Base64
    EXPECT_STREQ(libpwd_sha_pwd("password", out, sizeof out), "{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=");
    // 5 characters of "{SHA}" plus 28 of Base64: a SHA-1 digest has 20 bytes, which make 7 groups
    // of 4 characters, padding included.
    EXPECT_EQ(std::strlen(libpwd_sha_pwd("Secret99", out, sizeof out)), 33u);
    // Empty and null passwords both give an empty string, not the digest of empty input.
    EXPECT_STREQ(libpwd_sha_pwd("", out, sizeof out), "");
    EXPECT_STREQ(libpwd_sha_pwd(nullptr, out, sizeof out), "");
    // a short buffer is cut, never overrun
    char small[8];
    // Eight bytes leave room for seven characters and the terminator: five of the prefix and two
    // of the digest.
    EXPECT_STREQ(libpwd_sha_pwd("password", small, sizeof small), "{SHA}W6");
}

TEST_F(PwdTest, CredentialCases) {
    start();
    char sha[64];
    libpwd_sha_pwd("Secret99", sha, sizeof sha);
    struct row {
        const char* user;
        const char* pwd;
        int want;
    };
    // With a plain password configured, both the password and its "{SHA}" form are accepted. The
    // wrong rows cover letter case, one character too few, one too many, and empty or null values.
    const row rows[] = {
        {"alice", "Secret99", LIBPWD_OK},
        {"alice", sha, LIBPWD_OK},
        {"alice", "secret99", LIBPWD_WRONG},
        {"alice", "Secret9", LIBPWD_WRONG},
        {"alice", "Secret999", LIBPWD_WRONG},
        {"alice", "", LIBPWD_WRONG},
        {"alice", nullptr, LIBPWD_WRONG},
        {"Alice", "Secret99", LIBPWD_WRONG},
        {"", "Secret99", LIBPWD_WRONG},
        {nullptr, "Secret99", LIBPWD_WRONG},
    };
    for (const row& r : rows) {
        // a fresh address per row, so that no lock-out interferes
        libpwd_exit();
        // A fail count of 0 turns the throttle off; with the default of 5, repeated wrong rows
        // from this one address could end in LIBPWD_LOCKED.
        start(0);
        EXPECT_EQ(check("10.0.0.1", r.user, r.pwd), r.want) << (r.user ? r.user : "(null)") << " / "
                                                              << (r.pwd ? r.pwd : "(null)");
        if (r.want == LIBPWD_WRONG) {
            EXPECT_STREQ(msg_, "Wrong user or password");
        }
    }
}

TEST_F(PwdTest, ConfiguredShaFormAcceptsOnlyThatText) {
    char sha[64];
    libpwd_sha_pwd("Secret99", sha, sizeof sha);
    libpwd_conf c{};
    c.user = "bob";
    c.passwd = sha;
    c.login_fail_count = 0;
    ASSERT_EQ(libpwd_init(&c), 0);
    EXPECT_EQ(check("10.0.0.1", "bob", sha), LIBPWD_OK);
    // Refused although it hashes to the configured value: a "{SHA}" setting is matched as text,
    // and the client's input is not hashed first.
    EXPECT_EQ(check("10.0.0.1", "bob", "Secret99"), LIBPWD_WRONG);
}

TEST_F(PwdTest, WrongPasswordIsLoggedWithoutThePassword) {
    start();
    testing::internal::CaptureStdout();
    EXPECT_EQ(check("10.0.0.7", "alice", "Hunter2guess"), LIBPWD_WRONG);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("10.0.0.7"), std::string::npos) << out;
    EXPECT_EQ(out.find("Hunter2guess"), std::string::npos) << out;
    EXPECT_EQ(out.find("Secret99"), std::string::npos) << out;
    EXPECT_EQ(lines(), 1);
    EXPECT_NE(login_text().find("\twarn\talice\tlogin\tlogin failed form 10.0.0.7\n"), std::string::npos);
}

TEST_F(PwdTest, ColonUserIsNeitherLoggedNorCounted) {
    // The limit of 2 is below the three attempts that follow, so if they were counted, the third
    // would already return LIBPWD_LOCKED.
    start(2);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(check("10.0.0.2", ":", "x"), LIBPWD_WRONG);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(msg_, "Wrong user or password");
    EXPECT_EQ(out.find("wrong user"), std::string::npos) << out;
    EXPECT_EQ(lines(), 0);
    // not locked: the right credentials still pass
    EXPECT_EQ(check("10.0.0.2", "alice", "Secret99"), LIBPWD_OK);
}

TEST_F(PwdTest, LockOutAndExpiry) {
    start(5, 15);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(check("10.0.0.3", "alice", "bad"), LIBPWD_WRONG);
    int before = lines();
    g_fake_now += 30000;  // half a minute later
    // Even the right password is refused here, so the lock is decided before the credentials are.
    // 30 s of the 15 minutes have passed, which leaves the 14.50 in the message.
    EXPECT_EQ(check("10.0.0.3", "alice", "Secret99"), LIBPWD_LOCKED);
    EXPECT_STREQ(msg_, "Login failed 5 times, Please try again in 14.50 minutes");
    EXPECT_EQ(lines(), before) << "a refused attempt writes no login line";
    // another address is not affected
    EXPECT_EQ(check("10.0.0.4", "alice", "Secret99"), LIBPWD_OK);

    // the lock has passed: the attempt reaches the comparison and a wrong
    // password counts as the first failure of a new cycle
    g_fake_now += 15 * k_minute;
    EXPECT_EQ(check("10.0.0.3", "alice", "bad"), LIBPWD_WRONG);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(check("10.0.0.3", "alice", "bad"), LIBPWD_WRONG);
    EXPECT_EQ(check("10.0.0.3", "alice", "bad"), LIBPWD_WRONG);  // fifth of the new cycle
    EXPECT_EQ(check("10.0.0.3", "alice", "Secret99"), LIBPWD_LOCKED);
    // The clock has not moved since the fifth failure of this cycle, so the full wait is reported.
    EXPECT_STREQ(msg_, "Login failed 5 times, Please try again in 15.00 minutes");
}

// Parallel attempts of one address get no more tries between them than the
// limit: with three let through and no result yet, a fourth waits for their
// results, and is refused once they have failed.
TEST_F(PwdTest, ParallelAttemptsWaitForTheResultsBefore) {
    start(3);
    char msg[LIBPWD_MSG_SIZE];
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ipcheck_check("10.0.0.9", msg), 0);
    std::atomic<int> fourth{-1};
    std::thread t([&] {
        char m[LIBPWD_MSG_SIZE];
        fourth = ipcheck_check("10.0.0.9", m);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fourth.load(), -1) << "the fourth attempt did not wait";
    // another address is not held up meanwhile
    EXPECT_EQ(check("10.0.0.10", "alice", "Secret99"), LIBPWD_OK);
    for (int i = 0; i < 3; ++i) (void)ipcheck_login_fail("10.0.0.9", "alice");
    t.join();
    EXPECT_EQ(fourth.load(), IPCHECK_LOCKED);
    // a success lets the waiting attempts through at once (not when their
    // wait of some seconds runs out) and starts the count anew
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ipcheck_check("10.0.0.11", msg), 0);
    fourth = -1;
    std::thread u([&] {
        char m[LIBPWD_MSG_SIZE];
        fourth = ipcheck_check("10.0.0.11", m);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(fourth.load(), -1) << "the fourth attempt did not wait";
    const auto ok_at = std::chrono::steady_clock::now();
    (void)ipcheck_login_ok("10.0.0.11", "alice");
    u.join();
    EXPECT_LT(std::chrono::steady_clock::now() - ok_at, std::chrono::seconds(3)) << "woken only by its time-out";
    EXPECT_EQ(fourth.load(), 0);
}

// The operator's locks: with the throttle off and on, in any form of the
// address, to their end; unban lifts a manual lock and a throttle lock.
TEST_F(PwdTest, ManualLocks) {
    for (int fail_count : {0, 3}) {
        SCOPED_TRACE(fail_count);
        g_fake_now = 1700000000000ULL;
        start(fail_count, 15);
        ASSERT_EQ(ipcheck_ban("10.9.0.1", 2), 0);
        ASSERT_EQ(ipcheck_ban("[::FFFF:10.9.0.2]", 0), 0);  // the lock time (60 min with the throttle off)
        EXPECT_EQ(ipcheck_ban("", 1), -1);
        EXPECT_EQ(check("10.9.0.1", "alice", "Secret99"), LIBPWD_LOCKED);
        EXPECT_STREQ(msg_, "Address locked by the administrator, Please try again in 2.00 minutes");
        EXPECT_EQ(check("::ffff:10.9.0.1", "alice", "Secret99"), LIBPWD_LOCKED);
        EXPECT_EQ(check("10.9.0.2", "alice", "Secret99"), LIBPWD_LOCKED);
        EXPECT_EQ(check("10.9.0.3", "alice", "Secret99"), LIBPWD_OK);
        for (int i = 0; i < fail_count; ++i) EXPECT_EQ(check("10.9.0.4", "alice", "bad"), LIBPWD_WRONG);

        std::vector<ipcheck_lock> locks;
        ipcheck_locks(&locks);
        ASSERT_EQ(locks.size(), fail_count != 0 ? 3u : 2u);
        EXPECT_EQ(locks[0].ip, "10.9.0.1");
        EXPECT_TRUE(locks[0].manual);
        EXPECT_EQ(locks[0].left_ms, 2 * k_minute);
        EXPECT_EQ(locks[1].left_ms, (fail_count != 0 ? 15 : 60) * k_minute);
        if (fail_count != 0) {
            EXPECT_EQ(locks[2].ip, "10.9.0.4");
            EXPECT_FALSE(locks[2].manual);
            EXPECT_EQ(locks[2].fails, 3);
        }

        // the two-minute lock ends on its own; unban lifts the others
        g_fake_now += 2 * k_minute;
        EXPECT_EQ(check("10.9.0.1", "alice", "Secret99"), LIBPWD_OK);
        EXPECT_EQ(ipcheck_unban("10.9.0.1"), 0);
        EXPECT_EQ(ipcheck_unban("10.9.0.2"), 1);
        EXPECT_EQ(check("10.9.0.2", "alice", "Secret99"), LIBPWD_OK);
        EXPECT_EQ(ipcheck_unban("10.9.0.4"), fail_count != 0 ? 1 : 0);
        EXPECT_EQ(check("10.9.0.4", "alice", "Secret99"), LIBPWD_OK);
        ipcheck_locks(&locks);
        EXPECT_TRUE(locks.empty());
        libpwd_exit();
    }
}

TEST_F(PwdTest, SuccessResetsCount) {
    start(5, 15);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(check("10.0.0.5", "alice", "bad"), LIBPWD_WRONG);
    EXPECT_EQ(check("10.0.0.5", "alice", "Secret99"), LIBPWD_OK);
    // Three failures before the success and four after make seven, over the limit of 5; this
    // passes only because the success cleared the count.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(check("10.0.0.5", "alice", "bad"), LIBPWD_WRONG);
    EXPECT_EQ(check("10.0.0.5", "alice", "Secret99"), LIBPWD_OK) << "four failures after a reset do not lock";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(check("10.0.0.5", "wrong", "bad"), LIBPWD_WRONG);
    EXPECT_EQ(check("10.0.0.5", "alice", "Secret99"), LIBPWD_LOCKED) << "wrong user names count too";
}

TEST_F(PwdTest, EvictionDropsOldestFailure) {
    start(2, 15, 3);
    // three addresses, each one failure short of a lock, failing at
    // different times
    for (const char* ip : {"10.1.0.1", "10.1.0.2", "10.1.0.3"}) {
        // Gives each failure its own time, so that exactly one entry is the oldest.
        g_fake_now += 1000;
        EXPECT_EQ(check(ip, "alice", "bad"), LIBPWD_WRONG);
    }
    EXPECT_EQ(ipcheck_count(), 3);
    // a fourth address arrives at a full table: the oldest failure goes
    EXPECT_EQ(check("10.1.0.4", "alice", "Secret99"), LIBPWD_OK);
    // 10.1.0.1 starts over: one more failure does not lock it
    EXPECT_EQ(check("10.1.0.1", "alice", "bad"), LIBPWD_WRONG);
    EXPECT_EQ(check("10.1.0.1", "alice", "Secret99"), LIBPWD_OK);
    // 10.1.0.2 kept its count: one more failure locks it
    EXPECT_EQ(check("10.1.0.2", "alice", "bad"), LIBPWD_WRONG);
    // The failure from the loop plus the one just above reach the limit of 2, which shows that the
    // entry survived the arrival of the other addresses.
    EXPECT_EQ(check("10.1.0.2", "alice", "Secret99"), LIBPWD_LOCKED);
    EXPECT_LE(ipcheck_count(), 3);
}

// An address with an attempt in flight stays while another can go: its
// result would otherwise find no entry and the failure would be lost.
TEST_F(PwdTest, EvictionKeepsAttemptsInFlight) {
    start(2, 15, 2, false);
    char msg[LIBPWD_MSG_SIZE];
    ASSERT_EQ(ipcheck_check("10.7.0.1", msg), 0);  // its result comes later
    g_fake_now += 1000;
    EXPECT_EQ(check("10.7.0.2", "alice", "bad"), LIBPWD_WRONG);
    // a full table: the address without attempts in flight goes
    EXPECT_EQ(check("10.7.0.3", "alice", "Secret99"), LIBPWD_OK);
    (void)ipcheck_login_fail("10.7.0.1", "alice");
    EXPECT_EQ(check("10.7.0.1", "alice", "bad"), LIBPWD_WRONG);
    EXPECT_EQ(check("10.7.0.1", "alice", "Secret99"), LIBPWD_LOCKED) << "the failure in flight was lost";
    // the other one started over: one failure does not lock it
    EXPECT_EQ(check("10.7.0.2", "alice", "bad"), LIBPWD_WRONG);
    EXPECT_EQ(check("10.7.0.2", "alice", "Secret99"), LIBPWD_OK);
}

// Failures from many other addresses must not push a locked address out of
// the table: it would be free to guess again at once.
TEST_F(PwdTest, EvictionKeepsLockedAddresses) {
    struct flood {
        int max_ip;  // table size (0: the default)
        int others;  // addresses failing once each after the locks
    };
    for (const flood& f : {flood{3, 50}, flood{0, 10010}}) {
        SCOPED_TRACE(f.max_ip);
        start(2, 15, f.max_ip, false);
        for (const char* ip : {"10.9.0.1", "10.9.0.2"})
            for (int i = 0; i < 2; ++i) EXPECT_EQ(check(ip, "alice", "bad"), LIBPWD_WRONG);
        char ip[32];
        for (int i = 0; i < f.others; ++i) {
            g_fake_now += 1;
            std::snprintf(ip, sizeof ip, "10.%d.%d.%d", 10 + i / 65536, (i / 256) % 256, i % 256);
            EXPECT_EQ(check(ip, "alice", "bad"), LIBPWD_WRONG);
        }
        EXPECT_EQ(check("10.9.0.1", "alice", "Secret99"), LIBPWD_LOCKED);
        EXPECT_EQ(check("10.9.0.2", "alice", "Secret99"), LIBPWD_LOCKED);
        libpwd_exit();
    }
    // a table of nothing but locks gives up the one that ends first
    start(1, 15, 2, false);
    EXPECT_EQ(check("10.8.0.1", "alice", "bad"), LIBPWD_WRONG);
    g_fake_now += k_minute;
    EXPECT_EQ(check("10.8.0.2", "alice", "bad"), LIBPWD_WRONG);
    EXPECT_EQ(check("10.8.0.3", "alice", "bad"), LIBPWD_WRONG);
    EXPECT_EQ(check("10.8.0.2", "alice", "Secret99"), LIBPWD_LOCKED);
    EXPECT_EQ(check("10.8.0.1", "alice", "Secret99"), LIBPWD_OK);
}

TEST_F(PwdTest, LoginFileLines) {
    start();
    EXPECT_EQ(check("192.168.1.9", "alice", "Secret99"), LIBPWD_OK);
    testing::internal::CaptureStdout();
    EXPECT_EQ(check("192.168.1.9", "mallory\r\n2024-01-01", "x"), LIBPWD_WRONG);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("wrong user [mallory\\x0d\\x0a2024-01-01]"), std::string::npos) << log;
    std::string text = login_text();
    std::regex line_re(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \t(info|warn)\t[^\t\n]*\tlogin\t[^\n]*\n)");
    std::istringstream in(text);
    std::string l;
    int n = 0;
    while (std::getline(in, l)) {
        EXPECT_TRUE(std::regex_match(l + "\n", line_re)) << l;
        ++n;
    }
    EXPECT_EQ(n, 2) << "a client's user name cannot add lines: " << text;
    EXPECT_NE(text.find(" \tinfo\talice\tlogin\tlogin from 192.168.1.9\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\twarn\tmallory\\x0d\\x0a2024-01-01\tlogin\tlogin failed form 192.168.1.9\n"),
              std::string::npos)
        << text;
}

TEST_F(PwdTest, ThrottleOffStillWritesLoginFile) {
    start(0);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(check("10.0.0.9", "alice", "bad"), LIBPWD_WRONG);
    EXPECT_EQ(check("10.0.0.9", "alice", "Secret99"), LIBPWD_OK);
    // 20 failures and one success, one line each; no address is tracked meanwhile.
    EXPECT_EQ(lines(), 21);
    EXPECT_EQ(ipcheck_count(), 0);
}

TEST_F(PwdTest, NoLoginFileWhenPathEmpty) {
    start(5, 15, 0, false);
    EXPECT_EQ(check("10.0.0.9", "alice", "Secret99"), LIBPWD_OK);
    EXPECT_NE(access(login_file_.c_str(), F_OK), 0);
}

// The login file is the administrator's alone: a new one is 0600, and a
// symlink planted at its path is refused (the start is told) without
// touching what it points to.
TEST_F(PwdTest, LoginFileIsPrivateAndNeverFollowed) {
    start();
    EXPECT_EQ(check("10.0.0.9", "alice", "Secret99"), LIBPWD_OK);
    struct stat st {};
    ASSERT_EQ(stat(login_file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    libpwd_exit();

    const std::string victim = dir_ + "/victim";
    {
        std::ofstream(victim) << "root-only\n";
    }
    ASSERT_EQ(std::remove(login_file_.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), login_file_.c_str()), 0);
    libpwd_conf c{};
    c.user = "alice";
    c.passwd = "Secret99";
    c.login_file = login_file_.c_str();
    c.login_fail_count = 5;
    testing::internal::CaptureStdout();
    EXPECT_EQ(libpwd_init(&c), -1);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find(login_file_ + " error: is a symbolic link"), std::string::npos) << log;
    EXPECT_EQ(check("10.0.0.9", "alice", "bad"), LIBPWD_WRONG);
    std::ifstream in(victim);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "root-only\n");
    std::remove(victim.c_str());
}

}  // namespace

// Sessions check and count while the throttle is started and stopped again:
// every answer is one of the two results, and nothing reads a table or a
// file that has gone (the sanitizer builds watch the memory and the lock).
TEST_F(PwdTest, ThrottleRestartWhileSessionsCheck) {
    libpwd_conf on{};
    on.login_file = login_file_.c_str();
    on.login_fail_count = 2;
    on.max_ip = 4;
    libpwd_conf off = on;
    off.login_fail_count = 0;
    // Starts the throttle alone, without libpwd_init, so no user or password is configured.
    ASSERT_EQ(ipcheck_init(&on), 0);
    std::atomic<bool> done{false};
    std::atomic<int> odd{0};
    std::vector<std::thread> sessions;
    for (int t = 0; t < 3; ++t) {
        // t is captured by value because the loop changes it; the rest is captured by reference
        // and must outlive the threads, which are joined below.
        sessions.emplace_back([&, t] {
            const std::string ip = "10.9.0." + std::to_string(t);
            char msg[LIBPWD_MSG_SIZE];
            while (!done) {
                int rc = ipcheck_check(ip.c_str(), msg);
                if (rc != 0 && rc != IPCHECK_LOCKED) odd++;
                (void)ipcheck_login_fail(ip.c_str(), "u");
                // 4 is the max_ip set above; the bound has to hold during a restart as well.
                if (ipcheck_count() > 4) odd++;
                (void)ipcheck_login_ok(ip.c_str(), "u");
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        // Odd passes switch the throttle on and even ones off, mostly without an exit between, so
        // init also has to replace a running state. The exit on every tenth pass follows an "off"
        // init.
        ASSERT_EQ(ipcheck_init(i % 2 ? &on : &off), 0);
        if (i % 10 == 0) ipcheck_exit();
    }
    done = true;
    for (auto& s : sessions) s.join();
    EXPECT_EQ(odd.load(), 0);
    // The last pass, 199, left the throttle on, so it is stopped here, after the threads have
    // ended.
    ipcheck_exit();
}
