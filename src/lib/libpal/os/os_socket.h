// Sockets of the platform layer: the only way into the system's socket calls.
//
// A socket handle is the system descriptor plus one, so 0 means "no socket".
// Every socket created or accepted here is non-blocking from the start;
// callers wait for readiness with os_socket_wait. Sends never raise the
// broken-pipe signal: a send to a closed peer fails with -1.
//
// Results are 1 (success) / 0 (failure) unless a function says otherwise.
// A null handle or buffer is an assertion failure (logged, failure result).
//
// Thread safety: no shared state. A handle may be used from several threads
// as far as the system allows (one reader and one writer at a time is the
// usual pattern); closing it while another thread uses it is the caller's
// fault.
#ifndef ZELD_LIBPAL_OS_OS_SOCKET_H
#define ZELD_LIBPAL_OS_OS_SOCKET_H

#include <cstddef>
#include <cstdint>

#include "libpal/os/os_ipaddr.h"

using os_socket_t = int64_t;

// Socket type codes: high byte kind (1 stream, 2 datagram, 3 raw), low byte
// protocol (1 TCP, 2 UDP, 3 ICMP/ICMPv6; ignored for the local family).
constexpr int OS_SOCKET_TYPE_TCP = 0x101;
constexpr int OS_SOCKET_TYPE_UDP = 0x202;
constexpr int OS_SOCKET_TYPE_ICMP = 0x303;

// os_socket_ctrl codes.
constexpr uint32_t OS_SOCKET_CTRL_SET_BLOCK = 0;           // int: non-zero blocks
constexpr uint32_t OS_SOCKET_CTRL_GET_BLOCK = 1;           // int*: 1 when blocking
constexpr uint32_t OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE = 2;  // int
constexpr uint32_t OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE = 3;  // int*
constexpr uint32_t OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE = 4;  // int
constexpr uint32_t OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE = 5;  // int*
constexpr uint32_t OS_SOCKET_CTRL_SET_TCP_NODELAY = 6;     // int: on/off
constexpr uint32_t OS_SOCKET_CTRL_GET_TCP_NODELAY = 7;     // uint8_t*: one byte
constexpr uint32_t OS_SOCKET_CTRL_SET_TCP_KEEPINTVL = 8;   // int: seconds
constexpr uint32_t OS_SOCKET_CTRL_SET_KEEPALIVE = 9;       // int: on/off
constexpr uint32_t OS_SOCKET_CTRL_SET_NOSIGPIPE = 10;      // int: on/off
constexpr uint32_t OS_SOCKET_CTRL_SET_TCP_KEEPIDLE = 11;   // int: seconds
constexpr uint32_t OS_SOCKET_CTRL_SET_TCP_KEEPCNT = 12;    // int: probe count
constexpr uint32_t OS_SOCKET_CTRL_ADD_MEMBERSHIP = 13;     // const char*: IPv4 group
// Further controls of this platform layer (numbered apart from the above).
constexpr uint32_t OS_SOCKET_CTRL_SET_REUSEADDR = 20;  // int: on/off
constexpr uint32_t OS_SOCKET_CTRL_SET_REUSEPORT = 21;  // int: on/off
constexpr uint32_t OS_SOCKET_CTRL_SET_IPV6_ONLY = 22;  // int: on/off
constexpr uint32_t OS_SOCKET_CTRL_GET_ERROR = 23;      // int*: pending error (read clears it)
constexpr uint32_t OS_SOCKET_CTRL_SET_OOBINLINE = 24;  // int: on/off; urgent bytes stay in the stream
// const char*: the TCP congestion control of this connection, by the name
// the system knows it under ("reno", "cubic", ...).
constexpr uint32_t OS_SOCKET_CTRL_SET_TCP_CONGESTION = 26;
// int: on/off; a later bind to port 0 takes the address only, no port (the
// port is chosen at connect), so it cannot fail for want of free ports.
constexpr uint32_t OS_SOCKET_CTRL_SET_BIND_NO_PORT = 27;

// os_socket_wait flags and result bits.
constexpr int OS_SOCKET_WAIT_READ = 1;
constexpr int OS_SOCKET_WAIT_WRITE = 2;

// Ignores the broken-pipe signal process-wide. Returns 0, or -1 when the
// system refused.
[[nodiscard]] int os_socket_init_env();

// The system descriptor of a handle (-1 for 0).
[[nodiscard]] inline int os_socket_fd(os_socket_t sock) { return static_cast<int>(sock - 1); }

// New non-blocking socket of `type` and `family` (OS_IPADDR_FAMILY_*), or 0.
[[nodiscard]] os_socket_t os_socket_init(int type, int family);
// Connected pair of non-blocking local sockets of the kind in `type`.
[[nodiscard]] int os_socket_pair(int type, os_socket_t pair[2]);

// For IPv6 first switches dual-stack off (a refusal is logged and ignored),
// then binds (the wildcard when `addr` has no or an all-zero address part).
[[nodiscard]] int os_socket_bind(os_socket_t sock, const os_ipaddr* addr);
// Listens. Accepted connections inherit the listener's options, TCP no-delay
// among them (set it before listening to save a call per connection).
[[nodiscard]] int os_socket_listen(os_socket_t sock, int backlog);
// Takes one pending connection: a non-blocking handle, or 0 when none was
// taken.
// `peer` (optional) receives the remote address.
[[nodiscard]] os_socket_t os_socket_accept(os_socket_t sock, os_ipaddr* peer);
// 1 connected (or already connected), 0 under way (wait for writability),
// -1 failed. An address without an address part is an assertion failure (-1).
[[nodiscard]] int os_socket_connect(os_socket_t sock, const os_ipaddr* addr);

[[nodiscard]] int os_socket_local(os_socket_t sock, os_ipaddr* addr);
[[nodiscard]] int os_socket_peer(os_socket_t sock, os_ipaddr* addr);

// The owner (user id) of the socket at the other end of the connected TCP
// socket `sock`, when that end is on this host: the kernel's socket
// diagnostics are asked for the socket whose local address and port are
// the peer address of `sock` and whose remote ones are its local address.
// Only peers on a loopback address, or on the address they connected to
// (a client of this host using one of its own addresses), are looked up:
// an address of another host names no local socket. 1 with *uid set; 0
// when the peer may be another host (errno EADDRNOTAVAIL), the socket was
// not found or no process holds it any more (closed meanwhile), or the
// system refused (errno tells why).
[[nodiscard]] int os_socket_peer_uid(os_socket_t sock, uint32_t* uid);

// Bytes received; 0 for len 0, an interrupted call, nothing available or a
// closed peer; -1 on any other error. Lengths above INT_MAX are cut.
[[nodiscard]] int os_socket_recv(os_socket_t sock, void* buf, size_t len);
// Copies what is waiting to be received, without taking it and without
// waiting: the bytes copied (> 0), 0 when the peer has closed, -1 when
// nothing is there (errno EAGAIN) or on an error.
[[nodiscard]] int os_socket_peek(os_socket_t sock, void* buf, size_t len);
// As os_socket_peek, but takes the bytes.
[[nodiscard]] int os_socket_take(os_socket_t sock, void* buf, size_t len);
// Bytes sent; 0 for len 0, an interrupted call or a full send buffer; -1 on
// other errors (a closed peer among them).
[[nodiscard]] int os_socket_send(os_socket_t sock, const void* buf, size_t len);

// Shuts the connection down: `how` 0 receive side, 1 send side, else both.
int os_socket_kill(os_socket_t sock, int how);
// Closes the descriptor.
int os_socket_exit(os_socket_t sock);

// Controls (codes above). Setting codes take the integer form, reading codes
// the pointer form, ADD_MEMBERSHIP the text form; a code used in the wrong
// form, or an unknown code ("unknown socket ctrl: %lu"), fails with 0.
[[nodiscard]] int os_socket_ctrl(os_socket_t sock, uint32_t ctrl, int arg);
[[nodiscard]] int os_socket_ctrl(os_socket_t sock, uint32_t ctrl, void* parg);
[[nodiscard]] int os_socket_ctrl(os_socket_t sock, uint32_t ctrl, const char* text);

// Waits until the socket is readable (flag 1) and/or writable (flag 2).
// `ms` < 0 waits without limit, 0 polls. Returns the ready bits (1, 2), 0 on
// time-out or when a signal interrupted the wait, -1 when the wait fails or
// the socket has a pending error. Works for every descriptor number.
[[nodiscard]] int os_socket_wait(os_socket_t sock, int flags, int ms);

// Result bit of os_socket_wait_wake: the wake descriptor is set.
constexpr int OS_SOCKET_WAIT_WAKE = 4;

// As os_socket_wait, and also ends when the wake descriptor `wake` (an
// os_wake_t of os_thread.h; 0: none) is set: then OS_SOCKET_WAIT_WAKE is
// among the result bits, and the socket's bits tell whether it is ready
// too. One wait on two descriptors, without a time step of its own.
[[nodiscard]] int os_socket_wait_wake(os_socket_t sock, int flags, int64_t wake, int ms);

// Connected UDP senders (for log outputs): resolve `host` (port as service,
// datagram sockets), create a socket of the first answer's family and connect
// it. Handle or 0.
[[nodiscard]] os_socket_t os_udp_open(const char* host, uint16_t port);
// The system's send result (-1 on error).
[[nodiscard]] long os_udp_send(os_socket_t sock, const void* buf, size_t len);
void os_udp_close(os_socket_t sock);

// Stages at which os_socket_open_service failed.
constexpr int OS_SOCKET_OPEN_RESOLVE = 1;  // the name or service did not resolve
constexpr int OS_SOCKET_OPEN_CONNECT = 2;  // no socket, or the connection failed

// Resolves `host` and `service` (a port number as text or a service name
// such as "syslog") for the socket kind of `type` (OS_SOCKET_TYPE_TCP or
// _UDP), creates a non-blocking socket for the first answer and connects it,
// waiting up to timeout_ms for a stream connection. Returns the handle, or 0
// with the failed stage in *stage (when not null). Writes no log record, so
// a log output may call it while it holds the log lock.
[[nodiscard]] os_socket_t os_socket_open_service(const char* host, const char* service, int type, int timeout_ms,
                                                 int* stage);

// The connections waiting in the accept queue of the listening TCP socket
// `sock` (its backlog in use), or -1 when the system cannot tell.
[[nodiscard]] int os_socket_accept_queue(os_socket_t sock);

// Whether the last failed os_socket_accept ran out of descriptors (of the
// process or of the system), read from errno right after the call.
[[nodiscard]] bool os_socket_accept_out_of_fds();

#endif  // ZELD_LIBPAL_OS_OS_SOCKET_H
