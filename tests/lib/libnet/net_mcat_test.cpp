// HTTP GET against a scripted loopback peer: the request text, the status
// line and length rules, the bound on a body held in memory, incomplete
// bodies, and downloads into a file.
#include "libnet/net_mcat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "lib/libnet/net_test_util.h"
#include "lib/libpal/pal_log_capture.h"

namespace fs = std::filesystem;
using nettest::peer_thread;

namespace {

// A peer that reads the request into *req and answers with `reply`.
std::function<void(int)> answer(const std::string& reply, std::string* req = nullptr) {
    return [reply, req](int fd) {
        std::string r = nettest::read_until(fd, "\r\n\r\n");
        if (req) *req = r;
        nettest::write_all(fd, reply);
    };
}

std::string url_of(const peer_thread& p, const char* path = "/v.ini") {
    return "http://127.0.0.1:" + std::to_string(p.port()) + path;
}

struct body_result {
    bool ok;
    std::string body;
};

body_result get(const std::string& reply, int timeout = 2000) {
    peer_thread p(answer(reply));
    size_t len = 0;
    std::unique_ptr<char[]> b(http_get(url_of(p).c_str(), &len, timeout, nullptr));
    if (!b) return {false, {}};
    EXPECT_EQ(b[len], '\0');
    return {true, std::string(b.get(), len)};
}

}  // namespace

TEST(HttpGet, SendsOneRequestAndReturnsTheBody) {
    std::string req;
    peer_thread p(answer("HTTP/1.1 200 OK\r\nServer: t\r\nContent-Length: 5\r\n\r\nhello", &req));
    size_t len = 0;
    std::unique_ptr<char[]> b(http_get(url_of(p, "/pub/v.ini").c_str(), &len, 2000, nullptr));
    ASSERT_TRUE(b);
    EXPECT_EQ(std::string(b.get(), len), "hello");
    p.t.join();
    EXPECT_EQ(req, "GET /pub/v.ini HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

TEST(HttpGet, StatusAndLengthRules) {
    pal_log_capture cap;
    struct row {
        const char* reply;
        bool ok;
        const char* body;
    };
    const row rows[] = {
        {"HTTP/1.1 200 OK\r\ncontent-length:  3\r\n\r\nabc", true, "abc"},  // any letter case, blanks
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, ""},
        {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, ""},     // the status line must match exactly
        {"HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n", false, ""},
        {"HTTP/1.1 200 OK\r\n\r\nabc", false, ""},                         // no length
        {"HTTP/1.1 200 OK\r\nContent-Length: x3\r\n\r\nabc", false, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", false, ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", false, ""},   // peer closes early
        {"HTTP/1.1 200 OK\r\nContent-Length: 3", false, ""},               // header cut off
    };
    for (const row& r : rows) {
        const body_result got = get(r.reply);
        EXPECT_EQ(got.ok, r.ok) << r.reply;
        if (r.ok) {
            EXPECT_EQ(got.body, r.body) << r.reply;
        }
    }
    EXPECT_EQ(cap.count("Don't know file length"), 3);
    EXPECT_EQ(cap.count("HTTP/1.0 200 OK"), 1);
}

TEST(HttpGet, RefusesAnOverLargeBodyWithoutReadingIt) {
    pal_log_capture cap;
    const std::string big = std::to_string(HTTP_BODY_MAX + 1);
    const int64_t t0 = nettest::now_ms();
    EXPECT_FALSE(get("HTTP/1.1 200 OK\r\nContent-Length: " + big + "\r\n\r\nabc").ok);
    EXPECT_LT(nettest::now_ms() - t0, 1500);
    EXPECT_EQ(cap.count("refused"), 1);
}

TEST(HttpGet, AStalledBodyEndsWithTheTimeOut) {
    peer_thread p([](int fd) {
        nettest::read_until(fd, "\r\n\r\n");
        nettest::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
        char c;
        ::recv(fd, &c, 1, 0);  // waits until the client gives up and closes
    });
    size_t len = 0;
    const int64_t t0 = nettest::now_ms();
    std::unique_ptr<char[]> b(http_get(url_of(p).c_str(), &len, 300, nullptr));
    EXPECT_FALSE(b);
    EXPECT_LT(nettest::now_ms() - t0, 3000);
}

TEST(HttpGet, OnlyHttpSchemes) {
    peer_thread p(answer("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"));
    size_t len = 0;
    const std::string tcp = "tcp://127.0.0.1:" + std::to_string(p.port()) + "/";
    EXPECT_EQ(http_get(tcp.c_str(), &len, 1000, nullptr), nullptr);
    EXPECT_EQ(http_get("file:///etc/hostname", &len, 1000, nullptr), nullptr);
    // the peer is never contacted: let its accept end
    const int fd = nettest::connect_local(p.port());
    if (fd >= 0) close(fd);
}

class HttpFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/net_mcat_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
};

TEST_F(HttpFileTest, WritesTheBodyIntoNewDirectories) {
    std::string body(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
    peer_thread p(answer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    const fs::path out = dir_ / "a" / "b" / "file.bin";
    http_meter m{};
    ASSERT_EQ(http_get_file(url_of(p).c_str(), out.c_str(), 3000, &m), 0);
    EXPECT_EQ(read(out), body);
    EXPECT_EQ(m.done, body.size());
    EXPECT_FALSE(fs::exists(out.string() + ".part"));
}

TEST_F(HttpFileTest, AFailedFetchLeavesNoFileAndKeepsAnOldOne) {
    const fs::path out = dir_ / "keep.txt";
    {
        std::ofstream(out) << "old";
    }
    peer_thread p(answer("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial"));
    EXPECT_EQ(http_get_file(url_of(p).c_str(), out.c_str(), 1000, nullptr), -1);
    EXPECT_EQ(read(out), "old");
    EXPECT_FALSE(fs::exists(out.string() + ".part"));

    peer_thread q(answer("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
    const fs::path none = dir_ / "sub" / "none.txt";
    EXPECT_EQ(http_get_file(url_of(q).c_str(), none.c_str(), 1000, nullptr), -1);
    EXPECT_FALSE(fs::exists(none));
}
