// Shell sessions and their endpoints: the session context, the session loop
// for the console, TCP and named-pipe sessions, the output path with its
// wire format, the TCP shell server and the named-pipe server.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "libdbg/dbg_http.h"
#include "libdbg/dbgsh.h"
#include "liblog/log2.h"
#include "libnet/sock_server.h"
#include "libpal/comm/pl_assert.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_file.h"
#include "libpal/os/os_ipaddr.h"
#include "libpal/os/os_pipe.h"
#include "libpal/os/os_proc.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_stdio.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/os_time.h"
#include "libpal/string/str_url.h"
#include "libpal/string/str_util.h"
#include "libsh/le.h"
#include "libsh/libsh.h"

namespace {

constexpr int kKindTcp = 0;
constexpr int kKindPipe = 1;
// how long the console waits for input before it asks the idle hook again
constexpr int kConsoleWaitMs = 250;
// how long dbgsrv_close keeps waking the pipe thread before it gives up
constexpr int kPipeStopWaitMs = 5000;
// how long a pipe client that quit may take to close its end
constexpr int kPipeHangupMs = 2000;

char g_prompt[32];
std::atomic<int (*)()> g_idle_proc{nullptr};

// Console input when standard input is no terminal: read without the stdio
// buffer, so that waiting on the descriptor never misses a line that is
// already buffered.
struct plain_input {
    std::string pending;
    bool eof = false;
};
plain_input g_plain;

// One line of the plain console input into buf. Returns the line length
// (0 for an empty line), -2 when no full line is there yet, -1 at the end of
// input.
int plain_take_line(char* buf, int size) {
    size_t nl = g_plain.pending.find('\n');
    if (nl == std::string::npos) {
        if (!g_plain.eof || g_plain.pending.empty()) return g_plain.eof ? -1 : -2;
        nl = g_plain.pending.size();  // a last line without line feed
    }
    std::string line = g_plain.pending.substr(0, nl);
    g_plain.pending.erase(0, std::min(nl + 1, g_plain.pending.size()));
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    str_lcpy(buf, line.c_str(), static_cast<size_t>(size));
    return static_cast<int>(std::strlen(buf));
}

int plain_read_line(char* buf, int size) {
    int r = plain_take_line(buf, size);
    if (r != -2) return r;
    int w = os_stdin_wait(kConsoleWaitMs);
    if (w == 0) return 0;
    if (w < 0) {
        g_plain.eof = true;
    } else {
        char chunk[4096];
        int64_t n = os_file_read(0, chunk, sizeof chunk);
        if (n <= 0)
            g_plain.eof = true;
        else
            g_plain.pending.append(chunk, static_cast<size_t>(n));
    }
    r = plain_take_line(buf, size);
    return r == -2 ? 0 : r;
}

// Reads one console line. Returns its length, 0 when none is there yet, -1
// at the end of input.
int console_read(char* buf, int size) {
    buf[0] = '\0';
    if (!os_stdin_is_tty()) return plain_read_line(buf, size);
    const char* prompt = g_prompt[0] != '\0' ? g_prompt : ">";
    errno = 0;
    if (le_readline(prompt, buf, static_cast<size_t>(size)) == nullptr) {
        // Ctrl-G aborts the line only
        return errno == EAGAIN ? 0 : -1;
    }
    return static_cast<int>(std::strlen(buf));
}

// Writes one byte of zero: the end of one command's output.
int dbgout_end(void* out) {
    auto* nc = static_cast<net*>(out);
    if (nc->type == NET_CONSOLE_TYPE) {
        // a terminal has no use for the marker
        std::fflush(stdout);
        return 0;
    }
    char z = 0;
    return net_write(nc, &z, 1) == 1 ? 0 : -1;
}

int dbgout_write(void* out, const char* text, int len) { return dbgout_write_imp(out, text, len); }

int dbgout_printf(void* out, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = libsh_out_vprintf(out, dbgout_write, fmt, ap);
    va_end(ap);
    return r;
}

bool is_trailing_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

}  // namespace

// --- output ---

int dbgout_write_imp(void* out, const char* text, int len) {
    auto* nc = static_cast<net*>(out);
    if (nc == nullptr || text == nullptr || len <= 0) return 0;
    bool crlf = nc->type != NET_CONSOLE_TYPE;
    std::string piece;
    piece.reserve(static_cast<size_t>(len) + 16);
    for (int i = 0; i < len; ++i) {
        char c = text[i];
        if (c == '\r' && i + 1 < len && text[i + 1] == '\n') continue;
        if (c == '\n') {
            // blanks before a line end are dropped
            while (!piece.empty() && is_trailing_blank(piece.back())) piece.pop_back();
            if (crlf) piece += '\r';
        }
        piece += c;
    }
    if (piece.empty()) return len;
    int n = net_write(nc, piece.data(), static_cast<int>(piece.size()));
    return n == static_cast<int>(piece.size()) ? len : -1;
}

// --- sessions ---

void debug_shell_init(const char* prompt) {
    if (prompt == nullptr) {
        ZL_LOG(LOG2_ERR, "dbg", "expr[%s]: assert failed\n", "param!=NULL");
        assert_dump_stack();
        str_lcpy(g_prompt, ">", sizeof g_prompt);
        return;
    }
    str_lcpy(g_prompt, prompt, sizeof g_prompt);
}

void debug_shell_set_idle_proc(int (*proc)()) { g_idle_proc = proc; }

int dbgsh_srv_ctx_init(dbgsh_srv_ctx* ctx, net* nc, int mode, intptr_t handle) {
    PL_ASSERT(ctx != nullptr && nc != nullptr, -1);
    uint32_t type;
    switch (mode) {
        case DBGSH_MODE_STDIO: type = NET_CONSOLE_TYPE; break;
        case DBGSH_MODE_NET: type = NET_TCP_TYPE; break;
        case DBGSH_MODE_PIPE: type = NET_PIPE_SRV_TYPE; break;
        default:
            ZL_LOG(LOG2_ERR, "dbg", "mode=%d invalid\n", mode);
            return -1;
    }
    // The stream's stop field is left alone: a stopping server may have set
    // it. Its kind and handle are written only when they differ: a TCP
    // session's stream comes attached already, and a stopping server reads
    // them (to wake a blocked read) from another thread.
    if (nc->type != type) nc->type = type;
    if (mode != DBGSH_MODE_STDIO && nc->handle != handle) nc->handle = handle;
    nc->timeout = DBGSH_READ_TIMEOUT;
    ctx->mode = mode;
    ctx->exit_flag = 0;
    ctx->out = nc;
    ctx->out_printf = dbgout_printf;
    ctx->out_write = dbgout_write;
    ctx->out_end = dbgout_end;
    sh_opt_reset(&ctx->opt);
    if (mode == DBGSH_MODE_STDIO) {
        os_msleep(300);
        std::fputs("\nType `help` to learn how to use prompt\n", stdout);
        std::fflush(stdout);
    }
    return 0;
}

namespace {

// The loop of one session; `stop` (pipe server only) is the closer's request.
int session_loop(dbgsh_srv_ctx* ctx, const std::atomic<bool>* stop) {
    auto* nc = static_cast<net*>(ctx->out);
    auto* pipe = ctx->mode == DBGSH_MODE_PIPE ? reinterpret_cast<os_name_pipe_srv*>(nc->handle) : nullptr;
    char line[DBGSH_CMD_SIZE];
    for (;;) {
        if (ctx->mode == DBGSH_MODE_STDIO) {
            int (*idle)() = g_idle_proc.load();
            if ((idle != nullptr && idle() != 0) || ctx->exit_flag) break;
        }
        std::memset(line, 0, sizeof line);
        int r = ctx->mode == DBGSH_MODE_STDIO ? console_read(line, sizeof line) : net_gets(nc, line, sizeof line);
        ZL_LOG(LOG2_VERB, "dbg", "ret=%d cmd=[%s]\n", r, line);
        if (stop != nullptr && stop->load()) break;
        if (r < 0) {
            ZL_LOG(LOG2_VERB, "dbg", "gets return failed break\n");
            break;
        }
        if (r == 0) continue;
        str_trim(line);
        // on the console q stops the service (the alias of exit), not only
        // the session
        if (ctx->mode == DBGSH_MODE_STDIO && std::strcmp(line, "q") == 0) str_lcpy(line, "e", sizeof line);
        (void)exec_commands(ctx, line);
        if (ctx->exit_flag) {
            if (pipe != nullptr && (stop == nullptr || !stop->load())) {
                // quit ends this client's session; the pipe serves the next
                os_name_pipe_srv_hangup(pipe, kPipeHangupMs);
                ctx->exit_flag = 0;
                continue;
            }
            ZL_LOG(LOG2_VERB, "dbg", "ctx.exit_flag break\n");
            break;
        }
    }
    return 0;
}

}  // namespace

int dbgsh_srv_imp(dbgsh_srv_ctx* ctx) {
    PL_ASSERT(ctx != nullptr, -1);
    switch (ctx->mode) {
        case DBGSH_MODE_STDIO: ZL_LOG(LOG2_VERB, "dbg", "STDIO_MODE ==>\n"); break;
        case DBGSH_MODE_NET: ZL_LOG(LOG2_VERB, "dbg", "NET_MODE ==>\n"); break;
        case DBGSH_MODE_PIPE: ZL_LOG(LOG2_VERB, "dbg", "PIPE_MODE ==>\n"); break;
        default: return -1;
    }
    return session_loop(ctx, nullptr);
}

// --- endpoints ---

struct dbgsrv {
    int kind;
    // TCP
    int port;
    sock_tcp_ctx_srv* ctx_srv;
    sock_server* listener;
    // named pipe
    dbgsh_srv_ctx ctx;
    net nc;
    os_name_pipe_srv* pipe;
    os_thread* thread;
    std::atomic<bool> stop;
    std::atomic<bool> done;
};

namespace {

// Connection record of the TCP shell server: the context header (with the
// stream) and the session context.
struct netsh_rec {
    sock_tcp_ctx hdr;
    dbgsh_srv_ctx ctx;
};

dbgsrv* g_netsh = nullptr;  // the server of debug_shell_server_init
// The password of the TCP shell; written before the server starts.
std::string g_shell_passwd;

// How long a client may take to send the password (reads of 1 s each).
constexpr int kPasswdReads = 10;

void send_refusal(net* nc, const char* line) { (void)net_write(nc, line, static_cast<int>(std::strlen(line))); }

// Decides whether the connection is served: a client on this host must
// hold its socket as root or as the user the server runs as (the kernel's
// socket diagnostics tell the owner); with a password set, every client
// sends it first and gets one end-of-output marker when it was right.
// Otherwise the client gets one refusal line, and the refusal is logged.
bool netsh_admit(net* nc) {
    int64_t sock = net_sock(nc);
    char addr[OS_IPADDR_CSTR_MAXN] = "?";
    os_ipaddr peer;
    os_ipaddr_clear(&peer);
    if (os_socket_peer(sock, &peer) == 1) (void)os_ipaddr_cstr(&peer, addr, sizeof addr);
    uint32_t uid = 0;
    bool local = false;
    if (os_socket_peer_uid(sock, &uid) == 1) {
        local = true;
        uint32_t me = os_geteuid();
        if (uid != 0 && uid != me) {
            ZL_LOG(LOG2_WARN, "dbg",
                   "debug shell: connection from %s refused: uid %u is neither root nor the server's user (uid %u)\n",
                   addr, static_cast<unsigned>(uid), static_cast<unsigned>(me));
            send_refusal(nc, "refused: this shell serves root and the user the server runs as only\r\n");
            return false;
        }
    } else if (errno != EADDRNOTAVAIL || g_shell_passwd.empty()) {
        // a loopback client whose owner cannot be told (a client that has
        // closed its socket already is gone: not worth a warning), or a
        // client of another host without a password to ask for
        int err = errno;
        char text[128];
        ZL_LOG(err == ENOTCONN || err == ENOENT ? LOG2_DBG : LOG2_WARN, "dbg",
               "debug shell: connection from %s refused: the owner of its socket is unknown (%s)\n", addr,
               os_errno_str(err, text, sizeof text));
        send_refusal(nc, "refused: this shell serves root and the user the server runs as only\r\n");
        return false;
    }
    if (g_shell_passwd.empty()) return true;
    char line[DBGSH_CMD_SIZE];
    int r = 0;
    nc->timeout = DBGSH_READ_TIMEOUT;
    for (int i = 0; i < kPasswdReads && r == 0; ++i) {
        line[0] = '\0';
        r = net_gets(nc, line, sizeof line);
    }
    bool ok = r > 0 && dbg_http_token_equal(g_shell_passwd.c_str(), line) != 0;
    os_mem_wipe(line, sizeof line);
    if (!ok) {
        if (local)
            ZL_LOG(LOG2_WARN, "dbg", "debug shell: connection from %s (uid %u) refused: wrong password\n", addr,
                   static_cast<unsigned>(uid));
        else
            ZL_LOG(LOG2_WARN, "dbg", "debug shell: connection from %s refused: wrong password\n", addr);
        send_refusal(nc, "refused: wrong password\r\n");
        return false;
    }
    char z = 0;
    return net_write(nc, &z, 1) == 1;
}

void netsh_srv_thread(void* p) {
    auto* rec = static_cast<netsh_rec*>(p);
    ZL_LOG(LOG2_VERB, "dbg", "==>\n");
    auto* ctx = new (&rec->ctx) dbgsh_srv_ctx();
    if (netsh_admit(&rec->hdr.nc) && dbgsh_srv_ctx_init(ctx, &rec->hdr.nc, DBGSH_MODE_NET, rec->hdr.nc.handle) == 0)
        (void)dbgsh_srv_imp(ctx);
    ctx->~dbgsh_srv_ctx();
    // closes the socket; the record may be gone afterwards
    sock_tcp_ctx_close(rec->hdr.srv, &rec->hdr);
    ZL_LOG(LOG2_VERB, "dbg", "<==\n");
}

int accept_proc(int64_t new_sock, const os_ipaddr*, void* user) {
    auto* srv = static_cast<sock_tcp_ctx_srv*>(user);
    if (sock_tcp_ctx_open(srv, new_sock) == nullptr) {
        ZL_LOG(LOG2_ERR, "dbg", " malloc_ctx error\n");
        os_socket_exit(new_sock);
        return -1;
    }
    return 0;
}

dbgsrv* tcp_server_open(const char* addr, int port) {
    auto* d = new (std::nothrow) dbgsrv();
    if (d == nullptr) return nullptr;
    d->kind = kKindTcp;
    sock_tcp_ctx_conf cc{};
    cc.name = "netsh_srv";
    cc.size = sizeof(netsh_rec);
    cc.close = nullptr;
    cc.entry = netsh_srv_thread;
    d->ctx_srv = sock_tcp_ctx_init(&cc);
    if (d->ctx_srv == nullptr) {
        delete d;
        return nullptr;
    }
    sock_server_conf sc{};
    sc.name = "netsh";
    sc.reuse = 1;
    sc.backlog = 5;
    sc.accept = accept_proc;
    sc.user = d->ctx_srv;
    d->listener = sock_server_init(addr != nullptr && addr[0] != '\0' ? addr : nullptr, port, &sc);
    if (d->listener == nullptr) {
        sock_tcp_ctx_exit(d->ctx_srv);
        delete d;
        return nullptr;
    }
    d->port = static_cast<int>(sc.port);
    return d;
}

void tcp_server_close(dbgsrv* d) {
    sock_server_exit(d->listener);
    sock_tcp_ctx_exit(d->ctx_srv);
    delete d;
}

int pipe_srv_thread(void* p) {
    auto* d = static_cast<dbgsrv*>(p);
    ZL_LOG(LOG2_DBG, "dbg", "==>\n");
    if (d->ctx.mode == DBGSH_MODE_PIPE) {
        ZL_LOG(LOG2_VERB, "dbg", "PIPE_MODE ==>\n");
        (void)session_loop(&d->ctx, &d->stop);
    }
    ZL_LOG(LOG2_DBG, "dbg", "<==\n");
    d->done = true;
    return 0;
}

// "pipe://./NAME" -> NAME (every "\" and "/" of the path removed)
std::string pipe_name_of(const str_url& u) {
    std::string name;
    for (const char* p = u.path != nullptr ? u.path : ""; *p != '\0'; ++p)
        if (*p != '/' && *p != '\\') name += *p;
    return name;
}

}  // namespace

bool dbgsh_addr_is_loopback(const char* addrs) {
    if (addrs == nullptr) return false;
    bool any = false;
    for (const std::string_view item : str_list_items(addrs)) {
        std::string a(item);
        any = true;
        if (a.size() > 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
        if (strcasecmp(a.c_str(), "localhost") == 0) continue;
        os_ipaddr ip;
        os_ipaddr_clear(&ip);
        if (os_ipaddr_ip_cstr_set(&ip, a.c_str(), OS_IPADDR_FAMILY_IPV4) == 1) {
            if (ip.u.ipv4[0] != 127) return false;
            continue;
        }
        os_ipaddr_clear(&ip);
        if (os_ipaddr_ip_cstr_set(&ip, a.c_str(), OS_IPADDR_FAMILY_IPV6) != 1) return false;
        static const uint8_t kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (std::memcmp(ip.u.ipv6.addr, kLoop6, 16) != 0) return false;
    }
    return any;
}

void debug_shell_server_set_passwd(const char* passwd) {
    os_mem_wipe(g_shell_passwd.data(), g_shell_passwd.size());
    g_shell_passwd = passwd != nullptr ? passwd : "";
}

int debug_shell_server_init(const char* addr, int port) {
    if (g_netsh != nullptr) return 0;
    if (!dbgsh_addr_is_loopback(addr) && g_shell_passwd.empty()) {
        ZL_LOG(LOG2_ERR, "dbg",
               "debug shell on [%s]:%d reaches beyond loopback: set shell_server_passwd in [debug] or listen on a "
               "loopback address\n",
               addr != nullptr ? addr : "", port);
        return -1;
    }
    g_netsh = tcp_server_open(addr, port);
    return g_netsh != nullptr ? 0 : -1;
}

int debug_shell_server_port() { return g_netsh != nullptr ? g_netsh->port : 0; }

void debug_shell_server_exit() {
    ZL_LOG(LOG2_VERB, "dbg", "==>\n");
    if (g_netsh == nullptr) return;
    tcp_server_close(g_netsh);
    g_netsh = nullptr;
}

dbgsrv* dbgsrv_open(const char* url) {
    (void)libsh_init();
    char buf[STR_URL_BUFF_SIZE];
    str_url u{};
    if (url == nullptr || str_url_parse(&u, buf, url) != 0) {
        ZL_LOG(LOG2_ERR, "dbg", "url_parse error\n");
        return nullptr;
    }
    if (std::strcmp(u.scheme, "tcp") == 0) return tcp_server_open(u.host, u.port);
    if (std::strcmp(u.scheme, "pipe") != 0) {
        ZL_LOG(LOG2_ERR, "dbg", "not supprot [%s]", u.scheme);
        return nullptr;
    }
    std::string name = pipe_name_of(u);
    os_name_pipe_srv* pipe = nullptr;
    int mode = DBGSH_MODE_WEB;  // "stdio" serves nothing
    if (name != "stdio") {
        pipe = os_name_pipe_srv_open(name.c_str());
        if (pipe == nullptr) {
            ZL_LOG(LOG2_ERR | LOG2_ERRNO, "dbg", "os_name_pipe_srv_open [%s] error: ", name.c_str());
            return nullptr;
        }
        mode = DBGSH_MODE_PIPE;
    }
    auto* d = new (std::nothrow) dbgsrv();
    if (d == nullptr) {
        os_name_pipe_srv_close(pipe);
        return nullptr;
    }
    d->kind = kKindPipe;
    d->pipe = pipe;
    if (dbgsh_srv_ctx_init(&d->ctx, &d->nc, mode, reinterpret_cast<intptr_t>(pipe)) != 0) d->ctx.mode = mode;
    d->thread = os_thread_init("pipe_srv", pipe_srv_thread, d, 0);
    if (d->thread == nullptr) {
        os_name_pipe_srv_close(pipe);
        delete d;
        return nullptr;
    }
    return d;
}

int dbgsrv_close(dbgsrv* d) {
    if (d == nullptr) return -1;
    if (d->kind == kKindTcp) {
        tcp_server_close(d);
        return kKindTcp;
    }
    if (d->kind != kKindPipe) {
        ZL_LOG(LOG2_ERR, "dbg", "invalid type=%d", d->kind);
        return -1;
    }
    // The session thread may wait in the pipe's open or in a read: wake it
    // until it has seen the stop (a wake-up can miss a thread that is just
    // between two waits).
    d->stop = true;
    d->ctx.exit_flag = 1;
    for (int waited = 0; !d->done && waited < kPipeStopWaitMs; waited += 20) {
        if (d->pipe != nullptr) (void)os_name_pipe_srv_wake(d->pipe);
        os_msleep(20);
    }
    if (!d->done) {
        // never free what a running thread uses
        ZL_LOG(LOG2_WARN, "dbg", "pipe_srv did not stop, left running\n");
        os_thread_exit(d->thread);
        return kKindPipe;
    }
    (void)os_thread_wait_kill_exit(d->thread, -1, nullptr);
    os_name_pipe_srv_close(d->pipe);
    delete d;
    return kKindPipe;
}

int debug_bsv_pipe_srv_init(const char*) {
    ZL_LOG(LOG2_VERB, "bsv", "==>\n");
    return -1;
}

void debug_bsv_pipe_srv_exit() {}
