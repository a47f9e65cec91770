// The FTP service: library start and stop, listeners, the context server of
// the sessions and the accept callback with the client limit.
#include "libftpd/ftpd.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "libftpd/ftpd_accounts.h"
#include "libftpd/ftpd_conf.h"
#include "libftpd/ftpd_health.h"
#include "libftpd/ftpd_hook.h"
#include "libftpd/ftpd_xferlog.h"
#include "libftpd/ftpd_ipcount.h"
#include "libftpd/ftpd_pasv_addr.h"
#include "libftpd/ftpd_proxy.h"
#include "libftpd/ftpd_session.h"
#include "libftpd/ftpd_who.h"
#include "liblog/log2.h"
#include "libnet/sock_server.h"
#include "libpal/comm/verr.h"
#include "libpal/os/os_ipaddr.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_file.h"
#include "libpwd/ipcheck.h"
#include "libpwd/libpwd.h"
#include "libssl/ssl.h"
#include "libvfs/vfs.h"

namespace {

// The listen backlog when no client limit is set: the largest the system
// takes (its SOMAXCONN; a larger request is cut to the system's limit).
constexpr int kBacklogMax = 4096;

}  // namespace

ssl_conf* tls_conf = nullptr;

namespace {

// The TLS server configuration, made from the certificate and key files
// when the implicit-TLS port or AUTH TLS on the plain port needs it. A TLS
// session stays resumable for at least a day, and never for less than a
// session may stay silent, so that data connections can resume the control
// connection's session. 0, or -1 (logged).
int tls_start() {
    int reuse = ftpd_tls_reuse_mode(ftpd_conf.tls_session_reuse);
    if (reuse < 0) {
        ZL_LOG(LOG2_ERR, "tag", "tls_session_reuse=[%s] is invalid: off, prefer or require",
               ftpd_conf.tls_session_reuse);
        return -1;
    }
    ssl_srv_conf_free(tls_conf);
    tls_conf = nullptr;
    if (ftpd_conf.ftps_server_port < 2 && ftpd_conf.ftps_explicit == 0) return 0;
    if (ftpd_conf.ftps_required != 0 && ftpd_conf.ftps_explicit == 0)
        ZL_LOG(LOG2_WARN, "tag", "ftps_required=1 without ftps_explicit=1: nobody can log in on the plain port");
    ssl_srv_opts opts;
    if (ftpd_tls_srv_opts(&opts) != 0) return -1;
    tls_conf = ssl_srv_conf_new_opts(ftpd_conf.ftps_crt_file, ftpd_conf.ftps_key_file, &opts);
    if (tls_conf == nullptr) return -1;
    int lifetime = SSL_SESSION_LIFETIME_DEFAULT;
    if (ftpd_conf.idle_session_timeout / 1000 > lifetime) lifetime = ftpd_conf.idle_session_timeout / 1000;
    int entries = SSL_SESSION_CACHE_DEFAULT;
    if (ftpd_conf.max_clients > entries) entries = ftpd_conf.max_clients;
    return ssl_srv_conf_set_resume(tls_conf, lifetime, entries);
}

}  // namespace

int ftpd_tls_reload() {
    if (tls_conf == nullptr) return 0;
    if (ssl_srv_conf_reload(tls_conf, ftpd_conf.ftps_crt_file, ftpd_conf.ftps_key_file) != 0) return -1;
    ZL_LOG(LOG2_INFO, "tag", "certificate reloaded: new sessions get it");
    return 0;
}

struct ftpd_handle {
    sock_tcp_ctx_srv* srv;  // context server shared by both listeners
    sock_server* plain;     // listener of the plain port, or null
    sock_server* tls;       // listener of the implicit-TLS port, or null
    ftpd_listen plain_of;   // what the plain listener's accepts are given
    ftpd_listen tls_of;     // and the implicit-TLS listener's
    ftpd_health* health;    // the balancer's health check, or null
};

int ftpd_logs_reopen() {
    int rc = 0;
    char why[4400];
    if (ipcheck_reopen(why, sizeof why) != 0) {
        ZL_LOG(LOG2_ERR, "tag", "login file %s: the old file stays in use\n", why);
        rc = -1;
    }
    if (ftpd_xferlog_reopen(why, sizeof why) != 0) {
        ZL_LOG(LOG2_ERR, "tag", "%s: the old file stays in use\n", why);
        rc = -1;
    }
    return rc;
}

int libftpd_init() {
    ftpd_conf_lib_init();
    return ftp_cmd_table_init();
}

int libftpd_exit() {
    ftpd_conf_exit();
    ssl_srv_conf_free(tls_conf);
    tls_conf = nullptr;
    ftp_cmd_table_exit();
    (void)libvfs_exit();
    return 0;
}

namespace {

// The reply to a connection refused by a limit, on the plain port only: a
// client of the implicit-TLS port expects a handshake, not a reply, and is
// only closed. `line` is a whole reply line with its CR LF; `mark` the
// listener's mark of the connection.
void refuse_reply(int64_t new_sock, uint32_t mark, const char* line, int n) {
    // a new connection's send buffer is empty: this never waits
    if (mark != FTP_CONN_IMPLICIT_TLS && n > 0) (void)os_socket_send(new_sock, line, static_cast<size_t>(n));
}

// The per-address limit: false when the address of `peer` (the client's,
// which a balancer's header gives) already has max_per_ip sessions; the
// connection then gets 421.
bool per_ip_take(int64_t new_sock, uint32_t mark, const os_ipaddr* peer) {
    if (ftpd_conf.max_per_ip <= 0) return true;
    char ip[OS_IPADDR_CSTR_MAXN] = "";
    if (peer == nullptr || os_ipaddr_ip_cstr(peer, ip, sizeof ip) < 0) ip[0] = '\0';
    if (ftp_ip_take(new_sock, ip, ftpd_conf.max_per_ip)) return true;
    ZL_LOG(LOG2_DBG, "tag", "max_per_ip=%d [%s] close new_sock\n", ftpd_conf.max_per_ip, ip);
    char line[128];
    int n = snprintf(line, sizeof line, "421 Too many connections from your address (max_per_ip=%d).\r\n",
                     ftpd_conf.max_per_ip);
    refuse_reply(new_sock, mark, line, n);
    return false;
}

// The session thread's first step on a new connection when the listeners
// take the balancer's header: the header (its source is the session's peer
// from here on; a header without addresses leaves the balancer's), then the
// per-address limit on that peer. Without the header the accept callback
// took the slot already. False when the connection is to be closed
// (logged).
bool conn_admit(ftp_session* ctx) {
    if (ftp_proxy_versions() == 0) return true;
    const int64_t sock = net_sock(&ctx->hdr.nc);
    os_ipaddr peer{};
    if (os_socket_peer(sock, &peer) != 1) os_ipaddr_clear(&peer);
    char via[OS_IPADDR_CSTR_MAXN] = "";
    (void)os_ipaddr_cstr(&peer, via, sizeof via);
    proxy_hdr h{};
    const int r = ftp_proxy_read(&ctx->hdr.nc, &h);
    if (r <= 0) {
        ZL_LOG(LOG2_WARN, "tag", "connection from [%s] closed: %s PROXY header\n", via,
               r == PROXY_HDR_BAD ? "malformed" : "no");
        return false;
    }
    if (h.local == 0) {
        char client[OS_IPADDR_CSTR_MAXN] = "";
        (void)os_ipaddr_cstr(&h.src, client, sizeof client);
        ZL_LOG(LOG2_DBG, "tag", "client [%s] through [%s]\n", client, via);
        peer = h.src;
    }
    if (!os_ipaddr_is_empty(&peer)) {
        ctx->ctrl.peer_ip = peer;
        ctx->ctrl.have_peer_ip = 1;
    }
    return per_ip_take(sock, ctx->hdr.mark, ctx->ctrl.have_peer_ip ? &ctx->ctrl.peer_ip : nullptr);
}

// A served root other than "/" must be an existing directory; it is kept in
// its canonical form, which the sessions mount. False after logging.
bool root_dir_check() {
    if (!ftpd_root_confined()) return true;
    const char* r = ftpd_conf.root_dir;
    // the mount string is a URL: a query or fragment mark would cut the path
    if (std::strpbrk(r, "?#") != nullptr) {
        ZL_LOG(LOG2_ERR, "tag", "root_dir [%s] error: '?' and '#' are not served\n", r);
        return false;
    }
    verr_info err{};
    vfs_mnt* m = vfs_mount("\\", &err);
    if (m == nullptr) {
        ZL_LOG(LOG2_ERR, "tag", "vfs_mount fail\n");
        return false;
    }
    char real[4096] = "";
    vfs_ioc_path_out a{r, real, sizeof real};
    vfs_stat st{};
    bool ok = vfs_ioctl(m, VFS_IOCTL_REALPATH, &a, sizeof a) == 0 && vfs_stat_path(m, real, &st) == 0;
    if (!ok)
        ZL_LOG(LOG2_ERR, "tag", "root_dir [%s] error: %s\n", r, vfs_errstr(m));
    else if (st.type != VFS_TYPE_DIR)
        ZL_LOG(LOG2_ERR, "tag", "root_dir [%s] error: not a directory\n", r);
    ok = ok && st.type == VFS_TYPE_DIR && ftpd_conf_str_set(&ftpd_conf.root_dir, real) == 0;
    (void)vfs_umount(m);
    return ok;
}

// The record of a started service for the operator: where it listens,
// with what TLS, and what it serves.
void log_started(const ftpd_handle* h) {
    // each address of a listener text ("127.0.0.1;::1"; "" every address)
    auto where = [](const char* addrs, int port) {
        std::string all = addrs != nullptr && *addrs != '\0' ? addrs : "*", out;
        size_t start = 0;
        while (start <= all.size()) {
            size_t end = all.find_first_of(";,", start);
            if (end == std::string::npos) end = all.size();
            std::string a = all.substr(start, end - start);
            if (!a.empty()) {
                if (a.find(':') != std::string::npos && a.front() != '[') a = "[" + a + "]";
                out += (out.empty() ? "" : " ") + a + ":" + std::to_string(port);
            }
            start = end + 1;
        }
        return out;
    };
    std::string listeners;
    if (h->plain != nullptr) {
        listeners = "ftp " + where(ftpd_conf.ftp_server_addr, ftpd_conf.ftp_server_port);
        if (ftpd_conf.ftps_explicit != 0) listeners += ftpd_conf.ftps_required != 0 ? " (AUTH TLS required)" : " (AUTH TLS)";
    }
    if (h->tls != nullptr) {
        if (!listeners.empty()) listeners += ", ";
        listeners += "ftps " + where(ftpd_conf.ftps_server_addr, ftpd_conf.ftps_server_port) + " (implicit TLS)";
    }
    if (listeners.empty()) listeners = "none";
    const char* tls = tls_conf == nullptr ? "off" : "on";
    ZL_LOG(LOG2_INFO, "tag", "ftp service: listeners %s; tls %s; root [%s]%s\n", listeners.c_str(), tls,
           ftpd_conf.root_dir != nullptr ? ftpd_conf.root_dir : "/",
           ftpd_conf.readonly != 0 ? " read-only" : "");
}

}  // namespace

int accept_proc(int64_t new_sock, const os_ipaddr* peer, void* user) {
    const auto* l = static_cast<const ftpd_listen*>(user);
    sock_tcp_ctx_srv* srv = l->srv;
    int count = sock_tcp_ctx_count(srv);
    if (ftpd_conf.max_clients != 0 && count >= ftpd_conf.max_clients) {
        ZL_LOG(LOG2_DBG, "tag", "max_clients=%d close new_sock\n", ftpd_conf.max_clients);
        char line[96];
        int n = snprintf(line, sizeof line, "421 Too many connections (max_clients=%d).\r\n", ftpd_conf.max_clients);
        refuse_reply(new_sock, l->mark, line, n);
        os_socket_exit(new_sock);
        return -1;
    }
    if (ftp_proxy_versions() == 0) {
        if (!per_ip_take(new_sock, l->mark, peer)) {
            os_socket_exit(new_sock);
            return -1;
        }
    } else if (!ftp_proxy_trusted(peer)) {
        // with the header on only the balancers connect; the header itself
        // and the per-address limit on the client it names are the session
        // thread's (conn_admit), never this thread's
        char from[OS_IPADDR_CSTR_MAXN] = "";
        if (peer != nullptr) (void)os_ipaddr_cstr(peer, from, sizeof from);
        ZL_LOG(LOG2_WARN, "tag", "connection from [%s] closed: not in proxy_trusted\n", from);
        os_socket_exit(new_sock);
        return -1;
    }
    if (sock_tcp_ctx_open(srv, new_sock, l->mark) == nullptr) {
        ftp_ip_release(new_sock);
        ZL_LOG(LOG2_ERR, "tag", " malloc_ctx error\n");
        os_socket_exit(new_sock);
        return -1;
    }
    return 0;
}

void ftpd_srv_thread(void* conn) {
    auto* ctx = static_cast<ftp_session*>(conn);
    ZL_LOG(LOG2_DBG, "tag", "==>\n");
    // the slot of the per-address limit is keyed by the descriptor, which the
    // session keeps open until the record is handed back
    const int64_t sock = net_sock(&ctx->hdr.nc);
    if (conn_admit(ctx)) ftpd_srv(ctx);
    ftp_ip_release(sock);
    // the record may be gone once it is handed back
    sock_tcp_ctx_close(ctx->hdr.srv, &ctx->hdr);
    ZL_LOG(LOG2_DBG, "tag", "<==\n");
}

ftpd_handle* ftpd_start() {
    ftpd_conf_fill_start_values();
    if (!root_dir_check()) return nullptr;
    const int mask = ftpd_umask_value(ftpd_conf.umask);
    if (mask < 0) {
        ZL_LOG(LOG2_ERR, "tag", "umask=[%s] is invalid: an octal mask from 000 to 777\n", ftpd_conf.umask);
        return nullptr;
    }
    // uploads and new directories of every session (the mask is process-wide)
    (void)os_file_umask(static_cast<uint32_t>(mask));
    std::string why;
    if (!ftp_pasv_addr_set(&g_pasv_addr, ftpd_conf.passive_address, ftp_resolve_ipv4, &why)) {
        ZL_LOG(LOG2_ERR, "tag", "passive_address=[%s] is invalid: %s\n", ftpd_conf.passive_address, why.c_str());
        return nullptr;
    }

    libpwd_conf pc{};
    pc.user = ftpd_conf.user;
    pc.passwd = ftpd_conf.passwd;
    pc.login_file = ftpd_conf.login_file;
    pc.login_file_size = ftpd_conf.login_file_size;
    pc.login_fail_count = ftpd_conf.login_fail_count;
    pc.login_fail_wait_m = ftpd_conf.login_fail_wait_m;
    pc.max_ip = 0;
    pc.users_file = ftpd_conf.users_file;
    if (libpwd_init(&pc) != 0) {
        // the login file's path and reason are logged
        libpwd_exit();
        return nullptr;
    }
    // sessions of accounts that a reload removes or disables end
    pwd_users_set_reload_hook(ftp_accounts_reloaded);
    if (ftpd_xferlog_open(ftpd_conf.xferlog_file) != 0 ||
        ftpd_hook_start(ftpd_conf.upload_hook, ftpd_conf.upload_hook_timeout) != 0) {
        ftpd_xferlog_close();
        libpwd_exit();
        return nullptr;
    }

    auto* h = new (std::nothrow) ftpd_handle{};
    if (h == nullptr) {
        ZL_LOG(LOG2_ERR, "tag", "size=%u malloc failed\n", static_cast<unsigned>(sizeof(ftpd_handle)));
        ftpd_xferlog_close();
        libpwd_exit();
        return nullptr;
    }

    sock_tcp_ctx_conf cc{};
    cc.name = "ftp_srv";
    cc.size = sizeof(ftp_session);
    cc.close = nullptr;
    cc.entry = ftpd_srv_thread;
    // Small stacks, for a hundred thousand sessions at once: a session's
    // deepest path (its start, mounting its tree and logging; a TLS
    // handshake; listings) reaches about 70 KiB, and an idle session gives
    // back all of its stack below the command loop. 128 KiB leaves room for
    // what an account lookup through the system's name services may add.
    cc.stack_size = 128 * 1024;
    h->srv = sock_tcp_ctx_init(&cc);
    if (h->srv == nullptr) {
        ZL_LOG(LOG2_ERR, "tag", "sock_tcp_ctx_init failed");
        delete h;
        ftpd_xferlog_close();
        libpwd_exit();
        return nullptr;
    }

    sock_server_conf sc{};
    sc.reuse = 1;
    sc.backlog = ftpd_conf.max_clients > 0 ? ftpd_conf.max_clients : kBacklogMax;
    sc.accept = accept_proc;
    h->plain_of = ftpd_listen{h->srv, 0};
    h->tls_of = ftpd_listen{h->srv, FTP_CONN_IMPLICIT_TLS};

    auto fail = [h]() -> ftpd_handle* {
        ftpd_health_stop(h->health);
        sock_server_exit(h->plain);
        sock_server_exit(h->tls);
        sock_tcp_ctx_exit(h->srv);
        ftp_proxy_stop();
        delete h;
        ftpd_xferlog_close();
        libpwd_exit();
        return nullptr;
    };

    if (tls_start() != 0 || ftp_proxy_start() != 0) return fail();

    // An empty address listens on every IPv4 and IPv6 address.
    const char* addr = ftpd_conf.ftp_server_addr;
    if (ftpd_conf.ftp_server_port >= 2) {
        sc.name = "ftp_srv";
        sc.user = &h->plain_of;
        h->plain = sock_server_init(addr && *addr ? addr : nullptr, ftpd_conf.ftp_server_port, &sc);
        if (h->plain == nullptr) {
            ZL_LOG(LOG2_ERR, "tag", "start ftp_srv [%s:%d] failed", addr ? addr : "", ftpd_conf.ftp_server_port);
            return fail();
        }
    }

    if (ftpd_conf.ftps_server_port >= 2) {
        // The implicit-TLS listener shares the context server; its
        // connections carry its mark, by which their sessions start TLS.
        const char* taddr = ftpd_conf.ftps_server_addr;
        sc.name = "ftps_srv";
        sc.user = &h->tls_of;
        h->tls = sock_server_init(taddr && *taddr ? taddr : nullptr, ftpd_conf.ftps_server_port, &sc);
        if (h->tls == nullptr) {
            ZL_LOG(LOG2_ERR, "tag", "start ftps_srv [%s:%d] failed", taddr ? taddr : "", ftpd_conf.ftps_server_port);
            return fail();
        }
    }
    if (ftpd_conf.health_port > 0) {
        h->health = ftpd_health_start(ftpd_conf.health_addr, ftpd_conf.health_port);
        if (h->health == nullptr) return fail();
    }
    log_started(h);
    ftp_who_drain_reset();
    ftpd_health_set_ready(true);
    return h;
}

int ftpd_drain_begin(ftpd_handle* h) {
    if (h == nullptr) return 0;
    // new connections are refused from here on, and the balancer is told
    sock_server_exit(h->plain);
    sock_server_exit(h->tls);
    h->plain = h->tls = nullptr;
    ftpd_health_set_ready(false);
    const int running = sock_tcp_ctx_count(h->srv);
    const int woken = ftp_who_drain_start();
    ZL_LOG(LOG2_INFO, "tag",
           "drain: listeners closed, %d sessions: %d waiting for a command end now, the others after their command "
           "(up to %d s)\n",
           running, woken, ftpd_conf.drain_time / 1000);
    return sock_tcp_ctx_count(h->srv);
}

int ftpd_sessions(ftpd_handle* h) { return h != nullptr ? sock_tcp_ctx_count(h->srv) : 0; }

void ftpd_stop(ftpd_handle* h) {
    if (h == nullptr) return;
    // the balancer hears first, then the listeners close
    ftpd_health_set_ready(false);
    ftpd_health_stop(h->health);
    sock_server_exit(h->plain);
    sock_server_exit(h->tls);
    sock_tcp_ctx_exit(h->srv);
    ftp_proxy_stop();
    ftp_ip_clear();
    ftpd_hook_stop();
    ftpd_xferlog_close();
    libpwd_exit();
    delete h;
    ZL_LOG(LOG2_INFO, "tag", "ftp service stopped\n");
}
