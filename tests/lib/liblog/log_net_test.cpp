// Log sinks on the network and in capture files: the syslog frame and its
// severities, syslog over UDP and TCP (with the reconnection), the binary UDP
// output (which records, scrambled form) and the packet-capture log file
// (link type, append without a second header, size limit).
#include "liblog/log_net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>
#include <mutex>

#include "libbsv/bsv_net.h"
#include "libbsvf/bsvf.h"
#include "liblog/log2.h"
#include "liblog/log2_ctl.h"
#include "liblog/log2_ctx.h"

namespace fs = std::filesystem;

namespace {

// A loopback socket of the given kind bound to a port of the system's
// choice, with a receive time-out.
struct local_sock {
    int fd = -1;
    int port = 0;
    explicit local_sock(int type) {
        fd = socket(AF_INET, type, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        if (type == SOCK_STREAM) listen(fd, 4);
        timeout(fd, 3);
    }
    ~local_sock() {
        if (fd >= 0) close(fd);
    }
    static void timeout(int s, int sec) {
        timeval tv{sec, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // One datagram, or "" on time-out.
    std::string recv_one() const {
        char buf[8192];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
};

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

TEST_F(LogNetTest, BinaryUdpCarriesOnlyMarkedRecords) {
    local_sock rx(SOCK_DGRAM);
    const std::string port = std::to_string(rx.port);
    ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_BSVNET_OPEN, ("udp://127.0.0.1:" + port).c_str()), 0);
    auto record_of = [](const std::string& p) {
        std::vector<uint8_t> pkt(p.begin(), p.end());
        bsv_net_info info{};
        if (bsv_parse_net(pkt.data(), pkt.size(), &info) != 0) return std::string("(bad packet)");
        return std::string(reinterpret_cast<const char*>(info.data), info.data_len);
    };
    // the first record may come while the endpoint is still being opened:
    // it is kept and sent then
    rec(LOG2_INFO | LOG2_BSVNET, "first");
    EXPECT_NE(record_of(rx.recv_one()).find("first"), std::string::npos);
    rec(LOG2_INFO, "plain");
    rec(LOG2_INFO | LOG2_BSVNET, "marked");
    rec(LOG2_INFO | LOG2_BSVONLY, "only");
    EXPECT_NE(record_of(rx.recv_one()).find("marked"), std::string::npos);
    EXPECT_NE(record_of(rx.recv_one()).find("only"), std::string::npos);
    local_sock::timeout(rx.fd, 1);
    EXPECT_EQ(rx.recv_one(), "");  // "plain" never came

    // a ready packet handed to the open output goes out as it is
    local_sock::timeout(rx.fd, 3);
    log_bsv_udp_send(LOG2_INFO, "bsv-raw", 7);
    EXPECT_EQ(rx.recv_one(), "bsv-raw");

    // "udps": the scrambled form, which the receiver unscrambles
    ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_BSVNET_OPEN, ("udps://127.0.0.1:" + port).c_str()), 0);
    local_sock::timeout(rx.fd, 3);
    rec(LOG2_INFO | LOG2_BSVNET, "secret-ish");
    std::string p = rx.recv_one();
    ASSERT_GT(p.size(), 4u);
    EXPECT_TRUE(p[3] & BSV_NET_FLAG_RC4);
    EXPECT_EQ(p.find("secret-ish"), std::string::npos);
    EXPECT_NE(record_of(p).find("secret-ish"), std::string::npos);
    bsv_net_set_scramble(0);

    EXPECT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_BSVNET_OPEN, "udp://"), -1);
}

// A process that forks while the start-up thread may still be opening the
// endpoint (a daemon's start) keeps a working output in the child: the first
// record, kept back until the endpoint is open, and later ones arrive.
TEST_F(LogNetTest, BinaryUdpWorksInAChildForkedDuringItsStart) {
    local_sock rx(SOCK_DGRAM);
    for (int round = 0; round < 5; ++round) {
        ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_BSVNET_OPEN, ("udp://127.0.0.1:" + std::to_string(rx.port)).c_str()),
                  0);
        rec(LOG2_INFO | LOG2_BSVNET, "before-fork");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            usleep(300000);  // time for a restarted start-up thread
            rec(LOG2_INFO | LOG2_BSVNET, "in-child");
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        std::string got;
        for (std::string p = rx.recv_one(); !p.empty(); p = rx.recv_one()) {
            got += p;
            if (got.find("in-child") != std::string::npos) break;
        }
        EXPECT_NE(got.find("in-child"), std::string::npos) << "round " << round;
        timeval tv{0, 200000};  // drain what the parent's own thread sent
        setsockopt(rx.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        while (!rx.recv_one().empty()) {
        }
        local_sock::timeout(rx.fd, 3);
    }
}

namespace {

struct pcap_read {
    bool ok = false;
    uint32_t linktype = 0;
    std::vector<std::string> recs;
};

// Reads a little-endian capture file: one global header, then whole records.
pcap_read read_pcap(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string d = ss.str();
    pcap_read r;
    auto u32 = [&](size_t off) {
        uint32_t v;
        std::memcpy(&v, d.data() + off, 4);
        return v;
    };
    if (d.size() < BSVF_PCAP_HEAD_SIZE || u32(0) != BSVF_PCAP_MAGIC) return r;
    r.linktype = u32(20);
    size_t off = BSVF_PCAP_HEAD_SIZE;
    while (off < d.size()) {
        if (d.size() - off < BSVF_PCAP_REC_HEAD_SIZE) return r;
        const uint32_t incl = u32(off + 8), orig = u32(off + 12);
        off += BSVF_PCAP_REC_HEAD_SIZE;
        if (incl != orig || d.size() - off < incl) return r;
        r.recs.push_back(d.substr(off, incl));
        off += incl;
    }
    r.ok = true;
    return r;
}

}  // namespace

TEST_F(LogNetTest, CaptureLogFileAppendsAndKeepsItsLimit) {
    char tmpl[] = "/tmp/log_net_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_FILE_DIR, dir.c_str()), 0);
    ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_FILE_OPEN, "cap.pcap"), 0);
    ASSERT_EQ(log2_ioctl_int(ctx_, LOG2_IOCTL_FILE_ON, 1), 0);
    for (int i = 0; i < 3; ++i) rec(LOG2_INFO, ("one-" + std::to_string(i)).c_str());
    pcap_read r = read_pcap(dir / "cap.pcap");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.linktype, 147u);
    ASSERT_EQ(r.recs.size(), 3u);
    EXPECT_NE(r.recs[2].find("one-2"), std::string::npos);
    EXPECT_EQ(r.recs[0].find(" --- ["), std::string::npos);  // no text line

    // append mode: the records go on after the old ones, under the one header
    {
        std::lock_guard<std::mutex> lk(ctx_->lock);
        ASSERT_EQ(log_file_sink_set_mode(ctx_, "a"), 0);
    }
    ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_FILE_OPEN, "cap.pcap"), 0);
    rec(LOG2_INFO, "two-0");
    r = read_pcap(dir / "cap.pcap");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.recs.size(), 4u);
    EXPECT_NE(r.recs[3].find("two-0"), std::string::npos);

    // size limit: the file keeps its header and the newest whole records
    ASSERT_EQ(log2_ioctl_int(ctx_, LOG2_IOCTL_FILE_SIZE, 4096), 0);
    for (int i = 0; i < 200; ++i) rec(LOG2_INFO, ("three-" + std::to_string(i)).c_str());
    r = read_pcap(dir / "cap.pcap");
    ASSERT_TRUE(r.ok);
    EXPECT_LE(fs::file_size(dir / "cap.pcap"), 4096u + 1500u);
    ASSERT_FALSE(r.recs.empty());
    EXPECT_NE(r.recs.back().find("three-199"), std::string::npos);

    // a text file again: the capture hook is gone
    ASSERT_EQ(log2_ioctl_str(ctx_, LOG2_IOCTL_FILE_OPEN, "text.log"), 0);
    const auto size = fs::file_size(dir / "cap.pcap");
    rec(LOG2_INFO, "text");
    EXPECT_EQ(fs::file_size(dir / "cap.pcap"), size);
    EXPECT_GT(fs::file_size(dir / "text.log"), 0u);
    log2_ioctl_str(ctx_, LOG2_IOCTL_FILE_OPEN, "");
    fs::remove_all(dir);
}
