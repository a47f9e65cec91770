// The engine behind a real loopback listener of the event thread, one
// detached thread per connection, talked to by curl: single requests,
// credentials, many requests in a row and several clients at once.
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/libnet/net_test_util.h"
#include "libhttpd/httpd.h"
#include "libnet/sock_server.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_thread.h"

namespace {

// Stops the event environment after the last test of the binary.
class EnvStop : public ::testing::Environment {
public:
    void TearDown() override { sock_env_exit(); }
};
const auto* g_env_stop = ::testing::AddGlobalTestEnvironment(new EnvStop);

// Connection threads still running, so that the server outlives them.
std::mutex g_mu;
std::condition_variable g_cv;
int g_active = 0;
std::atomic<int> g_served{0};

int client_thread(void* arg) {
    auto* r = static_cast<httpd_request*>(arg);
    if (httpdReadRequest(r->server, r) == 0) httpdProcessRequest(r->server, r);
    httpd_conn_close(r);
    ++g_served;
    std::lock_guard<std::mutex> lk(g_mu);
    --g_active;
    g_cv.notify_all();
    return 0;
}

int accept_proc(int64_t sock, const os_ipaddr* peer, void* user) {
    httpd_request* r = httpd_conn_open(sock, static_cast<httpd_server*>(user));
    if (r == nullptr) {
        os_socket_exit(sock);
        return -1;
    }
    (void)os_ipaddr_cstr(peer, r->client_addr, sizeof r->client_addr);
    {
        std::lock_guard<std::mutex> lk(g_mu);
        ++g_active;
    }
    if (os_thread_start_detached("http_cli", client_thread, r, 0) != 0) {
        httpd_conn_close(r);
        std::lock_guard<std::mutex> lk(g_mu);
        --g_active;
        return -1;
    }
    return 0;
}

void h_page(httpd_server*, httpd_request* r) {
    (void)httpd_set_var(r, "title", "Engine");
    (void)httpd_send_template(r, "<title>$title</title><p>$x</p><i>$client</i>");
}
void h_echo(httpd_server*, httpd_request* r) {
    const char* x = httpd_get_var(r, "x");
    std::string out = std::string("x=[") + (x != nullptr ? x : "-") + "] from " + r->client_addr + "\n";
    (void)httpd_send_text(r, out.c_str());
}
void h_secret(httpd_server*, httpd_request* r) {
    if (std::strcmp(r->auth_user, "op") != 0 || std::strcmp(r->auth_pass, "s3cret") != 0) {
        httpd_request_auth(r, "dorve");
        return;
    }
    (void)httpd_send_text(r, "secret ok\n");
}

// The engine listening on 127.0.0.1 at a port chosen by the system.
struct engine {
    httpd_server* s = nullptr;
    sock_server* l = nullptr;
    int port = 0;
    engine() {
        s = httpd_create();
        EXPECT_NE(s, nullptr);
        EXPECT_EQ(httpd_add_callback(s, "/", "", 1, nullptr, h_page), 0);
        EXPECT_EQ(httpd_add_callback(s, "/", "echo", 0, nullptr, h_echo), 0);
        EXPECT_EQ(httpd_add_callback(s, "/dir", "secret", 0, nullptr, h_secret), 0);
        sock_server_conf c{};
        c.name = "test_http";
        c.reuse = 1;
        c.backlog = 100;
        c.accept = accept_proc;
        c.user = s;
        l = sock_server_init("127.0.0.1", 0, &c);
        EXPECT_NE(l, nullptr);
        port = static_cast<int>(c.port);
    }
    ~engine() {
        sock_server_exit(l);
        std::unique_lock<std::mutex> lk(g_mu);
        bool done = g_cv.wait_for(lk, std::chrono::seconds(20), [] { return g_active == 0; });
        EXPECT_TRUE(done) << g_active << " connection threads still running";
        if (done) httpd_destroy(s);  // else leak it rather than pull it from under a thread
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

struct run_result {
    int status = -1;
    std::string out;
};

// Starts a shell command whose output is read later (several run at once).
struct command {
    FILE* f = nullptr;
    explicit command(const std::string& cmd) { f = popen((cmd + " 2>&1").c_str(), "r"); }
    run_result finish() {
        run_result res;
        if (f == nullptr) return res;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) res.out.append(buf, n);
        int st = pclose(f);
        f = nullptr;
        res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return res;
    }
    ~command() {
        if (f != nullptr) pclose(f);
    }
};

const char* kCurl = "curl -sS -i --max-time 20 --noproxy '*' ";

run_result curl(const std::string& args) { return command(kCurl + args).finish(); }

size_t count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
    return n;
}

TEST(HttpdEndToEnd, SingleRequests) {
    ASSERT_EQ(std::system("curl --version > /dev/null 2>&1"), 0) << "curl is needed (scripts/install-deps.sh)";
    engine e;
    ASSERT_NE(e.port, 0);

    run_result r = curl("'" + e.url("/?x=hello&title=evil") + "'");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind("HTTP/1.1 200 Output Follows\r\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("Connection: close\r\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Content-Length"), std::string::npos);
    // the handler's own title wins over the query's; unknown names stay
    EXPECT_NE(r.out.find("\r\n\r\n<title>Engine</title><p>hello</p><i>$client</i>"), std::string::npos) << r.out;

    r = curl("'" + e.url("/echo?x=a%20b%26c") + "'");
    EXPECT_NE(r.out.find("x=[a b&c] from 127.0.0.1:"), std::string::npos) << r.out;

    r = curl("'" + e.url("/nosuch") + "'");
    EXPECT_EQ(r.out.rfind("HTTP/1.1 404 Not Found", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("<BODY><H1>The request URL was not found!</H1>"), std::string::npos);

    // curl sends the dots as they are; the engine cleans them up
    r = curl("--path-as-is '" + e.url("/dir/../x/../echo?x=1") + "'");
    EXPECT_NE(r.out.find("x=[1]"), std::string::npos) << r.out;
    r = curl("--path-as-is '" + e.url("/../../../etc/passwd") + "'");
    EXPECT_EQ(r.out.rfind("HTTP/1.1 404 Not Found", 0), 0u) << r.out;

    // a method the engine does not speak: only the error text, no status line
    int fd = nettest::connect_local(e.port);
    ASSERT_GE(fd, 0);
    nettest::write_all(fd, "PUT /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(nettest::read_n(fd, 65536), "\n<B>ERROR : Method Not Implemented</B>\n\nPUT");
    close(fd);
}

TEST(HttpdEndToEnd, ChallengeThenCredentials) {
    engine e;
    const std::string u = "'" + e.url("/dir/secret") + "'";
    run_result r = curl(u);
    EXPECT_EQ(r.out.rfind("HTTP/1.1 401 Please Authenticate\r\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("WWW-Authenticate: Basic realm=\"dorve\"\r\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("secret ok"), std::string::npos);

    r = curl("-u op:wrong " + u);
    EXPECT_EQ(r.out.rfind("HTTP/1.1 401 ", 0), 0u) << r.out;
    r = curl("-u op:s3cretX " + u);
    EXPECT_EQ(r.out.rfind("HTTP/1.1 401 ", 0), 0u) << r.out;

    r = curl("-u op:s3cret " + u);
    EXPECT_EQ(r.out.rfind("HTTP/1.1 200 Output Follows\r\n", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("secret ok"), std::string::npos);

    // curl's own challenge round: first without, then with the credentials
    r = curl("--anyauth -u op:s3cret " + u);
    EXPECT_NE(r.out.find("secret ok"), std::string::npos) << r.out;
}

TEST(HttpdEndToEnd, ManyRequestsInARowAndSeveralClientsAtOnce) {
    engine e;
    int before = g_served.load();
    // one curl fetching 40 URLs, one connection after the other
    std::string urls;
    for (int i = 0; i < 40; ++i) urls += " '" + e.url("/echo?x=n" + std::to_string(i)) + "'";
    run_result r = curl(urls);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(count(r.out, "HTTP/1.1 200 Output Follows"), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_NE(r.out.find("x=[n" + std::to_string(i) + "]"), std::string::npos) << i;

    // six clients at once, each with 15 requests
    constexpr int kClients = 6, kEach = 15;
    std::vector<std::unique_ptr<command>> running;
    for (int c = 0; c < kClients; ++c) {
        std::string list;
        for (int i = 0; i < kEach; ++i) list += " '" + e.url("/echo?x=c" + std::to_string(c) + "_" + std::to_string(i)) + "'";
        running.push_back(std::make_unique<command>(kCurl + list));
    }
    for (int c = 0; c < kClients; ++c) {
        run_result cr = running[c]->finish();
        EXPECT_EQ(cr.status, 0) << cr.out;
        EXPECT_EQ(count(cr.out, "HTTP/1.1 200 Output Follows"), static_cast<size_t>(kEach)) << "client " << c;
        for (int i = 0; i < kEach; ++i) {
            EXPECT_NE(cr.out.find("x=[c" + std::to_string(c) + "_" + std::to_string(i) + "]"), std::string::npos);
        }
    }
    // a client that connects and says nothing holds only its own thread
    int idle = nettest::connect_local(e.port);
    r = curl("'" + e.url("/echo?x=while_idle") + "'");
    EXPECT_NE(r.out.find("x=[while_idle]"), std::string::npos) << r.out;
    EXPECT_EQ(nettest::read_n(idle, 100), "");  // not answered, closed after the read time-out
    close(idle);
    {
        std::unique_lock<std::mutex> lk(g_mu);
        g_cv.wait_for(lk, std::chrono::seconds(10), [] { return g_active == 0; });
    }
    EXPECT_EQ(g_served.load() - before, 40 + kClients * kEach + 2);
}

}  // namespace
