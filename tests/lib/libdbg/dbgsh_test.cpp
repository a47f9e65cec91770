#include "libdbg/dbgsh.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "libnet/sock_event.h"
#include "libpal/os/os_pipe.h"
#include "libpal/os/os_socket.h"
#include "libsh/libsh.h"

namespace {

class EnvStop : public ::testing::Environment {
public:
    void TearDown() override { sock_env_exit(); }
};
const auto* g_env_stop = ::testing::AddGlobalTestEnvironment(new EnvStop);

// Reads from fd until `count` zero bytes arrived (or the peer closed, or
// 5 s passed); returns everything read.
std::string read_replies(int fd, int count) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int zeros = 0;
    while (zeros < count && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) zeros += buf[i] == '\0';
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

void send_all(int fd, const std::string& s) {
    ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

// A TCP-mode session over one end of a socket pair, served on its own thread.
class WireSession : public ::testing::Test {
protected:
    void SetUp() override {
        (void)libsh_init();
        os_socket_t pair[2];
        ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_TCP, pair), 1);
        srv_sock_ = pair[0];
        peer_ = os_socket_fd(pair[1]);
        // the test's end blocks
        ASSERT_EQ(os_socket_ctrl(pair[1], OS_SOCKET_CTRL_SET_BLOCK, 1), 1);
        peer_sock_ = pair[1];
        ASSERT_EQ(dbgsh_srv_ctx_init(&ctx_, &nc_, DBGSH_MODE_NET, srv_sock_), 0);
        th_ = std::thread([this] {
            (void)dbgsh_srv_imp(&ctx_);
            done_ = true;
        });
    }
    void TearDown() override {
        (void)shutdown(peer_, SHUT_RDWR);
        th_.join();
        net_close(&nc_);
        os_socket_exit(peer_sock_);
    }
    dbgsh_srv_ctx ctx_{};
    net nc_{};
    os_socket_t srv_sock_ = 0;
    os_socket_t peer_sock_ = 0;
    int peer_ = -1;
    std::thread th_;
    std::atomic<bool> done_{false};
};

TEST_F(WireSession, LinesRepliesAndZeroBytes) {
    // help: CR LF lines and one zero byte
    send_all(peer_, std::string("help\0", 5));
    std::string r = read_replies(peer_, 1);
    EXPECT_EQ(r.rfind("show      \tShow the status of the program\r\n", 0), 0u) << r;
    const std::string tail = std::string("e.g. help pwd\r\n") + '\0';
    ASSERT_GE(r.size(), tail.size());
    EXPECT_EQ(r.substr(r.size() - tail.size()), tail);
    EXPECT_EQ(r.find('\0'), r.size() - 1);
    for (size_t i = 0; i < r.size(); ++i) {
        if (r[i] == '\n') {
            EXPECT_TRUE(i > 0 && r[i - 1] == '\r') << i;
        }
    }

    // two commands: two zero-terminated replies; LF ends a command too and
    // CR is dropped; blanks before a line end are removed
    send_all(peer_, "alias \"zt=x  \";alias zt\r\n");
    r = read_replies(peer_, 2);
    EXPECT_EQ(r, std::string("\0zt=x\r\n\0", 8));

    // an assignment answers nothing; the next command answers as usual
    send_all(peer_, std::string("zx=1\0echo c\0", 12));
    r = read_replies(peer_, 1);
    EXPECT_EQ(r, std::string("c\r\n\0", 4));

    // an empty line repeats the last one
    send_all(peer_, std::string("\0", 1));
    r = read_replies(peer_, 1);
    EXPECT_EQ(r, std::string("c\r\n\0", 4));

    // quit: the session ends after its two markers
    send_all(peer_, std::string("quit\0", 5));
    r = read_replies(peer_, 2);
    EXPECT_EQ(r, std::string("\0\0", 2));
    for (int i = 0; i < 50 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(done_.load());
}

TEST_F(WireSession, OverlongCommandEndsTheSession) {
    std::string big(DBGSH_CMD_SIZE + 10, 'x');
    send_all(peer_, big + "\n");
    for (int i = 0; i < 100 && !done_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(done_.load());
}

TEST(DbgOut, TrimsBlanksBeforeLineEnds) {
    net nc{};
    ASSERT_EQ(net_mem_init(&nc, 256), 0);
    const char* text = "a \t\nb\v\f\r\n c  ";
    EXPECT_EQ(dbgout_write_imp(&nc, text, static_cast<int>(strlen(text))), static_cast<int>(strlen(text)));
    size_t len = 0;
    const char* data = net_mem_data(&nc, &len);
    EXPECT_EQ(std::string(data, len), "a\r\nb\r\n c  ");
    net_close(&nc);
}

// The -e client against a session served over a socket pair.
TEST(DbgCli, ExchangeRepliesTimeoutsAndQuit) {
    (void)libsh_init();
    os_socket_t pair[2];
    ASSERT_EQ(os_socket_pair(OS_SOCKET_TYPE_TCP, pair), 1);
    dbgsh_srv_ctx ctx{};
    net srv{};
    ASSERT_EQ(dbgsh_srv_ctx_init(&ctx, &srv, DBGSH_MODE_NET, pair[0]), 0);
    std::thread th([&] { (void)dbgsh_srv_imp(&ctx); });

    static std::vector<std::string> replies;
    replies.clear();
    dbgcli cli{};
    cli.cmds = "echo one;zq=1; echo two ;quit;echo never";
    cli.timeout_ms = 300;
    cli.out_fn = [](const char* t) { replies.emplace_back(t); };
    net nc{};
    net_sock_attach(&nc, pair[1], 300);
    // the assignment answers nothing: the client logs a time-out and goes on
    int rc = debug_shell_exec_loop(&nc, &cli);
    EXPECT_GT(rc, 0);
    EXPECT_EQ(replies, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(cli.state, 0);
    th.join();
    net_close(&srv);
}

TEST(DbgSrv, TcpServerServesSeveralClientsAtOnce) {
    ASSERT_EQ(debug_shell_server_init("127.0.0.1", 0), 0);
    int port = debug_shell_server_port();
    ASSERT_GT(port, 0);
    std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                char out[256] = {};
                std::string cmd = "echo c" + std::to_string(t) + "_" + std::to_string(i);
                if (dbgcli_exec_cmd(url.c_str(), cmd.c_str(), out, sizeof out) <= 0 ||
                    std::string(out) != cmd.substr(5))
                    bad++;
            }
        });
    }
    for (auto& th : ts) th.join();
    EXPECT_EQ(bad.load(), 0);
    debug_shell_server_exit();
    EXPECT_EQ(debug_shell_server_port(), 0);
}

TEST(DbgSrv, PipeServesOneClientAfterTheOtherAndCloses) {
    // The program ignores the broken-pipe signal from its start; so does the
    // test: a wake-up of the server that meets it just closing its end of
    // the pipe gets EPIPE instead of ending the process.
    ASSERT_EQ(os_socket_init_env(), 0);
    char tmpl[] = "/tmp/zeld_dbg_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    ASSERT_EQ(os_name_pipe_dir_set(dir.c_str()), 0);
    std::string name = "zeld_ut_" + std::to_string(getpid());
    dbgsrv* d = dbgsrv_open(("pipe://./" + name).c_str());
    ASSERT_NE(d, nullptr);
    std::string url = "pipe://./" + name;
    for (int i = 0; i < 3; ++i) {
        char out[256] = {};
        int rc = -1;
        // the server may still be on its way into the open
        for (int k = 0; k < 50 && rc < 0; ++k) {
            rc = dbgcli_exec_cmd(url.c_str(), ("echo p" + std::to_string(i)).c_str(), out, sizeof out);
            if (rc < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_EQ(std::string(out), "p" + std::to_string(i));
        // let the server see this client's end before the next one comes:
        // a client that opens the pair while the server still holds the
        // previous client's ends would talk to those
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // quit ends the client's session only
    os_name_pipe_cli* c = nullptr;
    for (int k = 0; k < 50 && c == nullptr; ++k) {
        c = os_name_pipe_cli_open(name.c_str());
        if (c == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(os_name_pipe_cli_write(c, "quit\0", 5), 5);
    char buf[16];
    std::string got;
    long n;
    while ((n = os_name_pipe_cli_read(c, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got, std::string("\0\0", 2));
    os_name_pipe_cli_close(c);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    char out[64] = {};
    int rc = -1;
    for (int k = 0; k < 50 && rc < 0; ++k) {
        rc = dbgcli_exec_cmd(url.c_str(), "echo after", out, sizeof out);
        if (rc < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_STREQ(out, "after");

    // the server thread waits in the pipe's open: closing wakes it at once
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(dbgsrv_close(d), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    unlink((dir + "/" + name + "_0").c_str());
    unlink((dir + "/" + name + "_1").c_str());
    rmdir(dir.c_str());
    (void)os_name_pipe_dir_set(OS_NAME_PIPE_DIR_DEFAULT);
}

TEST(DbgSrv, LoopbackAddressTexts) {
    struct {
        const char* addr;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.3.2.1", true},
        {"::1", true},
        {"[::1]", true},
        {"localhost", true},
        {"LocalHost", true},
        {"127.0.0.1;::1", true},
        {" 127.0.0.1 , ::1 ", true},
        {"", false},
        {nullptr, false},
        {"0.0.0.0", false},
        {"::", false},
        {"127.0.0.1;0.0.0.0", false},
        {"10.0.0.1", false},
        {"::ffff:127.0.0.1", false},
        {"example.org", false},
        {";", false},
    };
    for (const auto& c : cases) EXPECT_EQ(dbgsh_addr_is_loopback(c.addr), c.loopback) << (c.addr ? c.addr : "null");
}

// The shell's doors: beyond loopback only with a password; with one, a
// client that sends the wrong one (or none in time) gets one refusal line
// and the close, the right one an end-of-output marker and then the shell;
// the -e client sends it from its own setting.
TEST(DbgSrv, PasswordBeyondLoopbackAndAtTheDoor) {
    debug_shell_server_set_passwd("");
    EXPECT_EQ(debug_shell_server_init("0.0.0.0", 0), -1);
    EXPECT_EQ(debug_shell_server_init("", 0), -1);
    EXPECT_EQ(debug_shell_server_port(), 0);

    debug_shell_server_set_passwd("s3cret");
    ASSERT_EQ(debug_shell_server_init("127.0.0.1", 0), 0);
    int port = debug_shell_server_port();
    std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    auto raw = [&](const std::string& first) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        send_all(fd, first);
        std::string got = read_replies(fd, 2);
        close(fd);
        return got;
    };
    EXPECT_EQ(raw(std::string("wrong\0echo hi\0", 14)), "refused: wrong password\r\n");
    EXPECT_EQ(raw(std::string("s3cre\0", 6)), "refused: wrong password\r\n");
    EXPECT_EQ(raw(std::string("s3cret\0echo hi\0", 15)), std::string("\0hi\r\n\0", 6));
    EXPECT_EQ(raw("s3cret\necho hi\n"), std::string("\0hi\r\n\0", 6));  // as telnet sends it

    char out[64] = {};
    dbgcli_set_passwd("nope");
    EXPECT_EQ(dbgcli_exec_cmd(url.c_str(), "echo hi", out, sizeof out), -1);
    dbgcli_set_passwd("s3cret");
    EXPECT_GT(dbgcli_exec_cmd(url.c_str(), "echo hi", out, sizeof out), 0);
    EXPECT_STREQ(out, "hi");
    dbgcli_set_passwd("");
    debug_shell_server_exit();
    debug_shell_server_set_passwd("");
}

// A client of another local user: one refusal line, then the close; the
// server's own user (and root) is served. Needs root to act as another.
TEST(DbgSrv, ClientOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    ASSERT_EQ(debug_shell_server_init("127.0.0.1", 0), 0);
    int port = debug_shell_server_port();
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(out[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(3);
        (void)!write(fd, "echo hi\0", 8);
        std::string got = read_replies(fd, 1);
        (void)!write(out[1], got.data(), got.size());
        _exit(0);
    }
    close(out[1]);
    std::string got = read_replies(out[0], 1);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, "refused: this shell serves root and the user the server runs as only\r\n");
    char reply[64] = {};
    std::string url = "tcp://127.0.0.1:" + std::to_string(port);
    EXPECT_GT(dbgcli_exec_cmd(url.c_str(), "echo hi", reply, sizeof reply), 0);
    EXPECT_STREQ(reply, "hi");
    debug_shell_server_exit();
}

TEST(DbgCli, NoInterfaceAndBadEndpoints) {
    EXPECT_EQ(dbgcli_local_exec_cmd("", 0, "help"), -1);
    EXPECT_EQ(dbgcli_exec_cmd("ftp://x/", "help", nullptr, 0), -1);
    EXPECT_EQ(dbgcli_exec_cmd("pipe://./zeld_ut_none_here", "help", nullptr, 0), -1);
    EXPECT_EQ(dbgsrv_open("ftp://x/"), nullptr);
    // "stdio" serves nothing
    dbgsrv* d = dbgsrv_open("pipe://./stdio");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(dbgsrv_close(d), 1);
}

}  // namespace
