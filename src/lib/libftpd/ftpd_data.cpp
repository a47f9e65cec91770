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
#include "libftpd/ftpd_pasv_addr.h"
#include "libftpd/ftpd_proxy.h"
#include "libftpd/ftpd_reply.h"
#include "libftpd/ftpd_session.h"
#include "libftpd/ftpd_who.h"
#include "liblog/log2.h"
#include "libnet/net.h"
#include "libnet/net_open.h"
#include "libnet/sock_event.h"
#include "libnet/sock_server.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_ipaddr.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_time.h"
#include "libssl/ssl.h"

namespace {

// The peer address of the control connection, looked up once a session.
bool ctrl_peer(ftp_session* ctx, os_ipaddr* peer) {
    os_ipaddr_clear(peer);
    if (ctx->ctrl.have_peer_ip == 0) {
        int64_t sock = net_sock(&ctx->hdr.nc);
        if (sock == 0 || os_socket_peer(sock, &ctx->ctrl.peer_ip) != 1) return false;
        ctx->ctrl.have_peer_ip = 1;
    }
    *peer = ctx->ctrl.peer_ip;
    return true;
}

// Reads a whole decimal number in [lo, hi]; false for anything else.
bool parse_num(const char* s, long lo, long hi, long* out) {
    if (s == nullptr || *s < '0' || *s > '9') return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// A data-connection target is accepted only when it names the control
// connection's own peer: anything else would let the server be used to
// connect to third hosts.
bool target_is_peer(ftp_session* ctx, const char* host) {
    os_ipaddr target;
    os_ipaddr_clear(&target);
    if (os_ipaddr_ip_cstr_set(&target, host, 0) != 1) return false;
    os_ipaddr peer;
    if (!ctrl_peer(ctx, &peer)) return false;
    return os_ipaddr_same_host(&target, &peer);
}

// A copy of the argument to split; false when it does not fit (a cut
// argument could read as another, valid one).
bool arg_copy(const char* text, char* out, size_t size) {
    const char* a = text ? text : "";
    size_t n = strlen(a);
    if (n >= size) return false;
    memcpy(out, a, n + 1);
    return true;
}

void port_invalid(ftp_session* ctx) {
    ZL_LOG(LOG2_ERR, "tag", "cmd=[%s] invalid", ctx->arg ? ctx->arg : "");
    ftp_relply(ctx, 500, ftp_reply::kBadCmd);
}

// Data connections go only to unprivileged ports: a port below 1024 on the
// client's host is a service of that host, not an FTP client waiting.
constexpr long kPortLowest = 1024;

// A target of this very host and one of the ports the process listens on
// (the FTP ports, another session's passive port, the shell and web
// ports): a download sent there would be read as commands of a connection
// that comes from the server itself.
bool own_listener(const char* host, long port) {
    os_ipaddr target;
    os_ipaddr_clear(&target);
    if (port < 1 || port > 0xffff || os_ipaddr_ip_cstr_set(&target, host, 0) != 1) return false;
    os_ipaddr_port_set(&target, static_cast<uint16_t>(port));
    return sock_listens_at(&target);
}

bool port_refused(ftp_session* ctx, const char* host, long port) {
    const bool own = port >= kPortLowest && own_listener(host, port);
    if (port >= kPortLowest && !own) return false;
    ZL_LOG(LOG2_WARN, "tag", "%s to %sport %ld refused", ctx->cmd ? ctx->cmd : "PORT", own ? "the server's own " : "",
           port);
    ftp_relply(ctx, 500, ftp_reply::kPortIllegal);
    return true;
}

// EPRT's shape beyond what ftp_eprt_parse reads: "|1|" with an IPv4
// address or "|2|" with an IPv6 one, the delimiter around every field.
bool eprt_shape_ok(const char* arg) {
    if (arg == nullptr || arg[0] != '|') return false;
    const char* proto = arg + 1;
    const char* addr_end = proto[0] != '\0' && proto[1] == '|' ? strchr(proto + 2, '|') : nullptr;
    if (addr_end == nullptr) return false;
    const char* port_end = strchr(addr_end + 1, '|');
    if (port_end == nullptr || port_end[1] != '\0') return false;
    const bool colon = memchr(proto + 2, ':', static_cast<size_t>(addr_end - proto - 2)) != nullptr;
    return (proto[0] == '1' && !colon) || (proto[0] == '2' && colon);
}

// Splits `s` at `sep` into at most `max` non-empty fields (keep_empty false)
// or all fields. Returns the field count; -1 when there are more than max.
int split_fields(char* s, char sep, bool keep_empty, char** fields, int max) {
    int n = 0;
    char* p = s;
    while (true) {
        char* q = strchr(p, sep);
        if (q) *q = '\0';
        if (keep_empty || *p) {
            if (n == max) return -1;
            fields[n++] = p;
        }
        if (!q) break;
        p = q + 1;
    }
    return n;
}

}  // namespace

namespace {

// The data connection's abort check: a stopping server or an ABOR ends a
// blocked data read or write at once instead of after the data time-out.
int data_abort_proc(void* user, int /*timeout*/) {
    auto* ctx = static_cast<ftp_session*>(user);
    return net_stop_get(&ctx->hdr.nc) != 0 || ftp_abort_get(ctx) == 1 ? 1 : 0;
}

// The abort check of the data connection's set-up (connect or accept): a
// stopping server or a kick ends the wait; ABOR has no say before the
// transfer runs.
int data_setup_abort_proc(void* user, int /*timeout*/) {
    return net_stop_get(&static_cast<ftp_session*>(user)->hdr.nc) != 0 ? 1 : 0;
}

void data_attach(ftp_session* ctx, int64_t sock) {
    net_sock_attach(&ctx->data.nc, sock, ftpd_conf.read_timeout);
    ctx->data.abort = net_abort{0, data_abort_proc, ctx};
    if (sock != 0) ctx->data.nc.abort = &ctx->data.abort;
}

// The passive peer check while balancers send the header: a connection
// from a balancer carries a header of its own, whose source must be the
// session's client; any other connection must come from the client itself.
bool pasv_peer_check(int64_t sock, const os_ipaddr* from, void* user) {
    auto* ctx = static_cast<ftp_session*>(user);
    if (!ftp_proxy_trusted(from)) return os_ipaddr_same_host(from, &ctx->ctrl.peer_ip);
    net nc{};
    net_sock_attach(&nc, sock, ftpd_conf.read_timeout);
    net_abort ab{0, data_setup_abort_proc, ctx};
    nc.abort = &ab;
    proxy_hdr h{};
    const int r = ftp_proxy_read(&nc, &h);
    if (r > 0 && h.local == 0 && os_ipaddr_same_host(&h.src, &ctx->ctrl.peer_ip)) return true;
    char via[OS_IPADDR_CSTR_MAXN] = "", client[OS_IPADDR_CSTR_MAXN] = "";
    (void)os_ipaddr_cstr(from, via, sizeof via);
    if (r > 0 && h.local == 0) (void)os_ipaddr_cstr(&h.src, client, sizeof client);
    ZL_LOG(LOG2_WARN, "tag", "passive data connection through [%s] refused: %s [%s]\n", via,
           r == PROXY_HDR_BAD ? "malformed PROXY header" : r <= 0 ? "no PROXY header" : "PROXY header names",
           client);
    return false;
}

void pasv_close(ftp_session* ctx) {
    if (ctx->data.pasv == nullptr) return;
    // once this returns the accept callback neither runs nor will run
    sock_accept_exit(ctx->data.pasv);
    ctx->data.pasv = nullptr;
    ctx->data.pasv_port = 0;
    ftp_who_pasv(ctx, 0);
}

// Opens the passive listener on the control connection's local address, on
// a port of the configured range (without a range the system chooses). When
// no port can be bound the client gets 425 and may try again; false then.
bool pasv_open(ftp_session* ctx) {
    pasv_close(ctx);
    os_ipaddr peer;
    sock_acceptor* acc = nullptr;
    if (ctrl_peer(ctx, &peer)) {
        sock_server_conf conf{};
        conf.name = "ftp_pasv";
        conf.backlog = 4;
        // The server closes data connections first, so their ports linger in
        // TIME_WAIT; address reuse lets the next PASV bind them again (port
        // reuse is not set: two live listeners must never share a port).
        conf.reuse = 1;
        // A plain data connection ends with its close, which sends whatever
        // Nagle's delay holds back, so it needs no no-delay; a TLS one sets
        // it itself before its handshake.
        conf.nagle = 1;
        acc = sock_accept_init(ctx->local_addr, ftpd_conf.passive_begin_port, ftpd_conf.passive_end_port, &conf, &peer);
        if (acc != nullptr && ftp_proxy_versions() != 0) sock_accept_set_check(acc, pasv_peer_check, ctx);
    }
    if (acc == nullptr) {
        ZL_LOG(LOG2_ERR, "tag", "sock_tcp_server_wait_open2 failed");
        ftp_relply(ctx, 425, ftp_reply::kPasvBusy);
        return false;
    }
    ctx->data.pasv = acc;
    ctx->data.mode = FTP_DATA_PASV;
    ctx->data.pasv_port = sock_accept_port(acc);
    ftp_who_pasv(ctx, ctx->data.pasv_port);
    return true;
}

bool local_is_ipv4(ftp_session* ctx, unsigned q[4]) {
    return ctx->local_addr && sscanf(ctx->local_addr, "%u.%u.%u.%u", &q[0], &q[1], &q[2], &q[3]) == 4 &&
           strchr(ctx->local_addr, ':') == nullptr;
}

// Splits the stored active URL "tcp://host:port" or "tcp://[host]:port".
bool port_url_split(const char* url, char* host, size_t host_size, int* port) {
    const char* p = strstr(url, "://");
    if (p == nullptr) return false;
    p += 3;
    const char* colon = strrchr(p, ':');
    if (colon == nullptr) return false;
    const char* h = p;
    size_t hl = static_cast<size_t>(colon - p);
    if (hl >= 2 && h[0] == '[' && h[hl - 1] == ']') {
        h++;
        hl -= 2;
    }
    if (hl == 0 || hl >= host_size) return false;
    memcpy(host, h, hl);
    host[hl] = '\0';
    long v = 0;
    if (!parse_num(colon + 1, 1, 65535, &v)) return false;
    *port = static_cast<int>(v);
    return true;
}

// After EPSV ALL every other command that sets up a data channel is refused.
bool epsv_all_refuse(ftp_session* ctx) {
    if (ctx->data.epsv_all == 0) return false;
    ftp_relply(ctx, 503, "Only EPSV after EPSV ALL.");
    return true;
}

}  // namespace

bool ftp_port_parse(const char* text, char* host, size_t host_size, long* port) {
    char arg[256];
    if (!arg_copy(text, arg, sizeof(arg))) return false;
    char* f[6];
    int n = split_fields(arg, ',', true, f, 6);
    long v[6] = {};
    bool ok = n == 6;
    for (int i = 0; ok && i < 6; i++) ok = parse_num(f[i], 0, 255, &v[i]);
    if (!ok) return false;
    const long p = (v[4] << 8) | v[5];
    if (p == 0) return false;
    const int w = snprintf(host, host_size, "%s.%s.%s.%s", f[0], f[1], f[2], f[3]);
    if (w < 0 || static_cast<size_t>(w) >= host_size) return false;
    *port = p;
    return true;
}

bool ftp_eprt_parse(const char* text, char* host, size_t host_size, long* port) {
    char arg[256];
    if (!arg_copy(text, arg, sizeof(arg))) return false;
    char* f[3];
    int n = split_fields(arg, '|', false, f, 3);
    long p = 0;
    if (n != 3 || !parse_num(f[2], 1, 65535, &p)) return false;
    const int w = snprintf(host, host_size, "%s", f[1]);
    if (w < 0 || static_cast<size_t>(w) >= host_size) return false;
    *port = p;
    return true;
}

void ftp_cmd_port(ftp_session* ctx) {
    if (epsv_all_refuse(ctx)) return;
    char host[256];
    long port = 0;
    if (!ftp_port_parse(ctx->arg, host, sizeof(host), &port) || !target_is_peer(ctx, host)) {
        port_invalid(ctx);
        return;
    }
    if (port_refused(ctx, host, port)) return;
    snprintf(ctx->port_url, sizeof(ctx->port_url), "tcp://%s:%ld", host, port);
    ctx->data.mode = FTP_DATA_PORT;
    ftp_relply(ctx, 200, ftp_reply::kPortOk);
}

void ftp_cmd_eprt(ftp_session* ctx) {
    if (epsv_all_refuse(ctx)) return;
    char host[256];
    long port = 0;
    if (!eprt_shape_ok(ctx->arg) || !ftp_eprt_parse(ctx->arg, host, sizeof(host), &port) ||
        !target_is_peer(ctx, host)) {
        port_invalid(ctx);
        return;
    }
    if (port_refused(ctx, host, port)) return;
    snprintf(ctx->port_url, sizeof(ctx->port_url), "tcp://[%s]:%ld", host, port);
    ZL_LOG(LOG2_VERB, "tag", "port_url=%s", ctx->port_url);
    ctx->data.mode = FTP_DATA_PORT;
    ftp_relply(ctx, 200, ftp_reply::kPortOk);
}

void ftp_cmd_pasv(ftp_session* ctx) {
    if (epsv_all_refuse(ctx)) return;
    unsigned q[4];
    // The reply of PASV can only carry an IPv4 address; IPv6 clients use EPSV.
    if (!local_is_ipv4(ctx, q) || q[0] > 255 || q[1] > 255 || q[2] > 255 || q[3] > 255) {
        ftp_relply(ctx, 500, "PASV needs an IPv4 connection; use EPSV.");
        return;
    }
    if (!pasv_open(ctx)) return;
    // behind NAT the configured public address stands for the local one
    char adv[64];
    unsigned pq[4];
    // the pair of the client's network, else the default
    const os_ipaddr* client = ctx->ctrl.have_peer_ip ? &ctx->ctrl.peer_ip : nullptr;
    if (ftp_pasv_addr_get(&g_pasv_addr, client, os_get_mono_ms(), adv, sizeof adv) &&
        sscanf(adv, "%u.%u.%u.%u", &pq[0], &pq[1], &pq[2], &pq[3]) == 4 && pq[0] <= 255 && pq[1] <= 255 &&
        pq[2] <= 255 && pq[3] <= 255 && (pq[0] | pq[1] | pq[2] | pq[3]) != 0) {
        for (int i = 0; i < 4; i++) q[i] = pq[i];
    }
    char text[128];
    snprintf(text, sizeof(text), "Entering Passive Mode (%u,%u,%u,%u,%u,%u).", q[0], q[1], q[2], q[3],
             static_cast<unsigned>(ctx->data.pasv_port) / 256, static_cast<unsigned>(ctx->data.pasv_port) % 256);
    ftp_relply(ctx, 227, text);
}

void ftp_cmd_epsv(ftp_session* ctx) {
    // EPSV ALL (RFC 2428): from now on the client opens data channels with
    // EPSV alone, so a NAT device need not read PORT or PASV
    if (ctx->arg != nullptr && strcasecmp(ctx->arg, "ALL") == 0) {
        ctx->data.epsv_all = 1;
        ftp_relply(ctx, 200, "EPSV ALL ok.");
        return;
    }
    if (!pasv_open(ctx)) return;
    ZL_LOG(LOG2_VERB, "tag", "srv [%s]:%d", ctx->local_addr ? ctx->local_addr : "", ctx->data.pasv_port);
    char text[128];
    snprintf(text, sizeof(text), "Entering Extended Passive Mode (|||%d|)", ctx->data.pasv_port);
    ftp_relply(ctx, 229, text);
}

int get_fd(ftp_session* ctx) {
    if (net_sock(&ctx->data.nc) != 0) net_close(&ctx->data.nc);
    if (!ftp_session_buf(ctx)) {
        ftp_data_close(ctx);
        ftp_relply(ctx, 451, "Local error: no memory for the transfer.");
        return -1;
    }
    if (ctx->data.mode == FTP_DATA_PORT) {
        char host[256];
        int port = 0;
        int64_t sock = 0;
        verr_info err{};
        const bool split = port_url_split(ctx->port_url, host, sizeof(host), &port);
        // a listener of this process may have taken the port since PORT
        if (split && own_listener(host, port)) {
            ZL_LOG(LOG2_WARN, "tag", "data connection to the server's own port %d refused", port);
        } else if (split) {
            // Straight to the client: a proxy from the environment must not
            // carry the server's own data connections.
            sock_connect_opts opts{};
            opts.timeout = ftpd_conf.connect_timeout;
            // a stopped or kicked session does not wait out the time-out
            net_abort ab{0, data_setup_abort_proc, ctx};
            opts.abort = &ab;
            sock = sock_tcp_connect(host, port, &opts, &err);
        }
        if (sock == 0) {
            ZL_LOG(LOG2_ERR, "tag", "net_open [%s] failed", ctx->port_url);
            ftp_relply(ctx, 500, "Connect failed.");
            return -1;
        }
        data_attach(ctx, sock);
        return 0;
    }
    if (ctx->data.mode == FTP_DATA_PASV) {
        int ms = ftpd_conf.accept_timeout > 0 ? ftpd_conf.accept_timeout : 0;
        net_abort ab{0, data_setup_abort_proc, ctx};
        int64_t sock = ctx->data.pasv != nullptr ? sock_accept_wait(ctx->data.pasv, ms, &ab) : 0;
        if (sock == 0) {
            ZL_LOG(LOG2_ERR, "tag", "passive wait_timeout [%s:%d] failed", ctx->local_addr ? ctx->local_addr : "",
                   ctx->data.pasv_port);
            ftp_relply(ctx, 500, "Accpect failed.");
            return -1;
        }
        data_attach(ctx, sock);
        return 0;
    }
    ZL_LOG(LOG2_ERR, "tag", "invalid mode=%d", ctx->data.mode);
    ftp_relply(ctx, 425, "Use PORT or PASV first.");
    return -1;
}

void ftp_data_local_congestion(ftp_session* ctx) {
    const char* name = ftpd_conf.local_data_congestion;
    int64_t sock = net_sock(&ctx->data.nc);
    if (name == nullptr || *name == '\0' || sock == 0) return;
    os_ipaddr local{}, peer{};
    if (os_socket_local(sock, &local) != 1 || os_socket_peer(sock, &peer) != 1) return;
    if (!os_ipaddr_same_host(&local, &peer)) return;
    if (!os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_TCP_CONGESTION, name))
        ZL_LOG(LOG2_DBG | LOG2_ERRNO, "tag", "congestion control [%s] refused: ", name);
}

int ftp_data_tls_start(ftp_session* ctx) {
    if (!ctx->tls.prot_p) return 0;
    int reuse = ftpd_tls_reuse_mode(ftpd_conf.tls_session_reuse);
    ssl_sess* ds = nullptr;
    // The handshake and the closing alert are small writes that the peer
    // answers: Nagle's delay must not hold them back.
    if (net_sock(&ctx->data.nc) != 0 && !os_socket_ctrl(net_sock(&ctx->data.nc), OS_SOCKET_CTRL_SET_TCP_NODELAY, 1))
        ZL_LOG(LOG2_WARN, "tag", "OS_SOCKET_CTRL_SET_TCP_NODELAY error");
    if (tls_conf != nullptr && net_sock(&ctx->data.nc) != 0)
        ds = ssl_srv_new_for(tls_conf, &ctx->data.nc, reuse == FTPD_TLS_REUSE_OFF ? SSL_SRV_NO_RESUME : 0,
                             static_cast<const ssl_sess*>(ctx->hdr.nc.tls));
    if (ds == nullptr) {
        ZL_LOG(LOG2_ERR, "tag", "ssl_srv_new failed\n");
        ftp_data_close(ctx);
        ftp_relply(ctx, 425, "TLS handshake on the data connection failed.");
        return -1;
    }
    // The client's next data connection needs a ticket of its own (TLS 1.3
    // tickets are used once): it comes with the next reply.
    (void)ssl_sess_issue_ticket(static_cast<ssl_sess*>(ctx->hdr.nc.tls));
    // Resuming the control connection's session shows that the data
    // connection comes from the client that holds it.
    if (reuse == FTPD_TLS_REUSE_REQUIRE && !ssl_sess_resumed_from(ds, static_cast<ssl_sess*>(ctx->hdr.nc.tls))) {
        ZL_LOG(LOG2_WARN, "tag", "data connection without TLS session resumption refused");
        ftp_data_close(ctx);
        ftp_relply(ctx, 522,
                   "The data connection must resume the TLS session of the control connection "
                   "(tls_session_reuse=require).");
        return -1;
    }
    return 0;
}

void ftp_data_hangup(ftp_session* ctx) {
    // only the session thread uses the data connection: no shutdown first
    if (net_sock(&ctx->data.nc) != 0) net_close_owned(&ctx->data.nc);
}

void ftp_data_close(ftp_session* ctx) {
    if (net_sock(&ctx->data.nc) != 0) net_close(&ctx->data.nc);
    pasv_close(ctx);
    data_attach(ctx, 0);
}

// --- the ABOR watch ------------------------------------------------------

namespace {

// The watch record belongs to the session: only cmd_event_del releases it,
// also after the handler has asked the event thread to stop watching.
sock_event_ctx* ectx_take(ftp_session* ctx) {
    return std::atomic_ref<sock_event_ctx*>(ctx->abor.ectx).exchange(nullptr, std::memory_order_acq_rel);
}

bool is_abor_line(const char* line) {
    if (strcmp(line, "ABOR") == 0) return true;
    return memcmp(line, "\xFF\xF4\xFF\xF2", 4) == 0 && strcmp(line + 4, "ABOR") == 0;
}

// The 500 for a line other than ABOR during a transfer. The event thread
// must not wait for a client that does not read its replies (every accept
// and every other session's watch would wait with it), so the reply goes out
// only when the control connection can take it now, through the reader view
// whose time-out is 0, and is dropped otherwise.
void watch_reply_unknown(net* rd) {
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

int cmd_event_add(ftp_session* ctx) {
    ctx->abor.len = 0;
    // Lines that came with the transfer's command wait in the read-ahead,
    // where the poller does not see them: they are taken here, as the watch
    // would take them. With a data connection (the handler looks at nothing
    // without one) each round takes at least one byte of the read-ahead.
    const bool data_open = net_sock(&ctx->data.nc) != 0;
    for (int round = 0; data_open && round < 64 && net_pending(&ctx->hdr.nc); round++)
        if (cmd_events_handle(0, 0, ctx) < 0) break;
    sock_event_ctx* e = sock_insert_event_proc(net_sock(&ctx->hdr.nc), 1, cmd_events_handle, ctx);
    if (e == nullptr) {
        ZL_LOG(LOG2_ERR, "tag", "sock_insert_event_proc failed");
        return -1;
    }
    std::atomic_ref<sock_event_ctx*>(ctx->abor.ectx).store(e, std::memory_order_release);
    return 0;
}

void cmd_event_del(ftp_session* ctx) {
    sock_event_ctx* e = ectx_take(ctx);
    if (e) sock_del_event_proc(e);
}

namespace {

// Adds one byte of the control line to the watch's line buffer (the rest of
// an over-long line is counted, not kept).
void watch_keep(ftp_session* ctx, char c) {
    if (ctx->abor.len < sizeof(ctx->abor.line) - 1) ctx->abor.line[ctx->abor.len] = c;
    if (ctx->abor.len < UINT32_MAX) ++ctx->abor.len;
}

void watch_keep_piece(void* user, const char* p, int n) {
    auto* ctx = static_cast<ftp_session*>(user);
    for (int i = 0; i < n; i++) watch_keep(ctx, p[i]);
}

// Takes the bytes of the control line that are there now, without waiting:
// 1 when the line is complete, 0 when more must come, -1 when the control
// connection is gone or unusable. On a plain connection whatever follows the
// line stays in the stream (or its read-ahead) for the command loop; a TLS
// connection is read a byte at a time through its session.
int watch_take(ftp_session* ctx, net* rd) {
    if (rd->tls != nullptr) {
        for (;;) {
            int got = 0;
            int c = net_getc(rd, &got);
            if (c < 0 || net_is_disconnected(rd)) return -1;
            if (got == 0) return 0;
            if (c == '\n') return 1;
            watch_keep(ctx, static_cast<char>(c));
        }
    }
    return net_take_line(rd, watch_keep_piece, ctx);
}

// One whole line taken by the watch: handled here, whatever follows stays in
// the stream. As with the command loop, carriage returns are dropped and a
// line of only CR LF gets no reply, while a bare line feed is answered.
void watch_line(ftp_session* ctx, net* rd) {
    const bool cut = ctx->abor.len >= sizeof(ctx->abor.line);
    const size_t raw = cut ? sizeof(ctx->abor.line) - 1 : ctx->abor.len;
    char* line = ctx->abor.line;
    size_t len = 0;
    for (size_t i = 0; i < raw; ++i)
        if (line[i] != '\r') line[len++] = line[i];
    line[len] = '\0';
    ctx->abor.len = 0;
    if (raw > 0 && len == 0) return;
    while (len > 0 && (line[len - 1] == ' ' || line[len - 1] == '\t')) line[--len] = '\0';
    // as in the command loop, a line with a NUL byte is refused whole
    const bool nul = memchr(line, '\0', len) != nullptr;
    if (!cut && !nul && is_abor_line(line))
        ftp_abort_set(ctx, 1);
    else
        watch_reply_unknown(rd);
}

}  // namespace

int cmd_events_handle(int64_t /*sock*/, int /*events*/, void* arg) {
    auto* ctx = static_cast<ftp_session*>(arg);
    if (net_sock(&ctx->data.nc) == 0) return 0;
    // This runs on the one event thread that also accepts every client, so it
    // takes only the bytes that are there and never waits for the rest of a
    // line: a line that comes in pieces is put together over several calls.
    // The reader is a second view of the control stream without a time-out,
    // so the session's own settings are left alone.
    net rd = net_view(&ctx->hdr.nc, 0);
    // A TLS session may have taken more than one line from the socket: the
    // lines it holds are handled now, as the poller would not report them.
    for (int round = 0; round < 16; round++) {
        int r = watch_take(ctx, &rd);
        if (r < 0) {
            // The control connection is gone or unusable: stop watching it,
            // or the poller would report it readable again at once. The
            // record stays with the session, whose cmd_event_del frees it. A
            // client that drops its connection is routine, not an error.
            // Nobody is left to take the transfer's reply: it ends as an
            // ABOR would end it, and the session with it, instead of running
            // on (a download to a client that keeps reading) to its end.
            ZL_LOG(LOG2_DBG, "tag", "net_gets failed");
            ftp_abort_set(ctx, 1);
            return -1;
        }
        if (r == 0) return 0;
        watch_line(ctx, &rd);
        if (rd.tls == nullptr || !net_pending(&rd)) break;
    }
    return 0;
}

void ftp_cmd_abor(ftp_session* ctx) { ftp_relply(ctx, 225, "No transfer to ABOR."); }
