// Outbound connections: net_open, sock_tcp_connect, the proxy choice and the
// three proxy handshakes against small peers on loopback.
#include "libnet/net_open.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/libnet/net_test_util.h"
#include "libnet/net_proxy_imp.h"
#include "libpal/comm/verr.h"

using nettest::peer_thread;
using nettest::read_n;
using nettest::read_until;
using nettest::write_all;

namespace {

class NetOpen : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("http_proxy");
        unsetenv("ZL_PROXY_FILE");
        err = verr_info{};
    }
    void TearDown() override {
        unsetenv("http_proxy");
        unsetenv("ZL_PROXY_FILE");
        if (!proxy_file.empty()) std::remove(proxy_file.c_str());
    }
    // Writes a proxy file and points ZL_PROXY_FILE at it.
    void write_proxy_file(const std::string& text) {
        proxy_file = ::testing::TempDir() + "zl_proxy_test.ini";
        FILE* f = std::fopen(proxy_file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
        setenv("ZL_PROXY_FILE", proxy_file.c_str(), 1);
    }
    std::string msg() const { return verr_info_str(&err); }
    verr_info err{};
    std::string proxy_file;
};

// Echoes what arrives until the peer closes.
void echo(int fd) {
    char buf[256];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) write_all(fd, std::string(buf, static_cast<size_t>(n)));
}

// Sends "ping" through an opened stream and expects it back.
void expect_echo(net* nc) {
    ASSERT_EQ(net_write(nc, "ping", 4), 4);
    char buf[4];
    ASSERT_EQ(net_read(nc, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
}

TEST_F(NetOpen, RefusesBadUrls) {
    struct {
        const char* url;
        const char* text;
    } cases[] = {
        {"ftp://127.0.0.1:21/", "unkouwn protocol [ftp]"},
        {"/just/a/path", "unkouwn protocol [file]"},
        {"tcp://127.0.0.1/", "needs to specify the port"},
        {"tcp://127.0.0.1:1/?proxy_url=gopher://127.0.0.1:70", "proxy protocol [gopher] Unsupported\n"},
        {"tcp://127.0.0.1:1/?proxy=office", "%ZL_ENV_PROXY_FILE% Is NULL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        net nc{};
        err = verr_info{};
        EXPECT_EQ(net_open_err(&nc, c.url, 1000, &err), -1);
        EXPECT_EQ(msg(), c.text);
        EXPECT_EQ(net_sock(&nc), 0);
    }
}

TEST_F(NetOpen, MemoryStream) {
    net nc{};
    ASSERT_EQ(net_open(&nc, "net://mem", 1000), 0);
    EXPECT_EQ(nc.type, NET_MEM_TYPE);
    EXPECT_EQ(net_write(&nc, "ab", 2), 2);
    EXPECT_EQ(net_close(&nc), 0);
    // only the exact text is the memory stream
    EXPECT_EQ(net_open(&nc, "net://mem/", 1000), -1);
}

TEST_F(NetOpen, DirectTcpConnection) {
    peer_thread peer(echo);
    net nc{};
    std::string url = "tcp://127.0.0.1:" + std::to_string(peer.port()) + "/";
    ASSERT_EQ(net_open_err(&nc, url.c_str(), 5000, &err), 0) << msg();
    EXPECT_EQ(nc.type, NET_TCP_TYPE);
    EXPECT_EQ(nc.timeout, 5000);
    expect_echo(&nc);
    net_close(&nc);
}

TEST_F(NetOpen, ConnectFailures) {
    nettest::listener gone;
    int port = gone.port;
    close(gone.fd);
    gone.fd = -1;
    sock_connect_opts opts{};
    opts.timeout = 3000;
    EXPECT_EQ(sock_tcp_connect("127.0.0.1", port, &opts, &err), 0);
    EXPECT_EQ(msg().rfind("connect 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << msg();
    EXPECT_EQ(err.code, VERR_NET_CONNECTION_REFUSED);

    EXPECT_EQ(sock_tcp_connect("no-such-host.invalid", 80, &opts, &err), 0);
    EXPECT_EQ(msg(), "addrinfo_addr no-such-host.invalid failed");
}

TEST_F(NetOpen, ConnectTimeoutAndAbortOnSilentListener) {
    // a listener whose queue is full drops further connection requests
    nettest::listener full(0);
    std::vector<int> fillers;
    for (int i = 0; i < 8; i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(full.port));
        connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sock_connect_opts opts{};
    opts.timeout = 300;
    EXPECT_EQ(sock_tcp_connect("127.0.0.1", full.port, &opts, &err), 0);
    EXPECT_EQ(msg(), "connect 127.0.0.1:" + std::to_string(full.port) + " timeout");

    net_abort ab{};
    ab.proc = [](void* user, int) { return ++*static_cast<int*>(user) >= 2 ? 1 : 0; };
    int asked = 0;
    ab.user = &asked;
    opts.timeout = 30000;
    opts.abort = &ab;
    int64_t t0 = nettest::now_ms();
    EXPECT_EQ(sock_tcp_connect("127.0.0.1", full.port, &opts, &err), 0);
    EXPECT_EQ(msg(), "User request stop");
    EXPECT_LT(nettest::now_ms() - t0, 20000);
    for (int fd : fillers) close(fd);
}

// An HTTP CONNECT proxy: records the request, answers `status`, then echoes.
struct http_proxy_peer {
    std::string request;
    peer_thread peer;
    explicit http_proxy_peer(std::string status)
        : peer([this, status](int fd) {
              request = read_until(fd, "\r\n\r\n");
              write_all(fd, "HTTP/1.1 " + status + "\r\nVia: test\r\n\r\n");
              echo(fd);
          }) {}
};

TEST_F(NetOpen, HttpProxyFromEnvironment) {
    http_proxy_peer proxy("200 Connection established");
    std::string env = "http://127.0.0.1:" + std::to_string(proxy.peer.port());
    setenv("http_proxy", env.c_str(), 1);
    net nc{};
    ASSERT_EQ(net_open_err(&nc, "tcp://127.0.0.1:4321/", 5000, &err), 0) << msg();
    expect_echo(&nc);
    net_close(&nc);
    proxy.peer.t.join();
    EXPECT_EQ(proxy.request, "CONNECT 127.0.0.1:4321 HTTP/1.1\r\nHost: 127.0.0.1:4321\r\n\r\n");
}

TEST_F(NetOpen, DefaultPortsAndIpv6TargetsThroughHttpProxy) {
    struct {
        const char* url;
        const char* connect_line;
    } cases[] = {
        {"http://files.example/", "CONNECT files.example:80 HTTP/1.1\r\n"},
        {"https://files.example/", "CONNECT files.example:443 HTTP/1.1\r\n"},
        {"tcp://[::1]:21/", "CONNECT [::1]:21 HTTP/1.1\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        http_proxy_peer proxy("200 OK");
        std::string env = "http://127.0.0.1:" + std::to_string(proxy.peer.port());
        setenv("http_proxy", env.c_str(), 1);
        net nc{};
        int r = net_open_err(&nc, c.url, 5000, &err);
        // no TLS library is installed in this test: the secure scheme fails
        // after the tunnel, and closes it
        bool secure = std::string(c.url).rfind("https", 0) == 0;
        EXPECT_EQ(r, secure ? -1 : 0) << msg();
        if (secure) {
            EXPECT_EQ(msg(), "ssl_cli_connect failed");
            EXPECT_EQ(net_sock(&nc), 0);
        }
        net_close(&nc);
        proxy.peer.t.join();
        EXPECT_EQ(proxy.request.rfind(c.connect_line, 0), 0u) << proxy.request;
    }
}

TEST_F(NetOpen, HttpProxyCredentialsAndRefusal) {
    {
        http_proxy_peer proxy("200 OK");
        std::string url = "http://alice:s3cret@127.0.0.1:" + std::to_string(proxy.peer.port());
        sock_connect_opts opts{};
        opts.timeout = 5000;
        ASSERT_EQ(conf_proxy_get(url.c_str(), nullptr, &opts.proxy, &err), 0) << msg();
        EXPECT_EQ(opts.proxy.type, NET_PROXY_HTTP);
        EXPECT_STREQ(opts.proxy.user, "alice");
        int64_t s = sock_tcp_connect("10.1.2.3", 8080, &opts, &err);
        ASSERT_NE(s, 0) << msg();
        EXPECT_EQ(opts.proxy.type, NET_PROXY_HTTP);  // restored
        net nc{};
        net_sock_attach(&nc, s, 5000);
        net_close(&nc);
        proxy.peer.t.join();
        EXPECT_NE(proxy.request.find("\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"), std::string::npos)
            << proxy.request;
    }
    for (const char* status : {"407 Proxy Authentication Required", "503 Service Unavailable"}) {
        SCOPED_TRACE(status);
        http_proxy_peer proxy(status);
        std::string url = "http://alice:s3cret@127.0.0.1:" + std::to_string(proxy.peer.port());
        sock_connect_opts opts{};
        opts.timeout = 5000;
        ASSERT_EQ(conf_proxy_get(url.c_str(), nullptr, &opts.proxy, &err), 0);
        EXPECT_EQ(sock_tcp_connect("10.1.2.3", 8080, &opts, &err), 0);
        EXPECT_EQ(msg(), status[0] == '4' ? "proxy user or pwd error" : "proxy read return error");
    }
}

TEST_F(NetOpen, Socks4Handshake) {
    struct {
        unsigned char reply;
        bool ok;
    } cases[] = {{0x5a, true}, {0x5b, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        std::string request;
        peer_thread proxy([&](int fd) {
            request = read_n(fd, 12);  // 4, 1, port, address, "bob", NUL
            std::string rep("\x00\x00\x00\x00\x00\x00\x00\x00", 8);
            rep[1] = static_cast<char>(c.reply);
            write_all(fd, rep);
            echo(fd);
        });
        std::string url = "socks4://bob@127.0.0.1:" + std::to_string(proxy.port());
        sock_connect_opts opts{};
        opts.timeout = 5000;
        ASSERT_EQ(conf_proxy_get(url.c_str(), nullptr, &opts.proxy, &err), 0) << msg();
        int64_t s = sock_tcp_connect("127.0.0.1", 0x1f90, &opts, &err);
        EXPECT_EQ(s != 0, c.ok) << msg();
        if (!c.ok) {
            EXPECT_EQ(msg(), "proxy read return error");
        }
        net nc{};
        net_sock_attach(&nc, s, 5000);
        if (c.ok) expect_echo(&nc);
        net_close(&nc);
        proxy.t.join();
        EXPECT_EQ(request, std::string("\x04\x01\x1f\x90\x7f\x00\x00\x01" "bob\x00", 12));
    }
    sock_connect_opts opts{};
    opts.timeout = 1000;
    ASSERT_EQ(conf_proxy_get("socks4://127.0.0.1:1080", nullptr, &opts.proxy, &err), 0);
    net nc{};
    EXPECT_EQ(proxy_sock4_init(&nc, "::1", 21, &opts.proxy, &err), -1);
    EXPECT_EQ(msg(), "SOCK4 does not support IPv6");
}

// A SOCKS5 proxy that wants user "alice" with password "s3cret" and answers
// the connect request with `code`.
struct socks5_peer {
    std::string auth;
    std::string request;
    peer_thread peer;
    socks5_peer(unsigned char code, size_t request_len)
        : peer([this, code, request_len](int fd) {
              if (read_n(fd, 4) != std::string("\x05\x02\x00\x02", 4)) return;
              write_all(fd, std::string("\x05\x02", 2));
              auth = read_n(fd, 1 + 1 + 5 + 1 + 6);
              write_all(fd, std::string("\x01\x00", 2));
              request = read_n(fd, request_len);
              std::string rep("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x38", 10);
              rep[1] = static_cast<char>(code);
              write_all(fd, rep);
              echo(fd);
          }) {}
};

TEST_F(NetOpen, Socks5Handshake) {
    struct {
        const char* host;
        unsigned char code;
        size_t request_len;
        std::string request;
        const char* text;
    } cases[] = {
        {"127.0.0.1", 0, 10, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x15", 10), nullptr},
        {"files.example", 0, 20, std::string("\x05\x01\x00\x03\x0d" "files.example\x00\x15", 20), nullptr},
        {"::1", 0, 22,
         std::string("\x05\x01\x00\x04\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x15", 22),
         nullptr},
        {"127.0.0.1", 5, 10, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x15", 10), "Connection refused!"},
        {"127.0.0.1", 2, 10, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x15", 10),
         "Connection not allowed by ruleset!"},
        {"127.0.0.1", 42, 10, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x15", 10), "proxy unkown error: 42"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " code " + std::to_string(c.code));
        socks5_peer proxy(c.code, c.request_len);
        std::string url = "socks5://alice:s3cret@127.0.0.1:" + std::to_string(proxy.peer.port());
        sock_connect_opts opts{};
        opts.timeout = 5000;
        ASSERT_EQ(conf_proxy_get(url.c_str(), nullptr, &opts.proxy, &err), 0) << msg();
        err = verr_info{};
        int64_t s = sock_tcp_connect(c.host, 21, &opts, &err);
        net nc{};
        net_sock_attach(&nc, s, 5000);
        if (c.text == nullptr) {
            ASSERT_NE(s, 0) << msg();
            expect_echo(&nc);
        } else {
            EXPECT_EQ(s, 0);
            EXPECT_EQ(msg(), c.text);
            EXPECT_EQ(msg().find("s3cret"), std::string::npos);
        }
        net_close(&nc);
        proxy.peer.t.join();
        EXPECT_EQ(proxy.auth, std::string("\x01\x05" "alice\x06" "s3cret", 14));
        EXPECT_EQ(proxy.request, c.request);
    }
}

TEST_F(NetOpen, Socks5RefusedAuthentication) {
    peer_thread proxy([](int fd) {
        read_n(fd, 3);  // no user name: only "no authentication" is offered
        write_all(fd, std::string("\x05\xff", 2));
    });
    std::string url = "socks5://127.0.0.1:" + std::to_string(proxy.port());
    sock_connect_opts opts{};
    opts.timeout = 5000;
    ASSERT_EQ(conf_proxy_get(url.c_str(), nullptr, &opts.proxy, &err), 0);
    EXPECT_EQ(sock_tcp_connect("127.0.0.1", 21, &opts, &err), 0);
    EXPECT_EQ(msg(), "Proxy read return error");
}

TEST_F(NetOpen, ProxyFileEntries) {
    write_proxy_file(
        "[office]\nproto=socks5\nip=127.0.0.1\nport=1080\nuser=alice\npwd=733363726574\n"
        "[anon]\nproto=http\nip=10.0.0.8\nport=3128\nuser=\npwd=\n"
        "[odd]\nproto=socks5\nip=127.0.0.1\nport=1080\nuser=alice\npwd=73336\n"
        "[nothex]\nproto=socks5\nip=127.0.0.1\nport=1080\nuser=alice\npwd=zz\n"
        "[ftp]\nproto=ftp\nip=127.0.0.1\nport=21\n"
        "[noport]\nproto=http\nip=127.0.0.1\n");
    struct {
        const char* name;
        int result;
        const char* text;  // error text, or the written URL
    } cases[] = {
        {"office", 0, "socks5://alice:s3cret@127.0.0.1:1080"},
        {"anon", 0, "http://10.0.0.8:3128"},
        {"odd", -1, "proxy pwd [] invalid"},
        {"nothex", -1, "proxy pwd [] invalid"},
        {"ftp", -1, "proxy protocol [ftp] Unsupported\n"},
        {"missing", -1, "proxy name [missing] does not exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        net_proxy px{};
        char out[512] = "";
        err = verr_info{};
        EXPECT_EQ(conf_proxy_load(proxy_file.c_str(), c.name, &px, out, sizeof out, &err), c.result);
        EXPECT_EQ(c.result == 0 ? std::string(out) : msg(), c.text);
    }
    net_proxy px{};
    ASSERT_EQ(conf_proxy_get(nullptr, "office", &px, &err), 0);
    EXPECT_EQ(px.type, NET_PROXY_SOCKS5);
    EXPECT_STREQ(px.password, "s3cret");
    EXPECT_EQ(px.port, 1080);
    EXPECT_EQ(conf_proxy_get(nullptr, "noport", &px, &err), -1);
    EXPECT_EQ(msg(), "proxy port is empty");
    EXPECT_EQ(conf_proxy_load("/nonexistent/zl.ini", "office", &px, nullptr, 0, &err), -1);
    EXPECT_EQ(msg(), "conf_load [/nonexistent/zl.ini] failed");
    // no proxy at all
    EXPECT_EQ(conf_proxy_get("", "", &px, &err), 1);
}

TEST_F(NetOpen, NamedProxyFromUrlOption) {
    socks5_peer proxy(0, 10);
    write_proxy_file("[office]\nproto=socks5\nip=127.0.0.1\nport=" + std::to_string(proxy.peer.port()) +
                     "\nuser=alice\npwd=733363726574\n");
    net nc{};
    ASSERT_EQ(net_open_err(&nc, "tcp://127.0.0.1:21/?proxy=office", 5000, &err), 0) << msg();
    expect_echo(&nc);
    net_close(&nc);
    proxy.peer.t.join();
    EXPECT_EQ(proxy.request, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x15", 10));
}

TEST_F(NetOpen, SecretsStayOutOfTexts) {
    struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"tcp://u:pw@h:1/x?proxy_url=http://a:b@c:2", "tcp://h:1/x"},
        {"http://proxyuser:hunter2@10.0.0.1:3128", "http://10.0.0.1:3128"},
        {"alice:hunter2@nowhere", "nowhere"},
        {"tcp://h:21/", "tcp://h:21/"},
    };
    for (const auto& c : cases) {
        char out[256];
        EXPECT_STREQ(zl_net::url_no_secret(c.url, out, sizeof out), c.shown);
    }
    net_proxy px{};
    EXPECT_EQ(conf_proxy_get("alice:hunter2@nowhere", nullptr, &px, &err), -1);
    EXPECT_EQ(msg(), "proxy url [nowhere] invalid");
    setenv("http_proxy", "bob:hunter2@nowhere", 1);
    EXPECT_EQ(conf_proxy_get(nullptr, nullptr, &px, &err), -1);
    EXPECT_EQ(msg(), "env url [nowhere] invalid");
    // a proxy that is not there: the error names the address only
    nettest::listener gone;
    std::string url = "http://alice:hunter2@127.0.0.1:" + std::to_string(gone.port);
    close(gone.fd);
    gone.fd = -1;
    ASSERT_EQ(conf_proxy_get(url.c_str(), nullptr, &px, &err), 0);
    sock_connect_opts opts{};
    opts.timeout = 3000;
    opts.proxy = px;
    EXPECT_EQ(sock_tcp_connect("127.0.0.1", 21, &opts, &err), 0);
    EXPECT_EQ(msg().find("hunter2"), std::string::npos);
    EXPECT_EQ(msg().find("alice"), std::string::npos);
}

}  // namespace
