// Log core: the console line, colours, threshold, modifiers, hooks, the
// last-lines buffer, control codes, configuration from the log section and
// the level-2 exit.
#include "liblog/log2.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "liblog/log2_ctl.h"
#include "liblog/log2_ctx.h"
#include "libpal/os/os_proc.h"

namespace {

// A separate context per test, so that tests do not share settings.
class LogCtxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = log2_ctx_create();
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override { log2_exit(ctx_); }

    // Writes one record and returns what reached standard output.
    std::string print(uint32_t level, const char* tag, const char* msg, int* ret = nullptr) {
        testing::internal::CaptureStdout();
        int r = log2_print(ctx_, level, tag, "src/lib/libftpd/ftpcore.cpp", 42, "do_cwd", "%s", msg);
        if (ret) *ret = r;
        return testing::internal::GetCapturedStdout();
    }
    void set_flags(const char* words) { ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_SET_FLAGS_STR, words), 0); }
    std::string last_lines() {
        char buf[2048];
        log2_get_last_lines(ctx_, buf, sizeof buf);
        return buf;
    }

    log2_ctx* ctx_ = nullptr;
};

struct hook_call {
    int level;
    std::string tag, line;
};
std::vector<hook_call> g_info_calls, g_warn_calls;
void info_hook(int level, const char* tag, const char* line, int len) {
    g_info_calls.push_back({level, tag, std::string(line, len)});
}
void warn_hook(int level, const char* tag, const char* line, int len) {
    g_warn_calls.push_back({level, tag, std::string(line, len)});
}

}  // namespace

TEST_F(LogCtxTest, ConsoleLineFormats) {
    struct tc {
        const char* flags;
        uint32_t level;
        const char* msg;
        const char* pattern;
    } cases[] = {
        {"time|tid|func", LOG2_INFO, "hello", R"(^\d\d:\d\d:\d\d \[\d+\] do_cwd\(\): hello\n$)"},
        {"time|tid|func", LOG2_INFO, "hello\n", R"(^\d\d:\d\d:\d\d \[\d+\] do_cwd\(\): hello\n$)"},
        {"time_ms|no_colour", LOG2_ERR, "x", R"(^\d\d:\d\d:\d\d\.\d\d\d x\n$)"},
        {"time_ms|time", LOG2_INFO, "x", R"(^\d\d:\d\d:\d\d x\n$)"},
        {"file|no_colour", LOG2_ERR, "x", R"(^\[ftpcore\.cpp:42\] x\n$)"},
        {"tid_name", LOG2_INFO, "x", R"(^\[[^\]]+\] x\n$)"},
        {"no_colour", LOG2_ERR, "", R"(^\n$)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.flags) + " / " + c.msg);
        set_flags(c.flags);
        std::string out = print(c.level, "tag", c.msg);
        EXPECT_TRUE(std::regex_search(out, std::regex(c.pattern))) << out;
    }
}

TEST_F(LogCtxTest, ColoursByLevel) {
    set_flags("func");
    EXPECT_EQ(print(LOG2_ERR, "tag", "bad"), "\x1b[01;31mdo_cwd(): bad\n\x1b[0m");
    EXPECT_EQ(print(LOG2_WARN, "tag", "w"), "\x1b[01;33mdo_cwd(): w\n\x1b[0m");
    EXPECT_EQ(print(LOG2_DBG, "tag", "d"), "\x1b[36mdo_cwd(): d\n\x1b[0m");
    EXPECT_EQ(print(LOG2_INFO, "tag", "plain"), "do_cwd(): plain\n");
    set_flags("func|no_colour");
    EXPECT_EQ(print(LOG2_ERR, "tag", "bad"), "do_cwd(): bad\n");
}

TEST_F(LogCtxTest, ThresholdAndResult) {
    set_flags("func|no_colour");
    ASSERT_EQ(log2_ioctl_int(ctx_, LOG2_IOCTL_SET_LEVEL, 6), 0);
    int ret = -1;
    EXPECT_EQ(print(LOG2_DBG, "tag", "hidden", &ret), "");
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(last_lines(), "");
    EXPECT_EQ(print(LOG2_INFO, "tag", "shown", &ret), "do_cwd(): shown\n");
    EXPECT_EQ(ret, static_cast<int>(strlen("do_cwd(): shown"))) << "length before the final line feed";

    ASSERT_EQ(log2_ioctl_int(ctx_, LOG2_IOCTL_CONSOLE_ON, 0), 0);
    EXPECT_EQ(print(LOG2_INFO, "tag", "quiet"), "");
    EXPECT_NE(last_lines().find("quiet"), std::string::npos) << "the last lines keep records off the console";
}

TEST_F(LogCtxTest, ErrnoModifierAppendsErrorTextAndKeepsErrno) {
    set_flags("no_colour");
    errno = ENOENT;
    std::string out = print(LOG2_ERR | LOG2_ERRNO, "tag", "open error: ");
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(out, std::string("open error: ") + strerror(ENOENT) + "\n");
}

TEST_F(LogCtxTest, LongMessageIsCutAndEndsWithOneLineFeed) {
    set_flags("no_colour");
    std::string big(20000, 'x');
    int ret = 0;
    std::string out = print(LOG2_INFO, "tag", big.c_str(), &ret);
    ASSERT_EQ(out.size(), 8191u);
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(out.find('\n'), out.size() - 1);
}

// Client text in a record is written in the escaped form; only the line
// feed that ends the message stays, also when the escapes fill the line.
TEST_F(LogCtxTest, ControlBytesOfArgumentsAreEscaped) {
    set_flags("func|no_colour");
    EXPECT_EQ(print(LOG2_INFO, "tag", "[USER a\x1b[2J\rb\x7f\xff caf\xc3\xa9]\n"),
              "do_cwd(): [USER a\\x1b[2J\\x0db\\x7f\\xff caf\xc3\xa9]\n");
    EXPECT_EQ(print(LOG2_INFO, "tag", "two\nlines"), "do_cwd(): two\\x0alines\n");
    EXPECT_NE(last_lines().find("two\\x0alines\n"), std::string::npos);

    // A full line is cut before a whole escape or character whatever the
    // bytes before the run, and the line feed never overwrites its last byte.
    struct tc {
        size_t plain;
        std::string run, tail;
    } cases[] = {
        {0, "\x01", "\\x01\n"},         {1, "\x01", "\\x01\n"},         {2, "\x01", "\\x01\n"},
        {3, "\x01", "\\x01\n"},         {0, "\xe2\x82\xac", "\xe2\x82\xac\n"}, {1, "\xe2\x82\xac", "\xe2\x82\xac\n"},
        {2, "\xe2\x82\xac", "\xe2\x82\xac\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.plain) + " plain bytes before a run of " + std::to_string(c.run.size()));
        std::string in(c.plain, 'a');
        while (in.size() < 9000) in += c.run;
        std::string out = print(LOG2_INFO, "tag", in.c_str());
        ASSERT_GT(out.size(), 8000u);
        EXPECT_LE(out.size(), 8191u);
        EXPECT_EQ(out.find('\x01'), std::string::npos);
        EXPECT_EQ(out.find('\n'), out.size() - 1);
        EXPECT_EQ(out.substr(out.size() - c.tail.size()), c.tail) << "cut before a whole escape or character";
    }
}

TEST_F(LogCtxTest, HooksGetRecordsByLevelOnlyWhenBothAreSet) {
    set_flags("no_colour");
    g_info_calls.clear();
    g_warn_calls.clear();
    ASSERT_EQ(log2_ioctl(ctx_, LOG2_IOCTL_SET_HOOK_INFO, reinterpret_cast<void*>(info_hook), 0), 0);
    print(LOG2_ERR, "tag", "one hook only");
    EXPECT_TRUE(g_info_calls.empty() && g_warn_calls.empty());

    ASSERT_EQ(log2_ioctl(ctx_, LOG2_IOCTL_SET_HOOK_WARN, reinterpret_cast<void*>(warn_hook), 0), 0);
    print(LOG2_ERR, "", "bad");
    print(LOG2_NOTI, "net", "note");
    ASSERT_EQ(g_warn_calls.size(), 1u);
    EXPECT_EQ(g_warn_calls[0].level, 3);
    EXPECT_EQ(g_warn_calls[0].tag, "tag") << "an empty tag becomes \"tag\"";
    EXPECT_EQ(g_warn_calls[0].line, "bad\n");
    ASSERT_EQ(g_info_calls.size(), 1u);
    EXPECT_EQ(g_info_calls[0].level, 5);
    EXPECT_EQ(g_info_calls[0].tag, "net");
}

TEST_F(LogCtxTest, BinaryOnlyRecordsSkipTextOutputs) {
    set_flags("no_colour");
    EXPECT_EQ(print(LOG2_ERR | LOG2_BSVONLY, "tag", "binary"), "");
    EXPECT_EQ(last_lines(), "");
}

TEST_F(LogCtxTest, LastLinesKeepWholeRecentLines) {
    set_flags("no_colour");
    ASSERT_EQ(log2_ioctl_int(ctx_, LOG2_IOCTL_CONSOLE_ON, 0), 0);
    std::string last;
    for (int i = 0; i < 100; ++i) {
        last = "line " + std::to_string(i) + " " + std::string(i % 37, '.');
        log2_print(ctx_, LOG2_INFO, "tag", "f", 1, "fn", "%s", last.c_str());
    }
    std::string ll = last_lines();
    EXPECT_LT(ll.size(), 1024u);
    EXPECT_GT(ll.size(), 512u);
    EXPECT_EQ(ll.rfind(last + "\n"), ll.size() - last.size() - 1) << "ends with the newest line";
    EXPECT_EQ(ll.compare(0, 5, "line "), 0) << "starts with a whole line: " << ll.substr(0, 20);

    // a line of 1024 characters or more is never stored
    log2_print(ctx_, LOG2_INFO, "tag", "f", 1, "fn", "%s", std::string(1100, 'L').c_str());
    EXPECT_EQ(last_lines(), ll);

    // a long line that needs more room than the old lines give replaces them
    std::string long_line(900, 'Z');
    log2_print(ctx_, LOG2_INFO, "tag", "f", 1, "fn", "short");
    log2_print(ctx_, LOG2_INFO, "tag", "f", 1, "fn", "%s", long_line.c_str());
    EXPECT_EQ(last_lines().substr(last_lines().size() - 901), long_line + "\n");

    char small[8];
    EXPECT_EQ(log2_get_last_lines(ctx_, small, sizeof small), 7u);
    EXPECT_EQ(strlen(small), 7u);
}

TEST_F(LogCtxTest, ControlCodes) {
    int level = 0;
    ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_SET_LEVEL_STR, "warn"), 0);
    ASSERT_EQ(log2_ioctl(ctx_, LOG2_IOCTL_GET_LEVEL, &level, sizeof level), 0);
    EXPECT_EQ(level, 4);
    EXPECT_EQ(log2_ioctl(ctx_, LOG2_IOCTL_GET_LEVEL, &level, 2), -1);

    testing::internal::CaptureStdout();
    EXPECT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_SET_LEVEL_STR, "bogus"), -1);
    EXPECT_EQ(log2_ioctl_int(ctx_, 8, 1), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "error: invalid level [bogus]\nInvalid command code\n");
    EXPECT_STREQ(log2_get_level_str(ctx_), "warn");

    EXPECT_EQ(log2_set_level_str(ctx_, "Verb"), -1);
    EXPECT_EQ(log2_set_level_str(ctx_, "verb"), 0);
    EXPECT_STREQ(log2_get_level_str(ctx_), "verb");
}

TEST(LogNames, LevelsAndFlagWords) {
    struct lv {
        const char* name;
        int level;
    } levels[] = {{"crit", 2}, {"err", 3}, {"warn", 4}, {"noti", 5}, {"info", 6},
                  {"dbg", 7},  {"verb", 8}, {"DBG", -1}, {"7", -1},   {"", -1}};
    for (const auto& c : levels) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(log_level_2_int(c.name), c.level);
        if (c.level > 0) {
            EXPECT_STREQ(log_level_2_str(c.level), c.name);
        }
    }
    EXPECT_STREQ(log_level_2_str(9), "unkown(9)");
    EXPECT_STREQ(log_level_2_upper(3), "ERROR");

    struct fl {
        const char* words;
        uint32_t flags;
        const char* printed;
    } flags[] = {
        {"time|tid|func", 0x27, ""},
        {"time_ms|time", 0x62, ""},
        {"time|time_ms", 0x60, ""},
        {"no_colour", 0x00, ""},
        {"file", 0x38, ""},
        {"tid_name|bogus|tid", 0xa1, "Invalid tags: [bogus]\n"},
    };
    for (const auto& c : flags) {
        SCOPED_TRACE(c.words);
        testing::internal::CaptureStdout();
        EXPECT_EQ(log_flags_2_int(c.words), c.flags);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    }
}

namespace {

// Binary outputs that only record what the log core asked of them.
struct fake_outputs {
    static inline std::vector<std::string> calls;
    static inline int handles = 0;
    static void* handle() { return reinterpret_cast<void*>(static_cast<intptr_t>(++handles)); }
    static std::string id(void* h) { return std::to_string(reinterpret_cast<intptr_t>(h)); }
    static void* capture_open(const char* path, bool append, uint64_t max) {
        if (std::strstr(path, "refused") != nullptr) return nullptr;
        void* h = handle();
        calls.push_back("capture_open " + id(h) + " " + std::filesystem::path(path).filename().string() +
                        (append ? " a " : " w ") + std::to_string(max));
        return h;
    }
    static void capture_size(void* h, uint64_t max) { calls.push_back("capture_size " + id(h) + " " + std::to_string(max)); }
    static void capture_close(void* h) { calls.push_back("capture_close " + id(h)); }
    static void* udp_open(const char* url) {
        if (std::strncmp(url, "udp://", 6) != 0) return nullptr;
        void* h = handle();
        calls.push_back("udp_open " + id(h) + " " + url);
        return h;
    }
    static void udp_close(void* h) { calls.push_back("udp_close " + id(h)); }
};
const log2_bin_outputs k_fake_outputs = {fake_outputs::capture_open, fake_outputs::capture_size,
                                         fake_outputs::capture_close, fake_outputs::udp_open,
                                         fake_outputs::udp_close};

// Installs the fake outputs for a scope.
struct fake_outputs_on {
    fake_outputs_on() {
        fake_outputs::calls.clear();
        fake_outputs::handles = 0;
        log2_set_bin_outputs(&k_fake_outputs);
    }
    ~fake_outputs_on() { log2_set_bin_outputs(nullptr); }
};

std::vector<std::string> g_hook_msgs;
int record_hook(uint32_t, const char*, const char*, int, const char*, const char* msg) {
    g_hook_msgs.emplace_back(msg);
    return 0;
}

}  // namespace

// The binary outputs are not the log core's own: without installed ones a
// capture file or a binary URL is refused; with them the context opens,
// resizes, replaces and closes exactly the outputs it holds.
TEST_F(LogCtxTest, BinaryOutputsAreThoseInstalled) {
    char dir[] = "/tmp/log_bin_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_FILE_DIR, dir), 0);
    EXPECT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_FILE_OPEN, "cap.pcap"), -1);
    EXPECT_EQ(ctx_->file.error, std::string("[") + dir + "/cap.pcap]: the capture file cannot be opened");
    EXPECT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_BSVNET_OPEN, "udp://127.0.0.1:9"), -1);
    EXPECT_NE(log2_conf_dump(ctx_).find("log_bsvlog_url=''\n"), std::string::npos);
    {
        fake_outputs_on on;
        ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_FILE_OPEN, "cap.pcap"), 0);
        ASSERT_EQ(log2_ioctl_int(ctx_, LOG2_IOCTL_FILE_SIZE, 4096), 0);
        ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_BSVNET_OPEN, "udp://127.0.0.1:9"), 0);
        // a refused URL leaves the open output alone
        EXPECT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_BSVNET_OPEN, "tcp://x"), -1);
        ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_BSVNET_OPEN, "udp://127.0.0.1:10"), 0);
        EXPECT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_FILE_OPEN, "refused.pcap"), -1);
        ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_FILE_OPEN, "second.pcap"), 0);
        EXPECT_NE(log2_conf_dump(ctx_).find("log_bsvlog_url=udp://127.0.0.1:10\n"), std::string::npos);
        log2_exit(ctx_);
        ctx_ = nullptr;
        EXPECT_EQ(fake_outputs::calls,
                  (std::vector<std::string>{"capture_open 1 cap.pcap w 2097152", "capture_size 1 4096",
                                            "udp_open 2 udp://127.0.0.1:9", "udp_open 3 udp://127.0.0.1:10",
                                            "udp_close 2", "capture_close 1", "capture_open 4 second.pcap w 4096",
                                            "udp_close 3", "capture_close 4"}));
    }
    ctx_ = log2_ctx_create();
    std::filesystem::remove_all(dir);
}

// The record hook gets every record that passed the threshold, binary-only
// ones included, and none once the log core has shut down.
TEST(LogRecordHook, GetsPassedRecordsUntilExit) {
    EXPECT_EXIT(
        {
            log2_set_record_hook(record_hook);
            (void)log2_ioctl_int(nullptr, LOG2_IOCTL_CONSOLE_ON, 0);
            (void)log2_ioctl_int(nullptr, LOG2_IOCTL_SET_LEVEL, LOG2_INFO);
            ZL_LOG(LOG2_INFO, "tag", "one\n");
            ZL_LOG(LOG2_DBG, "tag", "below\n");
            ZL_LOG(LOG2_INFO | LOG2_BSVONLY, "tag", "binary\n");
            log2_exit(nullptr);
            ZL_LOG(LOG2_ERR, "tag", "after\n");
            const bool ok = g_hook_msgs.size() == 2 && g_hook_msgs[0] == "one\n" && g_hook_msgs[1] == "binary\n";
            std::_Exit(ok ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LogInit, ReadsTheLogSection) {
    fake_outputs_on binary_outputs;
    // the first initialisation configures the default context; after it every
    // configuration gets a context of its own
    log2_ctx* first = log2_init_imp("ini_str", nullptr, nullptr);
    ASSERT_NE(first, nullptr);
    if (first != log2_default_ctx()) log2_exit(first);

    char dir[] = "/tmp/log_init_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string text = std::string("[log_t]\nlevel=warn\nflags=no_colour|func\nfile_dir=") + dir +
                       "/sub/dir\nfile_mode=a\nfile=zeld.log\nfile_size=4K\n"
                       "bsvlog=udp://user:secret@127.0.0.1:9999\n";
    log2_ctx* ctx = log2_init_str(text.c_str(), "t");
    ASSERT_NE(ctx, nullptr);
    ASSERT_NE(ctx, log2_default_ctx());
    EXPECT_STREQ(log2_get_level_str(ctx), "warn");

    std::string dump = log2_conf_dump(ctx);
    EXPECT_EQ(dump, std::string("log_level=warn\nlog_shell_enale_out=1\nlog_file_enale_out=1\nlog_file_name=") +
                        dir + "/sub/dir/zeld.log\nlog_file_max_size=4096\nlog_syslog_enale_out=0\n"
                              "log_syslog_url=''\nlog_bsvlog_url=udp://user:***@127.0.0.1:9999\n");
    EXPECT_EQ(dump.find("secret"), std::string::npos);

    testing::internal::CaptureStdout();
    log2_print(ctx, LOG2_ERR, "tag", "f", 1, "fn", "into the file\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "fn(): into the file\n");
    log2_exit(ctx);

    // a file_size below 2048 is refused with a warning and the size stays
    text = std::string("[log]\nfile_size=1000\nflags=no_colour\n");
    testing::internal::CaptureStdout();
    ctx = log2_init_str(text.c_str(), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("log2_ioctl log.file_size=1000 (must>=2048 error)\n"), std::string::npos) << out;
    EXPECT_NE(log2_conf_dump(ctx).find("log_file_max_size=2097152\n"), std::string::npos);
    log2_exit(ctx);

    // a configuration that cannot be loaded leaves the context unconfigured
    ctx = log2_init("/nonexistent/zeld.ini", nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_STREQ(log2_get_level_str(ctx), "dbg");
    log2_exit(ctx);
    std::filesystem::remove_all(dir);
}

TEST(LogInit, DebugChannelEchoesSettingsWithoutSecrets) {
    log2_ctx* first = log2_init_imp("ini_str", nullptr, nullptr);
    if (first != log2_default_ctx()) log2_exit(first);
    const char* text = "[log]\nlevel=info\nsyslog=tcp://u:hunter2@127.0.0.1\n[zeld]\npasswd=hunter2\n";

    log2_dbg_set(0);
    testing::internal::CaptureStdout();
    log2_ctx* ctx = log2_init_str(text, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    log2_exit(ctx);

    setenv("ZLDBGLOG", "", 1);
    testing::internal::CaptureStdout();
    ctx = log2_init_str(text, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    unsetenv("ZLDBGLOG");
    log2_dbg_set(0);
    EXPECT_NE(out.find("conf=[str]\n"), std::string::npos) << out;
    EXPECT_NE(out.find("log.level=info\n"), std::string::npos) << out;
    EXPECT_NE(out.find("log_net_open [tcp://u:***@127.0.0.1]\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("hunter2"), std::string::npos) << out;
    EXPECT_NE(log2_conf_dump(ctx).find("log_syslog_enale_out=1\nlog_syslog_url=tcp://u:***@127.0.0.1\n"),
              std::string::npos);
    log2_exit(ctx);
}

TEST_F(LogCtxTest, ConcurrentRecordsAreWholeLines) {
    ASSERT_EQ(log2_ioctl_int(ctx_, LOG2_IOCTL_CONSOLE_ON, 0), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 200; ++i) log2_print(ctx_, LOG2_INFO, "tag", "f", 1, "fn", "t%d i%d\n", t, i);
        });
    std::thread reader([this] {
        for (int i = 0; i < 50; ++i) (void)last_lines();
    });
    for (auto& th : threads) th.join();
    reader.join();
    std::string ll = last_lines();
    ASSERT_FALSE(ll.empty());
    EXPECT_EQ(ll.back(), '\n');
}

// The platform layer's crash handler reads the last lines through the hook
// the default context registers when it starts.
TEST(LogCrashHook, DefaultContextHandsItsLastLinesToTheCrashHandler) {
    ZL_LOG(LOG2_ERR, "tag", "crash-hook-marker\n");
    char buf[1024];
    ASSERT_GT(os_panic_last_lines(buf, sizeof buf), 0u);
    EXPECT_NE(std::string(buf).find("crash-hook-marker"), std::string::npos);
}

TEST(LogDeath, CriticalRecordEndsTheProcess) {
    EXPECT_EXIT(
        {
            log2_ctx* c = log2_ctx_create();
            log2_print(c, LOG2_CRIT, "tag", "f", 1, "fn", "fatal\n");
            std::_Exit(7);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(
        {
            log2_ctx* c = log2_ctx_create();
            log2_print(c, LOG2_CRIT | LOG2_NOEXIT, "tag", "f", 1, "fn", "not fatal\n");
            std::_Exit(7);
        },
        ::testing::ExitedWithCode(7), "");
}

TEST(LogDeath, RecordsAfterExitStillReachTheConsole) {
    EXPECT_EXIT(
        {
            log2_exit(nullptr);
            log2_exit(nullptr);  // a second shutdown does nothing
            int n = ZL_LOG(LOG2_ERR, "tag", "after exit\n");
            std::_Exit(n > 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}
