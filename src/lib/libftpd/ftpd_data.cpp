// Data connections of an FTP session: PORT, EPRT, PASV, EPSV, opening the
// chosen connection when a transfer starts (get_fd) and closing it afterwards,
// and the ABOR watch that the event thread runs while a transfer moves data.
#include "libftpd/ftpd_data.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "libftpd/ftpd.h"
#include "libftpd/ftpd_conf.h"
#include "libftpd/ftpd_session.h"
#include "liblog/log2.h"
#include "libnet/net.h"
#include "libnet/net_open.h"
#include "libnet/sock_event.h"
#include "libnet/sock_server.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_ipaddr.h"
#include "libpal/os/os_socket.h"
#include "libssl/ssl.h"

namespace {

constexpr const char* kBadCmd = "Bad command";
constexpr const char* kPortOk = "PORT command successful. Consider using PASV";

// IPv4-mapped IPv6 addresses compare as the IPv4 address they carry, so
// that a dual-stack peer naming its IPv4 form is recognised.
void addr_unmap(os_ipaddr* a)
{
    if (os_ipaddr_family(a) != OS_IPADDR_FAMILY_IPV6 || os_ipaddr_is_empty(a))
        return;
    static constexpr uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(a->u.ipv6.addr, mapped, sizeof(mapped)) == 0)
        os_ipaddr_family_set(a, OS_IPADDR_FAMILY_IPV4);
}

bool addr_same_host(os_ipaddr a, os_ipaddr b)
{
    addr_unmap(&a);
    addr_unmap(&b);
    int fam = os_ipaddr_family(&a);
    if (fam != os_ipaddr_family(&b) || os_ipaddr_is_empty(&a) || os_ipaddr_is_empty(&b))
        return false;
    if (fam == OS_IPADDR_FAMILY_IPV4)
        return memcmp(a.u.ipv4, b.u.ipv4, 4) == 0;
    if (fam == OS_IPADDR_FAMILY_IPV6)
        return memcmp(a.u.ipv6.addr, b.u.ipv6.addr, 16) == 0;
    return false;
}

// The peer address of the control connection.
bool ctrl_peer(ftp_session* ctx, os_ipaddr* peer)
{
    os_ipaddr_clear(peer);
    int64_t sock = net_sock(&ctx->hdr.nc);
    return sock != 0 && os_socket_peer(sock, peer) == 1;
}

// Reads a whole decimal number in [lo, hi]; false for anything else.
bool parse_num(const char* s, long lo, long hi, long* out)
{
    if (s == nullptr || *s < '0' || *s > '9')
        return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// A data-connection target is accepted only when it names the control
// connection's own peer: anything else would let the server be used to
// connect to third hosts.
bool target_is_peer(ftp_session* ctx, const char* host)
{
    os_ipaddr target;
    os_ipaddr_clear(&target);
    if (os_ipaddr_ip_cstr_set(&target, host, 0) != 1)
        return false;
    os_ipaddr peer;
    if (!ctrl_peer(ctx, &peer))
        return false;
    return addr_same_host(target, peer);
}

void port_invalid(ftp_session* ctx)
{
    ZL_LOG(LOG2_ERR, "tag", "cmd=[%s] invalid", ctx->arg ? ctx->arg : "");
    ftp_relply(ctx, 500, kBadCmd);
}

// Splits `s` at `sep` into at most `max` non-empty fields (keep_empty false)
// or all fields. Returns the field count; -1 when there are more than max.
int split_fields(char* s, char sep, bool keep_empty, char** fields, int max)
{
    int n = 0;
    char* p = s;
    while (true) {
        char* q = strchr(p, sep);
        if (q)
            *q = '\0';
        if (keep_empty || *p) {
            if (n == max)
                return -1;
            fields[n++] = p;
        }
        if (!q)
            break;
        p = q + 1;
    }
    return n;
}

}  // namespace

// The passive data listener: one connection, and only from the control
// connection's peer. The check is made in the accept callback, so a
// connection from another host is closed at once and never takes the place
// of the client's own.
struct ftp_pasv_acc {
    sock_server* srv = nullptr;
    int port = 0;
    os_ipaddr peer{};
    std::mutex mu;
    std::condition_variable cv;
    int64_t sock = 0;      // accepted, not yet taken
    bool got = false;      // the client's connection came: later ones are refused
    bool closing = false;
};

namespace {

ftp_pasv_acc* pasv_of(ftp_session* ctx)
{
    return ctx->pasv;
}

void pasv_set(ftp_session* ctx, ftp_pasv_acc* acc)
{
    ctx->pasv = acc;
}

void sock_drop(int64_t sock)
{
    os_socket_kill(sock, 2);
    os_socket_exit(sock);
}

// Accept callback of the passive listener (event thread).
int pasv_accept_cb(int64_t new_sock, const os_ipaddr* from, void* user)
{
    auto* acc = static_cast<ftp_pasv_acc*>(user);
    bool from_peer = from != nullptr && addr_same_host(*from, acc->peer);
    {
        std::lock_guard<std::mutex> lk(acc->mu);
        if (from_peer && !acc->got && !acc->closing) {
            acc->got = true;
            acc->sock = new_sock;
            acc->cv.notify_all();
            return 0;
        }
    }
    if (!from_peer) {
        char text[OS_IPADDR_CSTR_MAXN] = "";
        if (from)
            os_ipaddr_cstr(from, text, sizeof(text));
        ZL_LOG(LOG2_WARN, "tag", "passive connection from [%s] refused: not the control peer", text);
    }
    sock_drop(new_sock);
    return -1;
}

void pasv_close(ftp_session* ctx)
{
    ftp_pasv_acc* acc = pasv_of(ctx);
    if (acc == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lk(acc->mu);
        acc->closing = true;
    }
    // once this returns the accept callback neither runs nor will run
    sock_server_exit(acc->srv);
    if (acc->sock != 0)
        sock_drop(acc->sock);
    delete acc;
    pasv_set(ctx, nullptr);
    ctx->pasv_port = 0;
}

// Opens the passive listener on the control connection's local address: the
// ports of the configured range are tried in ascending order; without a
// range the system chooses. false when no port could be bound (the session
// then ends).
bool pasv_open(ftp_session* ctx)
{
    pasv_close(ctx);
    auto* acc = new (std::nothrow) ftp_pasv_acc();
    if (acc != nullptr && ctrl_peer(ctx, &acc->peer)) {
        sock_server_conf conf{};
        conf.name = "ftp_pasv";
        conf.backlog = 4;
        conf.accept = pasv_accept_cb;
        conf.user = acc;
        int begin = ftpd_conf.passive_begin_port, end = ftpd_conf.passive_end_port;
        if (begin <= 0 || begin > end) {
            acc->srv = sock_server_init(ctx->local_addr, 0, &conf);
        } else {
            for (int p = begin; p <= end && p <= 0xffff && acc->srv == nullptr; p++)
                acc->srv = sock_server_init(ctx->local_addr, p, &conf);
        }
        acc->port = static_cast<int>(conf.port);
    }
    if (acc == nullptr || acc->srv == nullptr) {
        delete acc;
        ZL_LOG(LOG2_ERR, "tag", "sock_tcp_server_wait_open2 failed");
        ctx->quit = 1;
        return false;
    }
    pasv_set(ctx, acc);
    ctx->data_mode = FTP_DATA_PASV;
    ctx->pasv_port = acc->port;
    return true;
}

// Waits up to the accept time-out for the client's connection; 0 when none
// came.
int64_t pasv_accept(ftp_session* ctx)
{
    ftp_pasv_acc* acc = pasv_of(ctx);
    std::unique_lock<std::mutex> lk(acc->mu);
    int ms = ftpd_conf.accept_timeout > 0 ? ftpd_conf.accept_timeout : 0;
    acc->cv.wait_for(lk, std::chrono::milliseconds(ms), [acc] { return acc->sock != 0; });
    int64_t sock = acc->sock;
    acc->sock = 0;
    return sock;
}

bool local_is_ipv4(ftp_session* ctx, unsigned q[4])
{
    return ctx->local_addr && sscanf(ctx->local_addr, "%u.%u.%u.%u", &q[0], &q[1], &q[2], &q[3]) == 4 &&
           strchr(ctx->local_addr, ':') == nullptr;
}

// Splits the stored active URL "tcp://host:port" or "tcp://[host]:port".
bool port_url_split(const char* url, char* host, size_t host_size, int* port)
{
    const char* p = strstr(url, "://");
    if (p == nullptr)
        return false;
    p += 3;
    const char* colon = strrchr(p, ':');
    if (colon == nullptr)
        return false;
    const char* h = p;
    size_t hl = static_cast<size_t>(colon - p);
    if (hl >= 2 && h[0] == '[' && h[hl - 1] == ']') {
        h++;
        hl -= 2;
    }
    if (hl == 0 || hl >= host_size)
        return false;
    memcpy(host, h, hl);
    host[hl] = '\0';
    long v = 0;
    if (!parse_num(colon + 1, 1, 65535, &v))
        return false;
    *port = static_cast<int>(v);
    return true;
}

}  // namespace

void ftp_cmd_port(ftp_session* ctx)
{
    char arg[256];
    snprintf(arg, sizeof(arg), "%s", ctx->arg ? ctx->arg : "");
    char* f[6];
    int n = split_fields(arg, ',', true, f, 6);
    long v[6] = {};
    bool ok = n == 6;
    for (int i = 0; ok && i < 6; i++)
        ok = parse_num(f[i], 0, 255, &v[i]);
    if (!ok) {
        port_invalid(ctx);
        return;
    }
    long p1 = v[4], p2 = v[5];
    char host[64];
    snprintf(host, sizeof(host), "%s.%s.%s.%s", f[0], f[1], f[2], f[3]);
    long port = (p1 << 8) | p2;
    if (port == 0 || !target_is_peer(ctx, host)) {
        port_invalid(ctx);
        return;
    }
    snprintf(ctx->port_url, sizeof(ctx->port_url), "tcp://%s:%ld", host, port);
    ctx->data_mode = FTP_DATA_PORT;
    ftp_relply(ctx, 200, kPortOk);
}

void ftp_cmd_eprt(ftp_session* ctx)
{
    char arg[256];
    snprintf(arg, sizeof(arg), "%s", ctx->arg ? ctx->arg : "");
    char* f[3];
    int n = split_fields(arg, '|', false, f, 3);
    long port = 0;
    if (n != 3 || !parse_num(f[2], 1, 65535, &port) || !target_is_peer(ctx, f[1])) {
        port_invalid(ctx);
        return;
    }
    snprintf(ctx->port_url, sizeof(ctx->port_url), "tcp://[%s]:%ld", f[1], port);
    ZL_LOG(LOG2_VERB, "tag", "port_url=%s", ctx->port_url);
    ctx->data_mode = FTP_DATA_PORT;
    ftp_relply(ctx, 200, kPortOk);
}

void ftp_cmd_pasv(ftp_session* ctx)
{
    unsigned q[4];
    // The reply of PASV can only carry an IPv4 address; IPv6 clients use EPSV.
    if (!local_is_ipv4(ctx, q) || q[0] > 255 || q[1] > 255 || q[2] > 255 || q[3] > 255) {
        ftp_relply(ctx, 500, "PASV needs an IPv4 connection; use EPSV.");
        return;
    }
    if (!pasv_open(ctx))
        return;
    char text[128];
    snprintf(text, sizeof(text), "Entering Passive Mode (%u,%u,%u,%u,%u,%u).", q[0], q[1], q[2], q[3],
             static_cast<unsigned>(ctx->pasv_port) / 256, static_cast<unsigned>(ctx->pasv_port) % 256);
    ftp_relply(ctx, 227, text);
}

void ftp_cmd_epsv(ftp_session* ctx)
{
    if (!pasv_open(ctx))
        return;
    ZL_LOG(LOG2_VERB, "tag", "srv [%s]:%d", ctx->local_addr ? ctx->local_addr : "", ctx->pasv_port);
    char text[128];
    snprintf(text, sizeof(text), "Entering Extended Passive Mode (|||%d|)", ctx->pasv_port);
    ftp_relply(ctx, 229, text);
}

int get_fd(ftp_session* ctx)
{
    if (net_sock(&ctx->data) != 0)
        net_close(&ctx->data);
    if (ctx->data_mode == FTP_DATA_PORT) {
        char host[256];
        int port = 0;
        int64_t sock = 0;
        verr_info err{};
        if (port_url_split(ctx->port_url, host, sizeof(host), &port)) {
            // Straight to the client: a proxy from the environment must not
            // carry the server's own data connections.
            sock_connect_opts opts{};
            opts.timeout = ftpd_conf.connect_timeout;
            sock = sock_tcp_connect(host, port, &opts, &err);
        }
        if (sock == 0) {
            ZL_LOG(LOG2_ERR, "tag", "net_open [%s] failed", ctx->port_url);
            ftp_relply(ctx, 500, "Connect failed.");
            return -1;
        }
        net_sock_attach(&ctx->data, sock, ftpd_conf.read_timeout);
        return 0;
    }
    if (ctx->data_mode == FTP_DATA_PASV) {
        int64_t sock = pasv_of(ctx) ? pasv_accept(ctx) : 0;
        if (sock == 0) {
            ZL_LOG(LOG2_ERR, "tag", "passive wait_timeout [%s:%d] failed", ctx->local_addr ? ctx->local_addr : "",
                   ctx->pasv_port);
            ftp_relply(ctx, 500, "Accpect failed.");
            return -1;
        }
        net_sock_attach(&ctx->data, sock, ftpd_conf.read_timeout);
        return 0;
    }
    ZL_LOG(LOG2_ERR, "tag", "invalid mode=%d", ctx->data_mode);
    ftp_relply(ctx, 425, "Use PORT or PASV first.");
    return -1;
}

int ftp_data_tls_start(ftp_session* ctx)
{
    if (!ctx->prot_p)
        return 0;
    if (tls_conf != nullptr && net_sock(&ctx->data) != 0 && ssl_srv_new(tls_conf, &ctx->data) != nullptr)
        return 0;
    ZL_LOG(LOG2_ERR, "tag", "ssl_srv_new failed\n");
    ftp_data_close(ctx);
    ftp_relply(ctx, 425, "TLS handshake on the data connection failed.");
    return -1;
}

void ftp_data_close(ftp_session* ctx)
{
    if (net_sock(&ctx->data) != 0)
        net_close(&ctx->data);
    pasv_close(ctx);
    net_sock_attach(&ctx->data, 0, ftpd_conf.read_timeout);
}

// --- the ABOR watch ------------------------------------------------------

namespace {

// The watch record belongs to the session: only cmd_event_del releases it,
// also after the handler has asked the event thread to stop watching.
sock_event_ctx* ectx_take(ftp_session* ctx)
{
    return std::atomic_ref<sock_event_ctx*>(ctx->ectx).exchange(nullptr, std::memory_order_acq_rel);
}

bool is_abor_line(const char* line)
{
    if (strcmp(line, "ABOR") == 0)
        return true;
    return memcmp(line, "\xFF\xF4\xFF\xF2", 4) == 0 && strcmp(line + 4, "ABOR") == 0;
}

// The 500 for a line other than ABOR during a transfer. The event thread
// must not wait for a client that does not read its replies (every accept
// and every other session's watch would wait with it), so the reply goes out
// only when the control connection can take it now, through the reader view
// whose time-out is 0, and is dropped otherwise.
void watch_reply_unknown(net* rd)
{
    static constexpr char kLine[] = "500 Unknown command\r\n";
    constexpr int len = static_cast<int>(sizeof(kLine) - 1);
    ZL_LOG(LOG2_VERB, "tag", "eno=%d [%s]", 500, "Unknown command");
    int w = os_socket_wait(net_sock(rd), OS_SOCKET_WAIT_WRITE, 0);
    if (w < 0 || (w & OS_SOCKET_WAIT_WRITE) == 0) {
        ZL_LOG(LOG2_DBG, "tag", "control connection full: reply dropped");
        return;
    }
    (void)net_write(rd, kLine, len);
}

}  // namespace

int cmd_event_add(ftp_session* ctx)
{
    ctx->abor_len = 0;
    sock_event_ctx* e = sock_insert_event_proc(net_sock(&ctx->hdr.nc), 1, cmd_events_handle, ctx);
    if (e == nullptr) {
        ZL_LOG(LOG2_ERR, "tag", "sock_insert_event_proc failed");
        return -1;
    }
    std::atomic_ref<sock_event_ctx*>(ctx->ectx).store(e, std::memory_order_release);
    return 0;
}

void cmd_event_del(ftp_session* ctx)
{
    sock_event_ctx* e = ectx_take(ctx);
    if (e)
        sock_del_event_proc(e);
}

int cmd_events_handle(int64_t /*sock*/, int /*events*/, void* arg)
{
    auto* ctx = static_cast<ftp_session*>(arg);
    if (net_sock(&ctx->data) == 0)
        return 0;
    // This runs on the one event thread that also accepts every client, so it
    // takes only the bytes that are there and never waits for the rest of a
    // line: a line that comes in pieces is put together over several calls.
    // The reader is a second view of the control stream without a time-out,
    // so the session's own settings are left alone; the stop field, which
    // another thread may set, is read through its accessor only.
    const net& nc = ctx->hdr.nc;
    net rd{};
    rd.type = nc.type;
    rd.handle = nc.handle;
    rd.tls = nc.tls;
    rd.timeout = 0;
    rd.stop = net_stop_get(&ctx->hdr.nc);
    rd.abort = nc.abort;
    rd.tls_read = nc.tls_read;
    rd.tls_write = nc.tls_write;
    rd.disconnected = nc.disconnected;
    for (;;) {
        int got = 0;
        int c = net_getc(&rd, &got);
        if (c < 0 || net_is_disconnected(&rd)) {
            ZL_LOG(LOG2_ERR, "tag", "net_gets failed");
            // The control connection is gone or unusable: stop watching it, or
            // the poller would report it readable again at once. The record
            // stays with the session, whose cmd_event_del frees it.
            return -1;
        }
        if (got == 0)
            return 0;
        if (c != '\n' && c != '\0') {
            if (ctx->abor_len < sizeof(ctx->abor_line) - 1)
                ctx->abor_line[ctx->abor_len] = static_cast<char>(c);
            if (ctx->abor_len < UINT32_MAX)
                ++ctx->abor_len;
            continue;
        }
        break;
    }
    // One whole line: handled here, whatever follows stays in the stream.
    // As with the command loop, carriage returns are dropped and a line of
    // only CR LF gets no reply, while a bare line feed is answered.
    const bool cut = ctx->abor_len >= sizeof(ctx->abor_line);
    const size_t raw = cut ? sizeof(ctx->abor_line) - 1 : ctx->abor_len;
    char* line = ctx->abor_line;
    size_t len = 0;
    for (size_t i = 0; i < raw; ++i)
        if (line[i] != '\r')
            line[len++] = line[i];
    line[len] = '\0';
    ctx->abor_len = 0;
    if (raw > 0 && len == 0)
        return 0;
    while (len > 0 && (line[len - 1] == ' ' || line[len - 1] == '\t'))
        line[--len] = '\0';
    if (!cut && is_abor_line(line))
        ftp_abort_set(ctx, 1);
    else
        watch_reply_unknown(&rd);
    return 0;
}

void ftp_cmd_abor(ftp_session* ctx)
{
    ftp_relply(ctx, 225, "No transfer to ABOR.");
}
