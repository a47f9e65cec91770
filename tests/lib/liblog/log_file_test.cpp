// File outputs: the text log file (record header, size halving, directory,
// modes, recreation) and the size-limited line file.
#include "liblog/log_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>
#include <string>

#include "liblog/log2.h"
#include "liblog/log2_ctl.h"
#include "liblog/log2_ctx.h"

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/log_file_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ctx_ = log2_ctx_create();
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(log2_ioctl_int(ctx_, LOG2_IOCTL_CONSOLE_ON, 0), 0);
        ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_SET_FLAGS_STR, "func"), 0);
    }
    void TearDown() override {
        log2_exit(ctx_);
        fs::remove_all(dir_);
    }
    void open_log(const std::string& name) {
        ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_FILE_OPEN, name.c_str()), 0);
        ASSERT_EQ(log2_ioctl_int(ctx_, LOG2_IOCTL_FILE_ON, 1), 0);
    }
    void rec(uint32_t level, const char* msg) { log2_print(ctx_, level, "tag", "f.cpp", 1, "do_list", "%s", msg); }

    fs::path dir_;
    log2_ctx* ctx_ = nullptr;
};

const std::regex RECORD_LINE(
    R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [A-Z ]{5} \d+ --- \[[^\]]+\] tag do_list\(\): .*$)");

}  // namespace

TEST_F(LogFileTest, RecordHeaderAndFields) {
    open_log((dir_ / "a.log").string());
    rec(LOG2_ERR, "first\n");
    rec(LOG2_INFO, "second");
    std::string text = read_file(dir_ / "a.log");
    std::regex two(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} ERROR \d+ --- \[[^\]]+\] tag do_list\(\): first\n)"
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} INFO  \d+ --- \[[^\]]+\] tag do_list\(\): second\n$)");
    EXPECT_TRUE(std::regex_match(text, two)) << text;
    EXPECT_NE(text.find(" " + std::to_string(getpid()) + " --- "), std::string::npos);
}

TEST_F(LogFileTest, SizeIsHalvedAtWholeLines) {
    ASSERT_EQ(log2_ioctl_int(ctx_, LOG2_IOCTL_FILE_SIZE, 2048), 0);
    open_log((dir_ / "h.log").string());
    std::string last;
    for (int i = 0; i < 200; ++i) {
        last = "record " + std::to_string(i) + " " + std::string(i % 50, '#');
        rec(LOG2_INFO, last.c_str());
        auto size = fs::file_size(dir_ / "h.log");
        // the bound holds after every record, not only after the next one
        ASSERT_LE(size, 2048u) << "at record " << i;
        std::string text = read_file(dir_ / "h.log");
        std::string first_line = text.substr(0, text.find('\n'));
        ASSERT_TRUE(std::regex_match(first_line, RECORD_LINE)) << "at record " << i << ": " << first_line;
    }
    std::string text = read_file(dir_ / "h.log");
    EXPECT_NE(text.find(last + "\n"), std::string::npos);
    EXPECT_GT(text.size(), 512u);
}

TEST_F(LogFileTest, RemovedFileIsRecreated) {
    open_log((dir_ / "r.log").string());
    rec(LOG2_INFO, "before");
    fs::remove(dir_ / "r.log");
    rec(LOG2_INFO, "after");
    std::string text = read_file(dir_ / "r.log");
    EXPECT_EQ(text.find("before"), std::string::npos);
    EXPECT_NE(text.find("after"), std::string::npos);
    // renamed away and the name taken by another file (rotation): the file
    // at the name is opened, the rotated one keeps what it had
    fs::rename(dir_ / "r.log", dir_ / "r.log.1");
    std::ofstream(dir_ / "r.log") << "";
    rec(LOG2_INFO, "rotated");
    EXPECT_EQ(read_file(dir_ / "r.log.1").find("rotated"), std::string::npos);
    EXPECT_NE(read_file(dir_ / "r.log").find("rotated"), std::string::npos);
}

TEST_F(LogFileTest, DirectoryAndModes) {
    const fs::path sub = dir_ / "x" / "y";
    ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_FILE_DIR, sub.c_str()), 0);
    EXPECT_FALSE(fs::exists(dir_ / "x")) << "made when a file is opened, not when configured";

    open_log("m.log");  // relative: placed in the directory
    rec(LOG2_INFO, "one");
    open_log("m.log");  // mode "w" starts the file again
    rec(LOG2_INFO, "two");
    std::string text = read_file(sub / "m.log");
    EXPECT_EQ(text.find("one"), std::string::npos);
    EXPECT_NE(text.find("two"), std::string::npos);

    ASSERT_EQ(log_file_set_mode("x"), -1);
    ASSERT_EQ(log_file_set_mode("a"), 0);  // the default context's file
    ASSERT_EQ(log_file_set_mode("w"), 0);
    // the folder was made, without access for others
    EXPECT_EQ(fs::status(dir_ / "x").permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(sub).permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(sub / "m.log").permissions(), fs::perms(0640));

    // a folder that cannot be made: the open fails
    std::ofstream(dir_ / "plain") << "x";
    EXPECT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_FILE_OPEN, (dir_ / "plain" / "dir.log").c_str()), -1);
}

TEST_F(LogFileTest, AppendModeKeepsOldRecords) {
    // once the default context is initialised, every configuration gets a
    // context of its own
    log2_ctx* first = log2_init_imp("ini_str", nullptr, nullptr);
    if (first != log2_default_ctx()) log2_exit(first);
    const std::string ini = "[log]\nfile_mode=a\nfile=" + (dir_ / "ap.log").string() + "\nflags=func\n";
    {
        std::ofstream(dir_ / "ap.log") << "old line\n";
    }
    log2_ctx* c = log2_init_str(ini.c_str(), nullptr);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c, log2_default_ctx());
    ASSERT_EQ(log2_ioctl_int(c, LOG2_IOCTL_CONSOLE_ON, 0), 0);
    log2_print(c, LOG2_INFO, "tag", "f", 1, "fn", "new line\n");
    std::string text = read_file(dir_ / "ap.log");
    EXPECT_EQ(text.compare(0, 9, "old line\n"), 0);
    EXPECT_NE(text.find("fn(): new line\n"), std::string::npos);
    log2_exit(c);
}

TEST_F(LogFileTest, LineFileTimePrefixAndHalving) {
    const fs::path p = dir_ / "login.log";
    flog* f = flog_open(p.c_str(), 1024, FLOG_FLAG_TIME);
    ASSERT_NE(f, nullptr);
    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d login failed user=u\d+ ip=127\.0\.0\.1\n)");
    for (int i = 0; i < 100; ++i) {
        int n = flog_printf(f, "login failed user=u%d ip=%s\n", i, "127.0.0.1");
        ASSERT_GT(n, 0);
        std::string text = read_file(p);
        ASSERT_LE(text.size(), 1024u) << "at line " << i;
        // only whole lines, the newest last
        std::string rest = text;
        std::smatch m;
        while (std::regex_search(rest, m, line, std::regex_constants::match_continuous)) rest = m.suffix();
        ASSERT_EQ(rest, "") << "at line " << i << ": " << text;
        ASSERT_NE(text.find("user=u" + std::to_string(i) + " "), std::string::npos);
    }
    flog_close(f);
}

TEST_F(LogFileTest, LineFileWithoutLimitAppends) {
    const fs::path p = dir_ / "plain.log";
    std::ofstream(p) << "kept\n";
    flog* f = flog_open(p.c_str(), 0, 0);
    ASSERT_NE(f, nullptr);
    std::string want = "kept\n";
    for (int i = 0; i < 300; ++i) {
        std::string l = "line " + std::to_string(i) + "\n";
        ASSERT_EQ(flog_write(f, l.c_str(), l.size()), static_cast<int>(l.size()));
        want += l;
    }
    std::string big(5000, 'b');
    EXPECT_EQ(flog_printf(f, "%s", big.c_str()), 4095) << "formatted into 4096 bytes";
    flog_close(f);
    EXPECT_EQ(read_file(p), want + std::string(4095, 'b'));

    std::ofstream(dir_ / "plain") << "x";
    EXPECT_EQ(flog_open((dir_ / "plain" / "dir.log").c_str(), 0, 0), nullptr);
}

TEST_F(LogFileTest, LineFileSerialisesWriters) {
    const fs::path p = dir_ / "mt.log";
    flog* f = flog_open(p.c_str(), 0, 0);
    ASSERT_NE(f, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([f, t] {
            for (int i = 0; i < 100; ++i) flog_printf(f, "thread %d line %03d ----------------\n", t, i);
        });
    for (auto& th : threads) th.join();
    flog_close(f);
    std::istringstream in(read_file(p));
    std::string l;
    int count = 0;
    const std::regex whole(R"(thread \d line \d{3} -{16})");
    while (std::getline(in, l)) {
        ASSERT_TRUE(std::regex_match(l, whole)) << l;
        ++count;
    }
    EXPECT_EQ(count, 400);
}

// What another local user can plant at a log path: each is refused, the
// file it points to or is stays as it was, and the reason is told.
TEST_F(LogFileTest, PlantedPathsAreRefused) {
    const fs::path victim = dir_ / "victim";
    const std::string secret = "root:secret:1:2\n";
    struct plant {
        const char* name;
        void (*make)(const fs::path& at, const fs::path& victim);
        const char* reason;
    };
    const plant cases[] = {
        {"symlink", [](const fs::path& at, const fs::path& v) { fs::create_symlink(v, at); }, "is a symbolic link"},
        {"dangling symlink",
         [](const fs::path& at, const fs::path& v) { fs::create_symlink(v.string() + ".new", at); },
         "is a symbolic link"},
        {"hard link", [](const fs::path& at, const fs::path& v) { fs::create_hard_link(v, at); },
         "has more than one link"},
        {"fifo", [](const fs::path& at, const fs::path&) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); },
         "is not a regular file"},
        {"other owner",
         [](const fs::path& at, const fs::path&) {
             std::ofstream(at) << "theirs\n";
             ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
         },
         "is owned by another user"},
    };
    for (const plant& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "other owner" && geteuid() != 0) continue;  // needs chown
        fs::remove_all(dir_ / "p");
        fs::create_directory(dir_ / "p");
        {
            std::ofstream(victim, std::ios::trunc) << secret;
        }
        const fs::path at = dir_ / "p" / "zeld.log";
        c.make(at, victim);
        const std::string before = fs::is_regular_file(fs::symlink_status(at)) ? read_file(at) : "";

        for (char mode : {'w', 'a'}) {
            const char m[2] = {mode, 0};
            ASSERT_EQ(log_file_sink_set_mode(ctx_, m), 0);
            EXPECT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_FILE_OPEN, at.c_str()), -1);
            EXPECT_NE(ctx_->file.error.find(at.string()), std::string::npos) << ctx_->file.error;
            EXPECT_NE(ctx_->file.error.find(c.reason), std::string::npos) << ctx_->file.error;
            EXPECT_EQ(flog_open(at.c_str(), 0, FLOG_FLAG_PRIVATE), nullptr);
        }
        EXPECT_EQ(read_file(victim), secret);
        EXPECT_FALSE(fs::exists(victim.string() + ".new"));
        if (!before.empty()) {
            EXPECT_EQ(read_file(at), before);
        }
        // nothing is written through it either
        rec(LOG2_ERR, "must not land");
        EXPECT_EQ(read_file(victim), secret);
    }
}

TEST_F(LogFileTest, NewFilesKeepTheirModes) {
    const fs::path log = dir_ / "new" / "a.log", login = dir_ / "new2" / "login.log";
    open_log(log.string());
    rec(LOG2_INFO, "x");
    flog* f = flog_open(login.c_str(), 0, FLOG_FLAG_TIME | FLOG_FLAG_PRIVATE);
    ASSERT_NE(f, nullptr);
    flog_close(f);
    flog* g = flog_open((dir_ / "lines.log").c_str(), 0, 0);
    ASSERT_NE(g, nullptr);
    flog_close(g);
    EXPECT_EQ(fs::status(log).permissions(), fs::perms(0640));
    EXPECT_EQ(fs::status(login).permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(dir_ / "lines.log").permissions(), fs::perms(0640));
    EXPECT_EQ(fs::status(dir_ / "new").permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(dir_ / "new2").permissions(), fs::perms(0750));
    // an existing file of our own keeps the mode it was given
    const fs::path own = dir_ / "own.log";
    std::ofstream(own) << "old\n";
    fs::permissions(own, fs::perms(0600));
    open_log(own.string());
    rec(LOG2_INFO, "y");
    EXPECT_EQ(fs::status(own).permissions(), fs::perms(0600));
    EXPECT_EQ(read_file(own).find("old"), std::string::npos) << "mode w empties it";
}

// A held open only records the path: the file is untouched until the start,
// and a start that cannot open it names the path and the reason.
TEST_F(LogFileTest, HeldOpenWaitsForTheStart) {
    log2_ctx* d = log2_default_ctx();
    ASSERT_NE(d, nullptr);
    const fs::path p = dir_ / "held.log";
    std::ofstream(p) << "the running server's records\n";
    ASSERT_EQ(log_file_hold(), 0);
    ASSERT_EQ(log_file_set_mode("w"), 0);
    ASSERT_EQ(log_file_open(p.c_str()), 0);
    EXPECT_EQ(read_file(p), "the running server's records\n");
    char why[512];
    ASSERT_EQ(log_file_start(why, sizeof why), 0) << why;
    EXPECT_EQ(read_file(p), "");  // mode w: the serving process starts it anew
    ASSERT_EQ(log_file_close(), 0);

    ASSERT_EQ(log_file_hold(), 0);
    const fs::path bad = dir_ / "link.log";
    fs::create_symlink(p, bad);
    ASSERT_EQ(log_file_open(bad.c_str()), 0);
    EXPECT_EQ(log_file_start(why, sizeof why), -1);
    EXPECT_EQ(std::string(why), "log file [" + bad.string() + "]: is a symbolic link");
    ASSERT_EQ(log_file_start(why, sizeof why), 0) << "nothing left to open";
    ASSERT_EQ(log_file_close(), 0);
}

// A rotation renames the files away; the reopen puts the next records into
// new files of the same names (appending, also for a file opened with "w"),
// and a name that cannot be opened leaves the old file in use.
TEST_F(LogFileTest, ReopenAfterRotation) {
    char why[512];
    const fs::path text = dir_ / "zeld.log", line = dir_ / "login.log";
    ASSERT_EQ(log_file_set_mode("w"), 0);
    ASSERT_EQ(log_file_open(text.c_str()), 0);
    flog* lf = flog_open(line.c_str(), 0, 0);
    ASSERT_NE(lf, nullptr);
    ASSERT_EQ(log_file_write(LOG2_INFO, "tag", "before\n", 7), 0);
    ASSERT_EQ(flog_write(lf, "before\n", 7), 7);
    fs::rename(text, dir_ / "zeld.log.1");
    fs::rename(line, dir_ / "login.log.1");
    std::ofstream(text) << "made by the rotation\n";
    ASSERT_EQ(log_file_reopen(why, sizeof why), 0) << why;
    ASSERT_EQ(flog_reopen(lf, why, sizeof why), 0) << why;
    ASSERT_EQ(log_file_write(LOG2_INFO, "tag", "after\n", 6), 0);
    ASSERT_EQ(flog_write(lf, "after\n", 6), 6);
    EXPECT_NE(read_file(dir_ / "zeld.log.1").find("before\n"), std::string::npos);
    EXPECT_EQ(read_file(dir_ / "zeld.log.1").find("after"), std::string::npos);
    const std::string now = read_file(text);
    EXPECT_EQ(now.rfind("made by the rotation\n", 0), 0u) << now;
    EXPECT_NE(now.find("after\n"), std::string::npos) << now;
    EXPECT_EQ(read_file(dir_ / "login.log.1"), "before\n");
    EXPECT_EQ(read_file(line), "after\n");

    // a link planted in place of the new file is refused; writing goes on
    fs::rename(line, dir_ / "login.log.2");
    fs::create_symlink("/etc/passwd", line);
    EXPECT_EQ(flog_reopen(lf, why, sizeof why), -1);
    EXPECT_EQ(std::string(why), "[" + line.string() + "]: is a symbolic link");
    ASSERT_EQ(flog_write(lf, "still\n", 6), 6);
    EXPECT_EQ(read_file(dir_ / "login.log.2"), "after\nstill\n");
    flog_close(lf);
    ASSERT_EQ(log_file_close(), 0);
    ASSERT_EQ(log_file_reopen(why, sizeof why), 0) << "no file: nothing to do";
}
