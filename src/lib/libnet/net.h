// The stream object `net`: one small record at the head of every connection
// record that hides the transport (TCP socket, console, named pipe, memory
// buffer) behind net_read, net_write and line reading.
//
// Socket reads and writes carry a time-out over the whole call (milliseconds,
// negative: no limit), detect a peer that has closed (sticky `disconnected`
// flag) and give up at once when another thread sets the `stop` field (the
// context server of sock_server.h stores 2 there when it stops). A socket
// stream moves its bytes through a transport: a table of operations (read,
// write, pending, close). Plain sockets use net_transport_plain; the TLS
// library fills in its own table and stores its session in `tls`.
//
// A socket stream may have a wake descriptor (`wake`, an os_wake_t that a
// context server shares among its connections): every wait of a read or a
// write waits on it beside the socket, and once it is set they fail as on a
// stop, so that one set ends the waits of every connection at once.
//
// Thread safety: one object is used by at most one reading and one writing
// thread at a time. `stop` may be set from any thread (net_stop_set); the
// object's functions read it with atomic loads at every wait. Setting it on
// a socket also shuts the socket's receiving side, so a blocked read ends at
// once; a blocked write ends within 500 ms (at once by the wake
// descriptor).
//
// Atomics: `net` and `net_abort` are plain C records (zero-filled, embedded
// at the head of connection records), so the fields that cross threads
// (`stop`, `disconnected`, net_abort's `stop`) stay plain integers and every
// access from more than one thread goes through std::atomic_ref (acquire
// loads, release stores). Owned state that is atomic by nature is a
// std::atomic member; no other form is used.
#ifndef ZELD_LIBNET_NET_H
#define ZELD_LIBNET_NET_H

#include <cstddef>
#include <cstdint>

// Transport types (the `type` field).
constexpr uint32_t NET_TCP_TYPE = 0;       // TCP socket
constexpr uint32_t NET_TCP2_TYPE = 1;      // behaves as NET_TCP_TYPE
constexpr uint32_t NET_CONSOLE_TYPE = 2;   // standard input and output
constexpr uint32_t NET_PIPE_SRV_TYPE = 3;  // named-pipe server (handle: os_name_pipe_srv*)
constexpr uint32_t NET_PIPE_CLI_TYPE = 4;  // named-pipe client (handle: os_name_pipe_cli*)
constexpr uint32_t NET_SERIAL_TYPE = 5;    // reserved, never created
constexpr uint32_t NET_MEM_TYPE = 6;       // in-memory buffer (handle: owned by the object)

// Value of `stop` stored by a stopping context server.
constexpr int32_t NET_STOP_SERVER = 2;
// Value of `stop` stored when one connection of a context server is ended
// by its record (sock_tcp_ctx_kick).
constexpr int32_t NET_STOP_KICK = 3;

struct net;

struct net_transport;

// Optional abort check of a socket read or write (and of sock_tcp_connect):
// a set `stop`, or `proc(user, timeout)` answering non-zero, ends the wait
// with -1. `proc` is asked at least every 300 ms (reads) or 500 ms (writes)
// while the call waits, on the calling thread. Tying a data connection to
// its control connection: proc returns net_stop_get(control).
struct net_abort {
    int32_t stop;
    int (*proc)(void* user, int timeout);
    void* user;
};

// True when the check `a` (null: none) says to give up: its stop field is
// set, or its proc, asked with `timeout`, answers non-zero.
[[nodiscard]] bool net_abort_fired(net_abort* a, int timeout);

// Read-ahead of line reads on a plain socket stream: the bytes that one
// read took beyond the end of a line wait here for the next read. The owner
// of the stream provides it (net_ahead_attach) and reads the stream only
// through this module while bytes wait in it. Without it a line read first
// looks at what waits and then takes exactly the line, one call more a line.
constexpr int NET_AHEAD_SIZE = 512;
struct net_ahead {
    uint16_t pos;  // next byte of buf
    uint16_t len;  // end of the bytes kept
    char buf[NET_AHEAD_SIZE];
};

struct net {
    uint32_t type;        // NET_*_TYPE
    intptr_t handle;      // socket handle (types 0, 1), pipe record (3, 4), memory buffer (6)
    void* tls;            // session of the transport `tp` (TLS), or null
    int32_t timeout;      // ms for one whole read or write call; < 0: no limit
    int32_t stop;         // non-zero: socket reads and writes fail at once
    net_abort* abort;     // optional, or null
    const net_transport* tp;  // transport of a socket stream; null: plain
    uint8_t disconnected;     // 1 once the peer has been seen closing
    net_ahead* ahead;         // read-ahead of a plain socket stream, or null
    int64_t wake;             // wake descriptor (os_wake_t) waited on beside the socket, or 0
};

// The operations of one transport over a socket stream. read and write
// follow net_read and net_write (bytes moved, short on time-out or peer
// close, or -1) and honour the stream's time-out over the whole call;
// pending tells whether bytes were received that a readiness wait on the
// socket would not see; close ends the transport's session (the socket
// stays for net_close to close) and clears `tls` and `tp`.
struct net_transport {
    const char* name;  // "plain", "tls"
    int (*read)(net* nc, void* buf, int len);
    int (*write)(net* nc, const void* buf, int len);
    bool (*pending)(const net* nc);
    void (*close)(net* nc);
};

// The plain socket transport (net_sock_read, net_sock_write, the read-ahead).
extern const net_transport net_transport_plain;

// The transport of a socket stream: its table, or net_transport_plain.
const net_transport* net_transport_of(const net* nc);

// Attaches a transport and its session to the socket stream `nc` (null
// `tp`: back to plain, `session` ignored).
void net_transport_set(net* nc, const net_transport* tp, void* session);

// Whether bytes of the stream were received and not yet read: the
// read-ahead of a plain stream, what the transport holds otherwise.
[[nodiscard]] bool net_pending(const net* nc);

// The client side of secure schemes: starts a TLS client session on the
// connected stream `nc` for the server name `host` and attaches it. Returns
// 0 or -1. net_open uses it for "tcps" and "https"; the TLS library
// registers it when it starts (null: secure schemes fail).
typedef int (*net_tls_connector)(net* nc, const char* host);
void net_tls_connector_set(net_tls_connector fn);
net_tls_connector net_tls_connector_get();

// Sets up `nc` as a stream over the socket handle `sock` with `timeout` ms.
// All other fields are cleared. The object does not own the socket until
// net_close is called on it.
void net_sock_attach(net* nc, int64_t sock, int timeout);

// Gives the plain socket stream `nc` the read-ahead `a` (emptied here), or
// takes it away (null; bytes waiting in it are lost).
void net_ahead_attach(net* nc, net_ahead* a);
// Bytes waiting in the read-ahead (0 without one).
[[nodiscard]] int net_ahead_len(const net* nc);
// Drops what waits in the read-ahead; returns the bytes dropped.
[[nodiscard]] int net_ahead_drop(net* nc);

// Takes what of a line is there now on a plain socket stream, without
// waiting: read-ahead bytes first, then what waits on the socket. The bytes
// before the line feed that ends the line (itself not passed on) go to
// `keep`, in one or more pieces; a NUL byte goes there like any other, for
// readers that refuse such lines whole. Returns 1 when the end was taken, 0
// when nothing more is there now, -1 when the peer has closed or the socket
// failed (also for a stream that is not a plain socket).
[[nodiscard]] int net_take_line(net* nc, void (*keep)(void* user, const char* p, int n), void* user);

// The socket handle of a TCP stream (0 when none).
[[nodiscard]] int64_t net_sock(const net* nc);

// Sets or reads the stop field from any thread. A non-zero value on a socket
// stream also shuts the socket's receiving side (the owner keeps the
// descriptor open until its reader has seen the stop).
void net_stop_set(net* nc, int32_t value);
[[nodiscard]] int32_t net_stop_get(const net* nc);
// Sets the stop field only, for a caller that wakes the stream's waits
// itself (its wake descriptor).
void net_stop_mark(net* nc, int32_t value);
// Reads the disconnected flag (any thread).
[[nodiscard]] bool net_is_disconnected(const net* nc);
// Sets the sticky disconnected flag (a transport that has seen the peer close).
void net_set_disconnected(net* nc);

// A second view of the socket stream `nc`, for a thread that reads (and
// answers) while the stream's owner does not touch it: the same socket,
// transport session, abort check and read-ahead, the stop and disconnected
// flags as they are now (read atomically), and a time-out of its own. What
// the view reads from the read-ahead is gone from the stream too; the
// owner's fields are left alone.
net net_view(const net* nc, int timeout);

// Waits until the socket stream `nc` can take more bytes, for a writer that
// moves them to its socket itself: 1 when it can, 0 when the stream's
// time-out passed since `since` (monotonic ms, the last progress), -1 when
// the stream was stopped, its abort check fired or the socket failed.
[[nodiscard]] int net_wait_write(net* nc, int64_t since);

// Waits up to `ms` (< 0: no limit) until the socket stream `nc` has
// something to read: bytes in its read-ahead or transport, bytes or the
// peer's close on the socket, a stop (net_stop_set shuts the receiving
// side), or its wake descriptor set. One wait on the socket and the wake
// descriptor, without a time step: a stream that waits for its peer sleeps
// until one of these comes. 1 when one came (also for a stream that is not
// a socket, or a failed wait: the read that follows tells which), 0 on
// time-out or when a signal interrupted the wait.
[[nodiscard]] int net_wait_read(net* nc, int ms);

// Reads up to `len` bytes. Returns the bytes read (>= 0; short on time-out
// or peer close) or -1 (error, stop, type above 6, or an earlier disconnect).
[[nodiscard]] int net_read(net* nc, void* buf, int len);

// Writes `len` bytes. Returns the bytes written (short on time-out or peer
// close) or -1; `len` 0 returns 0 at once.
[[nodiscard]] int net_write(net* nc, const void* buf, int len);

// Closes the object: clears stop and disconnected; a socket object closes its
// transport's session (when it has one) and then the socket (shutdown both
// ways, close) and clears both fields; pipe and console objects are left alone; a memory
// object frees its buffer. Returns 0, or -1 for an unknown type.
int net_close(net* nc);

// As net_close, for a socket stream that no other thread waits on: the
// socket is closed without the shutdown, which is there to wake such a
// thread; the close alone ends the connection the same way (one system call
// less on every data connection).
int net_close_owned(net* nc);

// The next byte (0-255) with *got = 1; 0 with *got = 0 when nothing was read
// within the time-out; -1 on error.
[[nodiscard]] int net_getc(net* nc, int* got);

// Reads one line of at most size-1 bytes into buf (always NUL-terminated
// when size > 0). Returns the line length with every carriage return
// removed; 1 with an empty buf when the first byte is a line feed or NUL; 0
// when nothing came; -1 on error or when the line did not fit (the rest of
// the line is read and dropped).
[[nodiscard]] int net_gets(net* nc, char* buf, int size);

// As net_gets, but a record ends at a NUL byte instead of a line feed.
[[nodiscard]] int net_getz(net* nc, char* buf, int size);

// Reads one byte with the object's time-out; when it came and len > 1, reads
// the other len-1 bytes with `timeout2` (the object's own time-out is put
// back). Returns 1 plus that read's result (or its negative result), or 0
// when the first byte did not come.
[[nodiscard]] int net_read_wait(net* nc, void* buf, int len, int timeout2);

// The socket transport (also used underneath a TLS session).
[[nodiscard]] int net_sock_read(net* nc, void* buf, int len);
// As net_sock_read on a plain socket stream, but returns as soon as some
// bytes came (at most `len`): what a copying loop wants, so that it passes
// data on while more arrives. 0: time-out, or the peer closed (then
// net_is_disconnected is true).
[[nodiscard]] int net_sock_read_some(net* nc, void* buf, int len);
[[nodiscard]] int net_sock_write(net* nc, const void* buf, int len);

// The named-pipe transport: blocking, without a time-out.
[[nodiscard]] int npipe_read(net* nc, void* buf, int len);
[[nodiscard]] int npipe_write(net* nc, const void* buf, int len);

// Makes `nc` an empty memory stream with room for `capacity` bytes. Returns
// 0 or -1 (allocation failed). Release with net_close.
[[nodiscard]] int net_mem_init(net* nc, int capacity);

// The unread content of a memory stream (data and length), without
// consuming it; null and 0 for other objects.
const char* net_mem_data(const net* nc, size_t* len);

#endif  // ZELD_LIBNET_NET_H
