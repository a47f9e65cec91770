// One FTP session: the connection record of the "ftp_srv" context server,
// its start, the command loop and the reply helpers that every command
// handler uses.
//
// Thread safety: a session record is used by its own worker thread (the
// session thread); while a transfer runs, the event thread's ABOR watch
// (ftpd_data.h) uses the parts said at each record below: it reads the
// control stream through a view of its own and may answer on it, sets the
// abort flag, and looks whether the data connection is open.
#ifndef ZELD_LIBFTPD_FTPD_SESSION_H
#define ZELD_LIBFTPD_FTPD_SESSION_H

#include <atomic>
#include <cstdint>

#include "libnet/net.h"
#include "libnet/sock_server.h"
#include "libpal/os/os_ipaddr.h"
#include "libpal/os/os_time.h"

struct vfs_mnt;
struct pwd_account;
struct sock_acceptor;
struct sock_event_ctx;
struct ftp_who;

constexpr int FTP_PATH_SIZE = 4096;  // cdir, apath
constexpr int FTP_TEXT_SIZE = 8192;  // command line, reply and listing texts
constexpr int FTP_URL_SIZE = 8192;   // port_url
constexpr int FTP_HELD_SIZE = 512;   // a preliminary reply held back (ftp_relply_hold)

// The mark (sock_tcp_ctx::mark) of the implicit-TLS listener's connections:
// their client speaks TLS from its first byte.
constexpr uint32_t FTP_CONN_IMPLICIT_TLS = 1;

// Data channel chosen by the client.
constexpr int32_t FTP_DATA_NONE = 0;
constexpr int32_t FTP_DATA_PASV = 1;
constexpr int32_t FTP_DATA_PORT = 2;

// TLS of the session (session thread).
struct ftp_tls {
    int32_t on;        // 1 when the control connection runs TLS (implicit, or after AUTH)
    int32_t implicit;  // 1 on a connection of the implicit-TLS listener (its mark)
    int32_t auth;      // 1 once AUTH made the plain control connection TLS
    int32_t pbsz;      // 1 after PBSZ (TLS sessions only)
    int32_t prot_p;    // 1 after PROT P: data connections run TLS
};

// The data connection (session thread). The ABOR watch looks only whether
// `nc` is open, between cmd_event_add and cmd_event_del, while the session
// thread neither opens nor closes it. The URL of an active connection
// (port_url) lies with the large buffers of the session record.
struct ftp_data_conn {
    net nc;               // the connection (TLS after PROT P)
    net_abort abort;      // ends a read or write of it once the session stops or ABOR came
    int32_t mode;         // FTP_DATA_*: the channel chosen by the client
    sock_acceptor* pasv;  // passive data listener, or null
    int32_t pasv_port;    // its port
    int32_t epsv_all;     // 1 after EPSV ALL: only EPSV opens data channels
};

// The ABOR watch while a transfer runs. `ectx` is exchanged atomically (the
// watch's record, released only by cmd_event_del); `abort` is set by the
// event thread and read by the session thread (ftp_abort_set/get); the line
// buffer is the event thread's while the watch is registered, the session
// thread's before (cmd_event_add takes lines that came early).
struct ftp_abor_watch {
    sock_event_ctx* ectx;  // the watch's event record, or null
    int32_t abort;         // 1 once ABOR came
    uint32_t len;          // bytes of the control line read so far (may exceed `line`: the rest is dropped)
    char line[16];         // start of that line
};

// The control connection besides its stream `hdr.nc` (session thread). While
// a transfer runs the ABOR watch reads the stream and its read-ahead `ahead`
// through a view of its own (net_view) and may answer on it; the session
// thread does not touch either then.
struct ftp_ctrl {
    uint64_t start_ms;       // monotonic time of the greeting (login time-out)
    uint64_t last_ms;        // monotonic time of the last command (idle time-out)
    int32_t quit;            // 1 ends the session after the current command
    uint32_t line_len;       // bytes of the command line in `text` still waiting for its end
    uint8_t line_nul;        // that line holds a NUL byte: it is refused whole
    uint32_t watch_skip;     // command watches still to skip after a miss
    uint32_t watch_backoff;  // watches skipped after the last miss (0 after a hit)
    int32_t have_peer_ip;    // 1 once peer_ip holds the control connection's peer
    os_ipaddr peer_ip;       // that peer, the client (a balancer's header names it); it cannot change while the
                             // session lasts
    uint32_t held_len;       // bytes of `held` not sent yet
    char held[FTP_HELD_SIZE];  // reply line held back to share the next reply's write
    net_ahead ahead;           // read-ahead of the plain control connection's lines
};

// The session record. The context server hands it out zero-filled; it begins
// with the connection header, whose stream `hdr.nc` is the control
// connection. Its owned texts (local_addr, peer_addr, user, rnfr) are
// os_strdup copies, freed with os_free. Fields outside the part records
// are the session thread's.
struct ftp_session {
    sock_tcp_ctx hdr;           // control connection, worker thread, server
    vfs_mnt* mount;             // the session's file tree
    char* local_addr;           // local address without port and brackets
    char* peer_addr;            // peer address without port (IPv6 keeps brackets)
    char* user;                 // name given with USER, or null
    char* cmd;                  // command word of the current line (inside text)
    char* arg;                  // argument of the current line (inside text), or null
    int32_t logged_in;          // 1 after a successful PASS
    const pwd_account* account; // the users file's account logged in as, or null (ftpd_accounts.h)
    ftp_who* who;               // the session's record in the registry of live sessions (ftpd_who.h), or null
    int32_t ascii;              // 1 after TYPE A, 0 after TYPE I
    char* rnfr;                 // rename source, or null
    uint32_t mlst_facts;        // FTP_FACT_* of MLSD and MLST entries (OPTS MLST)
    int32_t hash_alg;           // algorithm of HASH (OPTS HASH), an ssl_digest_alg; 0 SHA-256
    char* buf;                  // transfer buffer of buf_size bytes (whole pages)
    uint64_t buf_size;          // max(upload_bs, download_bs)
    uint64_t fill;              // bytes waiting in buf while a listing is built
    uint64_t upload_bs;         // copies of the settings
    uint64_t download_bs;
    int64_t rest;               // restart offset of the next transfer
    int64_t rate_us;            // monotonic time of the last rate check, us
    ftp_tls tls;
    ftp_data_conn data;
    ftp_abor_watch abor;
    // The large buffers come last (the control record ends with two): the
    // record is made of zero-filled pages, and a page of these costs memory
    // only once the session writes to it.
    ftp_ctrl ctrl;
    char cdir[FTP_PATH_SIZE];     // current directory, an absolute VFS path
    char text[FTP_TEXT_SIZE];     // command line; built reply texts; one listing line
    char apath[FTP_PATH_SIZE];    // last result of ftp_get_apath
    char port_url[FTP_URL_SIZE];  // URL of the active data connection
};

// A command handler: called with cmd and arg set; sends its replies itself.
typedef void (*ftp_cmd_proc)(ftp_session* ctx);

// The abort flag crosses threads (event thread sets, session thread reads).
inline void ftp_abort_set(ftp_session* ctx, int32_t v) {
    std::atomic_ref<int32_t>(ctx->abor.abort).store(v, std::memory_order_relaxed);
}
inline int32_t ftp_abort_get(ftp_session* ctx) {
    return std::atomic_ref<int32_t>(ctx->abor.abort).load(std::memory_order_relaxed);
}

// Session start: mounts the file tree, notes the addresses, sets the time-outs
// and, on the implicit-TLS listener's connections, starts TLS. 0, or -1 when
// the session cannot go on (already logged).
[[nodiscard]] int ftpd_srv_init(ftp_session* ctx);

// The transfer buffer, mapped when the session's first transfer or listing
// needs it and kept until the session ends: a session that only logs in
// never maps it. False when it cannot be had (logged).
[[nodiscard]] bool ftp_session_buf(ftp_session* ctx);
// Gives the transfer buffer up (the session's end). The thread keeps one,
// zero-filled again, for its next session, which ftp_session_buf hands it:
// a buffer mapped and unmapped for every session made every other session
// wait for the process's memory map.
void ftp_session_buf_drop(ftp_session* ctx);

// Most microseconds of one command watch, whatever command_spin_us says.
constexpr int FTP_WATCH_MAX_US = 1000;
// Most watches a session skips after its client missed one.
constexpr uint32_t FTP_WATCH_MAX_SKIP = 64;

// After a reply, watches the control connection for up to command_spin_us
// (at most FTP_WATCH_MAX_US) for the client's next command before the
// session sleeps: a client on this host answers within tens of
// microseconds, and a command that comes during the watch is served without
// the sleep and the wake-up on the session's side. Sessions watch only while
// no more of them run than a quarter of the processors, and at most that
// many at once. A session whose client did not answer in time skips its
// next watches, twice as many after each further miss (at most
// FTP_WATCH_MAX_SKIP), so that a distant client costs next to nothing; a
// hit ends the skipping. True when something came to read during the watch.
[[nodiscard]] bool ftp_command_watch(ftp_session* ctx);

// The whole session from greeting to end; returns when it is over. The
// control connection stays open (the context server closes it). A command
// runs only once its line feed has come: a line that arrives in pieces is
// kept across the reads (only the idle time-out ends a silent session), and
// a line holding a NUL byte gets 500 with nothing of it run. A session not
// logged in login_timeout after its greeting gets 421 and ends.
void ftpd_srv(ftp_session* ctx);

// Writes "<code> <text>\r\n" (cut to 8192 bytes) to the control connection.
// Returns the bytes written, or -1.
int ftp_relply(ftp_session* ctx, int code, const char* text);

// Holds a preliminary reply back: it goes out in front of the next reply, in
// the same write, or alone at ftp_reply_flush. The caller flushes before any
// wait on the client (which may be waiting for this reply). A line too long
// to hold is sent at once. Returns as ftp_relply.
int ftp_relply_hold(ftp_session* ctx, int code, const char* text);

// Sends a held reply now (0 when none was held).
int ftp_reply_flush(ftp_session* ctx);
// Writes "<code>-<text>\r\n", the first line of a multi-line reply.
int ftp_lrelply(ftp_session* ctx, int code, const char* text);
// Writes " <text>\r\n", an inner line of a multi-line reply.
int ftp_line(ftp_session* ctx, const char* text);

// Builds and releases the command table (libftpd_init / libftpd_exit).
[[nodiscard]] int ftp_cmd_table_init();
void ftp_cmd_table_exit();
// The name of the command table's row i (the slots of ftpd_who.h), or null
// past its end.
[[nodiscard]] const char* ftp_cmd_table_name(int i);

#endif  // ZELD_LIBFTPD_FTPD_SESSION_H
