// The FTP session: start, command loop, command table, login and the simple
// informational commands.
#include "libftpd/ftpd_session.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "libftpd/ftpd.h"
#include "libftpd/ftpd_accounts.h"
#include "libftpd/ftpd_conf.h"
#include "libftpd/ftpd_data.h"
#include "libftpd/ftpd_hash.h"
#include "libftpd/ftpd_list.h"
#include "libftpd/ftpd_mlsx.h"
#include "libftpd/ftpd_path.h"
#include "libftpd/ftpd_reply.h"
#include "libftpd/ftpd_site.h"
#include "libftpd/ftpd_xfer.h"
#include "libftpd/ftpd_who.h"
#include "liblog/log2.h"
#include "libpal/basic/str_map.h"
#include "libpal/comm/verr.h"
#include "libpal/env/os_mem.h"
#include "libpal/os/os_ipaddr.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_thread.h"
#include "libpal/os/os_time.h"
#include "libpal/tframe/app_frame.h"
#include "libpwd/libpwd.h"
#include "libssl/ssl.h"
#include "libvfs/vfs.h"

namespace {

// One row of the command table: the handler, whether the command is allowed
// before login, the reply sent instead of running the handler when the
// command needs an argument and has none (code 0: the handler copes), and
// whether the command moves its data over a data connection.
struct ftp_cmd_row {
    const char* name;
    ftp_cmd_proc proc;
    bool before_login;
    int miss_code;
    const char* miss_text;
    bool opens_data = false;
};

void ftp_cmd_user(ftp_session* ctx);
void ftp_cmd_pass(ftp_session* ctx);
void ftp_cmd_quit(ftp_session* ctx);
void ftp_cmd_type(ftp_session* ctx);
void ftp_cmd_stru(ftp_session* ctx);
void ftp_cmd_mode(ftp_session* ctx);
void ftp_cmd_syst(ftp_session* ctx);
void ftp_cmd_feat(ftp_session* ctx);
void ftp_cmd_noop(ftp_session* ctx);
void ftp_cmd_help(ftp_session* ctx);
void ftp_cmd_opts(ftp_session* ctx);
void ftp_cmd_pbsz(ftp_session* ctx);
void ftp_cmd_prot(ftp_session* ctx);
void ftp_cmd_auth(ftp_session* ctx);
void ftp_cmd_acct(ftp_session* ctx);
void ftp_cmd_smnt(ftp_session* ctx);
void ftp_cmd_rein(ftp_session* ctx);
void ftp_cmd_allo(ftp_session* ctx);

// Rows without a handler are recognised words that the server does not
// serve; they are answered like unknown commands.
const ftp_cmd_row kCmdTable[] = {
    {"USER", ftp_cmd_user, true, 0, nullptr},
    {"PASS", ftp_cmd_pass, true, 0, nullptr},
    {"CWD", ftp_cmd_cwd, false, 550, ftp_reply::kCwdFail},
    {"XCWD", ftp_cmd_cwd, false, 550, ftp_reply::kCwdFail},
    {"CDUP", ftp_cmd_cdup, false, 0, nullptr},
    {"XCUP", ftp_cmd_cdup, false, 0, nullptr},
    {"QUIT", ftp_cmd_quit, true, 0, nullptr},
    {"ACCT", ftp_cmd_acct, true, 0, nullptr},
    {"SMNT", ftp_cmd_smnt, false, 0, nullptr},
    {"REIN", ftp_cmd_rein, true, 0, nullptr},
    {"PORT", ftp_cmd_port, false, 500, ftp_reply::kBadCmd},
    {"PASV", ftp_cmd_pasv, false, 0, nullptr},
    {"EPRT", ftp_cmd_eprt, false, 500, ftp_reply::kBadCmd},
    {"EPSV", ftp_cmd_epsv, false, 0, nullptr},
    {"TYPE", ftp_cmd_type, false, 500, "Unrecognised Type command"},
    {"STRU", ftp_cmd_stru, false, 504, "Bad STRU command."},
    {"MODE", ftp_cmd_mode, false, 504, "Bad MODE command."},
    {"RETR", ftp_cmd_retr, false, 550, ftp_reply::kFileOpenFail, true},
    {"STOR", ftp_cmd_stor, false, 553, "Could not open file.", true},
    {"APPE", ftp_cmd_appe, false, 553, "Could not open file.", true},
    {"LIST", ftp_cmd_list, false, 0, nullptr, true},
    {"NLST", ftp_cmd_nlst, false, 0, nullptr, true},
    {"REST", ftp_cmd_rest, false, 500, ftp_reply::kBadCmd},
    {"ABOR", ftp_cmd_abor, false, 0, nullptr},
    // Telnet "interrupt process" and "synch" in front of ABOR
    {"\xff\xf4\xff\xf2"
     "ABOR",
     ftp_cmd_abor, false, 0, nullptr},
    {"PWD", ftp_cmd_pwd, false, 0, nullptr},
    {"XPWD", ftp_cmd_pwd, false, 0, nullptr},
    {"MKD", ftp_cmd_mkd, false, 550, "Create directory operation failed"},
    {"XMKD", ftp_cmd_mkd, false, 550, "Create directory operation failed"},
    {"RMD", ftp_cmd_rmd, false, 550, "Remove directory operation failed"},
    {"XRMD", ftp_cmd_rmd, false, 550, "Remove directory operation failed"},
    {"DELE", ftp_cmd_dele, false, 550, "Delete operation failed."},
    {"RNFR", ftp_cmd_rnfr, false, 500, ftp_reply::kBadCmd},
    {"RNTO", ftp_cmd_rnto, false, 503, "Rename directory operation failed"},
    {"SITE", ftp_cmd_site, false, 0, nullptr},
    {"SYST", ftp_cmd_syst, true, 0, nullptr},
    {"FEAT", ftp_cmd_feat, true, 0, nullptr},
    {"SIZE", ftp_cmd_size, false, 550, ftp_reply::kSizeFail},
    {"STAT", ftp_cmd_stat, false, 0, nullptr},
    {"NOOP", ftp_cmd_noop, true, 0, nullptr},
    {"HELP", ftp_cmd_help, true, 0, nullptr},
    {"STOU", ftp_cmd_stou, false, 0, nullptr, true},
    {"ALLO", ftp_cmd_allo, false, 0, nullptr},
    // advertised by HELP and FEAT
    {"MDTM", ftp_cmd_mdtm, false, 550, ftp_reply::kMdtmFail},
    {"OPTS", ftp_cmd_opts, true, 501, "Option not understood."},
    // protection of the data connections on TLS sessions
    {"PBSZ", ftp_cmd_pbsz, true, 501, "Syntax error in parameters."},
    {"PROT", ftp_cmd_prot, true, 501, "Syntax error in parameters."},
    // explicit TLS on the plain port ("zeld:ftps_explicit")
    {"AUTH", ftp_cmd_auth, true, 0, nullptr},
    // machine-readable listings and modification times
    {"MLSD", ftp_cmd_mlsd, false, 0, nullptr, true},
    {"MLST", ftp_cmd_mlst, false, 0, nullptr},
    {"MFMT", ftp_cmd_mfmt, false, 501, "Syntax error in parameters."},
    // checksums of files
    {"HASH", ftp_cmd_hash, false, 501, "Syntax error in parameters."},
    {"XCRC", ftp_cmd_xcrc, false, 501, "Syntax error in parameters."},
    {"XMD5", ftp_cmd_xmd5, false, 501, "Syntax error in parameters."},
    {"XSHA1", ftp_cmd_xsha1, false, 501, "Syntax error in parameters."},
    {"XSHA256", ftp_cmd_xsha256, false, 501, "Syntax error in parameters."},
    {"XSHA512", ftp_cmd_xsha512, false, 501, "Syntax error in parameters."},
};
static_assert(sizeof(kCmdTable) / sizeof(kCmdTable[0]) == 57);

str_map g_cmd_map{};
bool g_cmd_map_ready = false;

const ftp_cmd_row* cmd_row_find(const char* cmd) {
    if (!g_cmd_map_ready) return nullptr;
    return static_cast<const ftp_cmd_row*>(str_map_get(&g_cmd_map, cmd));
}

// The session's texts are os_strdup copies.
void text_free(char*& p) {
    os_free(p);
    p = nullptr;
}

// Formats "<code><sep><text>\r\n" (or " <text>\r\n" with code < 0) into
// `line` of `size` bytes: the line is cut to fit but always ends with CR LF.
// Returns its length, or 0.
size_t reply_format(char* line, size_t size, int code, char sep, const char* text) {
    const size_t room = size - 2;
    int n = code >= 0 ? snprintf(line, room, "%d%c%s", code, sep, text ? text : "")
                      : snprintf(line, room, " %s", text ? text : "");
    if (n < 0) return 0;
    size_t len = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
    line[len++] = '\r';
    line[len++] = '\n';
    return len;
}

// Writes a reply line to the control connection, after a held one if any:
// both go out in one write.
int reply_write(ftp_session* ctx, int code, char sep, const char* text) {
    char line[FTP_HELD_SIZE + FTP_TEXT_SIZE];
    const size_t held = ctx->ctrl.held_len;
    memcpy(line, ctx->ctrl.held, held);
    ctx->ctrl.held_len = 0;
    size_t len = reply_format(line + held, FTP_TEXT_SIZE, code, sep, text);
    if (len == 0 && held == 0) return -1;
    return net_write(&ctx->hdr.nc, line, static_cast<int>(held + len));
}

uint64_t now_ms() { return static_cast<uint64_t>(os_get_mono_ms()); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The identity the greeting shows; the settings carry it once a
// configuration file was read, the application record always.
const char* greet_name() {
    if (ftpd_conf.name && *ftpd_conf.name) return ftpd_conf.name;
    return g_app.app_name ? g_app.app_name : "zeld";
}

const char* greet_ver() {
    if (ftpd_conf.ver && *ftpd_conf.ver) return ftpd_conf.ver;
    return g_app.app_ver ? g_app.app_ver : "1.0.0.0";
}

// A client that sends nothing for this long is taken to be idle.
constexpr int kRestMs = 200;

// Whether the next command line begins to arrive within `ms` (or its bytes
// already wait in the read-ahead or the TLS layer). A stopped or closed
// connection counts as arriving: the read that follows reports it.
bool command_comes(ftp_session* ctx, int ms) {
    if (net_pending(&ctx->hdr.nc)) return true;
    int64_t sock = net_sock(&ctx->hdr.nc);
    if (sock == 0) return true;
    if (ftp_command_watch(ctx)) return true;
    return net_wait_read(&ctx->hdr.nc, ms) != 0;
}

// --- command lines -------------------------------------------------------

// Adds a piece of the command line to `text`. A NUL byte marks the line to
// be refused whole; bytes beyond the room are counted, not kept.
void line_keep(void* user, const char* p, int n) {
    auto* ctx = static_cast<ftp_session*>(user);
    if (n <= 0) return;
    if (memchr(p, '\0', static_cast<size_t>(n)) != nullptr) ctx->ctrl.line_nul = 1;
    constexpr uint32_t room = sizeof(ctx->text) - 1;
    if (ctx->ctrl.line_len < room) {
        const uint32_t k = std::min(room - ctx->ctrl.line_len, static_cast<uint32_t>(n));
        memcpy(ctx->text + ctx->ctrl.line_len, p, k);
    }
    const uint64_t len = uint64_t{ctx->ctrl.line_len} + static_cast<uint32_t>(n);
    ctx->ctrl.line_len = static_cast<uint32_t>(std::min<uint64_t>(len, room + 1));
}

// More bytes came than `text` holds with its terminating NUL.
bool line_too_long(const ftp_session* ctx) { return ctx->ctrl.line_len > sizeof(ctx->text) - 1; }

// What line_read hands over with a whole line.
struct line_info {
    uint32_t raw;  // bytes before the line feed, carriage returns counted
    bool nul;      // a NUL byte came among them
};

// Reads on at the current command line for up to `ms` (< 0: no limit; the
// waits end with the stream's stop or wake descriptor). 1: its line feed
// came, and `text` holds the line without carriage returns. 0: it did not
// come in time; what came stays in `text` and the next call goes on with
// it, so that a line sent in pieces runs only whole. -1: the connection
// ended or failed, or the line outgrew `text`.
int line_read(ftp_session* ctx, int ms, line_info* out) {
    net* nc = &ctx->hdr.nc;
    const int64_t start = os_get_mono_ms();
    int r = 0;
    if (nc->tls == nullptr) {
        const int64_t sock = net_sock(nc);
        if (sock == 0) return -1;
        for (;;) {
            r = net_take_line(nc, line_keep, ctx);
            if (r != 0 || line_too_long(ctx)) break;
            if (net_stop_get(nc) != 0) {
                r = -1;
                break;
            }
            int64_t left = -1;
            if (ms >= 0) {
                left = ms - (os_get_mono_ms() - start);
                if (left <= 0) break;
            }
            (void)net_wait_read(nc, static_cast<int>(left));
        }
    } else {
        const int saved = nc->timeout;
        nc->timeout = ms;
        for (;;) {
            int got = 0;
            const int c = net_getc(nc, &got);
            if (c < 0) {
                r = -1;
                break;
            }
            if (got == 0) break;
            if (c == '\n') {
                r = 1;
                break;
            }
            const char ch = static_cast<char>(c);
            line_keep(ctx, &ch, 1);
            if (line_too_long(ctx)) break;
        }
        nc->timeout = saved;
    }
    if (r < 0 || line_too_long(ctx)) return -1;
    if (r == 0) return 0;
    out->raw = ctx->ctrl.line_len;
    out->nul = ctx->ctrl.line_nul != 0;
    uint32_t len = 0;
    for (uint32_t i = 0; i < ctx->ctrl.line_len; i++)
        if (ctx->text[i] != '\r') ctx->text[len++] = ctx->text[i];
    ctx->text[len] = '\0';
    ctx->ctrl.line_len = 0;
    ctx->ctrl.line_nul = 0;
    return 1;
}

// How long the session may still wait for its login (ms), or -1 when
// there is no such limit for it now.
int64_t login_left(const ftp_session* ctx) {
    if (ctx->logged_in || ftpd_conf.login_timeout <= 0) return -1;
    const uint64_t spent = now_ms() - ctx->ctrl.start_ms;
    const auto limit = static_cast<uint64_t>(ftpd_conf.login_timeout);
    return spent >= limit ? 0 : static_cast<int64_t>(limit - spent);
}

// How long the session may still be silent (ms) before the idle time-out
// ends it, or -1 when there is no idle time-out.
int64_t idle_left(const ftp_session* ctx) {
    if (ftpd_conf.idle_session_timeout == 0) return -1;
    const uint64_t spent = now_ms() - ctx->ctrl.last_ms;
    const auto limit = static_cast<uint64_t>(ftpd_conf.idle_session_timeout);
    return spent >= limit ? 0 : static_cast<int64_t>(limit - spent);
}

// Sessions that run, and those watching for a command right now.
std::atomic<int> g_sessions{0};
std::atomic<int> g_watching{0};

// An idle session gives back the memory its last commands touched: the
// pages of the transfer buffer and of the thread's stack below this loop.
// Thousands of sessions may wait at once; each keeps only a few pages.
void session_rest(ftp_session* ctx) {
    os_pages_release(ctx->buf, ctx->buf_size);
    os_thread_stack_trim();
}

// The transfer buffer of the thread's last session, zero-filled, for its
// next one (ftp_session_buf_drop); unmapped when the thread ends.
struct kept_buf {
    char* p = nullptr;
    size_t size = 0;
    kept_buf() = default;
    kept_buf(const kept_buf&) = delete;
    kept_buf& operator=(const kept_buf&) = delete;
    ~kept_buf() { os_pages_free(p, size); }
};
thread_local kept_buf t_kept_buf;

// Session end: releases what the session start and the commands took. The
// control connection stays with the record.
void ftpd_srv_end(ftp_session* ctx) {
    ftp_data_close(ctx);
    ftp_account_end(ctx);
    text_free(ctx->user);
    text_free(ctx->local_addr);
    text_free(ctx->peer_addr);
    text_free(ctx->rnfr);
    ftp_session_buf_drop(ctx);
    if (ctx->mount) {
        // every file of the session is closed by now: nothing is lost here
        (void)vfs_umount(ctx->mount);
        ctx->mount = nullptr;
    }
}

// The plain port of a server with "zeld:ftps_explicit" set.
bool explicit_tls_port(const ftp_session* ctx) { return ftpd_conf.ftps_explicit != 0 && !ctx->tls.implicit; }

// Reads and drops what is waiting on the plain control connection now (in
// its read-ahead and on the socket), without waiting. Returns the bytes
// dropped.
size_t auth_drop_pipelined(ftp_session* ctx) {
    os_socket_t sock = net_sock(&ctx->hdr.nc);
    size_t total = static_cast<size_t>(net_ahead_drop(&ctx->hdr.nc));
    char buf[512];
    for (int round = 0; round < 64; round++) {
        int n = os_socket_take(sock, buf, sizeof(buf));
        if (n <= 0) break;
        total += static_cast<size_t>(n);
    }
    return total;
}

// --- login ---------------------------------------------------------------

// With "zeld:ftps_required" the credentials travel only inside TLS.
bool login_needs_tls(ftp_session* ctx) {
    if (ftpd_conf.ftps_required == 0 || ctx->tls.on) return false;
    ftp_relply(ctx, 530, "Login needs TLS: use AUTH TLS first.");
    return true;
}

// A users file is set ("zeld:users_file").
bool have_users_file() { return ftpd_conf.users_file != nullptr && *ftpd_conf.users_file != '\0'; }

void ftp_cmd_user(ftp_session* ctx) {
    if (ctx->logged_in) ftp_who_logout(ctx);
    ctx->logged_in = 0;
    ftp_account_leave(ctx);
    if (login_needs_tls(ctx)) return;
    const char* expected = (ftpd_conf.user && *ftpd_conf.user) ? ftpd_conf.user : "anonymous";
    // with a users file every name gets 331: names cannot be probed
    if (!have_users_file() && ctx->arg && strcmp(ctx->arg, expected) != 0) {
        // a failed login as much as a wrong password: counted, and a line
        // of the login file (fail2ban reads it)
        libpwd_wrong_user(ctx->peer_addr, ctx->arg);
        ftp_relply(ctx, 530, "Login incorrect");
        return;
    }
    text_free(ctx->user);
    ctx->user = os_strdup(ctx->arg);
    ftp_relply(ctx, 331, "Please specify the password");
}

void ftp_cmd_pass(ftp_session* ctx) {
    if (login_needs_tls(ctx)) return;
    // a second PASS logs the account out first: it is checked anew
    if (ctx->account != nullptr) {
        ctx->logged_in = 0;
        ftp_account_leave(ctx);
    }
    // Anonymous access (no "zeld:user") stays as it was; beside a users file
    // it is the name "anonymous" when no account has that name.
    bool anonymous = !(ftpd_conf.user && *ftpd_conf.user);
    if (anonymous && have_users_file()) {
        pwd_users_ptr users = pwd_users_now();
        anonymous = ctx->user != nullptr && strcmp(ctx->user, "anonymous") == 0 &&
                    pwd_users_find(users.get(), "anonymous") == nullptr;
    }
    if (!anonymous) {
        char msg[LIBPWD_MSG_SIZE] = "";
        libpwd_who who;
        const os_ipaddr* peer = ctx->ctrl.have_peer_ip ? &ctx->ctrl.peer_ip : nullptr;
        int rc = libpwd_check_login(ctx->peer_addr, peer, ctx->user, ctx->arg, msg, &who);
        if (rc != LIBPWD_OK) {
            ftp_who_login(ctx, false, nullptr);
            ftp_relply(ctx, 530, *msg ? msg : "Wrong user or password");
            return;
        }
        // the account's session limit and root
        if (ftp_account_enter(ctx, std::move(who)) != 0) return;
    }
    const char* root = "/";  // the served tree's root (see ftpd_srv_init)
    if (vfs_chdir_mt(ctx->mount, ctx->cdir, sizeof(ctx->cdir), root) != 0) {
        ZL_LOG(LOG2_ERR, "tag", "chdir [%s] error: %s", root, vfs_errstr(ctx->mount));
        ftp_account_leave(ctx);
        // one reply, and the session stays logged out
        ftp_relply(ctx, 550, ftp_reply::kCwdFail);
        return;
    }
    // The file modes of what the server creates are set by the VFS driver
    // itself (0644 files, 0755 directories), so the process file-creation
    // mask is left as it is.
    ctx->logged_in = 1;
    ftp_who_login(ctx, true, ctx->user);
    ftp_relply(ctx, 230, "Login successful");
}

// --- protected data ------------------------------------------------------

// With "zeld:ftps_data_required" a TLS session moves files and listings only
// over protected data connections: a command that would open a plain one is
// refused (521) before its data connection is made or accepted. Plain
// control connections are left to "zeld:ftps_required".
bool data_needs_prot(const ftp_session* ctx) {
    return ftpd_conf.ftps_data_required != 0 && ctx->tls.on && !ctx->tls.prot_p;
}

// --- simple commands -----------------------------------------------------

void ftp_cmd_quit(ftp_session* ctx) {
    ftp_relply(ctx, 221, "Goodbye.");
    ctx->ctrl.quit = 1;
    // A plain connection ends its sending side at once, so that the client
    // finds the end right behind the 221 rather than after the session's
    // teardown (one wake-up instead of two for a client that waits for it).
    // A TLS connection still sends its closing alert first.
    if (ctx->hdr.nc.tls == nullptr) {
        int64_t sock = net_sock(&ctx->hdr.nc);
        if (sock != 0) os_socket_kill(static_cast<os_socket_t>(sock), 1);
    }
}

void ftp_cmd_type(ftp_session* ctx) {
    if (strcmp(ctx->arg, "A") == 0) {
        ctx->ascii = 1;
        ftp_relply(ctx, 200, "Swiching to ASCII mode");
    } else if (strcmp(ctx->arg, "I") == 0) {
        ctx->ascii = 0;
        ftp_relply(ctx, 200, "Swiching to Binarry mode");
    } else {
        ftp_relply(ctx, 500, "Unrecognised Type command");
    }
}

// Only file structure and stream mode exist; their codes are
// case-insensitive.
void ftp_cmd_stru(ftp_session* ctx) {
    if (strcmp(ctx->arg, "F") == 0 || strcmp(ctx->arg, "f") == 0)
        ftp_relply(ctx, 200, "Structure set to F.");
    else
        ftp_relply(ctx, 504, "Bad STRU command.");
}

void ftp_cmd_mode(ftp_session* ctx) {
    if (strcmp(ctx->arg, "S") == 0 || strcmp(ctx->arg, "s") == 0)
        ftp_relply(ctx, 200, "Mode set to S.");
    else
        ftp_relply(ctx, 504, "Bad MODE command.");
}

// RFC 959's commands that this server has no use for: no account is ever
// needed and storage need not be reserved ahead.
void ftp_cmd_acct(ftp_session* ctx) { ftp_relply(ctx, 202, "ACCT not needed."); }
void ftp_cmd_allo(ftp_session* ctx) { ftp_relply(ctx, 202, "ALLO not needed."); }
void ftp_cmd_smnt(ftp_session* ctx) { ftp_relply(ctx, 502, "SMNT not implemented."); }

// REIN: the session goes back to where it was after the greeting, logged
// out, on the same control connection; the TLS of that connection and its
// data protection (PBSZ, PROT) stay.
void ftp_cmd_rein(ftp_session* ctx) {
    ftp_data_close(ctx);
    if (ctx->logged_in) ftp_who_logout(ctx);
    ctx->logged_in = 0;
    ftp_account_leave(ctx);
    text_free(ctx->user);
    text_free(ctx->rnfr);
    ctx->ascii = 0;
    ctx->rest = 0;
    ctx->data.mode = FTP_DATA_NONE;
    ctx->data.epsv_all = 0;
    ctx->mlst_facts = FTP_FACTS_DEFAULT;
    ctx->hash_alg = 0;
    snprintf(ctx->cdir, sizeof(ctx->cdir), "%s", "/");
    // the login time-out counts from here again
    ctx->ctrl.start_ms = now_ms();
    ftp_relply(ctx, 220, "Service ready for new user.");
}

void ftp_cmd_opts(ftp_session* ctx) {
    // Names are always passed through byte for byte, so UTF-8 is always on.
    if (strcasecmp(ctx->arg, "UTF8 ON") == 0 || strcasecmp(ctx->arg, "UTF8") == 0)
        ftp_relply(ctx, 200, "Always in UTF8 mode.");
    else if (strncasecmp(ctx->arg, "MLST", 4) == 0 && (ctx->arg[4] == ' ' || ctx->arg[4] == '\0'))
        ftp_opts_mlst(ctx, ctx->arg + 4);
    else if (strncasecmp(ctx->arg, "HASH", 4) == 0 && (ctx->arg[4] == ' ' || ctx->arg[4] == '\0'))
        ftp_opts_hash(ctx, ctx->arg + 4);
    else
        ftp_relply(ctx, 501, "Option not understood.");
}

void ftp_cmd_syst(ftp_session* ctx) { ftp_relply(ctx, 215, "Unix Type: L8"); }

void ftp_cmd_noop(ftp_session* ctx) { ftp_relply(ctx, 200, "NOOP ok"); }

void ftp_cmd_help(ftp_session* ctx) {
    ftp_lrelply(ctx, 214, "The following commands are recognized.");
    ftp_line(ctx, "ABOR ACCT ALLO APPE CDUP CWD  DELE EPRT EPSV FEAT HELP LIST MDTM MKD");
    ftp_line(ctx, "MODE NLST NOOP OPTS PASS PASV PORT PWD  QUIT REIN REST RETR RMD  RNFR");
    ftp_line(ctx, "RNTO SITE SIZE SMNT STAT STOR STOU STRU SYST TYPE USER XCUP XCWD XMKD");
    ftp_line(ctx, "XPWD XRMD");
    ftp_relply(ctx, 214, "Help OK.");
}

void ftp_cmd_feat(ftp_session* ctx) {
    ftp_lrelply(ctx, 211, "Features:");
    char mlst[96];
    ftp_mlst_feat_line(ctx->mlst_facts, mlst, sizeof mlst);
    char hash[96];
    ftp_hash_feat_line(ctx, hash, sizeof hash);
    for (const char* f : {"EPRT", "EPSV", static_cast<const char*>(hash), "MDTM", "MFMT", static_cast<const char*>(mlst),
                          "PASV", "REST STREAM", "SIZE", "TVFS", "UTF8", "XCRC", "XMD5", "XSHA1", "XSHA256", "XSHA512"})
        ftp_line(ctx, f);
    if (explicit_tls_port(ctx)) {
        ftp_line(ctx, "AUTH TLS");
        ftp_line(ctx, "AUTH SSL");
    }
    if (ctx->tls.on || explicit_tls_port(ctx)) {
        ftp_line(ctx, "PBSZ");
        ftp_line(ctx, "PROT");
    }
    ftp_relply(ctx, 211, "End");
}

// AUTH TLS (also SSL and TLS-C, the older names): the control connection
// becomes a TLS session. Without "zeld:ftps_explicit" the command does not
// exist. The client starts its handshake only after the 234, so plain bytes
// already waiting behind the AUTH line were sent before TLS and are dropped:
// read as commands they would pass for commands that came through TLS.
void ftp_cmd_auth(ftp_session* ctx) {
    if (ftpd_conf.ftps_explicit == 0) {
        ZL_LOG(LOG2_DBG, "tag", "[%s] Bad command", ctx->cmd);
        ftp_relply(ctx, 500, ftp_reply::kBadCmd);
        return;
    }
    if (ctx->tls.on) {
        ftp_relply(ctx, 503, "Already using TLS.");
        return;
    }
    if (ctx->arg == nullptr) {
        ftp_relply(ctx, 501, "Syntax error in parameters.");
        return;
    }
    if (strcasecmp(ctx->arg, "TLS") != 0 && strcasecmp(ctx->arg, "SSL") != 0 && strcasecmp(ctx->arg, "TLS-C") != 0) {
        ftp_relply(ctx, 504, "Security mechanism not understood.");
        return;
    }
    if (tls_conf == nullptr) {
        ftp_relply(ctx, 431, "TLS is not available.");
        return;
    }
    size_t dropped = auth_drop_pipelined(ctx);
    if (dropped != 0)
        ZL_LOG(LOG2_WARN, "tag", "%u plain bytes sent after AUTH dropped", static_cast<unsigned>(dropped));
    ftp_relply(ctx, 234, "Proceed with negotiation.");
    if (ssl_srv_new(tls_conf, &ctx->hdr.nc) == nullptr) {
        ZL_LOG(LOG2_ERR, "tag", "ssl_srv_new failed\n");
        ftp_who_tls_fail();
        ctx->ctrl.quit = 1;
        return;
    }
    ftp_who_tls(ctx);
    // A security exchange starts the session over: log in again, and the
    // data connections are plain until PBSZ and PROT.
    ctx->tls.on = 1;
    ctx->tls.auth = 1;
    if (ctx->logged_in) ftp_who_logout(ctx);
    ctx->logged_in = 0;
    ftp_account_leave(ctx);
    ctx->tls.pbsz = 0;
    ctx->tls.prot_p = 0;
    text_free(ctx->user);
}

// The protection buffer size of a stream over TLS is always 0.
void ftp_cmd_pbsz(ftp_session* ctx) {
    if (!ctx->tls.on) {
        ftp_relply(ctx, 503, "PBSZ needs a TLS session.");
        return;
    }
    const char* a = ctx->arg;
    bool digits = *a != '\0';
    for (const char* p = a; *p; p++) digits = digits && *p >= '0' && *p <= '9';
    if (!digits) {
        ftp_relply(ctx, 501, "Syntax error in parameters.");
        return;
    }
    ctx->tls.pbsz = 1;
    ftp_relply(ctx, 200, "PBSZ=0");
}

// PROT P: every following data connection is a TLS session; PROT C: plain
// again (the start value), unless "zeld:ftps_data_required" forbids plain
// data connections.
void ftp_cmd_prot(ftp_session* ctx) {
    if (!ctx->tls.on || !ctx->tls.pbsz) {
        ftp_relply(ctx, 503, ctx->tls.on ? "PBSZ first." : "PROT needs a TLS session.");
        return;
    }
    if (strcasecmp(ctx->arg, "P") == 0) {
        ctx->tls.prot_p = 1;
        ftp_relply(ctx, 200, "PROT now Private.");
    } else if (strcasecmp(ctx->arg, "C") == 0) {
        if (ftpd_conf.ftps_data_required != 0) {
            ftp_relply(ctx, 534,
                       "PROT C refused: protected data connections are required (ftps_data_required=1).");
            return;
        }
        ctx->tls.prot_p = 0;
        ftp_relply(ctx, 200, "PROT now Clear.");
    } else if (strcasecmp(ctx->arg, "S") == 0 || strcasecmp(ctx->arg, "E") == 0) {
        ftp_relply(ctx, 536, "PROT level not supported.");
    } else {
        ftp_relply(ctx, 504, "Unknown PROT level.");
    }
}

}  // namespace

// --- replies -------------------------------------------------------------

int ftp_relply(ftp_session* ctx, int code, const char* text) {
    ftp_who_reply(ctx, code);
    ZL_LOG(LOG2_VERB, "tag", "eno=%d [%s]", code, text ? text : "");
    return reply_write(ctx, code, ' ', text);
}

int ftp_relply_hold(ftp_session* ctx, int code, const char* text) {
    if (ctx->ctrl.held_len == 0) {
        char line[FTP_HELD_SIZE];
        size_t len = reply_format(line, sizeof(line), code, ' ', text);
        // a line this close to the size of the hold may have been cut: it
        // goes out at once
        if (len > 0 && len < sizeof(line) - 2) {
            ZL_LOG(LOG2_VERB, "tag", "eno=%d [%s]", code, text ? text : "");
            ftp_who_reply(ctx, code);
            memcpy(ctx->ctrl.held, line, len);
            ctx->ctrl.held_len = static_cast<uint32_t>(len);
            return static_cast<int>(len);
        }
    }
    return ftp_relply(ctx, code, text);
}

int ftp_reply_flush(ftp_session* ctx) {
    const size_t held = ctx->ctrl.held_len;
    if (held == 0) return 0;
    ctx->ctrl.held_len = 0;
    return net_write(&ctx->hdr.nc, ctx->ctrl.held, static_cast<int>(held));
}

int ftp_lrelply(ftp_session* ctx, int code, const char* text) {
    ZL_LOG(LOG2_VERB, "tag", "%d [%s]", code, text ? text : "");
    return reply_write(ctx, code, '-', text);
}

int ftp_line(ftp_session* ctx, const char* text) { return reply_write(ctx, -1, ' ', text); }

// --- command table -------------------------------------------------------

int ftp_cmd_table_init() {
    if (g_cmd_map_ready) return 0;
    str_map_init(&g_cmd_map, 0);
    for (const ftp_cmd_row& row : kCmdTable) {
        if (str_map_add(&g_cmd_map, row.name, &row) != 0) {
            ZL_LOG(LOG2_ERR, "tag", "str_map_add [%s] failed", row.name);
            str_map_exit(&g_cmd_map);
            return -1;
        }
    }
    str_map_set_sorted(&g_cmd_map);
    g_cmd_map_ready = true;
    return 0;
}

void ftp_cmd_table_exit() {
    if (!g_cmd_map_ready) return;
    g_cmd_map_ready = false;
    str_map_exit(&g_cmd_map);
}

const char* ftp_cmd_table_name(int i) {
    constexpr int n = static_cast<int>(sizeof(kCmdTable) / sizeof(kCmdTable[0]));
    static_assert(n < FTP_WHO_CMDS, "a slot of the session counters for every command, one for the rest");
    return i >= 0 && i < n ? kCmdTable[i].name : nullptr;
}

// --- session -------------------------------------------------------------

int ftpd_srv_init(ftp_session* ctx) {
    verr_info err{};
    // The served root: "/" serves host-absolute paths; any other directory
    // is the mount's root, which sessions see as "/" and cannot leave.
    if (ftpd_root_confined()) {
        ctx->mount = vfs_mount(ftpd_conf.root_dir, &err);
        if (ctx->mount == nullptr) {
            // the directory went away while the server runs: this session
            // ends, the service stays
            ZL_LOG(LOG2_ERR, "tag", "vfs_mount [%s] error: %s\n", ftpd_conf.root_dir, verr_info_str(&err));
            return -1;
        }
    } else {
        ctx->mount = vfs_mount("\\", &err);
        if (ctx->mount == nullptr) {
            ZL_LOG(LOG2_CRIT, "tag", "vfs_mount fail\n");
            return -1;
        }
    }

    net_ahead_attach(&ctx->hdr.nc, &ctx->ctrl.ahead);
    os_socket_t sock = net_sock(&ctx->hdr.nc);
    os_ipaddr local{};
    os_ipaddr peer{};
    bool have_local = os_socket_local(sock, &local) == 1;
    // the peer is the client: the one a balancer's header named when the
    // connection came through one (set before the session starts), else the
    // connection's own
    bool have_peer = ctx->ctrl.have_peer_ip != 0;
    if (have_peer)
        peer = ctx->ctrl.peer_ip;
    else
        have_peer = os_socket_peer(sock, &peer) == 1;
    if (have_peer) {
        ctx->ctrl.peer_ip = peer;
        ctx->ctrl.have_peer_ip = 1;
    }
    // the implicit-TLS listener marks its connections
    if (ctx->hdr.mark == FTP_CONN_IMPLICIT_TLS) {
        ZL_LOG(LOG2_DBG, "tag", "addr.port=%d ssl...", ftpd_conf.ftps_server_port);
        ctx->tls.implicit = 1;
        ctx->tls.on = 1;
    }

    ctx->hdr.nc.timeout = ftpd_conf.ctrl_timeout;
    ctx->data.nc.timeout = ftpd_conf.read_timeout;
    // Clients send the Telnet interrupt in front of ABOR as urgent data; kept
    // in line, its bytes arrive in order with the ABOR that follows them.
    if (os_socket_ctrl(sock, OS_SOCKET_CTRL_SET_OOBINLINE, 1) != 1)
        ZL_LOG(LOG2_WARN, "tag", "OS_SOCKET_CTRL_SET_OOBINLINE error\n");

    // Implicit TLS: the client speaks TLS from its first byte, so the
    // handshake comes before the greeting.
    if (ctx->tls.on && (tls_conf == nullptr || ssl_srv_new(tls_conf, &ctx->hdr.nc) == nullptr)) {
        ZL_LOG(LOG2_ERR, "tag", "ssl_srv_new failed\n");
        ftp_who_tls_fail();
        return -1;
    }

    char addr[OS_IPADDR_CSTR_MAXN] = "";
    if (have_local && os_ipaddr_ip_host_cstr(&local, addr, sizeof(addr)) >= 0) {
        // the local address is used bare (PASV and EPSV replies)
        char* w = addr;
        for (const char* r = addr; *r; r++)
            if (*r != '[' && *r != ']') *w++ = *r;
        *w = '\0';
    }
    ctx->local_addr = os_strdup(addr);
    addr[0] = '\0';
    if (have_peer && os_ipaddr_ip_host_cstr(&peer, addr, sizeof(addr)) < 0) addr[0] = '\0';
    ctx->peer_addr = os_strdup(addr);

    ctx->upload_bs = ftpd_conf.upload_bs > 0 ? static_cast<uint64_t>(ftpd_conf.upload_bs) : 4096;
    ctx->download_bs = ftpd_conf.download_bs > 0 ? static_cast<uint64_t>(ftpd_conf.download_bs) : 4096;
    if (ctx->local_addr == nullptr || ctx->peer_addr == nullptr) {
        ZL_LOG(LOG2_ERR, "tag", "address text malloc failed\n");
        return -1;
    }

    // the root of the served tree is "/" either way: the host's own root, or
    // the confined root_dir the mount starts at
    snprintf(ctx->cdir, sizeof(ctx->cdir), "%s", "/");
    ctx->ctrl.last_ms = now_ms();
    ctx->mlst_facts = FTP_FACTS_DEFAULT;
    return 0;
}

bool ftp_command_watch(ftp_session* ctx) {
    const int us = std::min(ftpd_conf.command_spin_us, FTP_WATCH_MAX_US);
    const int64_t sock = net_sock(&ctx->hdr.nc);
    if (us <= 0 || sock == 0) return false;
    if (ctx->ctrl.watch_skip > 0) {
        ctx->ctrl.watch_skip--;
        return false;
    }
    // with more sessions than that, the processors are better spent on them
    static const int limit = std::max(1, os_cpu_count() / 4);
    if (g_sessions.load(std::memory_order_relaxed) > limit) return false;
    if (g_watching.fetch_add(1, std::memory_order_relaxed) >= limit) {
        g_watching.fetch_sub(1, std::memory_order_relaxed);
        return false;
    }
    const int64_t end = os_get_mono_us() + us;
    bool came = false;
    do {
        came = os_socket_wait(static_cast<os_socket_t>(sock), OS_SOCKET_WAIT_READ, 0) != 0;
    } while (!came && os_get_mono_us() < end);
    g_watching.fetch_sub(1, std::memory_order_relaxed);
    if (came) {
        ctx->ctrl.watch_backoff = 0;
    } else {
        ctx->ctrl.watch_backoff = std::min(ctx->ctrl.watch_backoff == 0 ? 1 : ctx->ctrl.watch_backoff * 2, FTP_WATCH_MAX_SKIP);
        ctx->ctrl.watch_skip = ctx->ctrl.watch_backoff;
    }
    return came;
}

bool ftp_session_buf(ftp_session* ctx) {
    if (ctx->buf != nullptr) return true;
    size_t bsize = ctx->upload_bs > ctx->download_bs ? ctx->upload_bs : ctx->download_bs;
    if (t_kept_buf.p != nullptr) {
        if (t_kept_buf.size == bsize) {
            ctx->buf = std::exchange(t_kept_buf.p, nullptr);
            ctx->buf_size = bsize;
            return true;
        }
        os_pages_free(std::exchange(t_kept_buf.p, nullptr), t_kept_buf.size);
    }
    ctx->buf = static_cast<char*>(os_pages_alloc(bsize));
    if (ctx->buf == nullptr) {
        ZL_LOG(LOG2_ERR, "tag", "size=%u malloc failed\n", static_cast<unsigned>(bsize));
        return false;
    }
    ctx->buf_size = bsize;
    return true;
}

void ftp_session_buf_drop(ftp_session* ctx) {
    if (ctx->buf != nullptr && t_kept_buf.p == nullptr) {
        os_pages_reset(ctx->buf, ctx->buf_size);
        t_kept_buf.p = ctx->buf;
        t_kept_buf.size = ctx->buf_size;
    } else {
        os_pages_free(ctx->buf, ctx->buf_size);
    }
    ctx->buf = nullptr;
    ctx->buf_size = 0;
}

namespace {

// The last reply of a session that the drain of a stop ends.
void drain_reply(ftp_session* ctx) {
    ZL_LOG(LOG2_DBG, "tag", "ended by the drain");
    ctx->hdr.nc.timeout = std::min(ctx->hdr.nc.timeout < 0 ? 2000 : ctx->hdr.nc.timeout, 2000);
    ftp_relply(ctx, 421, ftp_reply::kClosing);
}

}  // namespace

void ftpd_srv(ftp_session* ctx) {
    // counted for the command watch
    struct counted {
        counted() { g_sessions.fetch_add(1, std::memory_order_relaxed); }
        ~counted() { g_sessions.fetch_sub(1, std::memory_order_relaxed); }
    } in_count;
    if (ftpd_srv_init(ctx) != 0) {
        ftpd_srv_end(ctx);
        return;
    }
    (void)ftp_who_enter(ctx);

    snprintf(ctx->text, sizeof(ctx->text), "(%s %s)", greet_name(), greet_ver());
    ftp_relply(ctx, 220, ctx->text);

    ctx->ctrl.start_ms = now_ms();
    ctx->ctrl.line_len = 0;
    ctx->ctrl.line_nul = 0;
    while (!ctx->ctrl.quit) {
        // a stopping server's drain ends the session between two commands
        if (ftp_who_drain_end(ctx)) {
            drain_reply(ctx);
            break;
        }
        const int64_t login = login_left(ctx);
        if (login == 0) {
            ZL_LOG(LOG2_DBG, "tag", "login timeout");
            ftp_relply(ctx, 421, "Login time-out.");
            break;
        }
        // The wait for the next command ends with the command, the end of
        // the connection, a stop or the time-out that applies, and with
        // nothing else: an idle session sleeps until then.
        int64_t wait = idle_left(ctx);
        if (login > 0 && (wait < 0 || login < wait)) wait = login;
        if (wait > INT32_MAX) wait = INT32_MAX;
        const int rest = wait < 0 ? kRestMs : static_cast<int>(std::min<int64_t>(kRestMs, wait));
        if (ctx->ctrl.line_len == 0 && !command_comes(ctx, rest)) session_rest(ctx);
        line_info li{};
        int n = line_read(ctx, static_cast<int>(wait), &li);
        if (n < 0) {
            ZL_LOG(LOG2_DBG, "tag", "net_gets failed");
            break;
        }
        // nothing whole came, or a line of only CR LF (no reply)
        if (n == 0 || (li.raw > 0 && ctx->text[0] == '\0' && !li.nul)) {
            if (ftpd_conf.idle_session_timeout != 0 &&
                now_ms() - ctx->ctrl.last_ms >= static_cast<uint64_t>(ftpd_conf.idle_session_timeout)) {
                ZL_LOG(LOG2_DBG, "tag", "idle session timeout");
                break;
            }
            continue;
        }
        if (li.nul) {
            // a NUL byte inside a line could hide a second command behind it
            ZL_LOG(LOG2_DBG, "tag", "command line with a NUL byte refused");
            ftp_relply(ctx, 500, ftp_reply::kBadCmd);
            ctx->ctrl.last_ms = now_ms();
            continue;
        }

        size_t len = strlen(ctx->text);
        while (len > 0 && is_blank(ctx->text[len - 1])) ctx->text[--len] = '\0';

        ctx->cmd = ctx->text;
        ctx->arg = nullptr;
        if (char* sp = strchr(ctx->text, ' ')) {
            *sp = '\0';
            ctx->arg = sp + 1;
        }
        for (char* p = ctx->cmd; *p; p++)
            if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');

        // The password never reaches the log: PASS lines show the word only.
        if (strcmp(ctx->cmd, "PASS") == 0 || ctx->arg == nullptr)
            log2_print(nullptr, LOG2_VERB, "tag", __FILE__, __LINE__, "ftp_cmd", "[%s]", ctx->cmd);
        else
            log2_print(nullptr, LOG2_VERB, "tag", __FILE__, __LINE__, "ftp_cmd", "[%s %s]", ctx->cmd, ctx->arg);

        const ftp_cmd_row* row = cmd_row_find(ctx->cmd);
        if (!ftp_who_cmd(ctx, ctx->cmd, row != nullptr ? static_cast<int>(row - kCmdTable) : FTP_WHO_CMDS - 1)) {
            // the drain began: the command does not run
            if (ftp_who_drain_end(ctx)) drain_reply(ctx);
            break;
        }
        if (row == nullptr || row->proc == nullptr) {
            ZL_LOG(LOG2_DBG, "tag", "[%s] Bad command", ctx->cmd);
            ftp_relply(ctx, 500, ftp_reply::kBadCmd);
        } else if (!ctx->logged_in && !row->before_login) {
            ftp_relply(ctx, 530, "Not logged in.");
        } else if (ctx->arg == nullptr && row->miss_code != 0) {
            ftp_relply(ctx, row->miss_code, row->miss_text);
        } else if (row->opens_data && data_needs_prot(ctx)) {
            // the passive listener waiting for this command closes too
            ftp_data_close(ctx);
            ftp_relply(ctx, 521, "Data connections must be encrypted.");
        } else if (ftp_rights_refuse(ctx)) {
            // an account held to its rights: nothing of the command runs
            if (row->opens_data) ftp_data_close(ctx);
        } else {
            row->proc(ctx);
        }
        ftp_who_cmd_done(ctx);
        ctx->ctrl.last_ms = now_ms();
    }
    if (ftp_who_kicked(ctx) && net_stop_get(&ctx->hdr.nc) == NET_STOP_KICK) {
        // Ended by the operator: the stop woke this thread, and this thread
        // alone writes the last reply (a stopping server's own stop and wake
        // still end the write at once).
        net_stop_mark(&ctx->hdr.nc, 0);
        ctx->ctrl.held_len = 0;
        ctx->hdr.nc.timeout = std::min(ctx->hdr.nc.timeout < 0 ? 2000 : ctx->hdr.nc.timeout, 2000);
        ftp_relply(ctx, 421, "Session ended by the administrator.");
    } else if (!ctx->ctrl.quit && ftp_who_drain_woken(ctx) && ftp_who_drain_end(ctx)) {
        // the drain's wake ended the wait for a command
        drain_reply(ctx);
    }
    ftpd_srv_end(ctx);
    ftp_who_leave(ctx);
}
