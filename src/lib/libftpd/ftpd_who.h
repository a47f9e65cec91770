// Who is connected and what they do: the registry of live FTP sessions,
// their counters, the totals since the start, and the end of sessions on
// the operator's word (kick).
//
// Every session enters the registry when its greeting is due and leaves it
// when it ends. Its record (`ftp_who`) holds counters that only the session
// thread writes, with relaxed atomic stores (one per block of a transfer,
// one per command and reply); a snapshot reads them under the registry lock
// and sums them with the totals of the sessions that have ended. Texts that
// change while the session lives (user, TLS, file of the transfer) are
// guarded by a small lock of the record, taken at login, TLS start and
// transfer start.
//
// A kick marks the session and stops its control stream through its
// context server (sock_tcp_ctx_kick): the session thread wakes, a transfer
// stops at its next block and is finished as an aborted one, and the
// session thread itself sends 421 before the session ends, so that only
// that thread ever writes on its control stream.
//
// Thread safety: ftp_who_enter, ftp_who_leave and the ftp_who_* updates run
// on the session's thread; the snapshot, totals and kick functions on any
// thread. The registry lock is never held while a session writes to its
// client.
#ifndef ZELD_LIBFTPD_FTPD_WHO_H
#define ZELD_LIBFTPD_FTPD_WHO_H

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ftp_session;
struct ftp_who;

// Transfer directions of a running transfer.
constexpr int FTP_WHO_NONE = 0;
constexpr int FTP_WHO_UPLOAD = 1;
constexpr int FTP_WHO_DOWNLOAD = 2;

// Slots of the per-command counters: the command table's rows, and one for
// words that are no command.
constexpr int FTP_WHO_CMDS = 64;

// One live session as a snapshot shows it.
struct ftp_who_row {
    uint64_t id = 0;          // the session's number (its connection record's)
    std::string user;         // name logged in as, "" before login
    std::string addr;         // client address without port
    int port = 0;             // client port
    int64_t since_ms = 0;     // wall-clock time of the connection, ms since the epoch
    uint64_t idle_ms = 0;     // since the last command ended (0 while one runs)
    std::string tls;          // "TLSv1.3 TLS_AES_256_GCM_SHA384", or "plain"
    std::string cmd;          // command word being run or run last, "" for none yet
    int pasv_port = 0;        // port of the session's passive listener, 0 for none
    int xfer = FTP_WHO_NONE;  // direction of the running transfer
    std::string file;         // its file (a path of the session's tree)
    uint64_t done = 0;        // bytes moved so far
    uint64_t total = 0;       // bytes to move, 0 when unknown (uploads)
    uint64_t rate = 0;        // bytes per second over the last 5 to 10 seconds (since the start before)
    bool kicked = false;      // the session is being ended
};

// Totals since the start of the process: ended and live sessions together.
struct ftp_who_totals {
    uint64_t sessions_open = 0;
    uint64_t sessions_total = 0;
    uint64_t transfers_open = 0;
    uint64_t bytes_in = 0;             // upload bytes
    uint64_t bytes_out = 0;            // download bytes
    uint64_t logins_ok = 0;
    uint64_t logins_failed = 0;
    uint64_t xfers[3][2] = {};         // [direction][0 ok, 1 failed or aborted]
    uint64_t replies[6] = {};          // by class: [1] 1xx ... [5] 5xx, [0] other
    uint64_t cmds[FTP_WHO_CMDS] = {};  // by command slot (ftp_cmd_table_name)
    uint64_t tls_handshakes[2] = {};   // control connections: [0] TLS 1.2, [1] TLS 1.3
    uint64_t tls_failures = 0;
    uint64_t pasv_in_use = 0;
};

// The session enters the registry (after its set-up, before its greeting).
// False when no record could be made: the session runs uncounted.
bool ftp_who_enter(ftp_session* ctx);
// The session leaves; its counters join the totals.
void ftp_who_leave(ftp_session* ctx);

// The command word of the line about to run, and its slot (FTP_WHO_CMDS - 1
// for words that are no command). False when the command must not run
// because a drain has begun: the session is to end (ftp_who_drain_end).
[[nodiscard]] bool ftp_who_cmd(ftp_session* ctx, std::string_view word, int slot);
// The command has run.
void ftp_who_cmd_done(ftp_session* ctx);
// A reply with that code went out (or was held for the next write).
void ftp_who_reply(ftp_session* ctx, int code);
// The outcome of a login; user is the name now logged in as.
void ftp_who_login(ftp_session* ctx, bool ok, const char* user);
// The session is logged out (USER, AUTH): its user shows as none.
void ftp_who_logout(ftp_session* ctx);
// The control connection's TLS started (the session's stream carries it).
void ftp_who_tls(ftp_session* ctx);
// A control connection's TLS handshake failed.
void ftp_who_tls_fail();
// The passive listener of the session is on port (0: closed).
void ftp_who_pasv(ftp_session* ctx, int port);
// A transfer starts: direction, file, bytes expected (0 unknown).
void ftp_who_xfer_begin(ftp_session* ctx, int dir, const char* file, uint64_t total);
// n more bytes of the running transfer: one relaxed store.
void ftp_who_xfer_bytes(ftp_session* ctx, uint64_t n);
// The running transfer ended; ok false for a failed or aborted one.
void ftp_who_xfer_end(ftp_session* ctx, bool ok);
// Whether an operator ended the session (session thread).
[[nodiscard]] bool ftp_who_kicked(const ftp_session* ctx);

// The live sessions, oldest first.
void ftp_who_list(std::vector<ftp_who_row>* out);
// The totals now.
void ftp_who_sum(ftp_who_totals* out);

// Ends the sessions named: by number, by the user logged in as, or by
// client address (an IPv4 address also matches its IPv6-mapped form).
// Returns how many sessions were told to end.
int ftp_who_kick_id(uint64_t id);
int ftp_who_kick_user(std::string_view user);
int ftp_who_kick_addr(std::string_view addr);

// The drain of a stop. From ftp_who_drain_start on, every session ends with
// 421 once it is between two commands: the sessions that wait for a command
// are claimed and woken at once through their context server (the kick's
// wake, sock_tcp_ctx_kick), those running one (a transfer) finish it first.
// A session claims itself when it comes between two commands (ftp_who_cmd,
// ftp_who_drain_end); the drain claims only sessions that no command runs
// in, so a running transfer is never woken. Returns the sessions woken.
int ftp_who_drain_start();
// Whether a drain has begun (any thread).
[[nodiscard]] bool ftp_who_draining();
// Ends the drain state (a new start of the service).
void ftp_who_drain_reset();
// Session thread, between commands: true when the session is to end for
// the drain. Its control stream is then its own again (a wake of the drain
// has landed, and its stop mark is cleared) for the last reply.
[[nodiscard]] bool ftp_who_drain_end(ftp_session* ctx);
// Session thread: whether the drain woke the session (and it has not ended
// for it yet).
[[nodiscard]] bool ftp_who_drain_woken(const ftp_session* ctx);

#endif  // ZELD_LIBFTPD_FTPD_WHO_H
