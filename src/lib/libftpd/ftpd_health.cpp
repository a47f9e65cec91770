// The balancer's health check: its listener, the worker of each connection
// and the fixed answers.
#include "libftpd/ftpd_health.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "liblog/log2.h"
#include "libnet/net.h"
#include "libnet/sock_server.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_time.h"

namespace {

// How long a client may take to send its request head, and how much of it
// is read at most.
constexpr int kHealthReadMs = 2000;
constexpr size_t kHeadMax = 2048;
// After the answer: how long the rest of what the client sent is read and
// dropped, so that the close does not reset the connection under the
// answer.
constexpr int kLingerMs = 200;

std::atomic<bool> g_ready{false};

// One connection: the context server's header, nothing more.
struct health_conn {
    sock_tcp_ctx hdr;
};

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// The request line: a method word, a target, and an HTTP version or
// nothing. The method, or an empty view when the line is no such line.
std::string_view request_method(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t sp = line.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 16) return {};
    const std::string_view method = line.substr(0, sp);
    for (char c : method)
        if (!is_upper(c)) return {};
    std::string_view rest = line.substr(sp + 1);
    const size_t sp2 = rest.find(' ');
    const std::string_view target = rest.substr(0, sp2);
    if (target.empty()) return {};
    for (char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return {};
    if (sp2 != std::string_view::npos) {
        const std::string_view version = rest.substr(sp2 + 1);
        if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[5] < '0' || version[5] > '9' ||
            version[6] != '.' || version[7] < '0' || version[7] > '9')
            return {};
    }
    return method;
}

// Whether the head is whole: the blank line after the header lines came.
bool head_done(std::string_view s) {
    return s.find("\r\n\r\n") != std::string_view::npos || s.find("\n\n") != std::string_view::npos;
}

void serve(health_conn* c) {
    net* nc = &c->hdr.nc;
    char head[kHeadMax + 1];
    size_t got = 0;
    const int64_t start = os_get_mono_ms();
    while (got < kHeadMax && !head_done(std::string_view(head, got))) {
        const int64_t left = kHealthReadMs - (os_get_mono_ms() - start);
        if (left <= 0) break;
        nc->timeout = static_cast<int32_t>(left);
        const int n = net_sock_read_some(nc, head + got, static_cast<int>(kHeadMax - got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    const std::string_view req(head, got);
    // a client that did not even finish its request line gets nothing
    if (req.find('\n') == std::string_view::npos && got < kHeadMax) return;
    char out[512];
    const size_t len = ftpd_health_answer(req, ftpd_health_ready(), out, sizeof out);
    nc->timeout = kHealthReadMs;
    if (len == 0 || net_write(nc, out, static_cast<int>(len)) != static_cast<int>(len)) return;
    const int64_t sock = net_sock(nc);
    (void)os_socket_kill(static_cast<os_socket_t>(sock), 1);
    // what else came is dropped until the client closes (or a short while)
    nc->timeout = kLingerMs;
    const int64_t linger = os_get_mono_ms();
    while (os_get_mono_ms() - linger < kLingerMs && net_sock_read_some(nc, head, sizeof head - 1) > 0) {}
}

void health_thread(void* p) {
    auto* c = static_cast<health_conn*>(p);
    serve(c);
    sock_tcp_ctx_close(c->hdr.srv, &c->hdr);
}

// Event thread: hands the connection to a worker, unless enough are served.
int health_accept(int64_t new_sock, const os_ipaddr* /*peer*/, void* user) {
    auto* srv = static_cast<sock_tcp_ctx_srv*>(user);
    if (sock_tcp_ctx_count(srv) >= FTPD_HEALTH_MAX_CONNS || sock_tcp_ctx_open(srv, new_sock) == nullptr) {
        (void)os_socket_exit(new_sock);
        return -1;
    }
    return 0;
}

}  // namespace

struct ftpd_health {
    sock_tcp_ctx_srv* srv = nullptr;
    sock_server* listener = nullptr;
};

void ftpd_health_set_ready(bool ready) { g_ready.store(ready, std::memory_order_release); }

bool ftpd_health_ready() { return g_ready.load(std::memory_order_acquire); }

size_t ftpd_health_answer(std::string_view req, bool ready, char* out, size_t size) {
    const std::string_view method = request_method(req.substr(0, req.find('\n')));
    int n;
    if (method.empty()) {
        n = snprintf(out, size, "HTTP/1.0 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
        const char* status = ready ? "200 OK" : "503 Service Unavailable";
        const char* body = ready ? "ready\n" : "not ready\n";
        n = snprintf(out, size,
                     "HTTP/1.0 %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\nCache-Control: no-store\r\n"
                     "Connection: close\r\n\r\n%s",
                     status, std::strlen(body), method == "HEAD" ? "" : body);
    }
    return n > 0 && static_cast<size_t>(n) < size ? static_cast<size_t>(n) : 0;
}

ftpd_health* ftpd_health_start(const char* addr, int port) {
    auto* h = new (std::nothrow) ftpd_health;
    if (h == nullptr) return nullptr;
    sock_tcp_ctx_conf cc{};
    cc.name = "health_srv";
    cc.size = sizeof(health_conn);
    cc.entry = health_thread;
    cc.stack_size = 128 * 1024;
    h->srv = sock_tcp_ctx_init(&cc);
    if (h->srv == nullptr) {
        delete h;
        return nullptr;
    }
    sock_server_conf sc{};
    sc.name = "health_srv";
    sc.reuse = 1;
    sc.backlog = 64;
    sc.accept = health_accept;
    sc.user = h->srv;
    h->listener = sock_server_init(addr != nullptr && *addr != '\0' ? addr : nullptr, port, &sc);
    if (h->listener == nullptr) {
        ZL_LOG(LOG2_ERR, "tag",
               "start health_srv [%s:%d] failed: the port is taken or the address is not this host's\n",
               addr != nullptr ? addr : "", port);
        sock_tcp_ctx_exit(h->srv);
        delete h;
        return nullptr;
    }
    return h;
}

void ftpd_health_stop(ftpd_health* h) {
    if (h == nullptr) return;
    sock_server_exit(h->listener);
    sock_tcp_ctx_exit(h->srv);
    delete h;
}
