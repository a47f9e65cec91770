// The balancer's health check: its listener, the worker of each connection
// and the fixed answers.
#include "libftpd/ftpd_health.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "liblog/log2.h"
#include "libnet/net.h"
#include "libnet/sock_server.h"
#include "libpal/os/os_ipaddr.h"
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

// The connections being served, by source: one row per address (an IPv6
// client counts by its /64, which one host usually holds whole) with how
// many of the slots it has. There cannot be more sources than slots. The
// row's index + 1 is the connection's mark, so that its worker gives the
// slot back.
struct source_row {
    os_ipaddr addr{};
    int n = 0;
};

std::mutex g_sources_mu;
std::array<source_row, FTPD_HEALTH_MAX_CONNS> g_sources;
int g_sources_used = 0;

// The address a source is counted by.
os_ipaddr source_of(const os_ipaddr* peer) {
    os_ipaddr a;
    os_ipaddr_copy(&a, peer);
    a.port = 0;
    // an IPv4-mapped address is one IPv4 host
    os_ipaddr_unmap(&a);
    if (os_ipaddr_family(&a) == OS_IPADDR_FAMILY_IPV6 && !os_ipaddr_is_empty(&a)) {
        std::memset(a.u.ipv6.addr + 8, 0, 8);
        a.u.ipv6.scope_id = 0;
    }
    return a;
}

// Takes a slot for `peer`: the mark of its row, or 0 when every slot is
// taken or the source holds its share already.
uint32_t source_take(const os_ipaddr* peer) {
    std::lock_guard<std::mutex> lk(g_sources_mu);
    if (g_sources_used >= FTPD_HEALTH_MAX_CONNS) return 0;
    int free_row = -1;
    for (size_t i = 0; i < g_sources.size(); i++) {
        source_row& r = g_sources[i];
        if (r.n == 0) {
            if (free_row < 0) free_row = static_cast<int>(i);
        } else if (ftpd_health_same_source(&r.addr, peer)) {
            if (r.n >= FTPD_HEALTH_MAX_PER_SOURCE) return 0;
            r.n++;
            g_sources_used++;
            return static_cast<uint32_t>(i) + 1;
        }
    }
    if (free_row < 0) return 0;
    g_sources[static_cast<size_t>(free_row)].addr = *peer;
    g_sources[static_cast<size_t>(free_row)].n = 1;
    g_sources_used++;
    return static_cast<uint32_t>(free_row) + 1;
}

void source_give(uint32_t mark) {
    if (mark == 0 || mark > g_sources.size()) return;
    std::lock_guard<std::mutex> lk(g_sources_mu);
    source_row& r = g_sources[mark - 1];
    if (r.n > 0) {
        r.n--;
        g_sources_used--;
    }
}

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
    source_give(c->hdr.mark);
    sock_tcp_ctx_close(c->hdr.srv, &c->hdr);
}

// Event thread: hands the connection to a worker, unless enough are served
// (in all, or from that source: a host that floods the port leaves the
// balancer's checks their slots).
int health_accept(int64_t new_sock, const os_ipaddr* peer, void* user) {
    auto* srv = static_cast<sock_tcp_ctx_srv*>(user);
    const uint32_t mark = peer != nullptr ? source_take(peer) : 0;
    if (mark == 0 || sock_tcp_ctx_open(srv, new_sock, mark) == nullptr) {
        source_give(mark);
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

bool ftpd_health_same_source(const os_ipaddr* a, const os_ipaddr* b) {
    const os_ipaddr x = source_of(a), y = source_of(b);
    return os_ipaddr_same_host(&x, &y);
}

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
    {
        // no worker of an earlier listener runs any more
        std::lock_guard<std::mutex> lk(g_sources_mu);
        g_sources = {};
        g_sources_used = 0;
    }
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
