// The event environment: the process-wide poller, the event thread
// "sock_listen" that waits on it, and the event records it dispatches to:
// listeners (accept callbacks or per-connection worker threads, see
// sock_server.h), plain callbacks and command events that sessions register
// while a transfer runs (the ABOR watch).
//
// Thread safety: sock_env_init and sock_env_exit are called by the main
// thread (start of the first listener, process stop). sock_insert_event_proc
// and sock_del_event_proc may be called from any thread; after
// sock_del_event_proc returns (called off the event thread) the handler of
// that record neither runs nor will run. Handlers run on the event thread and
// must not block for long.
#ifndef ZELD_LIBNET_SOCK_EVENT_H
#define ZELD_LIBNET_SOCK_EVENT_H

#include <cstdint>

#include "libpal/os/os_poller.h"

struct os_ipaddr;

// Event record types.
constexpr uint32_t SOCKET_TYPE_CALLBACK = 1;  // plain callback
constexpr uint32_t SOCKET_TYPE_LISTEN = 2;    // listener
constexpr uint32_t SOCKET_TYPE_EVENT = 3;     // command event

// Accept callback of a listener: owns `new_sock`; the result is ignored.
typedef int (*sock_accept_proc)(int64_t new_sock, const os_ipaddr* peer, void* user);
// Worker entry of a listener without accept callback: runs on its own
// detached thread and owns `sock`.
typedef int (*sock_work_proc)(int64_t sock);
// Handler of a command event; a negative result stops the watch (the
// socket is unregistered; the record stays until its owner calls
// sock_del_event_proc, so that the owner's call never meets a freed record).
typedef int (*sock_event_proc)(int64_t sock, int events, void* ctx);
// Plain callback (type 1): called with the socket, 0 and the user value.
typedef int (*sock_callback_proc)(int64_t sock, int events, void* user);

// Event record, owned by the event environment (command events) or by the
// listener (listeners).
struct sock_event_ctx {
    uint32_t type;               // SOCKET_TYPE_*
    char name[128];              // listener: name (workers are "%s_work")
    sock_event_proc handler;     // command event
    sock_accept_proc accept;     // listener
    sock_callback_proc callback; // plain callback
    void* ctx;                   // command event: handler context
    sock_work_proc work;         // listener without accept callback
    int64_t sock;                // command event: the watched socket
    void* user;                  // listener, plain callback: user value
    int64_t last;                // command event: time of the last event (ms since the epoch)
    uint8_t fresh;               // command event: 1 until the first event
};
// A record is a zero-filled C record; `last` and `fresh` are written on the
// event thread and read by the session: both sides use std::atomic_ref.

// The process-wide poller (null before sock_env_init / after sock_env_exit),
// from any thread.
[[nodiscard]] os_poller* sock_env_poller();

// Starts the environment on the first call (poller, event thread); later
// calls return 0 at once. Failures are logged at critical level (the process
// ends). Returns 0.
int sock_env_init();
// Stops the event thread and frees the poller. Safe to call when the
// environment never started.
void sock_env_exit();

// The start-up hold: while held, sock_env_init makes the poller but not the
// event thread, so listeners opened meanwhile are registered and their
// clients wait in the backlog. sock_env_release ends the hold and starts the
// thread (when the poller exists). Lets the process open its listeners with
// the rights it started with, give those rights up, and only then start the
// thread that serves, which inherits the reduced rights. Main thread only.
// sock_env_release returns 0, or -1 when the thread could not start (logged).
void sock_env_hold();
[[nodiscard]] int sock_env_release();

// Registers `sock` (flags: OS_POLLER_EV_*) with `handler` and `ctx`.
// Returns the record, or null when it could not be registered (the socket
// stays open and belongs to the caller, as before).
[[nodiscard]] sock_event_ctx* sock_insert_event_proc(int64_t sock, int flags, sock_event_proc handler, void* ctx);
// Unregisters a command event and frees its record (the socket stays open).
// Returns 0, or -1 for a null record or one that is not a command event.
int sock_del_event_proc(sock_event_ctx* ectx);

// Registers a plain callback (type 1) record for `sock`. Returns the record
// or null; release with sock_del_callback_proc.
[[nodiscard]] sock_event_ctx* sock_insert_callback_proc(int64_t sock, int flags, sock_callback_proc callback,
                                                        void* user);
int sock_del_callback_proc(sock_event_ctx* ectx);

// The dispatcher the event thread hands to os_poller_wait (exposed for tests
// that drive a poller of their own).
[[nodiscard]] int sock_events_callback(os_poller* poller, os_poller_object object, uint32_t events, void* record);

#endif  // ZELD_LIBNET_SOCK_EVENT_H
