// Data connections, transfers, listings and the ABOR watch of an FTP session:
// the command handlers that the command table dispatches to, and the helpers
// the session uses around them.
//
// Thread safety: every function runs on the session's own worker thread,
// except cmd_events_handle, which the event thread runs while a transfer of
// that session is under way.
#ifndef ZELD_LIBFTPD_FTPD_DATA_H
#define ZELD_LIBFTPD_FTPD_DATA_H

#include <cstddef>
#include <cstdint>

struct ftp_session;
struct vfs_dirent;

// Command handlers. Each is called with ctx->cmd and ctx->arg set (arg may be
// null only for the commands that accept a missing argument) and sends its
// replies itself.

// PORT and EPRT accept only the control connection's own peer address as the
// target (500 "Bad command" otherwise), and only a port of 1024 or more on
// it (500 "Illegal PORT command." otherwise). PASV answers 227 on an IPv4 control
// connection (500 on IPv6: EPSV serves those), EPSV 229. The passive listener
// takes one connection, only from the control connection's peer; when no
// port of the passive range can be bound, both answer 425 and the session
// goes on.
void ftp_cmd_port(ftp_session* ctx);
void ftp_cmd_eprt(ftp_session* ctx);
void ftp_cmd_pasv(ftp_session* ctx);
void ftp_cmd_epsv(ftp_session* ctx);
// REST stores a non-negative restart offset for the next RETR or STOR; any
// other argument answers 501.
void ftp_cmd_rest(ftp_session* ctx);
// The offset of REST: decimal digits, optionally with a fraction that is
// cut off, fitting 63 bits. 1 with *offset set, else 0 (negative, empty,
// other characters, too large).
int ftp_rest_parse(const char* text, int64_t* offset);
// RETR sends from the restart offset; STOR writes from it (truncating the
// file first when it is 0); APPE appends. 226 on success; 426/451 and, after
// an ABOR, 226 "ABOR successful".
void ftp_cmd_retr(ftp_session* ctx);
void ftp_cmd_stor(ftp_session* ctx);
void ftp_cmd_appe(ftp_session* ctx);
// LIST (long lines) and NLST (names) of the current directory, or of the
// path in the argument after any leading "-" option words: a directory lists
// its entries, another object its own entry, a missing path answers 550.
void ftp_cmd_list(ftp_session* ctx);
void ftp_cmd_nlst(ftp_session* ctx);
// STAT with a path: its long line inside 213; without: the session status.
void ftp_cmd_stat(ftp_session* ctx);
// ABOR outside a transfer: 225.
void ftp_cmd_abor(ftp_session* ctx);

// Opens the data connection chosen by PORT/EPRT/PASV/EPSV. Returns 0 with
// ctx->data connected, or -1 after the failure has been answered (425 when
// no data channel was chosen, 500 "Connect failed." / "Accpect failed.",
// 451 when the session's transfer buffer cannot be had).
// A passive connection from any host but the control connection's peer is
// closed and the wait goes on.
[[nodiscard]] int get_fd(ftp_session* ctx);

// A download of more than one block to a client on this host (the data
// connection's two ends share an address) gets the congestion control of
// "zeld:local_data_congestion" ("" leaves the system's). Loopback has no
// network to share, and a pacing congestion control (BBR) paces it with a
// timer per segment that costs most of the send path. Best effort: a name
// the system refuses is logged at debug level and changes nothing.
void ftp_data_local_congestion(ftp_session* ctx);

// After PROT P: runs the TLS server handshake on the open data connection
// (called after the 150 reply, which some clients wait for before they
// start TLS). Returns 0 (also without PROT P), or -1 after closing the data
// connection and answering 425.
int ftp_data_tls_start(ftp_session* ctx);

// Closes the data connection and the passive acceptor, if any. Safe to call
// when neither is open (used at the end of every transfer and of the session).
void ftp_data_close(ftp_session* ctx);

// Ends the data connection of a finished transfer or listing, if any, and
// leaves the passive acceptor open: the replies go out before
// ftp_data_close, so that the client does not wait for the acceptor.
void ftp_data_hangup(ftp_session* ctx);

// The ABOR watch: registers the control connection with the event thread
// (0, or -1 when the transfer must run without the watch), and the handler
// the event thread calls when the client sends something.
int cmd_event_add(ftp_session* ctx);
int cmd_events_handle(int64_t sock, int events, void* ctx);
// Ends the watch (when one is registered); once it returns the handler does
// not run for this session any more.
void cmd_event_del(ftp_session* ctx);

// The rate check after every block: sleeps as long as the block went faster
// than the limit of its direction (0: no limit) and restarts the clock.
void ftp_rate_check(ftp_session* ctx, uint64_t bytes, bool upload);

// Listing texts (pure; any thread).

// The ten-character permission text of a host mode ("drwxr-sr-t"), with the
// set-id and sticky letters in place of the execute letters, NUL-terminated.
void ftp_perm_text(uint32_t mode, char out[11]);

// The time column of a long line: local time as "%b %e %Y" when mtime lies
// more than 182 days before now, else "%b %e %H:%M". Returns the length
// written (0 and an empty text when it does not fit).
size_t ftp_time_text(int64_t mtime, int64_t now, char* out, size_t size);

// The long line of one entry ("-rw-r--r--   1 0        0        1234     Jan  2 03:04 a.txt\r\n",
// "name -> target" for a symbolic link) into out, cut to size. Returns the
// length of the text in out.
size_t ftp_long_line(const vfs_dirent* e, int64_t now, char* out, size_t size);

#endif  // ZELD_LIBFTPD_FTPD_DATA_H
