// TCP listeners registered with the event thread (sock_event.h), the
// one-connection acceptor of passive data connections, and the
// connection-context server that turns each accepted socket into a record
// of the server's own size served by a worker thread of its own.
//
// Thread safety: listeners and acceptors are made and closed by their owner's
// thread; listeners' accept callbacks run on the event thread, an acceptor is
// waited on by its owner's thread. A context server's
// records are taken (sock_tcp_ctx_open, usually from an accept callback),
// counted, returned (sock_tcp_ctx_close, by the worker), kicked
// (sock_tcp_ctx_kick) and stopped (sock_tcp_ctx_exit) under the server's
// lock, from any thread; in the stop the workers return their records
// without it.
#ifndef ZELD_LIBNET_SOCK_SERVER_H
#define ZELD_LIBNET_SOCK_SERVER_H

#include <cstdint>

#include "libnet/net.h"
#include "libnet/sock_event.h"

// Most listening sockets of one listener.
constexpr int SOCK_SERVER_MAX_SOCKS = 32;

// Listener configuration, filled by the caller.
struct sock_server_conf {
    const char* name;         // used in logs and worker thread names
    uint32_t reuse;           // non-zero: address and port reuse
    uint32_t recv_buff_size;  // 0: system default
    uint32_t send_buff_size;  // 0: system default
    int32_t backlog;          // listen backlog
    uint32_t nagle;           // non-zero: accepted connections keep Nagle's delay (no TCP no-delay)
    sock_accept_proc accept;  // per accepted connection; or null
    sock_work_proc work;      // used when accept is null
    uint32_t port;            // output: local port of the last socket made
    void* user;               // passed to accept
};

// Listener record: the event record (type SOCKET_TYPE_LISTEN) and its sockets.
struct sock_server {
    sock_event_ctx ev;
    uint32_t sock_num;
    int64_t socks[SOCK_SERVER_MAX_SOCKS];
};

// Starts listening on every address of `addrs` (separated by ";" or ",";
// empty fields skipped; at most 32) at `port`; null or empty: "0.0.0.0" and
// "::" (IPv6 only). With port 0 every address shares the port the first one
// received. Addresses that cannot be bound are skipped (logged). Returns the
// listener, or null when no socket was made.
[[nodiscard]] sock_server* sock_server_init(const char* addrs, int port, sock_server_conf* conf);
// One listening socket on `addr`:`port`; stores its local port in
// conf->port. Returns the socket handle or 0 (logged).
[[nodiscard]] int64_t sock_bind(const char* addr, int port, sock_server_conf* conf);
// Unregisters and closes every socket of the listener and frees it. Once it
// returns, the listener's accept callback is not running and will not run.
// A null listener is ignored.
void sock_server_exit(sock_server* srv);

// One-connection acceptor (passive data connections): a listening socket
// that its owner's thread waits on and accepts from itself.
struct sock_acceptor;
// Listens on `addr` (null or empty: every IPv4 address) at a port of
// begin..end: the search starts at a random port of the range and wraps
// around, so that consecutive acceptors do not retry the same busy ports and
// the next port cannot be guessed from the last. begin 0 or begin > end lets
// the system choose. Only conf's socket options (reuse, buffer sizes,
// backlog) are used, and conf->port receives the port; set conf->reuse so
// that a port whose last connection lingers in TIME_WAIT can be bound again.
// When `allow` is given, only a connection from that host (ports ignored) is
// taken. Returns the acceptor, or null when no port of the range could be
// bound.
[[nodiscard]] sock_acceptor* sock_accept_init(const char* addr, int begin, int end, sock_server_conf* conf,
                                const os_ipaddr* allow = nullptr);
// Decides on each connection instead of the `allow` comparison, given the
// connection's socket and address: it may read from the socket (what the
// connection must send first), true takes the connection, false closes it
// (logged) and the wait goes on. Set on the owner's thread before the wait.
typedef bool (*sock_accept_check_proc)(int64_t sock, const os_ipaddr* from, void* user);
void sock_accept_set_check(sock_acceptor* acc, sock_accept_check_proc check, void* user);
// The port the acceptor listens on (0 for a null acceptor).
[[nodiscard]] int sock_accept_port(const sock_acceptor* acc);
// Waits up to `count` ms for the connection. Returns the accepted socket
// (now owned by the caller) or 0. A connection from a host other than
// `allow` is closed at once (logged) and the wait goes on. With `abort`
// (optional, as for sock_tcp_connect) the wait also ends with 0 once its
// stop field is set or its proc answers non-zero, asked at least every
// 200 ms: a session that is stopped or kicked does not wait out the whole
// accept time-out.
[[nodiscard]] int64_t sock_accept_wait(sock_acceptor* acc, int count, net_abort* abort = nullptr);
// Closes the listener (connections still in its backlog are refused) and
// frees the acceptor. A null acceptor is ignored.
void sock_accept_exit(sock_acceptor* acc);

// True when a connection to `target` would reach a listener of this process
// (of a sock_server or an acceptor): one listens on target's port, and
// target's address is one of this host's. Outbound connections that a
// client chooses (active data connections) must not loop back into the
// process's own services.
[[nodiscard]] bool sock_listens_at(const os_ipaddr* target);

// Connection-context server.
struct sock_tcp_ctx_srv;

// Hooks of a context server, called with the connection record.
typedef void (*sock_tcp_ctx_close_proc)(void* ctx);
typedef void (*sock_tcp_ctx_thread_proc)(void* ctx);

struct sock_tcp_ctx_conf {
    const char* name;                  // at most 255 characters kept; names the worker threads
    uint32_t size;                     // record size (at least sizeof(sock_tcp_ctx))
    sock_tcp_ctx_close_proc close;     // may be null
    sock_tcp_ctx_thread_proc entry;    // worker entry
    uint32_t stack_size = 0;           // worker stack in bytes, below a guard of SOCK_TCP_CTX_GUARD; 0: the default
};

// The inaccessible guard below a worker stack of a given size: larger than
// any one frame of a worker, so that an overflow cannot step over it.
constexpr uint32_t SOCK_TCP_CTX_GUARD = 64 * 1024;

// Header of every connection record; the caller's data follows it. The
// stream's stop field is the record's state (NET_STOP_SERVER: the server
// is stopping; NET_STOP_KICK: the connection is being ended). The stream's
// wake descriptor is the server's: set by the stop, it ends every wait of
// every connection at once.
struct sock_tcp_ctx {
    net nc;                 // the connection (type NET_TCP_TYPE)
    void* thread;           // worker thread handle
    sock_tcp_ctx_srv* srv;  // the owning server
    uint64_t serial;        // the record's number, unique over the server's life (from 1)
    uint32_t mark;          // the opener's mark of the connection (sock_tcp_ctx_open)
};

// Makes a context server. Returns it (allocation failures are critical).
[[nodiscard]] sock_tcp_ctx_srv* sock_tcp_ctx_init(const sock_tcp_ctx_conf* conf);
// Takes a zero-filled record for `sock`, stores `mark` in it (a server fed by
// several listeners tells their connections apart by it) and starts its
// worker. Returns the record, or null (nothing kept; the caller closes the
// socket).
[[nodiscard]] sock_tcp_ctx* sock_tcp_ctx_open(sock_tcp_ctx_srv* srv, int64_t sock, uint32_t mark = 0);
// A round of hand-overs on one thread (the event thread's accepts): while
// wakes are held, a worker sock_tcp_ctx_open gives a connection to on this
// thread is woken only by sock_tcp_ctx_wake_held (at the latest by
// sock_tcp_ctx_release_wakes, which also ends the hold). A worker woken at
// once took the processor from the thread, so that the next connection of
// the round waited for the last one's greeting.
constexpr int SOCK_TCP_CTX_WAKE_BATCH = 16;  // connections at most between two wakes
void sock_tcp_ctx_hold_wakes();
void sock_tcp_ctx_wake_held();
void sock_tcp_ctx_release_wakes();
// The number of live records.
[[nodiscard]] int sock_tcp_ctx_count(sock_tcp_ctx_srv* srv);
// Ends one connection by its record: when `ctx` is a live record of the
// server (and, with `serial` non-zero, still the one of that number: a
// record handed back may be given to a later connection), sets its state
// to NET_STOP_KICK and shuts its socket's receiving side, so that the worker's
// waits on the connection end at once and the session ends as when its
// client has gone. The record is not touched otherwise. 0 when it was
// kicked; -1 when it is not (any more) a live record of the server, or the
// server stops.
[[nodiscard]] int sock_tcp_ctx_kick(sock_tcp_ctx_srv* srv, sock_tcp_ctx* ctx, uint64_t serial = 0);
// The worker's last call on its record: calls the close hook, closes the
// stream and returns the record (also while the server stops: the workers
// end their connections side by side).
void sock_tcp_ctx_close(sock_tcp_ctx_srv* srv, sock_tcp_ctx* ctx);
// Stops the server: sets every live record's state to NET_STOP_SERVER and
// the server's wake descriptor, which ends every worker's wait on its
// connection at once; waits for every worker to end (a warning after 5 s,
// then it waits on), then releases the records no worker handed back.
// Once it returns no worker of the server runs. Null is ignored.
void sock_tcp_ctx_exit(sock_tcp_ctx_srv* srv);

#endif  // ZELD_LIBNET_SOCK_SERVER_H
