// TCP listeners registered with the event thread (sock_event.h), the
// one-connection acceptor of passive data connections, and the
// connection-context server that turns each accepted socket into a record
// of the server's own size served by a worker thread of its own.
//
// Thread safety: listeners and acceptors are made and closed by their owner's
// thread; listeners' accept callbacks run on the event thread, an acceptor is
// waited on by its owner's thread. A context server's
// records are taken (sock_tcp_ctx_open, usually from an accept callback),
// counted, returned (sock_tcp_ctx_close, by the worker) and stopped
// (sock_tcp_ctx_exit) under the server's lock, from any thread.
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
sock_server* sock_server_init(const char* addrs, int port, sock_server_conf* conf);
// One listening socket on `addr`:`port`; stores its local port in
// conf->port. Returns the socket handle or 0 (logged).
int64_t sock_bind(const char* addr, int port, sock_server_conf* conf);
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
sock_acceptor* sock_accept_init(const char* addr, int begin, int end, sock_server_conf* conf,
                                const os_ipaddr* allow = nullptr);
// The port the acceptor listens on (0 for a null acceptor).
int sock_accept_port(const sock_acceptor* acc);
// Waits up to `count` ms for the connection. Returns the accepted socket
// (now owned by the caller) or 0. A connection from a host other than
// `allow` is closed at once (logged) and the wait goes on.
int64_t sock_accept_wait(sock_acceptor* acc, int count);
// Closes the listener (connections still in its backlog are refused) and
// frees the acceptor. A null acceptor is ignored.
void sock_accept_exit(sock_acceptor* acc);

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
};

// Header of every connection record; the caller's data follows it. The
// stream's stop field is the record's state (NET_STOP_SERVER: the server
// is stopping).
struct sock_tcp_ctx {
    net nc;                 // the connection (type NET_TCP_TYPE)
    void* thread;           // worker thread handle
    sock_tcp_ctx_srv* srv;  // the owning server
};

// Makes a context server. Returns it (allocation failures are critical).
sock_tcp_ctx_srv* sock_tcp_ctx_init(const sock_tcp_ctx_conf* conf);
// Takes a zero-filled record for `sock` and starts its worker. Returns the
// record, or null (nothing kept; the caller closes the socket).
sock_tcp_ctx* sock_tcp_ctx_open(sock_tcp_ctx_srv* srv, int64_t sock);
// The number of live records.
int sock_tcp_ctx_count(sock_tcp_ctx_srv* srv);
// The worker's last call on its record: calls the close hook, closes the
// stream and returns the record. Does nothing while the server stops (the
// stopping server releases the record after the worker has ended).
void sock_tcp_ctx_close(sock_tcp_ctx_srv* srv, sock_tcp_ctx* ctx);
// Stops the server: sets every live record's state to NET_STOP_SERVER,
// shuts its socket down so blocked workers wake, waits for every worker to
// end (a warning after 5 s, then it waits on), then releases their records.
// Once it returns no worker of the server runs. Null is ignored.
void sock_tcp_ctx_exit(sock_tcp_ctx_srv* srv);

#endif  // ZELD_LIBNET_SOCK_SERVER_H
