// Data connections and the ABOR watch of an FTP session: the commands that
// choose the data connection, opening and closing it around every transfer
// and listing, and the watch of the control connection while one runs.
// Transfers are in ftpd_xfer.h, listings in ftpd_list.h.
//
// Thread safety: every function runs on the session's own worker thread,
// except cmd_events_handle, which the event thread runs while a transfer of
// that session is under way.
#ifndef ZELD_LIBFTPD_FTPD_DATA_H
#define ZELD_LIBFTPD_FTPD_DATA_H

#include <cstddef>
#include <cstdint>

struct ftp_session;

// Command handlers. Each is called with ctx->cmd and ctx->arg set (arg may be
// null only for the commands that accept a missing argument) and sends its
// replies itself (also those of ftpd_xfer.h and ftpd_list.h).

// PORT and EPRT accept only the control connection's own peer address as the
// target (500 "Bad command" otherwise), and only a port of 1024 or more on
// it (500 "Illegal PORT command." otherwise). PASV answers 227 on an IPv4 control
// connection (500 on IPv6: EPSV serves those), EPSV 229. The passive listener
// takes one connection, only from the control connection's peer; when no
// port of the passive range can be bound, both answer 425 and the session
// goes on.
void ftp_cmd_port(ftp_session* ctx);
void ftp_cmd_eprt(ftp_session* ctx);

// The argument parsers of PORT ("h1,h2,h3,h4,p1,p2": six decimal numbers
// 0-255, the port not 0) and EPRT ("|proto|host|port|": three non-empty
// fields split at '|', the port 1-65535; the protocol field is not looked
// at here, EPRT checks it against the address itself).
// Arguments of 256 bytes or more are refused whole. On success `host`
// holds the host text (for PORT the four numbers joined by dots, as the
// client wrote them) and *port the port. False, with neither set, for
// anything else and when the host does not fit host_size. Pure: whether
// the host is the client's own is for the command to check.
[[nodiscard]] bool ftp_port_parse(const char* text, char* host, size_t host_size, long* port);
[[nodiscard]] bool ftp_eprt_parse(const char* text, char* host, size_t host_size, long* port);
void ftp_cmd_pasv(ftp_session* ctx);
void ftp_cmd_epsv(ftp_session* ctx);
// ABOR outside a transfer: 225.
void ftp_cmd_abor(ftp_session* ctx);

// Opens the data connection chosen by PORT/EPRT/PASV/EPSV. Returns 0 with
// ctx->data.nc connected, or -1 after the failure has been answered (425 when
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
[[nodiscard]] int ftp_data_tls_start(ftp_session* ctx);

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
[[nodiscard]] int cmd_event_add(ftp_session* ctx);
[[nodiscard]] int cmd_events_handle(int64_t sock, int events, void* ctx);
// Ends the watch (when one is registered); once it returns the handler does
// not run for this session any more.
void cmd_event_del(ftp_session* ctx);

#endif  // ZELD_LIBFTPD_FTPD_DATA_H
