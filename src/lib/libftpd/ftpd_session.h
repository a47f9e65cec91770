// One FTP session: the connection record of the "ftp_srv" context server,
// its start, the command loop and the reply helpers that every command
// handler uses.
//
// Thread safety: a session record is used only by its own worker thread,
// except `abort`, which the event thread's ABOR watch sets while a transfer
// runs (use ftp_abort_set/ftp_abort_get), and the control stream, which the
// watch reads (and may answer on) while the session thread is inside a
// transfer loop and does not touch it; the stream's read-ahead `ahead` goes
// with it.
#ifndef ZELD_LIBFTPD_FTPD_SESSION_H
#define ZELD_LIBFTPD_FTPD_SESSION_H

#include <atomic>
#include <cstdint>

#include "libnet/net.h"
#include "libnet/sock_server.h"
#include "libpal/os/os_ipaddr.h"
#include "libpal/os/os_time.h"

struct vfs_mnt;
struct sock_acceptor;
struct sock_event_ctx;

constexpr int FTP_PATH_SIZE = 4096;  // cdir, apath
constexpr int FTP_TEXT_SIZE = 8192;  // command line, reply and listing texts
constexpr int FTP_URL_SIZE = 8192;   // port_url
constexpr int FTP_HELD_SIZE = 512;   // a preliminary reply held back (ftp_relply_hold)

// Data channel chosen by the client.
constexpr int32_t FTP_DATA_NONE = 0;
constexpr int32_t FTP_DATA_PASV = 1;
constexpr int32_t FTP_DATA_PORT = 2;

// The session record. The context server hands it out zero-filled; it begins
// with the connection header, whose stream `hdr.nc` is the control
// connection.
struct ftp_session {
    sock_tcp_ctx hdr;           // control connection, worker thread, server
    vfs_mnt* mount;             // the session's file tree
    uint64_t last_ms;           // monotonic time of the last command (idle time-out)
    int32_t quit;               // 1 ends the session after the current command
    int32_t tls;                // 1 when the control connection runs TLS (FTPS port, or after AUTH)
    char* local_addr;           // local address without port and brackets
    char* peer_addr;            // peer address without port (IPv6 keeps brackets)
    char* user;                 // name given with USER, or null
    char* cmd;                  // command word of the current line (inside text)
    char* arg;                  // argument of the current line (inside text), or null
    int32_t data_mode;          // FTP_DATA_*
    char* buf;                  // transfer buffer of buf_size bytes (whole pages)
    uint64_t buf_size;          // max(upload_bs, download_bs)
    uint64_t fill;              // bytes waiting in buf while a listing is built
    uint64_t upload_bs;         // copies of the settings
    uint64_t download_bs;
    int32_t ascii;                // 1 after TYPE A, 0 after TYPE I
    int32_t abort;                // set by the ABOR watch; see ftp_abort_set/get
    char* rnfr;                   // rename source, or null
    int64_t rest;                 // restart offset of the next transfer
    int64_t rate_us;              // monotonic time of the last rate check, us
    sock_acceptor* pasv;          // passive data listener, or null
    int32_t pasv_port;            // its port
    net data;                     // the data connection (TLS after PROT P)
    net_abort data_abort;         // ends a data read or write once the session stops or ABOR came
    sock_event_ctx* ectx;         // the ABOR watch while a transfer runs, or null
    char abor_line[16];           // ABOR watch: start of the control line read so far
    uint32_t abor_len;            // its length (may exceed the buffer: the rest is dropped)
    int32_t logged_in;            // 1 after a successful PASS
    int32_t pbsz;                 // 1 after PBSZ (TLS sessions only)
    int32_t prot_p;               // 1 after PROT P: data connections run TLS
    int32_t auth_tls;             // 1 once AUTH made the plain control connection TLS
    uint32_t mlst_facts;          // FTP_FACT_* of MLSD and MLST entries (OPTS MLST)
    uint32_t held_len;            // bytes of `held` not sent yet
    int32_t have_peer_ip;         // 1 once peer_ip holds the control connection's peer
    uint32_t watch_skip;          // command watches still to skip after a miss
    uint32_t watch_backoff;       // watches skipped after the last miss (0 after a hit)
    os_ipaddr peer_ip;            // that peer (it cannot change while the session lasts)
    uint64_t start_ms;            // monotonic time of the greeting (login time-out)
    uint32_t line_len;            // bytes of the command line in `text` still waiting for its end
    uint8_t line_nul;             // that line holds a NUL byte: it is refused whole
    // The large buffers come last: the record is made of zero-filled pages,
    // and a page of these costs memory only once the session writes to it.
    char held[FTP_HELD_SIZE];     // reply line held back to share the next reply's write
    net_ahead ahead;              // read-ahead of the plain control connection's lines
    char cdir[FTP_PATH_SIZE];     // current directory, an absolute VFS path
    char text[FTP_TEXT_SIZE];     // command line; built reply texts; one listing line
    char apath[FTP_PATH_SIZE];    // last result of ftp_get_apath
    char port_url[FTP_URL_SIZE];  // URL of the active data connection
};

// A command handler: called with cmd and arg set; sends its replies itself.
typedef void (*ftp_cmd_proc)(ftp_session* ctx);

// The abort flag crosses threads (event thread sets, session thread reads).
inline void ftp_abort_set(ftp_session* ctx, int32_t v) {
    std::atomic_ref<int32_t>(ctx->abort).store(v, std::memory_order_relaxed);
}
inline int32_t ftp_abort_get(ftp_session* ctx) {
    return std::atomic_ref<int32_t>(ctx->abort).load(std::memory_order_relaxed);
}

// Session start: mounts the file tree, notes the addresses, sets the time-outs
// and starts TLS on the FTPS port. 0, or -1 when the session cannot go on
// (already logged).
[[nodiscard]] int ftpd_srv_init(ftp_session* ctx);

// The transfer buffer, mapped when the session's first transfer or listing
// needs it and kept until the session ends: a session that only logs in
// never maps it. False when it cannot be had (logged).
[[nodiscard]] bool ftp_session_buf(ftp_session* ctx);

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
bool ftp_command_watch(ftp_session* ctx);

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
int ftp_cmd_table_init();
void ftp_cmd_table_exit();

#endif  // ZELD_LIBFTPD_FTPD_SESSION_H
