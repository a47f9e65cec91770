// The syslog sink of the log: the frame and its severities, syslog over UDP
// and TCP (with the reconnection).
#include "liblog/log_net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <string>

#include "liblog/log2.h"
#include "liblog/log2_ctl.h"
#include "liblog/log2_ctx.h"
#include "testutil/local_sock.h"

namespace {

using testutil::local_sock;

// Reads a stream until it holds `text` or nothing more comes.
std::string read_until_has(int fd, const std::string& text) {
    std::string out;
    char buf[4096];
    while (out.find(text) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

class LogNetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = log2_ctx_create();
        ASSERT_NE(ctx_, nullptr);
        ASSERT_EQ(log2_ioctl_int(ctx_, LOG2_IOCTL_CONSOLE_ON, 0), 0);
        ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_SET_FLAGS_STR, "time|func"), 0);
    }
    void TearDown() override { log2_exit(ctx_); }
    void rec(uint32_t level, const char* msg) { log2_print(ctx_, level, "tag", "f.cpp", 1, "do_cwd", "%s", msg); }
    void syslog_to(const std::string& url) {
        ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_SYSLOG_OPEN, url.c_str()), 0);
        ASSERT_EQ(log2_ioctl_int(ctx_, LOG2_IOCTL_SYSLOG_ON, 1), 0);
    }
    log2_ctx* ctx_ = nullptr;
};

}  // namespace

TEST(SyslogFrame, ExactTextAndCuts) {
    char out[SYSLOG_FRAME_SIZE];
    size_t n = syslog_frame(out, sizeof out, 11, "Dec  6 01:02:03", "host", "tag", 42, "do_cwd(): boom\n");
    EXPECT_EQ(std::string(out, n), "<11>Dec  6 01:02:03 host tag[42]: do_cwd(): boom\n");
    n = syslog_frame(out, sizeof out, 14, "Jan 16 11:22:33 2024", "h", nullptr, 7, "m");
    EXPECT_EQ(std::string(out, n), "<14>Jan 16 11:22:33 h <someone>[7]: m");

    const std::string host(40, 'h'), tag(70, 't'), msg(900, 'm');
    n = syslog_frame(out, sizeof out, 15, "Jan 16 11:22:33", host.c_str(), tag.c_str(), 1, msg.c_str());
    EXPECT_EQ(std::string(out, n),
              "<15>Jan 16 11:22:33 " + host.substr(0, 32) + " " + tag.substr(0, 64) + "[1]: " + msg.substr(0, 800));
}

TEST(SyslogFrame, SeveritiesAndPriorities) {
    const int want[] = {10, 11, 12, 13, 14, 15, 15};  // user facility (8) plus severity, levels 2..8
    for (int level = 2; level <= 8; ++level) {
        const std::string sel = std::string("user.") + syslog_level_2_severity(level);
        EXPECT_EQ(syslog_decode_pri(sel.c_str()), want[level - 2]) << sel;
    }
    EXPECT_STREQ(syslog_level_2_severity(3), "error");
    EXPECT_STREQ(syslog_level_2_severity(4), "warn");
    EXPECT_EQ(syslog_decode_pri("local7.warning"), 23 * 8 + 4);
    EXPECT_EQ(syslog_decode_pri("security.emerg"), syslog_decode_pri("auth.panic"));

    testing::internal::CaptureStdout();
    EXPECT_EQ(syslog_decode_pri("usr.info"), -1);
    EXPECT_EQ(syslog_decode_pri("user.loud"), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("unknown facility name: usr"), std::string::npos);
    EXPECT_NE(out.find("unknown priority name: loud"), std::string::npos);
}

TEST_F(LogNetTest, SyslogOverUdpSendsFramesWithoutTheConsoleTime) {
    local_sock rx(SOCK_DGRAM);
    syslog_to("udp://127.0.0.1:" + std::to_string(rx.port));
    rec(LOG2_ERR, "boom");
    rec(LOG2_VERB, "below the threshold");
    rec(LOG2_INFO, "fine");
    const std::regex frame(R"(^<11>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d \S+ tag\[)" + std::to_string(getpid()) +
                           R"(\]: do_cwd\(\): boom\n$)");
    const std::string first = rx.recv_one();
    EXPECT_TRUE(std::regex_match(first, frame)) << first;
    const std::string second = rx.recv_one();
    EXPECT_EQ(second.rfind("<14>", 0), 0u) << second;
    EXPECT_NE(second.find("]: do_cwd(): fine\n"), std::string::npos) << second;

    // with milliseconds in the console time, 13 characters are skipped
    ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_SET_FLAGS_STR, "time_ms|func"), 0);
    rec(LOG2_WARN, "ms");
    const std::string third = rx.recv_one();
    EXPECT_EQ(third.rfind("<12>", 0), 0u) << third;
    EXPECT_NE(third.find("]: do_cwd(): ms\n"), std::string::npos) << third;
}

TEST_F(LogNetTest, SyslogOverTcpConnectsLazilyAndReconnectsOncePerRecord) {
    local_sock srv(SOCK_STREAM);
    syslog_to("tcp://127.0.0.1:" + std::to_string(srv.port));
    rec(LOG2_ERR, "rec1");
    int c1 = accept(srv.fd, nullptr, nullptr);
    ASSERT_GE(c1, 0);
    local_sock::timeout(c1, 3);
    EXPECT_NE(read_until_has(c1, "rec1\n").find("<11>"), std::string::npos);

    // the collector drops the connection: a later record reconnects
    close(c1);
    for (int i = 2; i <= 4; ++i) rec(LOG2_ERR, ("rec" + std::to_string(i)).c_str());
    int c2 = accept(srv.fd, nullptr, nullptr);
    ASSERT_GE(c2, 0);
    local_sock::timeout(c2, 3);
    EXPECT_NE(read_until_has(c2, "rec4\n").find("do_cwd(): rec4\n"), std::string::npos);

    // collector gone for good: each record reports its failure and the log
    // call goes on
    close(c2);
    close(srv.fd);
    srv.fd = -1;
    testing::internal::CaptureStdout();
    for (int i = 5; i <= 7; ++i) rec(LOG2_ERR, "lost");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("syslog_write tcp://127.0.0.1:"), std::string::npos) << out;
    EXPECT_NE(out.find("failed to connect to 127.0.0.1 port"), std::string::npos) << out;
}
