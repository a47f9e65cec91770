// The FTP service: library start and stop, the listeners on the plain and the
// implicit-TLS port, the connection-context server "ftp_srv" whose
// records are FTP sessions, and the accept callback that enforces the client
// limit.
//
// Thread safety: libftpd_init, ftpd_start, ftpd_stop and libftpd_exit are
// called by the application's main thread, in that order, while no session
// runs (ftpd_stop ends the running ones). accept_proc runs on the event
// thread; ftpd_srv_thread runs on each session's own worker thread.
#ifndef ZELD_LIBFTPD_FTPD_H
#define ZELD_LIBFTPD_FTPD_H

#include <cstdint>

struct os_ipaddr;
struct ftpd_handle;
struct ssl_conf;

// The TLS server configuration of the FTPS port: made by ftpd_start from the
// certificate and key files when that port is in use, freed by
// libftpd_exit. Sessions only read it.
extern ssl_conf* tls_conf;

// Loads the certificate and key files again for new TLS sessions (any
// thread, while the service runs); sessions already open keep theirs. A pair
// that fails to load or does not match is refused (logged) and the one in
// force stays. 0 (also without TLS), or -1 when refused.
[[nodiscard]] int ftpd_tls_reload();

// Opens the files the service writes again by their names, after a
// rotation: the login file and the transfer log. Each failure is logged
// and the old file stays in use. 0, or -1 when one could not be opened.
[[nodiscard]] int ftpd_logs_reopen();

// Sets the library values of ftpd_conf and builds the command table. Returns 0,
// or -1 when the table cannot be built.
[[nodiscard]] int libftpd_init();

// Frees the settings texts (the password wiped first), tls_conf, the command
// table and the VFS. Returns 0. Call after ftpd_stop.
[[nodiscard]] int libftpd_exit();

// Starts the credential store, the context server "ftp_srv" and the
// listeners (with an FTPS port, tls_conf first). Returns the service handle,
// or null after logging when a listener, the context server or the TLS
// configuration cannot be made; nothing is left running then.
// Once every listener is open, logs one info record with each listener,
// the TLS state and the served root ("ftp service: ..."). With
// "zeld:health_port" the balancer's health check (ftpd_health.h) listens
// too, and answers ready once the start is done.
[[nodiscard]] ftpd_handle* ftpd_start();

// The graceful part of a stop ("zeld:drain_time"): the FTP listeners close
// (new connections are refused), the health check answers not ready, the
// sessions waiting for a command get 421 "Service not available,
// closing control connection." and end at once, and the sessions running
// a command (a transfer) end the same way once it is done. Logs the drain
// with its counts and returns the sessions still running; ftpd_stop ends
// whatever remains. 0 for a null handle.
int ftpd_drain_begin(ftpd_handle* h);
// The sessions that still run (0 for a null handle).
[[nodiscard]] int ftpd_sessions(ftpd_handle* h);

// Answers not ready on the health check and closes it, closes the
// listeners, ends the running sessions, stops the credential store, the
// upload hook and the transfer log, logs "ftp service stopped" and frees
// the handle. A null handle is ignored.
void ftpd_stop(ftpd_handle* h);

// What a listener's accept callback is given: the context server of the
// sessions and the mark its connections carry (FTP_CONN_IMPLICIT_TLS on the
// implicit-TLS listener, else 0).
struct sock_tcp_ctx_srv;
struct ftpd_listen {
    sock_tcp_ctx_srv* srv;
    uint32_t mark;
};

// The accept callback of both listeners (event thread; `user` is the
// listener's ftpd_listen): refuses the connection with 421 "Too many
// connections (max_clients=N)." when max_clients sessions run (on the plain
// port; a TLS listener's client gets no clear-text reply), and one over
// max_per_ip likewise; else starts a session worker with the listener's mark. Owns new_sock. Returns 0 when a session was started, -1 when the
// socket was closed.
[[nodiscard]] int accept_proc(int64_t new_sock, const os_ipaddr* peer, void* user);

// Worker entry of every session: runs the session and hands the record back
// to the context server.
void ftpd_srv_thread(void* conn);

#endif  // ZELD_LIBFTPD_FTPD_H
